#include "engine/Ambisonics.h"
#include "engine/BuiltInFilters.h"
#include "tests/support/EngineTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace
{
constexpr int taps = DecoderFilters::tableLength;
constexpr int channels = Ambisonics::tableChannels;

const float* filterOf(const float* table, int ear, int channel)
{
    return table + (ear * channels + channel) * taps;
}

int lastNonZero(const float* filter)
{
    for (int i = taps - 1; i >= 0; --i)
        if (filter[i] != 0.0f)
            return i;
    return -1;
}

int peakIndex(const float* filter)
{
    int best = 0;
    for (int i = 1; i < taps; ++i)
        if (std::abs(filter[i]) > std::abs(filter[best]))
            best = i;
    return best;
}

struct TableCase
{
    const char* name;
    int slot;
    int lengths[BuiltInFilters::numBands];
    bool symmetric;
};

const TableCase tableCases[] = {
    { "StartupSet", BuiltInFilters::startupSlot, { 118, 128, 236, 256, 512 }, false },
    { "Youtube360 O1", BuiltInFilters::youtubeFirstOrder, { 245, 256, 487, 512, 512 }, true },
    { "Youtube360 O2", BuiltInFilters::youtubeFirstOrder + 1, { 245, 256, 487, 512, 512 }, true },
    { "Youtube360 O3", BuiltInFilters::youtubeFirstOrder + 2, { 243, 256, 487, 512, 512 }, true },
    { "Stellhorn O1", BuiltInFilters::stellhornFirstOrder, { 236, 256, 471, 509, 512 }, false },
    { "Stellhorn O2", BuiltInFilters::stellhornFirstOrder + 1, { 242, 256, 481, 510, 512 }, false },
    { "Stellhorn O3", BuiltInFilters::stellhornFirstOrder + 2, { 242, 256, 481, 511, 512 }, false },
    { "Facebook360 O2", BuiltInFilters::facebookSecondOrder, { 171, 189, 348, 406, 512 }, true },
    { "Facebook360 O3", BuiltInFilters::facebookThirdOrder, { 166, 185, 340, 370, 512 }, true },
};

bool hasNegativeDegree(int channel)
{
    // ACN channel l*l + l + m with m < 0.
    const int l = (int) std::sqrt((double) channel);
    return channel - (l * l + l) < 0;
}

struct EarResponses
{
    std::vector<double> left, right;
};

// Both ears' responses to a plane wave from `direction`, encoded at the table's order.
EarResponses decodePlaneWave(const float* table, int order, const EngineTestUtils::Vec3& direction)
{
    const auto harmonics = EngineTestUtils::encodeSn3d(direction);
    const int used = Ambisonics::channelsForOrder(order);
    EarResponses ears{ std::vector<double>(taps, 0.0), std::vector<double>(taps, 0.0) };
    for (int ch = 0; ch < used; ++ch)
        for (int i = 0; i < taps; ++i)
        {
            ears.left[(size_t) i] += harmonics[(size_t) ch] * filterOf(table, 0, ch)[i];
            ears.right[(size_t) i] += harmonics[(size_t) ch] * filterOf(table, 1, ch)[i];
        }
    return ears;
}

// Fourier transform of a response at one frequency.
std::complex<double> spectrumAt(const std::vector<double>& response, double hz, double rate)
{
    const auto step = std::polar(1.0, -2.0 * EngineTestUtils::pi * hz / rate);
    std::complex<double> phasor = 1.0, sum = 0.0;
    for (double x : response)
    {
        sum += x * phasor;
        phasor *= step;
    }
    return sum;
}

// Interaural lag in microseconds (positive: the left ear lags): the maximum of
// the ears' cross-correlation restricted to 50 Hz .. 1.5 kHz, on a 1 µs grid
// within +-1 ms. Independent of the rate, so tables of different rates compare.
double interauralLagMicroseconds(const EarResponses& ears, double rate)
{
    std::vector<double> frequencies;
    std::vector<std::complex<double>> cross;
    for (double hz = 50.0; hz <= 1500.0; hz += 25.0)
    {
        frequencies.push_back(hz);
        cross.push_back(spectrumAt(ears.left, hz, rate) * std::conj(spectrumAt(ears.right, hz, rate)));
    }
    double best = -1.0e300, lag = 0.0;
    for (int us = -1000; us <= 1000; ++us)
    {
        double correlation = 0.0;
        for (size_t k = 0; k < cross.size(); ++k)
            correlation += std::real(cross[k] * std::polar(1.0, 2.0 * EngineTestUtils::pi * frequencies[k] * us * 1.0e-6));
        if (correlation > best)
        {
            best = correlation;
            lag = us;
        }
    }
    return lag;
}

// Left-to-right level difference in dB over the octave around `centre`.
double octaveLevelDifferenceDb(const EarResponses& ears, double rate, double centre)
{
    double left = 0.0, right = 0.0;
    for (double hz = centre / std::sqrt(2.0); hz <= centre * std::sqrt(2.0); hz *= 1.02)
    {
        left += std::norm(spectrumAt(ears.left, hz, rate));
        right += std::norm(spectrumAt(ears.right, hz, rate));
    }
    return 10.0 * std::log10(left / right);
}
} // namespace

// Walks all 45 tables: layout, lengths, channels in use, ear symmetry and peaks.
TEST(BuiltInFilterTables, ShapeOfEveryTable)
{
    const int stellhornPeaks[BuiltInFilters::numBands] = { 89, 96, 177, 193, 160 };

    for (int band = 0; band < BuiltInFilters::numBands; ++band)
    {
        for (const auto& c : tableCases)
        {
            SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band + 1));
            const float* table = BuiltInFilters::table(band, c.slot);
            const int order = BuiltInFilters::orderOfSlot(c.slot);
            const int used = Ambisonics::channelsForOrder(order);

            int length = 0;
            bool earsDiffer = false;
            for (int ch = 0; ch < channels; ++ch)
            {
                for (int ear = 0; ear < 2; ++ear)
                {
                    const float* f = filterOf(table, ear, ch);
                    const int last = lastNonZero(f);
                    if (ch < used)
                        EXPECT_GE(last, 0) << "channel " << ch << " ear " << ear << " is silent";
                    else
                        EXPECT_EQ(last, -1) << "channel " << ch << " above the order holds taps";
                    length = std::max(length, last + 1);
                    for (int i = 0; i < taps; ++i)
                        ASSERT_TRUE(std::isfinite(f[i]));
                }

                const float* left = filterOf(table, 0, ch);
                const float* right = filterOf(table, 1, ch);
                for (int i = 0; i < taps; ++i)
                {
                    if (c.symmetric)
                    {
                        const float expected = hasNegativeDegree(ch) ? -left[i] : left[i];
                        ASSERT_EQ(right[i], expected) << "channel " << ch << " tap " << i;
                    }
                    earsDiffer = earsDiffer || (ch < used && right[i] != left[i] && right[i] != -left[i]);
                }
            }
            EXPECT_EQ(length, c.lengths[band]);
            if (! c.symmetric)
            {
                EXPECT_TRUE(earsDiffer) << "left and right filters are mirror images";
            }

            if (c.slot >= BuiltInFilters::stellhornFirstOrder && c.slot < BuiltInFilters::stellhornFirstOrder + 3)
            {
                // The main peak of the W filters (either ear) sits at 2.0 ms in bands
                // 1..4 and at 0.83 ms in band 5, whose 512 taps span only 2.67 ms.
                const int left = peakIndex(filterOf(table, 0, 0));
                const int right = peakIndex(filterOf(table, 1, 0));
                const int peak = std::abs(filterOf(table, 0, 0)[left]) >= std::abs(filterOf(table, 1, 0)[right]) ? left : right;
                EXPECT_NEAR(peak, stellhornPeaks[band], 2);
            }
        }
    }
}

// Every band's table gives a plane wave the interaural time and level
// differences that the same slot's 48 kHz table gives: a table whose far-ear
// response does not fit its taps loses them (at 192 kHz, where 512 taps span
// only 2.67 ms, most of all).
TEST(BuiltInFilterTables, EveryBandKeepsTheInterauralCuesOfThe48kTable)
{
    const int referenceBand = 1;
    const double directions[][2] = { { 90.0, 0.0 }, { -90.0, 0.0 }, { 45.0, 0.0 }, { 135.0, 0.0 }, { 60.0, 30.0 } };
    const double octaves[] = { 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0 };

    for (const auto& c : tableCases)
    {
        const int order = BuiltInFilters::orderOfSlot(c.slot);
        for (const auto& angles : directions)
        {
            const auto direction =
                EngineTestUtils::directionFromAngles(angles[0] * EngineTestUtils::pi / 180.0, angles[1] * EngineTestUtils::pi / 180.0);
            const double referenceRate = BuiltInFilters::rateOfBand(referenceBand);
            const auto reference = decodePlaneWave(BuiltInFilters::table(referenceBand, c.slot), order, direction);
            const double referenceLag = interauralLagMicroseconds(reference, referenceRate);

            for (int band = 0; band < BuiltInFilters::numBands; ++band)
            {
                if (band == referenceBand)
                    continue;
                SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band + 1) + ", azimuth " + std::to_string(angles[0]) +
                             ", elevation " + std::to_string(angles[1]));
                const double rate = BuiltInFilters::rateOfBand(band);
                const auto ears = decodePlaneWave(BuiltInFilters::table(band, c.slot), order, direction);
                EXPECT_NEAR(interauralLagMicroseconds(ears, rate), referenceLag, 10.0);
                for (double centre : octaves)
                    EXPECT_NEAR(octaveLevelDifferenceDb(ears, rate, centre), octaveLevelDifferenceDb(reference, referenceRate, centre), 1.0)
                        << "octave at " << centre << " Hz";
            }
        }
    }
}

TEST(BuiltInFilterTables, StartupTableIsTheFirstBandsStartupSet)
{
    EXPECT_EQ(getStartupFilterTable(), BuiltInFilters::table(0, BuiltInFilters::startupSlot));
}
