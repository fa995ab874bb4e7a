#include "tests/support/EngineTestUtils.h"
#include "tests/support/SyntheticHead.h"

#include "engine/BinauralEngine.h"
#include "engine/CustomFilterSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace EngineTestUtils;

namespace
{
// A source that "designs" a unit impulse on W for each ear at a delay of
// 10 * order taps, or fails as told, and records what the engine asked of it.
struct Calls
{
    int designs = 0;
    int releases = 0;
    int heads = 0;
    std::vector<int> orders;
};

class FakeSource : public CustomFilterSource
{
public:
    FakeSource(Calls& callsToRecord, Result outcome, int failingOrder = 0)
        : calls(callsToRecord), result(outcome), failAt(failingOrder), taps((size_t) 32 * stride, 0.0f)
    {
    }

    Result design(int, int order, CustomDesign) noexcept override
    {
        ++calls.designs;
        calls.orders.push_back(order);
        if (failAt == 0 || order == failAt)
            if (result != designed)
                return result;
        std::fill(taps.begin(), taps.end(), 0.0f);
        taps[(size_t) 10 * (size_t) order] = 1.0f;               // left, W
        taps[(size_t) 16 * stride + 10 * (size_t) order] = 0.5f; // right, W
        return designed;
    }
    const float* getFilters() const noexcept override { return taps.data(); }
    int getLength() const noexcept override { return reportedLength; }
    int getFilterStride() const noexcept override { return reportedStride; }
    // What a faulty source might claim of the set it designed.
    void misreport(int claimedLength, int claimedStride) noexcept
    {
        reportedLength = claimedLength;
        reportedStride = claimedStride;
    }
    void release() noexcept override { ++calls.releases; }
    int getMeasurementCount() const noexcept override { return 7; }
    std::unique_ptr<DirectionalHrtfs> makeDirectionalHrtfs() noexcept override
    {
        ++calls.heads;
        return offersHead ? SyntheticHead::make(200) : nullptr;
    }
    bool offersHead = false;

private:
    static constexpr int length = 64, stride = 100;
    Calls& calls;
    Result result;
    int failAt;
    std::vector<float> taps;
    int reportedLength = length, reportedStride = stride;
};

// The sample of the left and right output where an impulse on W comes out.
std::pair<int, float> impulseResponseOf(BinauralEngine& engine, int order)
{
    engine.setDecoderOrder(order);
    runSilence(engine, settleSamples, 16);
    Stream in(4096);
    in.samples[0][0] = 1.0f;
    const EarOutput out = runEngine(engine, in, 16, { 512 });
    for (int t = 0; t < (int) out.left.size(); ++t)
        if (out.left[(size_t) t] > 0.5f) // above the transforms' rounding noise
            return { t - BinauralEngine::latencySamples, out.right[(size_t) t] / out.left[(size_t) t] };
    return { -1, 0.0f };
}
} // namespace

TEST(CustomFilterSource, EveryOrderIsDesignedOnceAndPlaysWhenItsOrderIsSet)
{
    BinauralEngine engine;
    Calls calls;
    engine.setCustomFilterSource(std::make_unique<FakeSource>(calls, CustomFilterSource::designed));
    EXPECT_EQ(engine.getCustomMeasurementCount(), 7);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_EQ(calls.orders, (std::vector<int>{ 1, 2, 3 }));
    EXPECT_EQ(calls.releases, 1); // the work buffers go when the load ends

    for (int order = 1; order <= 3; ++order)
    {
        const auto [delay, ratio] = impulseResponseOf(engine, order);
        EXPECT_EQ(delay, 10 * order) << "order " << order;
        EXPECT_NEAR(ratio, 0.5f, 1.0e-5f) << "order " << order;
        EXPECT_EQ(engine.getPlayingDesignOrder(), order);
    }

    // The same rate and method again: kept, not designed afresh.
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_EQ(calls.designs, 3);
    // Another rate, or another method, is designed afresh.
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 44100), 0);
    EXPECT_EQ(calls.designs, 6);
    engine.setCustomDesign(CustomDesign::classic);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 44100), 0);
    EXPECT_EQ(calls.designs, 9);
}

TEST(CustomFilterSource, AFailedDesignGivesItsCodeAndLeavesThePlayingFiltersAlone)
{
    const struct
    {
        CustomFilterSource::Result outcome;
        int failingOrder;
        int expected;
    } cases[] = {
        { CustomFilterSource::silent, 0, BinauralEngine::designsToSilence },
        { CustomFilterSource::implausible, 0, BinauralEngine::implausibleResponse },
        { CustomFilterSource::outOfMemory, 0, -1 },
        { CustomFilterSource::implausible, 3, BinauralEngine::implausibleResponse }, // orders 1 and 2 designed first
        { CustomFilterSource::outOfMemory, 2, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "outcome " << (int) c.outcome << " at order " << c.failingOrder);
        BinauralEngine engine;
        Calls calls;
        const FilterSet playing = makeRandomFilterSet(300, 5);
        ASSERT_EQ(playing.loadInto(engine), 0);
        runSilence(engine, settleSamples, 16);
        engine.setCustomFilterSource(std::make_unique<FakeSource>(calls, c.outcome, c.failingOrder));
        EXPECT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), c.expected);
        EXPECT_EQ(calls.releases, 1);
        EXPECT_FALSE(engine.isHandoverPending());
        EXPECT_EQ(engine.getPartitionCount(), 1);
        EXPECT_EQ(engine.getPlayingDesignOrder(), 0);
    }
}

TEST(CustomFilterSource, WithoutASourceACustomLoadDesignsToSilence)
{
    BinauralEngine engine;
    Calls calls;
    engine.setCustomFilterSource(std::make_unique<FakeSource>(calls, CustomFilterSource::designed));
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    engine.setCustomFilterSource(nullptr);
    EXPECT_EQ(engine.getCustomMeasurementCount(), 0);
    EXPECT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), BinauralEngine::designsToSilence);
    // The try-load from the audio thread never designs: it sends the design off.
    EXPECT_EQ(engine.tryLoadDecoderFilters(HrirSource::CustomSofa, 48000), BinauralEngine::designOffThread);
}

TEST(CustomFilterSource, ASetTheBanksCannotHoldIsRefusedAndThePlayingFiltersStay)
{
    const struct
    {
        int length, stride;
    } cases[] = {
        { DecoderFilters::maxFilterLength + 1, DecoderFilters::maxFilterLength + 1 },
        { -1, 100 },
        { 64, 32 }, // filters overlapping one another
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "length " << c.length << ", stride " << c.stride);
        BinauralEngine engine;
        Calls calls;
        const FilterSet playing = makeRandomFilterSet(300, 5);
        ASSERT_EQ(playing.loadInto(engine), 0);
        runSilence(engine, settleSamples, 16);
        auto source = std::make_unique<FakeSource>(calls, CustomFilterSource::designed);
        source->misreport(c.length, c.stride);
        engine.setCustomFilterSource(std::move(source));
        EXPECT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), -1);
        EXPECT_EQ(calls.releases, 1);
        EXPECT_FALSE(engine.isHandoverPending());
        EXPECT_EQ(engine.getPartitionCount(), 1);
        EXPECT_EQ(engine.getPlayingDesignOrder(), 0);
    }
}

// The parametric decoder renders a custom set with the head its source makes,
// made once per source whatever the rate; the head lives as long as a bank of
// the set may still play, also when the source is replaced while it plays.
TEST(CustomFilterSource, TheParametricDecoderRendersWithTheSourcesHead)
{
    BinauralEngine engine;
    engine.setDecoderMode(DecoderMode::parametric);
    Calls calls;
    auto source = std::make_unique<FakeSource>(calls, CustomFilterSource::designed);
    source->offersHead = true;
    engine.setCustomFilterSource(std::move(source));
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 44100), 0);
    EXPECT_EQ(calls.heads, 1);
    engine.setDecoderOrder(1);
    const Stream noise = makeNoise(8192, 4, 1);
    runEngine(engine, noise, 4, { 256 });
    EXPECT_TRUE(engine.isParametricPlaying());

    // Replaced while it plays: the audio thread goes on with the set it holds.
    engine.setCustomFilterSource(nullptr);
    runEngine(engine, noise, 4, { 256 });
    EXPECT_TRUE(engine.isParametricPlaying());

    // A source that offers no head plays the linear decoder.
    Calls second;
    engine.setCustomFilterSource(std::make_unique<FakeSource>(second, CustomFilterSource::designed));
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_EQ(second.heads, 1);
    runEngine(engine, noise, 4, { 256 });
    EXPECT_FALSE(engine.isParametricPlaying());
}
