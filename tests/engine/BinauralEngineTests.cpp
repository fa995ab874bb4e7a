#include "tests/support/EngineTestUtils.h"

#include "engine/BinauralEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace EngineTestUtils;

namespace
{
// Every block size the host may use, in an order that crosses partition boundaries
// at every phase.
const std::vector<int> mixedBlocks{ 700, 64, 1, 500, 8192, 512 };

// Loads `set`, then lets the hand-over and the rotation's start-up rise run out on
// silence, so that the stream that follows starts on a partition boundary with the
// set active and every rotation block at the identity.
void loadAndSettle(BinauralEngine& engine, const FilterSet& set, int channelCount)
{
    ASSERT_EQ(set.loadInto(engine), 0);
    runSilence(engine, settleSamples, channelCount);
    ASSERT_FALSE(engine.isHandoverPending());
}

double relativeDifference(const std::vector<double>& a, const std::vector<double>& b, int from, int to)
{
    double energy = 0.0, worst = 0.0;
    for (int t = from; t < to; ++t)
    {
        energy += a[(size_t) t] * a[(size_t) t];
        worst = std::max(worst, std::abs(a[(size_t) t] - b[(size_t) t]));
    }
    return worst / std::sqrt(energy / std::max(1, to - from));
}
} // namespace

//==============================================================================
// Against a direct convolution

class BinauralEngineReferenceTest : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

// The output is the sum over channels of each channel convolved with its filters,
// 512 samples late, for filters of one (partial) and three partitions of 512, and
// for long sets that run on levels of larger partitions (12000 taps: one level;
// 51200: two), read with a stride longer than the filters.
TEST_P(BinauralEngineReferenceTest, OutputIsDirectConvolutionOnePartitionLate)
{
    const int channels = std::get<0>(GetParam());
    const int length = std::get<1>(GetParam());
    const uint32_t seed = (uint32_t) (channels * 100000 + length);

    auto engine = std::make_unique<BinauralEngine>();
    const FilterSet set = makeRandomFilterSet(length, seed, 5);
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, set, channels));
    // Each length stands for a layout: 512-tap partitions alone, one level, two.
    ASSERT_EQ(engine->getLevelCount(), length == 51200 ? 2 : length == 12000 ? 1 : 0);

    int total = 0;
    Stream in(0);
    std::mt19937 rng(seed + 2);
    std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
    if (length <= 2048)
    {
        // Dense noise, then a few impulses in each of 110 partitions, so that the
        // delay line wraps around many times with every slot holding signal, then
        // silence for the whole tail.
        const int dense = 2048, sparseEnd = dense + 110 * partitionSize;
        total = sparseEnd + length + 2 * partitionSize;
        in = Stream(total);
        addNoise(in, 0, channels, 0, dense, seed + 1);
        std::uniform_int_distribution<int> phase(0, partitionSize - 1);
        for (int k = 0; k < channels; ++k)
            for (int start = dense; start < sparseEnd; start += partitionSize)
                for (int i = 0; i < 3; ++i)
                    in.samples[(size_t) k][(size_t) (start + phase(rng))] = amplitude(rng);
    }
    else
    {
        // A dense burst whose whole response shows, then sparse impulses: the stream runs
        // past the wrap-around of the delay line while the direct convolution stays cheap.
        total = length + 5 * partitionSize;
        in = Stream(total);
        addNoise(in, 0, channels, 0, 32, seed + 1);
        std::uniform_int_distribution<int> when(32, total - 1);
        for (int k = 0; k < channels; ++k)
            for (int i = 0; i < 6; ++i)
                in.samples[(size_t) k][(size_t) when(rng)] = amplitude(rng);
    }

    const EarOutput out = runEngine(*engine, in, channels, mixedBlocks);
    const int compared = total - latency;
    const EarSignals reference = convolveDirect(in, channels, set, compared);
    for (int e = 0; e < 2; ++e)
        EXPECT_TRUE(matchesReference(out.ear(e), latency, reference[(size_t) e], 0, compared, 1.0e-4)) << "ear " << e;
}

INSTANTIATE_TEST_SUITE_P(ChannelsAndLengths, BinauralEngineReferenceTest,
                         ::testing::Combine(::testing::Values(4, 9, 16), ::testing::Values(300, 1536, 12000, 51200)),
                         [](const auto& testInfo) {
                             return std::to_string(std::get<0>(testInfo.param)) + "Channels" + std::to_string(std::get<1>(testInfo.param)) +
                                    "Taps";
                         });

//==============================================================================
// Latency

// Impulses in channel 0 at every phase of a partition, far enough apart for each
// response to stand alone: each comes out at t0 + 512 as the channel-0 filters of
// both ears, the three 512-tap parts one after the other. Output partitions that no
// impulse can reach are exact zeros (nothing leaks ahead of an impulse's partition).
TEST(BinauralEngineLatencyTest, ImpulseLeavesExactlyOnePartitionLater)
{
    const int length = 3 * partitionSize;
    const int spacing = 5 * partitionSize;
    const std::vector<int> phases{ 0, 1, 300, 511, 256, 510, 2, 137 };
    auto engine = std::make_unique<BinauralEngine>();
    const FilterSet set = makeRandomFilterSet(length, 77);
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, set, numChannels));

    const int total = (int) phases.size() * spacing + partitionSize;
    Stream in(total);
    std::vector<int> impulses;
    for (size_t k = 0; k < phases.size(); ++k)
    {
        impulses.push_back((int) k * spacing + phases[k]);
        in.samples[0][(size_t) impulses.back()] = 1.0f;
    }
    const EarOutput out = runEngine(*engine, in, numChannels, { 64, 1, 700, 8192 });

    for (int e = 0; e < 2; ++e)
    {
        for (int t = 0; t < total - latency; ++t)
        {
            double expected = 0.0;
            bool reachable = false;
            for (const int t0 : impulses)
            {
                if (t >= t0 && t - t0 < length)
                    expected += (double) set.tap(e, 0, t - t0);
                const int partition = t / partitionSize, impulsePartition = t0 / partitionSize;
                reachable = reachable || (partition >= impulsePartition && partition <= impulsePartition + 3);
            }
            const float y = out.ear(e)[(size_t) (t + latency)];
            if (! reachable)
                ASSERT_EQ(y, 0.0f) << "ear " << e << ", t " << t;
            else
                ASSERT_NEAR(y, expected, 1.0e-6) << "ear " << e << ", t " << t;
        }
    }
}

// Right after construction the first 512 samples are exact silence, whatever the
// input and the first call's length.
TEST(BinauralEngineLatencyTest, FirstPartitionAfterConstructionIsSilent)
{
    for (const int firstCall : { 1, 700, 8192 })
    {
        SCOPED_TRACE("first call of " + std::to_string(firstCall));
        auto engine = std::make_unique<BinauralEngine>();
        ASSERT_EQ(makeRandomFilterSet(600, 81).loadInto(*engine), 0);
        const Stream in = makeNoise(2 * 8192, numChannels, 82);
        const EarOutput out = runEngine(*engine, in, numChannels, { firstCall, 700 });
        int nonZeroAfter = 0;
        for (int e = 0; e < 2; ++e)
        {
            for (int t = 0; t < latency; ++t)
                ASSERT_EQ(out.ear(e)[(size_t) t], 0.0f) << "ear " << e << ", t " << t;
            for (int t = latency; t < 2 * latency; ++t)
                nonZeroAfter += out.ear(e)[(size_t) t] != 0.0f ? 1 : 0;
        }
        EXPECT_GT(nonZeroAfter, 0);
    }
}

//==============================================================================
// Block sizes

// The same input, setter changes and load at the same sample give the same stream
// for any sequence of block sizes, down to the last bit: through the rotation's
// start-up rise, a setter-driven transition and a crossfade.
TEST(BinauralEngineBlockSizeTest, AnyBlockSizeSequenceGivesTheSameStream)
{
    const int total = 30000, eventAt = 12345;
    const Stream in = makeNoise(total, numChannels, 31);
    const FilterSet first = makeRandomFilterSet(1300, 32), second = makeRandomFilterSet(700, 33);

    auto render = [&](const std::vector<int>& blocks)
    {
        auto engine = std::make_unique<BinauralEngine>();
        engine->setYaw(0.13f);
        engine->setPitch(-0.07f);
        engine->setRoll(0.21f);
        engine->setWidth(0.8f);
        EXPECT_EQ(first.loadInto(*engine), 0);
        EarOutput out;
        runEngine(*engine, in, 0, eventAt, numChannels, blocks, out);
        engine->setYaw(-0.3f);
        engine->setWidth(0.6f);
        EXPECT_EQ(second.loadInto(*engine), 0);
        runEngine(*engine, in, eventAt, total, numChannels, blocks, out);
        return out;
    };

    const EarOutput reference = render({ 1 });
    const std::vector<std::vector<int>> sequences{
        { 1, 64, 500, 512, 700, 8192 },
        { 8192, 700, 512, 500, 64, 1 },
        { 700, 1, 1, 64, 8192, 500, 512, 3 },
    };
    for (const auto& blocks : sequences)
    {
        std::string name;
        for (const int b : blocks)
            name += std::to_string(b) + " ";
        SCOPED_TRACE("blocks " + name);
        const EarOutput out = render(blocks);
        EXPECT_EQ(firstDifference(out.left, reference.left), -1);
        EXPECT_EQ(firstDifference(out.right, reference.right), -1);
    }
}

// A call of more than 8192 samples processes and writes the first 8192 only; the
// stream goes on from sample 8192 as if the call had been 8192 long.
TEST(BinauralEngineBlockSizeTest, BlockLongerThan8192ProcessesOnlyTheFirst8192)
{
    const int longCall = 10000, total = 8192 + 6000;
    const float untouched = 12345.0f;
    const Stream in = makeNoise(8192 + longCall + total, numChannels, 41);
    const FilterSet set = makeRandomFilterSet(1000, 42);

    auto a = std::make_unique<BinauralEngine>();
    auto b = std::make_unique<BinauralEngine>();
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*a, set, numChannels));
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*b, set, numChannels));

    std::vector<float> left((size_t) longCall, untouched), right((size_t) longCall, untouched);
    a->process(in.from(0).data(), left.data(), right.data(), numChannels, longCall);
    for (int t = BinauralEngine::maxBlockSize; t < longCall; ++t)
    {
        ASSERT_EQ(left[(size_t) t], untouched) << t;
        ASSERT_EQ(right[(size_t) t], untouched) << t;
    }
    EarOutput outA;
    outA.left.assign(left.begin(), left.begin() + BinauralEngine::maxBlockSize);
    outA.right.assign(right.begin(), right.begin() + BinauralEngine::maxBlockSize);
    runEngine(*a, in, BinauralEngine::maxBlockSize, total, numChannels, mixedBlocks, outA);

    EarOutput outB;
    runEngine(*b, in, 0, BinauralEngine::maxBlockSize, numChannels, { 8192 }, outB);
    runEngine(*b, in, BinauralEngine::maxBlockSize, total, numChannels, mixedBlocks, outB);

    EXPECT_EQ(firstDifference(outA.left, outB.left), -1);
    EXPECT_EQ(firstDifference(outA.right, outB.right), -1);
}

//==============================================================================
// Channel count

// After sixteen-channel calls, four-channel calls convolve channels 0..3 alone, with
// their whole history: from the first partition after the switch nothing of channels
// 4..15 remains, neither their last input frames nor their delay line, and a set
// taken over while four channels arrive reads nothing left over from them either.
TEST(BinauralEngineChannelTest, FourChannelCallsConvolveOnlyTheFirstFourChannels)
{
    const int switchAt = 4 * partitionSize, loadAt = 8 * partitionSize, total = 14 * partitionSize;
    Stream in(total);
    addNoise(in, 0, numChannels, 0, switchAt, 51);
    addNoise(in, 0, 4, switchAt, total, 52);
    const FilterSet first = makeRandomFilterSet(3 * partitionSize, 53);
    const FilterSet second = makeRandomFilterSet(1000, 54);

    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, first, numChannels));
    EarOutput out;
    runEngine(*engine, in, 0, switchAt, numChannels, mixedBlocks, out);
    runEngine(*engine, in, switchAt, loadAt, 4, mixedBlocks, out);
    ASSERT_EQ(second.loadInto(*engine), 0);
    runEngine(*engine, in, loadAt, total, 4, mixedBlocks, out);

    const int compared = total - latency;
    const int cleanFrom = switchAt + partitionSize;
    const EarSignals all = convolveDirect(in, numChannels, first, compared);
    const EarSignals firstFour = convolveDirect(in, 4, first, compared);
    const EarSignals secondFour = convolveDirect(in, 4, second, compared, loadAt, total);
    for (int e = 0; e < 2; ++e)
    {
        SCOPED_TRACE("ear " + std::to_string(e));
        EXPECT_TRUE(matchesReference(out.ear(e), latency, all[(size_t) e], 0, switchAt, 1.0e-4));
        EXPECT_TRUE(matchesReference(out.ear(e), latency, firstFour[(size_t) e], cleanFrom, loadAt, 1.0e-4));
        // The tails of channels 4..15 would still be heard there: the check can tell.
        EXPECT_GT(relativeDifference(all[(size_t) e], firstFour[(size_t) e], cleanFrom, loadAt), 0.1);
        EXPECT_TRUE(matchesReference(out.ear(e), latency, secondFour[(size_t) e], loadAt + partitionSize, compared, 1.0e-4));
    }
}

// Channels that come back after calls with fewer channels start from silence:
// their old partition and delay-line spectra must not be played again.
// Channels 4..15 stop, later come back with silence: nothing of what their delay
// lines held before may sound again. For a long set the comparison starts once
// the dropped channels' true tail has passed too, since work a level had finished
// before the drop may still ring out.
TEST(BinauralEngineChannelTest, ReturningChannelsDoNotReplayOldSignal)
{
    struct Case
    {
        int length, dropPartition, returnPartition, totalPartitions;
    };
    for (const Case& c : { Case{ 3 * partitionSize, 4, 10, 16 }, Case{ 12000, 4, 30, 56 } })
    {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const int dropAt = c.dropPartition * partitionSize, returnAt = c.returnPartition * partitionSize;
        const int total = c.totalPartitions * partitionSize;
        Stream in(total);
        addNoise(in, 0, numChannels, 0, dropAt + 100, 71); // channels 4..15 stop mid-partition
        // Channels 0..3 go on; for the long set in two bursts, which keeps the
        // reference convolution short.
        const bool longSet = c.length > 2048;
        addNoise(in, 0, 4, dropAt, longSet ? dropAt + 1024 : total, 72);
        if (longSet)
            addNoise(in, 0, 4, returnAt - 300, returnAt + 1024, 74);
        const FilterSet set = makeRandomFilterSet(c.length, 73);

        for (const int countWhileDropped : { 4, 0 })
        {
            SCOPED_TRACE("channels while dropped: " + std::to_string(countWhileDropped));
            auto engine = std::make_unique<BinauralEngine>();
            ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, set, numChannels));
            EarOutput out;
            runEngine(*engine, in, 0, dropAt, numChannels, mixedBlocks, out);
            runEngine(*engine, in, dropAt, returnAt, countWhileDropped, mixedBlocks, out);
            runEngine(*engine, in, returnAt, total, numChannels, mixedBlocks, out);

            const int compared = total - latency;
            Stream firstFourOnly = in;
            for (int k = 4; k < numChannels; ++k)
                std::fill(firstFourOnly.samples[(size_t) k].begin(), firstFourOnly.samples[(size_t) k].end(), 0.0f);
            const EarSignals expected =
                convolveDirect(firstFourOnly, numChannels, set, compared, countWhileDropped == 0 ? returnAt : 0, total);
            for (int e = 0; e < 2; ++e)
                EXPECT_TRUE(matchesReference(out.ear(e), latency, expected[(size_t) e], returnAt, compared, 1.0e-4)) << "ear " << e;
        }
    }
}

//==============================================================================
// Forgetting the signal

// After resetSignalState, mid-partition, the output is the filters applied to the
// input from the reset on: nothing of the earlier signal sounds again, neither from
// the delay lines nor from work a level of a long set had under way or finished.
TEST(BinauralEngineResetTest, NothingOfTheEarlierSignalSoundsAfterAReset)
{
    for (const int length : { 1536, 12000, 51200 })
    {
        SCOPED_TRACE("length " + std::to_string(length));
        // Noise up to the reset fills every delay line and level; after it a short
        // burst and a few impulses keep the reference convolution cheap.
        const int resetAt = 37 * partitionSize + 200, total = resetAt + length + 4 * partitionSize;
        Stream in(total);
        addNoise(in, 0, numChannels, 0, resetAt + 64, 81);
        std::mt19937 rng(83);
        std::uniform_int_distribution<int> when(resetAt + 64, total - 1);
        for (int k = 0; k < numChannels; ++k)
            for (int i = 0; i < 4; ++i)
                in.samples[(size_t) k][(size_t) when(rng)] = 0.5f;
        const FilterSet set = makeRandomFilterSet(length, 82, 3);
        auto engine = std::make_unique<BinauralEngine>();
        ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, set, numChannels));
        EarOutput out;
        runEngine(*engine, in, 0, resetAt, numChannels, mixedBlocks, out);
        engine->resetSignalState();
        runEngine(*engine, in, resetAt, total, numChannels, mixedBlocks, out);

        const int compared = total - latency;
        const EarSignals expected = convolveDirect(in, numChannels, set, compared, resetAt, total);
        for (int e = 0; e < 2; ++e)
            EXPECT_TRUE(matchesReference(out.ear(e), latency, expected[(size_t) e], resetAt, compared, 1.0e-4)) << "ear " << e;
    }
}

//==============================================================================
// Filter hand-over

// A three-partition set fills the delay line; a one-partition set A takes over at
// partition pA, a three-partition set B at partition pB. In the crossfade block
// (output of input partition pB) sample i is
//     A's tail of the earlier input + A(current partition) * (1 - i/512) + B(current partition) * i/512,
// so the first sample is A alone and the last 511/512 B. Afterwards the output is B
// applied to the input from pB on only: A's tail is dropped, the delay line restarts
// and no slot left over from the first set is read.
TEST(BinauralEngineHandoverTest, CrossfadeBlockWeighsOldAndNewLinearly)
{
    const int pA = 4, pB = 9, total = 16 * partitionSize;
    const Stream in = makeNoise(total, numChannels, 61);
    const FilterSet first = makeRandomFilterSet(3 * partitionSize, 62);
    const FilterSet a = makeRandomFilterSet(400, 63);
    const FilterSet b = makeRandomFilterSet(1300, 64);

    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, first, numChannels));
    EarOutput out;
    runEngine(*engine, in, 0, pA * partitionSize, numChannels, mixedBlocks, out);
    ASSERT_EQ(a.loadInto(*engine), 0);
    runEngine(*engine, in, pA * partitionSize, pB * partitionSize, numChannels, mixedBlocks, out);
    ASSERT_FALSE(engine->isHandoverPending());
    ASSERT_EQ(engine->getPartitionCount(), 1);
    ASSERT_EQ(b.loadInto(*engine), 0);
    runEngine(*engine, in, pB * partitionSize, total, numChannels, mixedBlocks, out);
    ASSERT_EQ(engine->getPartitionCount(), 3);

    const int compared = total - latency;
    const int fadeStart = pB * partitionSize, fadeEnd = fadeStart + partitionSize;
    const EarSignals aBefore = convolveDirect(in, numChannels, a, compared, pA * partitionSize, fadeStart);
    const EarSignals aCurrent = convolveDirect(in, numChannels, a, compared, fadeStart, fadeEnd);
    const EarSignals bFromSwitch = convolveDirect(in, numChannels, b, compared, fadeStart, total);

    for (int e = 0; e < 2; ++e)
    {
        SCOPED_TRACE("ear " + std::to_string(e));
        std::vector<double> expected((size_t) compared, 0.0);
        for (int t = 0; t < compared; ++t)
        {
            if (t < fadeStart)
                expected[(size_t) t] = aBefore[(size_t) e][(size_t) t];
            else if (t < fadeEnd)
            {
                const double i = t - fadeStart;
                expected[(size_t) t] = aBefore[(size_t) e][(size_t) t] + aCurrent[(size_t) e][(size_t) t] * (1.0 - i / 512.0) +
                                       bFromSwitch[(size_t) e][(size_t) t] * (i / 512.0);
            }
            else
                expected[(size_t) t] = bFromSwitch[(size_t) e][(size_t) t];
        }
        // From the partition after A took over (the first set's contribution is gone).
        EXPECT_TRUE(matchesReference(out.ear(e), latency, expected, (pA + 1) * partitionSize, compared, 2.0e-5));
        // The crossfade block on its own, more tightly.
        EXPECT_TRUE(matchesReference(out.ear(e), latency, expected, fadeStart, fadeEnd, 1.0e-5));
    }
}

// Several loads before the next partition boundary: the last one wins.
TEST(BinauralEngineHandoverTest, LastOfSeveralLoadsWins)
{
    const int total = 8 * partitionSize;
    const Stream in = makeNoise(total, numChannels, 71);
    const FilterSet first = makeRandomFilterSet(512, 72);
    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, first, numChannels));

    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(makeRandomFilterSet(100 + 300 * i, 73 + (uint32_t) i).loadInto(*engine), 0);
    const FilterSet last = makeRandomFilterSet(1700, 80);
    ASSERT_EQ(last.loadInto(*engine), 0);

    const EarOutput out = runEngine(*engine, in, numChannels, mixedBlocks);
    const int compared = total - latency;
    const EarSignals expected = convolveDirect(in, numChannels, last, compared);
    for (int e = 0; e < 2; ++e)
        EXPECT_TRUE(matchesReference(out.ear(e), latency, expected[(size_t) e], partitionSize, compared, 1.0e-4)) << "ear " << e;
}

//==============================================================================
// Silence and rejected loads

// Calls with no channel give exact zeros once the last partition computed with
// channels has been played, never stale frames or delay-line slots.
TEST(BinauralEngineSilenceTest, NoChannelGivesExactSilence)
{
    const int switchAt = 6 * partitionSize, total = 14 * partitionSize;
    Stream in(total);
    addNoise(in, 0, numChannels, 0, switchAt, 91);
    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, makeRandomFilterSet(5 * partitionSize, 92), numChannels));

    EarOutput out;
    runEngine(*engine, in, 0, switchAt, numChannels, mixedBlocks, out);
    runEngine(*engine, in, switchAt, total, 0, mixedBlocks, out);

    for (int e = 0; e < 2; ++e)
    {
        for (int t = switchAt + partitionSize; t < total - latency; ++t)
            ASSERT_EQ(out.ear(e)[(size_t) (latency + t)], 0.0f) << "ear " << e << ", t " << t;
    }
}

// A set of length 0 silences the output exactly from the partition after the
// crossfade while the input goes on; the set loaded next sounds from its own
// take-over on, with nothing of the input or filters from before.
TEST(BinauralEngineSilenceTest, EmptySetGivesExactSilenceUntilTheNextSet)
{
    const int silentAt = 4 * partitionSize, resumeAt = 10 * partitionSize, total = 18 * partitionSize;
    const Stream in = makeNoise(total, numChannels, 101);
    const FilterSet next = makeRandomFilterSet(1300, 103);
    auto engine = std::make_unique<BinauralEngine>();
    // Two sets in turn, so that the bank receiving the empty set still holds spectra.
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, makeRandomFilterSet(700, 104), numChannels));
    ASSERT_NO_FATAL_FAILURE(loadAndSettle(*engine, makeRandomFilterSet(3 * partitionSize, 102), numChannels));

    EarOutput out;
    runEngine(*engine, in, 0, silentAt, numChannels, mixedBlocks, out);
    ASSERT_EQ(makeZeroFilterSet(0).loadInto(*engine), 0);
    runEngine(*engine, in, silentAt, resumeAt, numChannels, mixedBlocks, out);
    ASSERT_EQ(engine->getPartitionCount(), 0);
    ASSERT_EQ(next.loadInto(*engine), 0);
    runEngine(*engine, in, resumeAt, total, numChannels, mixedBlocks, out);

    for (int e = 0; e < 2; ++e)
        for (int t = silentAt + partitionSize; t < resumeAt; ++t)
            ASSERT_EQ(out.ear(e)[(size_t) (latency + t)], 0.0f) << "ear " << e << ", t " << t;

    const int compared = total - latency;
    const EarSignals fromResume = convolveDirect(in, numChannels, next, compared, resumeAt, total);
    for (int e = 0; e < 2; ++e)
    {
        std::vector<double> expected = fromResume[(size_t) e];
        for (int i = 0; i < partitionSize; ++i)
            expected[(size_t) (resumeAt + i)] *= i / 512.0; // fade-in from silence
        EXPECT_TRUE(matchesReference(out.ear(e), latency, expected, resumeAt, compared, 1.0e-4)) << "ear " << e;
    }
}

// Lengths outside 0..51200 are refused and publish nothing.
TEST(BinauralEngineLoadTest, RejectsLengthsOutOfRange)
{
    auto engine = std::make_unique<BinauralEngine>();
    runSilence(*engine, partitionSize, numChannels);
    ASSERT_FALSE(engine->isHandoverPending());

    const int tooLong = DecoderFilters::maxFilterLength + 1;
    std::vector<float> taps((size_t) 2 * numChannels * (size_t) tooLong, 0.25f);
    EXPECT_EQ(engine->loadFilterSet(taps.data(), tooLong, tooLong), -1);
    EXPECT_EQ(engine->loadFilterSet(taps.data(), -1, tooLong), -1);
    EXPECT_FALSE(engine->isHandoverPending());

    EXPECT_EQ(engine->loadFilterSet(taps.data(), DecoderFilters::maxFilterLength, tooLong), 0);
    EXPECT_TRUE(engine->isHandoverPending());
    runSilence(*engine, partitionSize, numChannels);
    EXPECT_EQ(engine->getPartitionCount(), DecoderFilters::maxPartitions);
}
