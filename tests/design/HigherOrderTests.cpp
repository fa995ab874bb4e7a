// Orders 4..7: the SN3D harmonics against explicit Legendre sums, the built-in
// Stellhorn tables of those orders and custom magnitude-least-squares designs
// against the measured head (plane waves from 64 spread directions, rendered by
// the tests' support), the orders a grid carries, and the high-order tables
// converted to rates between the bands.

#include "tests/support/BinauralCheck.h"
#include "tests/support/SofaTestUtils.h"

#include "design/FilterDesign.h"
#include "design/HrirFilterSource.h"
#include "design/RateAdaptedTables.h"
#include "design/Sn3dEncoding.h"
#include "design/SphericalHarmonics.h"
#include "engine/Ambisonics.h"
#include "engine/BuiltInFilters.h"
#include "sofa/SofaReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
constexpr double pi = Ambisonics::pi;

double factorial(int n)
{
    double r = 1.0;
    for (int i = 2; i <= n; ++i)
        r *= i;
    return r;
}

double binomial(int n, int k)
{
    return factorial(n) / (factorial(k) * factorial(n - k));
}

// P_l^m(x) without the Condon-Shortley phase from the explicit sum of the
// Legendre polynomial's m-th derivative:
// P_l^m(x) = (1 - x^2)^(m/2) 2^-l sum_k (-1)^k C(l, k) C(2l - 2k, l) (l - 2k)! / (l - 2k - m)! x^(l - 2k - m).
double associatedLegendre(int l, int m, double x)
{
    double sum = 0.0;
    for (int k = 0; 2 * k <= l - m; ++k)
    {
        const int power = l - 2 * k;
        sum += (k % 2 == 0 ? 1.0 : -1.0) * binomial(l, k) * binomial(2 * l - 2 * k, l) * factorial(power) / factorial(power - m) *
               std::pow(x, power - m);
    }
    return std::pow(1.0 - x * x, 0.5 * m) * std::pow(2.0, -l) * sum;
}

// SN3D real harmonic of ACN channel l*l + l + m at (azimuth, elevation).
double referenceSn3d(int l, int m, double azimuth, double elevation)
{
    const int am = std::abs(m);
    const double norm = std::sqrt((am == 0 ? 1.0 : 2.0) * factorial(l - am) / factorial(l + am));
    const double trig = m >= 0 ? std::cos(am * azimuth) : std::sin(am * azimuth);
    return norm * associatedLegendre(l, am, std::sin(elevation)) * trig;
}

std::unique_ptr<HrirSet> readSet(const std::string& name)
{
    auto set = std::make_unique<HrirSet>();
    SofaReadError error = SofaReadError::none;
    if (readSofaFile(SofaTestUtils::sofaPath(name), *set, &error) != 0)
        return nullptr;
    return set;
}

const HrirSet& fhk()
{
    static const auto set = readSet("FHK_HRIR_L2354.sofa");
    EXPECT_NE(set, nullptr);
    return *set;
}

BinauralCheck::Errors evaluateBuiltIn(int order)
{
    const int band = BuiltInFilters::bandForRate(48000);
    EXPECT_TRUE(BuiltInFilters::prepareHighOrders(band));
    const auto table = BuiltInFilters::lookup(band, BuiltInFilters::slotFor(Stellhorn, order - 1));
    EXPECT_EQ(BuiltInFilters::orderOfSlot(table.slot), order);
    return BinauralCheck::evaluate(fhk(), table.taps, DecoderFilters::tableLength, DecoderFilters::tableLength, order, 64, table.channels);
}

void print(const char* what, int order, const BinauralCheck::Errors& e)
{
    std::printf("| %s | O%d | ILD %.3f dB | level %.3f / %.3f dB | ITD %.1f us |\n", what, order, e.ildDb, e.levelDb, e.levelHighDb,
                e.itdMicroseconds);
}
} // namespace

//==============================================================================
// Directions over the whole sphere, the poles and the rear among them, where a
// recursion in angles would be least accurate.
TEST(Sn3dHarmonics, EveryOrderUpToSevenMatchesTheExplicitLegendreSums)
{
    const double directions[][2] = {
        { 0.0, 0.0 },   { 90.0, 0.0 },     { 180.0, 0.0 },  { -90.0, 0.0 }, { 0.0, 90.0 },   { 0.0, -90.0 },
        { 37.0, 21.0 }, { -123.0, -48.0 }, { 171.0, 77.0 }, { 12.5, -3.0 }, { 250.0, 60.0 }, { -15.0, -81.0 }
    };
    for (const auto& d : directions)
    {
        const double azimuth = d[0] * pi / 180.0, elevation = d[1] * pi / 180.0;
        double gains[Sn3dEncoding::maxChannels];
        Sn3dEncoding::encodeAngles(Ambisonics::maxOrder, azimuth, elevation, gains);
        for (int l = 0; l <= Ambisonics::maxOrder; ++l)
            for (int m = -l; m <= l; ++m)
                EXPECT_NEAR(gains[l * l + l + m], referenceSn3d(l, m, azimuth, elevation), 1.0e-12)
                    << "l " << l << " m " << m << " at " << d[0] << ", " << d[1];
    }
}

TEST(Sn3dHarmonics, EachOrderWritesItsChannelsOnlyAndTheThirdOrderOnesAreTheClosedForms)
{
    const double x = 0.48, y = -0.6, z = std::sqrt(1.0 - x * x - y * y);
    double third[Sn3dEncoding::numChannels];
    Sn3dEncoding::encodeVector(x, y, z, third);
    for (int order = 0; order <= Ambisonics::maxOrder; ++order)
    {
        SCOPED_TRACE("order " + std::to_string(order));
        double gains[Sn3dEncoding::maxChannels + 1];
        for (auto& g : gains)
            g = 1234.5;
        Sn3dEncoding::encodeVector(order, x, y, z, gains);
        for (int c = Ambisonics::channelsForOrder(order); c <= Sn3dEncoding::maxChannels; ++c)
            ASSERT_EQ(gains[c], 1234.5) << "channel " << c << " written";
        for (int c = 0; c < std::min(Ambisonics::channelsForOrder(order), (int) Sn3dEncoding::numChannels); ++c)
            ASSERT_EQ(gains[c], third[c]) << "channel " << c; // bit for bit: the tables of orders 1..3 stay as they are

        double viaHarmonics[Sn3dEncoding::maxChannels];
        SphericalHarmonics::evaluateSn3d(order, x, y, z, viaHarmonics);
        for (int c = 0; c < Ambisonics::channelsForOrder(order); ++c)
            ASSERT_EQ(viaHarmonics[c], gains[c]);
    }
    EXPECT_EQ(SphericalHarmonics::selfCheck(), "");
}

//==============================================================================
// The accuracy of the built-in Stellhorn tables against the head they are made
// from, at 48 kHz: every order from 4 to 7 better than the order below it, and
// from fifth order on an ITD error of at most 15 us and an ILD error of at most
// 0.5 dB.
TEST(BuiltInHighOrders, EachOrderIsMoreAccurateThanTheOneBelowAndStaysWithinItsBounds)
{
    BinauralCheck::Errors below = evaluateBuiltIn(Ambisonics::tableOrder);
    print("built-in Stellhorn", Ambisonics::tableOrder, below);
    for (int order = Ambisonics::tableOrder + 1; order <= Ambisonics::maxOrder; ++order)
    {
        SCOPED_TRACE("order " + std::to_string(order));
        const auto errors = evaluateBuiltIn(order);
        print("built-in Stellhorn", order, errors);
        EXPECT_LT(errors.ildDb, below.ildDb);
        EXPECT_LT(errors.levelDb, below.levelDb);
        EXPECT_LT(errors.itdMicroseconds, below.itdMicroseconds);
        if (order >= 5)
        {
            EXPECT_LE(errors.ildDb, 0.5);
            EXPECT_LE(errors.itdMicroseconds, 15.0);
        }
        below = errors;
    }
}

//==============================================================================
// Custom designs of the same head: the set of each order 4..7 has that order's
// channels and is as accurate in level and time as the built-in table of the
// order. The built-in tables are also refined offline towards the head's band
// levels (minutes of design that a custom set skips), which takes their ILD
// error 0.1 to 0.2 dB lower; the custom set's stays within 0.25 dB of it.
class CustomHighOrder : public ::testing::TestWithParam<int>
{
};

TEST_P(CustomHighOrder, DesignsTheInputsOrderAsAccuratelyAsTheBuiltInTable)
{
    const int order = GetParam();
    HrirFilterSource source(readSet("FHK_HRIR_L2354.sofa"));
    ASSERT_EQ(source.design(48000, order, CustomDesign::magnitudeLs), CustomFilterSource::designed);
    ASSERT_EQ(source.getChannelCount(), Ambisonics::channelsForOrder(order));
    const auto custom = BinauralCheck::evaluate(fhk(), source.getFilters(), source.getLength(), (size_t) source.getFilterStride(), order,
                                                64, source.getChannelCount());
    const auto builtIn = evaluateBuiltIn(order);
    print("custom", order, custom);
    EXPECT_LE(custom.ildDb, builtIn.ildDb + 0.25);
    EXPECT_LE(custom.levelDb, builtIn.levelDb + 0.1);
    EXPECT_LE(custom.itdMicroseconds, builtIn.itdMicroseconds + 3.0);

    // Every channel of the order carries taps; the diffuse-field level is the
    // built-in table's (the level match), so the offset from the head is too.
    for (int ear = 0; ear < 2; ++ear)
        for (int c = 0; c < source.getChannelCount(); ++c)
        {
            const float* f = source.getFilters() + (size_t) (ear * source.getChannelCount() + c) * (size_t) source.getFilterStride();
            double energy = 0.0;
            for (int i = 0; i < source.getLength(); ++i)
                energy += (double) f[i] * f[i];
            EXPECT_GT(energy, 0.0) << "ear " << ear << " channel " << c;
        }
    EXPECT_NEAR(custom.offsetDb, builtIn.offsetDb, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Orders, CustomHighOrder, ::testing::Values(4, 5, 6, 7));

// The classic decoder's 32 loudspeakers carry third order: asked for more, it
// designs exactly its third-order set and says so through the channel count.
TEST(CustomHighOrders, TheClassicDesignGivesItsThirdOrderSetAboveThirdOrder)
{
    HrirFilterSource third(readSet("MIT_KEMAR_normal_pinna.sofa")), higher(readSet("MIT_KEMAR_normal_pinna.sofa"));
    ASSERT_EQ(third.design(48000, 3, CustomDesign::classic), CustomFilterSource::designed);
    for (int order : { 4, 7 })
    {
        SCOPED_TRACE("order " + std::to_string(order));
        ASSERT_EQ(higher.design(48000, order, CustomDesign::classic), CustomFilterSource::designed);
        EXPECT_EQ(higher.getChannelCount(), Ambisonics::tableChannels);
        ASSERT_EQ(higher.getLength(), third.getLength());
        for (int f = 0; f < 2 * Ambisonics::tableChannels; ++f)
            for (int i = 0; i < third.getLength(); ++i)
                ASSERT_EQ(higher.getFilters()[(size_t) f * (size_t) third.getFilterStride() + (size_t) i],
                          third.getFilters()[(size_t) f * (size_t) third.getFilterStride() + (size_t) i]);
    }
}

// A grid that carries only a lower order designs that one, in the layout its
// channel count gives; an order the set carries is designed as asked.
struct GridCase
{
    const char* file;
    int asked;
    int designed;
};

void PrintTo(const GridCase& c, std::ostream* out)
{
    *out << c.file << " asked for order " << c.asked;
}

class GridOrder : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(GridOrder, DesignsTheHighestOrderTheGridCarriesAndSaysSo)
{
    const auto& c = GetParam();
    const auto set = readSet(c.file);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(findMagLsSupportedOrder(*set, c.asked), c.designed);
    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*set, (int) set->getSampleRate(), c.asked, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    EXPECT_EQ(designer.getDesignedOrder(), c.designed);
    const int channels = std::max(Ambisonics::channelsForOrder(c.designed), (int) Ambisonics::tableChannels);
    EXPECT_EQ(designer.getChannelCount(), channels);
    // Channels above the designed order, within the layout, are silent.
    for (int ear = 0; ear < 2; ++ear)
        for (int ch = Ambisonics::channelsForOrder(c.designed); ch < channels; ++ch)
            for (int i = 0; i < designer.getLength(); ++i)
                ASSERT_EQ(designer.getFilter(ear, ch)[i], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Sets, GridOrder,
                         ::testing::Values(GridCase{ "FHK_HRIR_L2354.sofa", 7, 7 }, GridCase{ "FHK_HRIR_L2354.sofa", 5, 5 },
                                           GridCase{ "MIT_KEMAR_normal_pinna.sofa", 7, 4 },
                                           GridCase{ "CIPIC_subject_003_hrir_final.sofa", 7, 4 }));

//==============================================================================
// Between the bands the high-order tables are converted too: each filter keeps
// its magnitude response (a direct transform at the frequency, both rates) below
// 0.4 of the lower rate.
std::complex<double> responseAt(const float* filter, int length, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    for (int n = 0; n < length; ++n)
        sum += (double) filter[n] * std::polar(1.0, -2.0 * pi * hz * n / rate);
    return sum;
}

struct RateCase
{
    int rate;
    int band;
};

void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << c.rate << " Hz";
}

class HighOrderRates : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(HighOrderRates, TheConvertedTablesKeepEveryFiltersResponse)
{
    const auto& c = GetParam();
    RateAdaptedTables tables;
    ASSERT_TRUE(tables.prepare(c.rate));
    ASSERT_EQ(tables.getBand(), c.band);
    const double bandRate = BuiltInFilters::rateOfBand(c.band);
    // Third order beside the high ones: converted the same way.
    for (int order = 3; order <= Ambisonics::maxOrder; ++order)
    {
        SCOPED_TRACE("order " + std::to_string(order));
        const int slot = BuiltInFilters::slotFor(Stellhorn, order - 1);
        const auto converted = tables.get(slot);
        const auto source = BuiltInFilters::lookup(c.band, slot);
        ASSERT_EQ(converted.channels, order > 3 ? Ambisonics::channelsForOrder(order) : Ambisonics::tableChannels);
        ASSERT_EQ(source.channels, converted.channels);
        ASSERT_GE(converted.length, DecoderFilters::tableLength * c.rate / bandRate);
        // A few filters of each ear: W, the first and the last channel of the order.
        for (int ear = 0; ear < 2; ++ear)
            for (int channel : { 0, order * order, Ambisonics::channelsForOrder(order) - 1 })
            {
                const float* from = source.taps + (size_t) (ear * source.channels + channel) * DecoderFilters::tableLength;
                const float* to = converted.taps + (size_t) (ear * converted.channels + channel) * (size_t) converted.length;
                double peak = 0.0;
                for (double hz = 200.0; hz < 0.4 * std::min((double) c.rate, bandRate); hz *= 1.25)
                    peak = std::fmax(peak, std::abs(responseAt(from, DecoderFilters::tableLength, hz, bandRate)));
                for (double hz = 200.0; hz < 0.4 * std::min((double) c.rate, bandRate); hz *= 1.25)
                {
                    const auto expected = responseAt(from, DecoderFilters::tableLength, hz, bandRate);
                    const auto actual = responseAt(to, converted.length, hz, c.rate);
                    // Magnitudes within 1 % of the filter's peak (-40 dB): a filter
                    // taken from the wrong place is off by its whole size.
                    EXPECT_NEAR(std::abs(actual), std::abs(expected), 0.01 * peak)
                        << "ear " << ear << " channel " << channel << " at " << hz << " Hz";
                }
            }
    }
    // Third order and below keep their 16-channel tables.
    EXPECT_EQ(tables.get(BuiltInFilters::slotFor(Stellhorn, 2)).channels, Ambisonics::tableChannels);
}

INSTANTIATE_TEST_SUITE_P(Rates, HighOrderRates,
                         ::testing::Values(RateCase{ 32000, 0 }, RateCase{ 176400, 4 }, RateCase{ 64000, 1 }, RateCase{ 22050, 0 }));

// A caller that plays third order at most asks for no high orders: their slots
// then give the third-order table, in its own layout.
TEST(HighOrderRates, WithoutHighOrdersTheirSlotsPlayTheThirdOrderTable)
{
    RateAdaptedTables tables;
    ASSERT_TRUE(tables.prepare(32000, 3));
    const auto third = tables.get(BuiltInFilters::slotFor(Stellhorn, 2));
    for (int format = 3; format < Ambisonics::maxOrder; ++format)
    {
        const auto high = tables.get(BuiltInFilters::slotFor(Stellhorn, format));
        EXPECT_EQ(high.taps, third.taps);
        EXPECT_EQ(high.channels, Ambisonics::tableChannels);
        EXPECT_EQ(high.length, third.length);
    }
}
