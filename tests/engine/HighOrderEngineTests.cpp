#include "tests/support/EngineTestUtils.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"
#include "engine/CustomFilterSource.h"
#include "engine/MirrorSymmetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace EngineTestUtils;

namespace
{
const std::vector<int> mixedBlocks{ 700, 64, 1, 500, 8192, 512 };

// The sign of ACN channel acn under y -> -y from its degree in closed form:
// l = floor(sqrt(acn)), m = acn - l^2 - l; the sine terms (m < 0) change sign.
float mirrorSignOf(int acn)
{
    const int l = (int) std::floor(std::sqrt((double) acn) + 1.0e-9);
    return acn - l * l - l < 0 ? -1.0f : 1.0f;
}

// A random set whose right ear is the mirror image of its left.
FilterSet makeMirroredSet(int length, uint32_t seed, int channels, int padding = 0)
{
    FilterSet set = makeRandomFilterSet(length, seed, padding, channels);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            set.tap(1, c, i) = mirrorSignOf(c) * set.tap(0, c, i);
    return set;
}

// Dense noise, then a few impulses in each of 40 partitions on every channel (the
// delay line wraps with every slot holding signal), then silence for the tail;
// for long sets a short burst and sparse impulses, which keeps the reference cheap.
Stream makeTestStream(int channels, int length, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
    if (length <= 2048)
    {
        const int dense = 2048, sparseEnd = dense + 40 * partitionSize;
        Stream in(sparseEnd + length + 2 * partitionSize, std::max(channels, numChannels));
        addNoise(in, 0, channels, 0, dense, seed + 1);
        std::uniform_int_distribution<int> phase(0, partitionSize - 1);
        for (int k = 0; k < channels; ++k)
            for (int start = dense; start < sparseEnd; start += partitionSize)
                for (int i = 0; i < 3; ++i)
                    in.samples[(size_t) k][(size_t) (start + phase(rng))] = amplitude(rng);
        return in;
    }
    Stream in(length + 5 * partitionSize, std::max(channels, numChannels));
    addNoise(in, 0, channels, 0, 32, seed + 1);
    std::uniform_int_distribution<int> when(32, in.length() - 1);
    for (int k = 0; k < channels; ++k)
        for (int i = 0; i < 6; ++i)
            in.samples[(size_t) k][(size_t) when(rng)] = amplitude(rng);
    return in;
}

// The built-in layout of a set (ear-major, channel, taps) as one contiguous table.
std::vector<float> asTable(const FilterSet& set)
{
    std::vector<float> table((size_t) 2 * (size_t) set.channels * (size_t) set.length);
    for (int e = 0; e < 2; ++e)
        for (int c = 0; c < set.channels; ++c)
            for (int i = 0; i < set.length; ++i)
                table[((size_t) (e * set.channels + c)) * (size_t) set.length + (size_t) i] = set.tap(e, c, i);
    return table;
}

FilterSet fromTable(const float* table, int channels, int length)
{
    FilterSet set = makeZeroFilterSet(length, 0, channels);
    std::copy(table, table + (size_t) 2 * (size_t) channels * (size_t) length, set.taps.begin());
    return set;
}
} // namespace

//==============================================================================
// Against a direct convolution at high orders

struct HighOrderCase
{
    const char* name;
    int inputChannels;
    int setChannels;
    int length;
    int capacity;
    bool mirrored;
};

std::ostream& operator<<(std::ostream& out, const HighOrderCase& c)
{
    return out << c.name;
}

class HighOrderReferenceTest : public ::testing::TestWithParam<HighOrderCase>
{
};

// Channels the set has no filters for, and channels above the capacity, are
// silent; everything else is the direct convolution, 512 samples late, on the
// two-ear path and on the one-ear path of mirror-image sets, with and without
// levels of larger partitions.
TEST_P(HighOrderReferenceTest, OutputIsDirectConvolutionOnePartitionLate)
{
    const HighOrderCase& c = GetParam();
    const uint32_t seed = (uint32_t) (c.inputChannels * 1000 + c.setChannels * 10 + c.length);
    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_TRUE(engine->setChannelCapacity(c.capacity));
    EXPECT_EQ(engine->getChannelCapacity(), c.capacity);

    const FilterSet set =
        c.mirrored ? makeMirroredSet(c.length, seed, c.setChannels, 3) : makeRandomFilterSet(c.length, seed, 3, c.setChannels);
    ASSERT_EQ(set.loadInto(*engine), 0);
    runSilence(*engine, settleSamples, c.inputChannels);
    ASSERT_FALSE(engine->isHandoverPending());
    EXPECT_EQ(engine->isPlayingMirrored(), c.mirrored);

    const Stream in = makeTestStream(c.inputChannels, c.length, seed + 7);
    const EarOutput out = runEngine(*engine, in, c.inputChannels, mixedBlocks);
    const int compared = in.length() - latency;
    const EarSignals reference = convolveDirect(in, std::min(c.inputChannels, c.capacity), set, compared);
    for (int e = 0; e < 2; ++e)
        EXPECT_TRUE(matchesReference(out.ear(e), latency, reference[(size_t) e], 0, compared, 1.0e-4)) << "ear " << e;
}

INSTANTIATE_TEST_SUITE_P(Cases, HighOrderReferenceTest,
                         ::testing::Values(HighOrderCase{ "order4", 25, 25, 512, 25, false },
                                           HighOrderCase{ "order4Long", 25, 25, 12000, 25, false },
                                           HighOrderCase{ "order7", 64, 64, 512, 64, false },
                                           HighOrderCase{ "order7Mirrored", 64, 64, 1536, 64, true },
                                           HighOrderCase{ "order7ThirdOrderSet", 64, 16, 512, 64, false },
                                           HighOrderCase{ "order7FifthOrderMirroredSet", 64, 36, 700, 64, true },
                                           HighOrderCase{ "order6InputSeventhOrderSet", 49, 64, 512, 64, false },
                                           HighOrderCase{ "order7InputCapacity16", 64, 64, 512, 16, false },
                                           HighOrderCase{ "order5LongMirrored", 36, 64, 12000, 64, true }),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

//==============================================================================
// Mirror-image sets

// The one-ear path gives what the two-ear path gives for the same set, within
// float rounding, at every order's channel count.
TEST(MirroredSetTest, OneEarPathMatchesTheTwoEarPath)
{
    for (const int channels : { 4, 9, 16, 25, 64 })
    {
        SCOPED_TRACE(channels);
        const FilterSet set = makeMirroredSet(1024, (uint32_t) channels, channels);
        auto mirrored = std::make_unique<BinauralEngine>();
        auto full = std::make_unique<BinauralEngine>();
        full->setMirroringEnabled(false);
        for (BinauralEngine* engine : { mirrored.get(), full.get() })
        {
            ASSERT_TRUE(engine->setChannelCapacity(channels));
            ASSERT_EQ(set.loadInto(*engine), 0);
            runSilence(*engine, settleSamples, channels);
        }
        EXPECT_TRUE(mirrored->isPlayingMirrored());
        EXPECT_FALSE(full->isPlayingMirrored());

        const Stream in = makeNoise(8192, channels, 99);
        const EarOutput a = runEngine(*mirrored, in, channels, mixedBlocks);
        const EarOutput b = runEngine(*full, in, channels, mixedBlocks);
        for (int e = 0; e < 2; ++e)
        {
            std::vector<double> expected(b.ear(e).begin(), b.ear(e).end());
            EXPECT_TRUE(matchesReference(a.ear(e), 0, expected, latency, (int) expected.size(), 2.0e-6)) << "ear " << e;
        }
    }
}

struct MirrorCase
{
    const char* name;
    int channel; // the channel changed, -1 for none
    int ear;
    int tap;
    float change; // relative to the channel's peak; NaN puts a NaN there
    bool mirrored;
};

std::ostream& operator<<(std::ostream& out, const MirrorCase& c)
{
    return out << c.name;
}

class MirrorDetectionTest : public ::testing::TestWithParam<MirrorCase>
{
};

// A mirror image within 2^-20 of each channel's peak counts as one; a visible
// difference, a sign the wrong way round on a sine or a cosine channel, or a
// damaged tap does not.
TEST_P(MirrorDetectionTest, FindsExactlyTheMirrorImages)
{
    const MirrorCase& c = GetParam();
    const int channels = 64, length = 512, stride = 520;
    FilterSet set = makeMirroredSet(length, 5, channels, stride - length);
    if (c.channel >= 0)
    {
        float peak = 0.0f;
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < length; ++i)
                peak = std::max(peak, std::abs(set.tap(e, c.channel, i)));
        float& tap = set.tap(c.ear, c.channel, c.tap);
        if (std::isnan(c.change))
            tap = std::numeric_limits<float>::quiet_NaN();
        else if (c.change == -2.0f) // the sign flipped: the tap as the other symmetry would have it
            tap = -tap;
        else
            tap += c.change * peak;
    }
    EXPECT_EQ(MirrorSymmetry::isMirrorImage(set.taps.data(), channels, length, stride), c.mirrored);
}

INSTANTIATE_TEST_SUITE_P(Cases, MirrorDetectionTest,
                         ::testing::Values(MirrorCase{ "exact", -1, 0, 0, 0.0f, true },
                                           MirrorCase{ "withinRounding", 40, 1, 100, 1.0e-7f, true },
                                           MirrorCase{ "visibleDifference", 40, 1, 100, 1.0e-4f, false },
                                           MirrorCase{ "lastChannelLastTap", 63, 0, 511, 1.0e-3f, false },
                                           MirrorCase{ "sineChannelNotNegated", 1, 1, 7, -2.0f, false },
                                           MirrorCase{ "cosineChannelNegated", 2, 1, 7, -2.0f, false },
                                           MirrorCase{ "sineOfOrder7", 49, 1, 3, -2.0f, false },
                                           MirrorCase{ "notANumber", 10, 0, 20, std::numeric_limits<float>::quiet_NaN(), false }),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The symmetric built-in families are found mirrored at every band, Stellhorn is
// not, whether the table comes through a load or a try-load.
TEST(MirroredSetTest, SymmetricBuiltInFamiliesPlayMirrored)
{
    const struct
    {
        int slot;
        bool mirrored;
    } slots[] = { { BuiltInFilters::youtubeFirstOrder, true },    { BuiltInFilters::youtubeFirstOrder + 2, true },
                  { BuiltInFilters::facebookSecondOrder, true },  { BuiltInFilters::facebookThirdOrder, true },
                  { BuiltInFilters::stellhornFirstOrder, false }, { BuiltInFilters::stellhornFirstOrder + 2, false } };
    auto engine = std::make_unique<BinauralEngine>();
    for (int band = 0; band < BuiltInFilters::numBands; ++band)
        for (const auto& s : slots)
        {
            SCOPED_TRACE("band " + std::to_string(band) + ", slot " + std::to_string(s.slot));
            const float* table = BuiltInFilters::table(band, s.slot);
            EXPECT_EQ(MirrorSymmetry::isMirrorImage(table, 16, DecoderFilters::tableLength, DecoderFilters::tableLength), s.mirrored);
            const bool viaTry = (band + s.slot) % 2 == 0;
            const int loaded = viaTry ? engine->tryLoadDecoderFilters(HrirSource::BuiltIn, BuiltInFilters::rateOfBand(band), table)
                                      : engine->loadDecoderFilters(HrirSource::BuiltIn, BuiltInFilters::rateOfBand(band), table);
            ASSERT_EQ(loaded, 0);
            runSilence(*engine, 2 * partitionSize, 16);
            EXPECT_EQ(engine->isPlayingMirrored(), s.mirrored);
        }
}

//==============================================================================
// Tables of any channel count, and the channel capacity

// A table with fewer channels than the input plays its channels and leaves the
// others silent; one with more plays those the capacity holds. The staged table
// keeps the table's layout.
TEST(HighOrderTableTest, TablesPlayTheirChannelsUpToTheCapacity)
{
    const struct
    {
        int tableChannels, inputChannels, capacity;
    } cases[] = { { 16, 64, 64 }, { 25, 64, 64 }, { 64, 64, 64 }, { 64, 36, 36 }, { 49, 25, 25 }, { 36, 16, 16 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("table " + std::to_string(c.tableChannels) + ", input " + std::to_string(c.inputChannels) + ", capacity " +
                     std::to_string(c.capacity));
        auto engine = std::make_unique<BinauralEngine>();
        ASSERT_TRUE(engine->setChannelCapacity(c.capacity));
        const FilterSet set = makeRandomFilterSet(512, (uint32_t) c.tableChannels, 0, c.tableChannels);
        const std::vector<float> table = asTable(set);
        ASSERT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, table.data(), 512, c.tableChannels), 0);
        const int staged = std::min(c.tableChannels, std::max(c.capacity, 16));
        EXPECT_EQ(engine->getStagedChannels(), staged);
        for (int e = 0; e < 2; ++e)
            EXPECT_EQ(std::memcmp(engine->getStagedTable() + (size_t) e * (size_t) staged * 512,
                                  table.data() + (size_t) e * (size_t) c.tableChannels * 512, sizeof(float) * (size_t) staged * 512),
                      0);
        runSilence(*engine, settleSamples, c.inputChannels);

        const Stream in = makeTestStream(c.inputChannels, 512, 11);
        const EarOutput out = runEngine(*engine, in, c.inputChannels, mixedBlocks);
        const int compared = in.length() - latency;
        const EarSignals reference = convolveDirect(in, c.inputChannels, set, compared);
        for (int e = 0; e < 2; ++e)
            EXPECT_TRUE(matchesReference(out.ear(e), latency, reference[(size_t) e], 0, compared, 1.0e-4)) << "ear " << e;
    }
}

// A channel count out of range is refused by both loads, and the staged table
// and the filters playing stay.
TEST(HighOrderTableTest, ChannelCountsOutOfRangeAreRefused)
{
    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_TRUE(engine->setChannelCapacity(64));
    const std::vector<float> table((size_t) 2 * 65 * 512, 0.25f);
    const std::vector<float> before(engine->getStagedTable(), engine->getStagedTable() + 2 * 16 * 512);
    for (const int channels : { 0, -1, 65, 1 << 30, std::numeric_limits<int>::min() })
    {
        SCOPED_TRACE(channels);
        EXPECT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, table.data(), 512, channels), -1);
        EXPECT_EQ(engine->tryLoadDecoderFilters(HrirSource::BuiltIn, 48000, table.data(), 512, channels), -1);
        EXPECT_EQ(engine->loadFilterSet(table.data(), 512, 512, channels), -1);
        EXPECT_FALSE(engine->isHandoverPending());
        EXPECT_EQ(std::memcmp(engine->getStagedTable(), before.data(), sizeof(float) * before.size()), 0);
    }
}

// The resident banks follow the capacity: per channel, two partitions of spectra
// for both ears and two delay-line slots, three banks; a capacity of 16 costs what
// a new engine costs, and the capacity is clamped to 4..64.
TEST(ChannelCapacityTest, ResidentMemoryFollowsTheCapacity)
{
    const auto residentBytes = [](int channels) { return (size_t) 3 * 2 * 33 * (size_t) channels * (64 + 32) * sizeof(float); };
    auto engine = std::make_unique<BinauralEngine>();
    EXPECT_EQ(engine->getChannelCapacity(), 16);
    EXPECT_EQ(engine->getFilterMemoryBytes(), residentBytes(16));
    const struct
    {
        int asked, capacity;
    } cases[] = { { 64, 64 }, { 25, 25 }, { 16, 16 }, { 1, 4 }, { 1000, 64 }, { -5, 4 }, { 16, 16 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.asked);
        ASSERT_TRUE(engine->setChannelCapacity(c.asked));
        EXPECT_EQ(engine->getChannelCapacity(), c.capacity);
        EXPECT_EQ(engine->getFilterMemoryBytes(), residentBytes(c.capacity));
    }
}

// After a change of capacity the staged table plays on, and a longer set that
// played before is gone (its memory with it).
TEST(ChannelCapacityTest, TheStagedTablePlaysOnAfterAChange)
{
    auto engine = std::make_unique<BinauralEngine>();
    const float* youtube = BuiltInFilters::table(1, BuiltInFilters::youtubeFirstOrder + 2);
    ASSERT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, youtube), 0);
    const FilterSet longSet = makeRandomFilterSet(12000, 3);
    ASSERT_EQ(longSet.loadInto(*engine), 0);
    runSilence(*engine, settleSamples, 16);
    EXPECT_EQ(engine->getLevelCount(), 1);

    ASSERT_TRUE(engine->setChannelCapacity(64));
    EXPECT_EQ(engine->getLevelCount(), 0);
    EXPECT_EQ(engine->getFilterMemoryBytes(), (size_t) 3 * 2 * 33 * 64 * (64 + 32) * sizeof(float));
    runSilence(*engine, settleSamples, 64);

    const FilterSet set = fromTable(youtube, 16, 512);
    const Stream in = makeTestStream(64, 512, 21);
    const EarOutput out = runEngine(*engine, in, 64, mixedBlocks);
    const int compared = in.length() - latency;
    const EarSignals reference = convolveDirect(in, 64, set, compared);
    for (int e = 0; e < 2; ++e)
        EXPECT_TRUE(matchesReference(out.ear(e), latency, reference[(size_t) e], 0, compared, 1.0e-4)) << "ear " << e;
}

//==============================================================================
// Custom sets of orders 4..7

namespace
{
// A source whose grid carries orders up to gridOrder: asked for a higher one, it
// designs gridOrder's channels. Every channel it gives gets a unit impulse in the
// left ear and half of it in the right, 10 * order taps late.
class WideSource : public CustomFilterSource
{
public:
    WideSource(std::vector<int>& ordersAsked, int highestOrder) : asked(ordersAsked), gridOrder(highestOrder) {}

    Result design(int, int order, CustomDesign) noexcept override
    {
        asked.push_back(order);
        channels = Ambisonics::channelsForOrder(std::min(order, gridOrder));
        taps.assign((size_t) 2 * (size_t) channels * stride, 0.0f);
        for (int c = 0; c < channels; ++c)
        {
            taps[(size_t) c * stride + (size_t) (10 * order)] = 1.0f;
            taps[(size_t) (channels + c) * stride + (size_t) (10 * order)] = 0.5f;
        }
        return designed;
    }
    const float* getFilters() const noexcept override { return taps.data(); }
    int getLength() const noexcept override { return 100; }
    int getFilterStride() const noexcept override { return stride; }
    int getChannelCount() const noexcept override { return channels; }
    void release() noexcept override {}
    int getMeasurementCount() const noexcept override { return 1; }

private:
    static constexpr int stride = 128;
    std::vector<int>& asked;
    int gridOrder;
    int channels = 0;
    std::vector<float> taps;
};

// Where an impulse on `channel` comes out of the left ear at `order` (-1 when it
// does not), and the right ear's share of it.
std::pair<int, float> responseOf(BinauralEngine& engine, int order, int channel, int channels)
{
    engine.setDecoderOrder(order);
    runSilence(engine, settleSamples, channels);
    Stream in(2048, channels);
    in.samples[(size_t) channel][0] = 1.0f;
    const EarOutput out = runEngine(engine, in, channels, { 512 });
    for (int t = 0; t < (int) out.left.size(); ++t)
        if (std::abs(out.left[(size_t) t]) > 0.5f)
            return { t - latency, out.right[(size_t) t] / out.left[(size_t) t] };
    return { -1, 0.0f };
}
} // namespace

// The orders designed are those the capacity holds; each plays what the source
// gave for it: a channel above the ones designed is silent, and an order above
// the capacity's plays the highest designed.
TEST(HighOrderCustomSetTest, EveryOrderTheCapacityHoldsPlaysWhatTheSourceGives)
{
    const struct
    {
        int capacity, gridOrder;
        std::vector<int> designed;
    } cases[] = { { 16, 7, { 1, 2, 3 } }, { 25, 7, { 1, 2, 3, 4 } }, { 40, 5, { 1, 2, 3, 4, 5 } }, { 64, 5, { 1, 2, 3, 4, 5, 6, 7 } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", grid order " + std::to_string(c.gridOrder));
        std::vector<int> asked;
        BinauralEngine engine;
        ASSERT_TRUE(engine.setChannelCapacity(c.capacity));
        engine.setCustomFilterSource(std::make_unique<WideSource>(asked, c.gridOrder));
        ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
        EXPECT_EQ(asked, c.designed);

        const int channels = engine.getChannelCapacity();
        const int highest = c.designed.back();
        for (int order = 1; order <= Ambisonics::maxOrder; ++order)
        {
            SCOPED_TRACE(order);
            const int playing = std::min(order, highest);
            const int given = std::min(Ambisonics::channelsForOrder(std::min(playing, c.gridOrder)), channels);
            // The order's last channel, and the last one the source gave.
            for (const int channel : { std::min(Ambisonics::channelsForOrder(playing), channels) - 1, given - 1 })
            {
                const auto [delay, ratio] = responseOf(engine, order, channel, channels);
                if (channel < given)
                {
                    EXPECT_EQ(delay, 10 * playing) << "channel " << channel;
                    EXPECT_NEAR(ratio, 0.5f, 1.0e-4f) << "channel " << channel;
                }
                else
                {
                    EXPECT_EQ(delay, -1) << "channel " << channel;
                }
            }
            EXPECT_EQ(engine.getPlayingDesignOrder(), playing);
        }
    }
}

// A change of capacity forgets the custom sets: the next custom load designs the
// orders of the new capacity.
TEST(HighOrderCustomSetTest, ACapacityChangeDesignsTheSetsAgain)
{
    std::vector<int> asked;
    BinauralEngine engine;
    engine.setCustomFilterSource(std::make_unique<WideSource>(asked, 7));
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    ASSERT_TRUE(engine.setChannelCapacity(64));
    EXPECT_EQ(engine.getPlayingDesignOrder(), 0); // the staged built-in table plays
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    ASSERT_TRUE(engine.setChannelCapacity(64)); // no change: kept
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_EQ(asked, (std::vector<int>{ 1, 2, 3, 1, 2, 3, 4, 5, 6, 7 }));
}
