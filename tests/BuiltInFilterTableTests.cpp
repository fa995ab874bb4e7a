/*
 * Checks the built-in decoder filter tables against a hand-written list of what each slot should
 * hold in each rate band. The helpers find one filter inside a flat table and measure its last
 * non-zero tap and its peak; the big test runs them over the listed slots and bands. Expected
 * lengths are maxima over a whole table, so a table passes on length when its longest filter ends
 * at the right tap. A second, small test pins down that the startup table is shared rather than
 * copied.
 */
#include "engine/BuiltInFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
constexpr int taps = DecoderFilters::tableLength;
constexpr int channels = DecoderFilters::numChannels;

// The table is flat with the ear as the outermost index, then the channel, then the tap. Ear 1,
// channel 2 therefore starts at (channels + 2) * taps, after the whole block of ear 0.
const float* filterOf(const float* table, int ear, int channel)
{
    return table + (ear * channels + channel) * taps;
}

// Searches from the end, so zeros inside a filter do not shorten it. A silent filter gives -1,
// which makes last + 1 a length of 0.
int lastNonZero(const float* filter)
{
    for (int i = taps - 1; i >= 0; --i)
        if (filter[i] != 0.0f)
            return i;
    return -1;
}

// Compares magnitudes, so a negative peak counts too; of equal peaks the first wins.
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
    // Per band the longest filter of either ear, counted as last non-zero index + 1: 512 means
    // that tap 511 is in use.
    int lengths[BuiltInFilters::numBands];
    // True when the right ear is the left one with the sign flipped on channels of negative
    // degree.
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

// These harmonics change sign when left and right are swapped. Channel 5 has l = 2 and m = 5 - 6 =
// -1, so it flips; channel 8 has m = 2 and does not.
bool hasNegativeDegree(int channel)
{
    // ACN channel l*l + l + m with m < 0.
    const int l = (int) std::sqrt((double) channel);
    return channel - (l * l + l) < 0;
}
} // namespace

// Walks all 45 tables: layout, lengths, channels in use, ear symmetry and peaks.
TEST(BuiltInFilterTables, ShapeOfEveryTable)
{
    const int stellhornPeaks[BuiltInFilters::numBands] = { 89, 96, 177, 193, 386 };

    for (int band = 0; band < BuiltInFilters::numBands; ++band)
    {
        for (const auto& c : tableCases)
        {
            SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band + 1));
            const float* table = BuiltInFilters::table(band, c.slot);
            const int order = BuiltInFilters::orderOfSlot(c.slot);
            // A set of order n fills (n + 1) squared channels: 4 for order 1, 16 for order 3.
            // Channels from there on must be zero throughout.
            const int used = (order + 1) * (order + 1);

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
                    // The comparison is exact, without tolerance. Unused channels pass too,
                    // because 0 and -0 compare equal.
                    if (c.symmetric)
                    {
                        const float expected = hasNegativeDegree(ch) ? -left[i] : left[i];
                        ASSERT_EQ(right[i], expected) << "channel " << ch << " tap " << i;
                    }
                    // One tap that is neither equal nor negated is enough to prove that the ears
                    // are not mirror images, and the flag then stays set.
                    earsDiffer = earsDiffer || (ch < used && right[i] != left[i] && right[i] != -left[i]);
                }
            }
            EXPECT_EQ(length, c.lengths[band]);
            if (! c.symmetric)
                EXPECT_TRUE(earsDiffer) << "left and right filters are mirror images";

            if (c.slot >= BuiltInFilters::stellhornFirstOrder && c.slot < BuiltInFilters::stellhornFirstOrder + 3)
            {
                // The main peak of the W filters (either ear) sits where the head's
                // responses put it, scaled with the rate.
                const int left = peakIndex(filterOf(table, 0, 0));
                const int right = peakIndex(filterOf(table, 1, 0));
                // The ear with the stronger peak decides, the left one on a tie.
                const int peak = std::abs(filterOf(table, 0, 0)[left]) >= std::abs(filterOf(table, 1, 0)[right]) ? left : right;
                EXPECT_NEAR(peak, stellhornPeaks[band], 2);
            }
        }
    }
}

TEST(BuiltInFilterTables, StartupTableIsTheFirstBandsStartupSet)
{
    // Both sides are pointers, so this demands the very same table in memory; a copy with equal
    // taps would fail.
    EXPECT_EQ(getStartupFilterTable(), BuiltInFilters::table(0, BuiltInFilters::startupSlot));
}
