// Custom sets designed by magnitude least squares: how closely the designs of
// the real sets reproduce each head's own level, interaural level and time
// differences (an evaluation of rendered plane waves written in the tests'
// support, not the designer's), against the classic design and the built-in set;
// and grids with gaps that must design without blowing up.

#include "tests/support/BinauralCheck.h"
#include "tests/support/SofaTestUtils.h"

#include "design/FilterDesign.h"
#include "engine/Ambisonics.h"
#include "engine/BuiltInFilters.h"
#include "sofa/SofaReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{
std::unique_ptr<HrirSet> readSet(const std::string& name)
{
    auto set = std::make_unique<HrirSet>();
    SofaReadError error = SofaReadError::none;
    if (readSofaFile(SofaTestUtils::sofaPath(name), *set, &error) != 0)
        return nullptr;
    return set;
}

BinauralCheck::Errors evaluateDesign(const HrirSet& set, int order, CustomDesign method)
{
    DecoderFilterDesigner designer;
    EXPECT_EQ(designer.design(set, (int) set.getSampleRate(), order, method), DecoderFilterDesigner::designed);
    return BinauralCheck::evaluate(set, designer.getFilters(), designer.getLength(), DecoderFilterDesigner::filterStride, order);
}

void print(const char* what, int order, const BinauralCheck::Errors& e)
{
    std::printf("| %s | O%d | %.2f | %.2f / %.2f | %.0f |\n", what, order, e.ildDb, e.levelDb, e.levelHighDb, e.itdMicroseconds);
}

// Broadband lags of the measured responses and of the decoded plane wave from the
// measurement nearest to (azimuth, 0).
std::pair<int, int> broadbandLags(const HrirSet& set, const DecoderFilterDesigner& designer, int order, int azimuth)
{
    const int m = FilterDesign::findNearestMeasurement(set, azimuth, 0, set.getDistances()[0]);
    const auto v = BinauralCheck::unitVector(set, m);
    double gains[Sn3dEncoding::numChannels];
    Sn3dEncoding::encodeVector(v[0], v[1], v[2], gains);
    const int numChannels = Ambisonics::channelsForOrder(order);
    std::vector<double> decoded[2], measured[2];
    for (int ear = 0; ear < 2; ++ear)
    {
        decoded[ear].assign((size_t) designer.getLength(), 0.0);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < designer.getLength(); ++i)
                decoded[ear][(size_t) i] += gains[c] * designer.getFilter(ear, c)[i];
        const int delay = (int) set.getDelays()[2 * m + ear];
        measured[ear].assign((size_t) (delay + set.getNumSamples()), 0.0);
        for (int i = 0; i < set.getNumSamples(); ++i)
            measured[ear][(size_t) (delay + i)] = set.getResponse(m, ear)[i];
    }
    const double rate = set.getSampleRate();
    return { BinauralCheck::broadbandLag(measured[0], measured[1], rate), BinauralCheck::broadbandLag(decoded[0], decoded[1], rate) };
}

// Limits per set and order. The built-in set's figures (FHK, designed from the same
// measurement) are met within 0.1 dB and 3 us; the other heads within fixed
// limits; tester.sofa is a synthetic file whose responses are no physical head
// (its peaks wander with the measurement index), so there the magnitude
// least-squares design has only to beat the classic one in level and ILD.
struct SetCase
{
    const char* file;
    int order;
    bool againstBuiltIn;
    double ildDb, levelHighDb, itdMicroseconds; // limits when not against the built-in set; 0: none
    int lagSamples; // broadband lag from +-90 and +-45 degrees: nearer ear first, within this of the measured; 0: no check
};

// Names the case in test output (the struct's padding is no part of it).
void PrintTo(const SetCase& c, std::ostream* out)
{
    *out << c.file << " at order " << c.order;
}

class RealSetDesign : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(RealSetDesign, ReproducesTheHeadWithinItsLimitsAndBeatsTheClassicDesign)
{
    const auto& c = GetParam();
    const auto set = readSet(c.file);
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(holdsRoomResponses(*set));
    const auto magLs = evaluateDesign(*set, c.order, CustomDesign::magnitudeLs);
    const auto classic = evaluateDesign(*set, c.order, CustomDesign::classic);
    print((std::string(c.file) + " Magnitude LS").c_str(), c.order, magLs);
    print((std::string(c.file) + " Classic").c_str(), c.order, classic);
    EXPECT_GE(magLs.numDirections, 64);

    if (c.againstBuiltIn)
    {
        const float* table = BuiltInFilters::table(BuiltInFilters::bandForRate(48000), BuiltInFilters::slotFor(Stellhorn, c.order - 1));
        const auto builtIn = BinauralCheck::evaluate(*set, table, DecoderFilters::tableLength, DecoderFilters::tableLength, c.order);
        print("built-in Stellhorn", c.order, builtIn);
        EXPECT_LE(magLs.ildDb, builtIn.ildDb + 0.1);
        EXPECT_LE(magLs.levelDb, builtIn.levelDb + 0.1);
        EXPECT_LE(magLs.levelHighDb, builtIn.levelHighDb + 0.1);
        EXPECT_LE(magLs.itdMicroseconds, builtIn.itdMicroseconds + 3.0);
    }
    if (c.ildDb > 0.0)
    {
        EXPECT_LE(magLs.ildDb, c.ildDb);
        EXPECT_LE(magLs.levelHighDb, c.levelHighDb);
        EXPECT_LE(magLs.itdMicroseconds, c.itdMicroseconds);
    }
    EXPECT_LT(magLs.ildDb, classic.ildDb);
    EXPECT_LT(magLs.levelDb, classic.levelDb);
    EXPECT_LT(magLs.levelHighDb, classic.levelHighDb);

    if (c.lagSamples > 0)
    {
        DecoderFilterDesigner designer;
        ASSERT_EQ(designer.design(*set, (int) set->getSampleRate(), c.order, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
        for (int azimuth : { 90, -90, 45, -45 })
        {
            const auto [measured, decoded] = broadbandLags(*set, designer, c.order, azimuth);
            std::printf("broadband lag from %d degrees: measured %d, decoded %d samples\n", azimuth, measured, decoded);
            EXPECT_GT(decoded * (azimuth > 0 ? 1 : -1), 0) << azimuth;
            EXPECT_NEAR(decoded, measured, c.lagSamples) << azimuth;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, RealSetDesign,
                         ::testing::Values(SetCase{ "FHK_HRIR_L2354.sofa", 3, true, 0, 0, 0, 4 },
                                           SetCase{ "FHK_HRIR_L2354.sofa", 1, true, 0, 0, 0, 0 },
                                           SetCase{ "MIT_KEMAR_normal_pinna.sofa", 3, false, 1.5, 2.5, 40.0, 8 },
                                           SetCase{ "MIT_KEMAR_normal_pinna.sofa", 1, false, 3.0, 4.0, 180.0, 0 },
                                           SetCase{ "CIPIC_subject_003_hrir_final.sofa", 3, false, 1.5, 2.5, 40.0, 4 },
                                           SetCase{ "CIPIC_subject_003_hrir_final.sofa", 1, false, 3.3, 4.3, 160.0, 0 },
                                           SetCase{ "tester.sofa", 3, false, 0, 0, 0, 0 }, SetCase{ "tester.sofa", 1, false, 0, 0, 0, 0 }));

//==============================================================================
// A rigid-sphere-like head made up here: per ear a delay from the path round the
// head and a high-frequency shadow growing toward the far side.
struct SyntheticHead
{
    static constexpr int rate = 48000;
    static constexpr int taps = 256;
    std::vector<float> positions; // azimuth, elevation, distance
    std::vector<float> responses; // measurement, ear, tap

    void add(double azimuthDegrees, double elevationDegrees)
    {
        constexpr double pi = BinauralCheck::pi, radius = 0.0875, speed = 343.0;
        positions.insert(positions.end(), { (float) azimuthDegrees, (float) elevationDegrees, 1.0f });
        const double az = azimuthDegrees * pi / 180.0, el = elevationDegrees * pi / 180.0;
        const double y = std::cos(el) * std::sin(az);
        for (int ear = 0; ear < 2; ++ear)
        {
            const double cosine = ear == 0 ? y : -y; // toward the left ear: +y
            const double angle = std::acos(std::fmax(-1.0, std::fmin(1.0, cosine)));
            const double delay = 1.0e-3 + (cosine >= 0.0 ? -radius / speed * cosine : radius / speed * (angle - pi / 2.0));
            const double shadow = 0.5 * (1.0 - cosine);
            const double gain = 1.0 - 0.6 * shadow;
            std::vector<double> h((size_t) taps, 0.0);
            const double centre = delay * rate;
            for (int n = 0; n < taps; ++n)
            {
                const double t = n - centre;
                const double window = std::fabs(t) < 16.0 ? 0.5 + 0.5 * std::cos(pi * t / 16.0) : 0.0;
                h[(size_t) n] = window * (t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t));
            }
            for (int n = taps - 1; n >= 2; --n) // the shadow: a mix toward a smoothed copy
                h[(size_t) n] =
                    (1.0 - shadow) * h[(size_t) n] + shadow * (0.25 * h[(size_t) n] + 0.5 * h[(size_t) n - 1] + 0.25 * h[(size_t) n - 2]);
            for (int n = 0; n < taps; ++n)
                responses.push_back((float) (gain * 0.5 * h[(size_t) n]));
        }
    }

    std::unique_ptr<HrirSet> makeSet() const
    {
        auto set = std::make_unique<HrirSet>();
        const int count = (int) positions.size() / 3;
        EXPECT_EQ(set->assign(rate, count, taps, positions.data(), nullptr, responses.data()), 0);
        return set;
    }
};

// Fibonacci points above `lowestElevation` (degrees), plus a dense horizontal
// ring every `ringStep` degrees when given.
SyntheticHead makeGrid(int fibonacciPoints, double lowestElevation, double ringStep = 0.0, double jitter = 0.0)
{
    constexpr double pi = BinauralCheck::pi;
    SyntheticHead head;
    const double golden = pi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < fibonacciPoints; ++i)
    {
        const double z = 1.0 - (2.0 * i + 1.0) / fibonacciPoints;
        const double elevation = std::asin(z) * 180.0 / pi + jitter * std::sin(7.3 * i);
        if (elevation >= lowestElevation)
            head.add(std::fmod(golden * i * 180.0 / pi + jitter * std::cos(3.1 * i), 360.0), std::fmin(90.0, elevation));
    }
    if (ringStep > 0.0)
        for (double azimuth = 0.0; azimuth < 360.0; azimuth += ringStep)
            head.add(azimuth, 0.0);
    return head;
}

double filterEnergy(const DecoderFilterDesigner& designer)
{
    double energy = 0.0;
    for (int ear = 0; ear < 2; ++ear)
        for (int c = 0; c < Ambisonics::tableChannels; ++c)
            for (int i = 0; i < designer.getLength(); ++i)
                energy += (double) designer.getFilter(ear, c)[i] * designer.getFilter(ear, c)[i];
    return energy;
}

TEST(MagLsGridDesign, IrregularGridWithAGapBelowTheHeadStaysBoundedAndAtItsMatchedLevel)
{
    // The same head on a full, even grid as reference.
    const auto full = makeGrid(900, -90.0).makeSet();
    DecoderFilterDesigner reference;
    ASSERT_EQ(reference.design(*full, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    const auto referenceErrors =
        BinauralCheck::evaluate(*full, reference.getFilters(), reference.getLength(), DecoderFilterDesigner::filterStride, 3);
    print("synthetic head, full grid", 3, referenceErrors);

    // Jittered, nothing below -40 degrees, a ring every 2 degrees on the horizon.
    const auto gapped = makeGrid(700, -40.0, 2.0, 3.0).makeSet();
    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*gapped, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    EXPECT_EQ(designer.getDesignedOrder(), 3);
    for (int ear = 0; ear < 2; ++ear)
        for (int c = 0; c < Ambisonics::tableChannels; ++c)
            for (int i = 0; i < designer.getLength(); ++i)
                ASSERT_TRUE(std::isfinite(designer.getFilter(ear, c)[i]));

    // Bounded: no more energy than the full grid's design of the same head, give
    // or take a factor 2 (an unregularised fit into the gap would put far more
    // there), at the same loudness-matching gain within 1 dB.
    const double energyRatio = filterEnergy(designer) / filterEnergy(reference);
    EXPECT_LT(energyRatio, 2.0);
    EXPECT_GT(energyRatio, 0.5);
    EXPECT_NEAR(20.0 * std::log10(designer.getLevelGain()), 20.0 * std::log10(reference.getLevelGain()), 1.0);

    // Plane waves from the measured directions come out at the set's own level
    // times the loudness-matching gain, within 1 dB, and as accurate as the head
    // on the full grid.
    const auto errors =
        BinauralCheck::evaluate(*gapped, designer.getFilters(), designer.getLength(), DecoderFilterDesigner::filterStride, 3);
    print("synthetic head, gap below -40", 3, errors);
    EXPECT_NEAR(errors.offsetDb, 20.0 * std::log10(designer.getLevelGain()), 1.0);
    EXPECT_LT(errors.levelDb, referenceErrors.levelDb + 0.5);
    EXPECT_LT(errors.ildDb, referenceErrors.ildDb + 0.5);
}

// A grid far denser than a third-order fit needs (a crafted file may hold
// millions of directions) is thinned before the design: it stays as accurate as
// the same head on an ordinary grid, and the supported order is found on the
// same directions.
TEST(MagLsGridDesign, DenseGridIsThinnedAndDesignsAsWell)
{
    const auto ordinary = makeGrid(900, -90.0).makeSet();
    const auto dense = makeGrid(24000, -90.0).makeSet();
    EXPECT_EQ(findMagLsSupportedOrder(*dense, 3), 3);
    BinauralCheck::Errors errors[2];
    for (int k = 0; k < 2; ++k)
    {
        const HrirSet& set = k == 0 ? *ordinary : *dense;
        DecoderFilterDesigner designer;
        ASSERT_EQ(designer.design(set, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
        EXPECT_EQ(designer.getDesignedOrder(), 3);
        errors[k] = BinauralCheck::evaluate(set, designer.getFilters(), designer.getLength(), DecoderFilterDesigner::filterStride, 3);
    }
    print("synthetic head, 24000 directions", 3, errors[1]);
    EXPECT_LT(errors[1].levelDb, errors[0].levelDb + 0.3);
    EXPECT_LT(errors[1].ildDb, errors[0].ildDb + 0.3);
    EXPECT_LT(errors[1].itdMicroseconds, errors[0].itdMicroseconds + 5.0);
}

// Damaged positions (no number) are left out of the fit instead of turning
// every filter into NaN; a set with no usable position designs to silence.
TEST(MagLsGridDesign, DirectionsThatAreNoNumberAreLeftOut)
{
    auto head = makeGrid(400, -90.0);
    const auto cleanSet = head.makeSet();
    DecoderFilterDesigner clean;
    ASSERT_EQ(clean.design(*cleanSet, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    const auto cleanErrors =
        BinauralCheck::evaluate(*cleanSet, clean.getFilters(), clean.getLength(), DecoderFilterDesigner::filterStride, 3);

    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() };
    head.add(10.0, 0.0);
    head.add(20.0, 0.0);
    const size_t last = head.positions.size();
    head.positions[last - 6] = bad[0]; // azimuth
    head.positions[last - 2] = bad[1]; // elevation
    const auto damaged = head.makeSet();
    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*damaged, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    for (int ear = 0; ear < 2; ++ear)
        for (int c = 0; c < Ambisonics::tableChannels; ++c)
            for (int i = 0; i < designer.getLength(); ++i)
                ASSERT_TRUE(std::isfinite(designer.getFilter(ear, c)[i]));
    const auto errors =
        BinauralCheck::evaluate(*cleanSet, designer.getFilters(), designer.getLength(), DecoderFilterDesigner::filterStride, 3);
    EXPECT_NEAR(errors.levelDb, cleanErrors.levelDb, 0.1);

    SyntheticHead lost;
    lost.add(0.0, 0.0);
    lost.add(90.0, 0.0);
    for (size_t i = 0; i < lost.positions.size(); i += 3)
        lost.positions[i] = bad[0];
    DecoderFilterDesigner none;
    EXPECT_EQ(none.design(*lost.makeSet(), SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::silent);
}

// A crafted file may measure one direction only, or one direction many times:
// the grid carries first order at most, and the design stays finite.
TEST(MagLsGridDesign, OneDirectionOnlyDesignsAFiniteFirstOrderSet)
{
    for (const int copies : { 1, 2, 40 })
    {
        SCOPED_TRACE(std::to_string(copies) + " measurements of one direction");
        SyntheticHead head;
        for (int k = 0; k < copies; ++k)
            head.add(30.0, 10.0);
        const auto set = head.makeSet();
        EXPECT_EQ(findMagLsSupportedOrder(*set, 3), 1);
        DecoderFilterDesigner designer;
        const auto result = designer.design(*set, SyntheticHead::rate, 3, CustomDesign::magnitudeLs);
        ASSERT_TRUE(result == DecoderFilterDesigner::designed || result == DecoderFilterDesigner::silent) << (int) result;
        if (result != DecoderFilterDesigner::designed)
            continue;
        EXPECT_EQ(designer.getDesignedOrder(), 1);
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < Ambisonics::tableChannels; ++c)
                for (int i = 0; i < designer.getLength(); ++i)
                    ASSERT_TRUE(std::isfinite(designer.getFilter(ear, c)[i]));
    }
}

// Room responses: the synthetic head with a decaying noise tail from tap 1300
// (beyond the 1024 taps the magnitude fit takes) at a level relative to the
// direct sound. A quiet tail is cut as before; a room is kept whole by the
// classic design, whichever design was asked for.
TEST(MagLsGridDesign, RoomResponsesAreDesignedTheClassicWayAndKeepTheirTail)
{
    const auto head = makeGrid(200, -90.0);
    constexpr int taps = 8192, tailStart = 1300;
    const struct
    {
        double tailDb;
        bool room;
    } cases[] = { { -90.0, false }, { -20.0, true }, { -35.0, true } };
    for (const auto& c : cases)
    {
        const int count = (int) head.positions.size() / 3;
        std::vector<float> responses((size_t) count * 2 * taps, 0.0f);
        uint32_t seed = 1;
        for (int r = 0; r < count * 2; ++r)
            for (int i = 0; i < taps; ++i)
            {
                float value = i < SyntheticHead::taps ? head.responses[(size_t) r * SyntheticHead::taps + (size_t) i] : 0.0f;
                if (i >= tailStart)
                {
                    seed = seed * 1664525u + 1013904223u;
                    const double noise = (double) (seed >> 8) / (double) (1u << 24) - 0.5;
                    value += (float) (std::pow(10.0, c.tailDb / 20.0) * 0.3 * noise * std::exp(-(i - tailStart) / 2000.0));
                }
                responses[(size_t) r * taps + (size_t) i] = value;
            }
        HrirSet set;
        ASSERT_EQ(set.assign(SyntheticHead::rate, count, taps, head.positions.data(), nullptr, responses.data()), 0);
        EXPECT_EQ(holdsRoomResponses(set), c.room) << c.tailDb;

        DecoderFilterDesigner asked, classic;
        ASSERT_EQ(asked.design(set, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
        ASSERT_EQ(classic.design(set, SyntheticHead::rate, 3, CustomDesign::classic), DecoderFilterDesigner::designed);
        if (c.room)
        {
            ASSERT_EQ(asked.getLength(), classic.getLength());
            EXPECT_GE(asked.getLength(), taps);
            for (int ear = 0; ear < 2; ++ear)
                for (int ch = 0; ch < Ambisonics::tableChannels; ++ch)
                    for (int i = 0; i < asked.getLength(); ++i)
                        ASSERT_EQ(asked.getFilter(ear, ch)[i], classic.getFilter(ear, ch)[i]);
        }
        else
        {
            EXPECT_LE(asked.getLength(), 2048);
            EXPECT_EQ(asked.getDesignedOrder(), 3);
        }
    }
}

struct SparseCase
{
    int points;
    double lowestElevation;
    int expectedOrder;
};

void PrintTo(const SparseCase& c, std::ostream* out)
{
    *out << c.points << " points from " << c.lowestElevation << " degrees up";
}

class SparseGrid : public ::testing::TestWithParam<SparseCase>
{
};

TEST_P(SparseGrid, FallsBackToTheHighestOrderItCarries)
{
    const auto& c = GetParam();
    const auto set = makeGrid(c.points, c.lowestElevation).makeSet();
    EXPECT_EQ(findMagLsSupportedOrder(*set, 3), c.expectedOrder);
    EXPECT_EQ(findMagLsSupportedOrder(*set, 1), 1);
    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*set, SyntheticHead::rate, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    EXPECT_EQ(designer.getDesignedOrder(), c.expectedOrder);
    for (int c2 = Ambisonics::tableChannels - 1; c2 >= (c.expectedOrder + 1) * (c.expectedOrder + 1); --c2)
        for (int i = 0; i < designer.getLength(); ++i)
            ASSERT_EQ(designer.getFilter(0, c2)[i], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Grids, SparseGrid,
                         ::testing::Values(SparseCase{ 12, -90.0, 1 }, SparseCase{ 24, -90.0, 2 }, SparseCase{ 50, -90.0, 3 },
                                           SparseCase{ 400, -40.0, 3 }, SparseCase{ 400, 10.0, 1 }));
} // namespace
