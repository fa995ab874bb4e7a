#include "tests/support/EngineTestUtils.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace EngineTestUtils;

namespace
{
// What one partition of a set costs: the spectra of both ears (33 chunks of 16
// complex bins, 16 channels) and one delay-line slot of input spectra.
constexpr size_t bytesPerPartition = 33 * 16 * (2 * 2 * 16 + 2 * 16) * sizeof(float);

const std::vector<int> mixedBlocks{ 700, 64, 1, 500, 8192, 512 };

// Loads `set` and runs silence until the engine has taken it over.
void loadAndTakeOver(BinauralEngine& engine, const FilterSet& set)
{
    ASSERT_EQ(set.loadInto(engine), 0);
    runSilence(engine, 2 * partitionSize, numChannels);
    ASSERT_FALSE(engine.isHandoverPending());
}

// A built-in table at its longest, as a rate change leaves it (1024 taps).
std::vector<float> longestBuiltInTable()
{
    std::vector<float> table((size_t) DecoderFilters::numEars * numChannels * DecoderFilters::maxStagedLength, 0.0f);
    const float* source = BuiltInFilters::table(1, BuiltInFilters::facebookThirdOrder);
    for (int f = 0; f < DecoderFilters::numEars * numChannels; ++f)
        std::copy(source + (size_t) f * DecoderFilters::tableLength, source + (size_t) (f + 1) * DecoderFilters::tableLength,
                  table.begin() + (ptrdiff_t) f * DecoderFilters::maxStagedLength);
    return table;
}
} // namespace

//==============================================================================
// Memory that follows the sets in use

// A new engine and every built-in table hold a few hundred kilobytes of filters;
// a longer set holds one bank of its own length while it plays, and the load
// after the engine has left it frees it again.
TEST(FilterMemoryTest, FollowsTheLengthOfTheSetsInUse)
{
    auto engine = std::make_unique<BinauralEngine>();
    const size_t resident = engine->getFilterMemoryBytes();
    EXPECT_GT(resident, 0u);
    EXPECT_LT(resident, (size_t) 2 << 20);

    const auto builtIn = longestBuiltInTable();
    auto loadBuiltIn = [&]
    {
        ASSERT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, builtIn.data(), DecoderFilters::maxStagedLength), 0);
        runSilence(*engine, 2 * partitionSize, numChannels);
        ASSERT_EQ(engine->getPartitionCount(), 2);
    };
    ASSERT_NO_FATAL_FAILURE(loadBuiltIn());
    EXPECT_EQ(engine->getFilterMemoryBytes(), resident);

    // A bank of 512-tap partitions costs exactly its partitions; one with levels of
    // larger partitions (its spectra twice as fine, its input gathered in blocks)
    // a little more than the same taps cut in 512.
    struct Case
    {
        int length;
        int ownPartitions; // 512-tap partitions of the bank it needs beyond the resident ones
        double mostRelative;
    };
    const Case cases[] = { { 0, 0, 1.0 }, { 512, 0, 1.0 }, { 1024, 0, 1.0 }, { 1025, 3, 1.0 }, { 25600, 50, 1.1 }, { 51200, 100, 1.2 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("length " + std::to_string(c.length));
        ASSERT_NO_FATAL_FAILURE(loadAndTakeOver(*engine, makeRandomFilterSet(c.length, 5)));
        const size_t own = engine->getFilterMemoryBytes() - resident, partitions = (size_t) c.ownPartitions * bytesPerPartition;
        if (c.mostRelative == 1.0)
            EXPECT_EQ(own, partitions);
        else
            EXPECT_TRUE(own >= partitions && (double) own <= c.mostRelative * (double) partitions) << own << " bytes";

        // Back to a built-in set: the long set's bank is handed back at the take-over
        // and freed by the next load.
        ASSERT_NO_FATAL_FAILURE(loadBuiltIn());
        ASSERT_NO_FATAL_FAILURE(loadBuiltIn());
        EXPECT_EQ(engine->getFilterMemoryBytes(), resident);
    }

    // A long set that is replaced before the engine took it is freed by the load that replaces it.
    ASSERT_EQ(makeRandomFilterSet(51200, 6).loadInto(*engine), 0);
    ASSERT_EQ(makeRandomFilterSet(5000, 7).loadInto(*engine), 0);
    EXPECT_EQ(engine->getFilterMemoryBytes(), resident + 10 * bytesPerPartition);
    runSilence(*engine, 2 * partitionSize, numChannels);
    EXPECT_EQ(engine->getPartitionCount(), 10);
}

//==============================================================================
// Output across switches between long and short sets

namespace
{
struct SwitchCase
{
    const char* name;
    int firstLength, shortLength, secondLength;
    int channels;
};

void PrintTo(const SwitchCase& c, std::ostream* os)
{
    *os << c.name;
}

class FilterSwitchTest : public ::testing::TestWithParam<SwitchCase>
{
};
} // namespace

// A long set plays, a short one takes over at partition pS, another long one at pB.
// Outside the crossfade blocks the output is each set applied to the input from its
// take-over on (the delay line restarts in the new set's bank); the crossfade block
// from a set of at most one partition is its earlier input, its current partition
// faded out and the new set faded in. Nothing of the first set's bank may sound in
// the second's, and a silent set in between is exactly silent.
TEST_P(FilterSwitchTest, LongShortLongMatchesDirectConvolution)
{
    const SwitchCase& c = GetParam();
    const int pS = 7 * partitionSize, pB = 13 * partitionSize, total = 24 * partitionSize, compared = total - latency;
    const Stream in = makeNoise(total, c.channels, 41);
    const FilterSet first = makeRandomFilterSet(c.firstLength, 42, 3);
    const FilterSet shortSet = makeRandomFilterSet(c.shortLength, 43);
    const FilterSet second = makeRandomFilterSet(c.secondLength, 44, 5);

    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_EQ(first.loadInto(*engine), 0);
    runSilence(*engine, settleSamples, c.channels);
    ASSERT_FALSE(engine->isHandoverPending());

    EarOutput out;
    runEngine(*engine, in, 0, pS, c.channels, mixedBlocks, out);
    ASSERT_EQ(shortSet.loadInto(*engine), 0);
    runEngine(*engine, in, pS, pB, c.channels, mixedBlocks, out);
    ASSERT_EQ(engine->getPartitionCount(), (c.shortLength + partitionSize - 1) / partitionSize);
    ASSERT_EQ(second.loadInto(*engine), 0);
    runEngine(*engine, in, pB, total, c.channels, mixedBlocks, out);
    ASSERT_EQ(engine->getPartitionCount(), (c.secondLength + partitionSize - 1) / partitionSize);

    const EarSignals firstOut = convolveDirect(in, c.channels, first, pS);
    // The silent set's output is silence (it has no taps to convolve with).
    auto convolveShort = [&](int inputBegin, int inputEnd)
    {
        if (shortSet.length > 0)
            return convolveDirect(in, c.channels, shortSet, compared, inputBegin, inputEnd);
        EarSignals silence;
        for (auto& ear : silence)
            ear.assign((size_t) compared, 0.0);
        return silence;
    };
    const EarSignals shortBefore = convolveShort(pS, pB);
    const EarSignals shortCurrent = convolveShort(pB, pB + partitionSize);
    const EarSignals shortFromSwitch = convolveShort(pS, total);
    const EarSignals secondFromSwitch = convolveDirect(in, c.channels, second, compared, pB, total);

    for (int e = 0; e < 2; ++e)
    {
        SCOPED_TRACE("ear " + std::to_string(e));
        const auto& y = out.ear(e);
        EXPECT_TRUE(matchesReference(y, latency, firstOut[(size_t) e], 0, pS, 1.0e-4));
        if (c.shortLength > 0)
            EXPECT_TRUE(matchesReference(y, latency, shortFromSwitch[(size_t) e], pS + partitionSize, pB, 1.0e-4));
        else
            for (int t = pS + partitionSize; t < pB; ++t)
                ASSERT_EQ(y[(size_t) (latency + t)], 0.0f) << "t " << t;
        EXPECT_TRUE(matchesReference(y, latency, secondFromSwitch[(size_t) e], pB + partitionSize, compared, 1.0e-4));

        if (c.shortLength <= partitionSize)
        {
            std::vector<double> fade((size_t) compared, 0.0);
            for (int i = 0; i < partitionSize; ++i)
            {
                const size_t t = (size_t) (pB + i);
                fade[t] = shortBefore[(size_t) e][t] + shortCurrent[(size_t) e][t] * (1.0 - i / 512.0) +
                          secondFromSwitch[(size_t) e][t] * (i / 512.0);
            }
            EXPECT_TRUE(matchesReference(y, latency, fade, pB, pB + partitionSize, 1.0e-4));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, FilterSwitchTest,
                         ::testing::Values(SwitchCase{ "EightOneTwelvePartitions", 4000, 512, 6000, 16 },
                                           SwitchCase{ "HundredTwoHundredPartitions", 51200, 1024, 51200, 9 },
                                           SwitchCase{ "ThreeSilentFiftyPartitions", 1100, 0, 25600, 4 },
                                           SwitchCase{ "TwoLevelsOneLevelTwoLevels", 51200, 12000, 40000, 4 }),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });
