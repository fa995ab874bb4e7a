/*
 * Checks that calls made on the audio thread reach neither new nor delete, by wrapping them in a
 * per-thread counter and expecting a total of zero. The counter is tested first, for counting the
 * calling thread's own allocations and for ignoring another thread's. The engine and rotator tests
 * then share one pattern: buffers and filter sets are prepared outside the watch, the calls run
 * inside it, and the total is read before the next assertion. Each engine test also checks that
 * the work really took place, such as a crossfade ending or an order changing, so that a zero
 * cannot come from idle code.
 */
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestUtils.h"
#include "tests/support/SyntheticHead.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"
#include "engine/CustomFilterSource.h"
#include "engine/SoundFieldRotator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using namespace EngineTestUtils;

namespace
{
// Keeps the compiler from eliding a new/delete pair.
void escape(void* p)
{
    // The empty assembly takes the pointer as an input and declares memory clobbered, so the
    // compiler must assume that the object is read and changed here.
    asm volatile("" : : "g"(p) : "memory");
}

// A 64-byte alignment is above what plain operator new guarantees on the usual platforms, so since
// C++17 creating one goes through the overloads that take std::align_val_t.
struct alignas(64) OverAligned
{
    float values[16];
};
} // namespace

//==============================================================================
// The counter itself, so that a zero below means something

TEST(AllocationCounterTest, CountsEveryKindOfNewAndDeleteOnTheWatchingThread)
{
    AllocationCounter::ScopedWatch watch;

    int* plain = new int(3);
    escape(plain);
    delete plain;

    int* array = new int[10];
    escape(array);
    delete[] array;

    auto* aligned = new OverAligned();
    escape(aligned);
    delete aligned;

    int* quiet = new (std::nothrow) int(4);
    escape(quiet);
    delete quiet;

    std::vector<float> vector(100);
    escape(vector.data());
    // clear() keeps the buffer and shrink_to_fit() gives it back. The vector is still alive at the
    // checks below, so leaving this to its destructor would make the count of deletes 4.
    vector.clear();
    vector.shrink_to_fit();

    // One each for the int, the array, the aligned object, the nothrow int and the vector's
    // buffer.
    EXPECT_EQ(watch.allocations(), 5);
    EXPECT_EQ(watch.deallocations(), 5);
}

// The threads take turns through stage: 0 until the watch is open, 1 when the other thread may
// allocate, 2 when it is done. Its allocations therefore fall within the watch's lifetime, and a
// counter shared by all threads would show them.
TEST(AllocationCounterTest, IgnoresOtherThreads)
{
    std::atomic<int> stage{ 0 };
    // Starting a thread may itself allocate on this thread, so it happens before the watch opens.
    std::thread other(
        [&stage]
        {
            while (stage.load() != 1)
                std::this_thread::yield();
            auto* p = new std::vector<int>(1000);
            escape(p);
            delete p;
            stage.store(2);
        });

    int64_t counted = -1;
    {
        AllocationCounter::ScopedWatch watch;
        stage.store(1);
        while (stage.load() != 2)
            std::this_thread::yield();
        counted = watch.total();
    }
    other.join();
    EXPECT_EQ(counted, 0);
}

//==============================================================================
// The audio path

// Many process calls with every block size (also one longer than 8192), every
// channel count, loads published in between (so crossfades run inside the watch)
// and setters called on the audio thread: no call of new or delete at all.
TEST(RealTimeSafetyTest, ProcessNeverAllocates)
{
    auto engine = std::make_unique<BinauralEngine>();
    const std::vector<FilterSet> sets{ makeRandomFilterSet(2600, 1), makeRandomFilterSet(700, 2), makeZeroFilterSet(0),
                                       makeRandomFilterSet(1536, 3) };
    const int longest = 10000;
    const Stream in = makeNoise(longest, numChannels, 4);
    const Stream silence(longest);
    std::vector<float> left((size_t) longest), right((size_t) longest);

    // The lengths add up to 20483 samples, 3 more than 40 partitions of 512, so each pass over the
    // list starts at another offset within a partition.
    const int blockSizes[] = { 1, 64, 500, 512, 700, 8192, longest, 3, 511 };
    const int channelCounts[] = { 16, 9, 4, 1, 0, 16 };
    int64_t counted = 0;
    int crossfadesWatched = 0;
    int call = 0;
    for (int round = 0; round < 4; ++round)
    {
        // Loading may allocate and stays outside the watch. It leaves a handover pending, which
        // the process calls below carry out.
        ASSERT_EQ(sets[(size_t) round % sets.size()].loadInto(*engine), 0);
        for (const int channels : channelCounts)
        {
            // Channels at or beyond the count carry silence, as the caller guarantees.
            auto inputs = silence.from(0);
            for (int k = 0; k < channels; ++k)
                inputs[(size_t) k] = in.samples[(size_t) k].data();

            for (const int n : blockSizes)
            {
                // A handover pending before the call and gone after it has ended under the watch.
                // One that spans several calls is counted once, at the call that ends it.
                const bool pendingBefore = engine->isHandoverPending();
                {
                    AllocationCounter::ScopedWatch watch;
                    // call reaches 215, so the angles run past a full turn (yaw up to 2.15) while
                    // the width cycles through 0, 0.25, 0.5, 0.75 and 1.
                    engine->setYaw(0.01f * (float) call);
                    engine->setPitch(-0.02f * (float) call);
                    engine->setRoll(0.03f * (float) call);
                    engine->setWidth((float) (call % 5) * 0.25f);
                    engine->process(inputs.data(), left.data(), right.data(), channels, n);
                    counted += watch.total();
                }
                if (pendingBefore && ! engine->isHandoverPending())
                    ++crossfadesWatched;
                ++call;
            }
        }
    }
    EXPECT_EQ(counted, 0);
    // One crossfade for each round's load.
    EXPECT_EQ(crossfadesWatched, 4);
}

// A long set's life seen from the audio thread, which processes all along under
// the watch: a loader thread loads a 51200-tap set, which is crossfaded in; the
// audio thread replaces it by built-in sets with tryLoadDecoderFilters (the second
// try-load takes the long set's bank back and must keep it, not free it); the
// loader's next load frees it; a second long set comes and goes the same way.
TEST(RealTimeSafetyTest, LongSetsComeAndGoWithoutAnAllocationOnTheAudioThread)
{
    auto engine = std::make_unique<BinauralEngine>();
    const FilterSet longSets[] = { makeRandomFilterSet(DecoderFilters::maxFilterLength, 11),
                                   makeRandomFilterSet(DecoderFilters::maxFilterLength - 300, 12) };
    const float* youtube = BuiltInFilters::table(1, BuiltInFilters::youtubeFirstOrder + 2);
    const float* facebook = BuiltInFilters::table(1, BuiltInFilters::facebookThirdOrder);
    // The baseline before any long set is loaded; the memory must return to exactly this figure.
    const size_t resident = engine->getFilterMemoryBytes();

    enum class Actor
    {
        loader,
        audio
    };
    // load runs on the thread that actor names and returns 0 on success; partitionsAfter is the
    // count expected once four more blocks have been processed.
    struct Step
    {
        Actor actor;
        std::function<int()> load;
        int partitionsAfter;
    };
    // The inner lambda copies table, because the parameter is gone by the time the step runs;
    // engine is a local of the test and outlives the steps.
    auto builtIn = [&](const float* table)
    { return [&engine, table] { return engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, table); }; };
    auto tryBuiltIn = [&](const float* table)
    { return [&engine, table] { return engine->tryLoadDecoderFilters(HrirSource::BuiltIn, 48000, table); }; };
    const std::vector<Step> steps{
        { Actor::loader, [&] { return longSets[0].loadInto(*engine); }, DecoderFilters::maxPartitions },
        { Actor::audio, tryBuiltIn(youtube), 1 },
        { Actor::audio, tryBuiltIn(facebook), 1 },
        { Actor::loader, builtIn(youtube), 1 },
        { Actor::loader, [&] { return longSets[1].loadInto(*engine); }, DecoderFilters::maxPartitions },
        { Actor::loader, builtIn(facebook), 1 },
        { Actor::loader, builtIn(youtube), 1 },
    };

    // The handshake between the threads: requested holds the latest loader step that may run,
    // finished the latest one completed. Both start at -1 because step 0 is a real step.
    std::atomic<int> requested{ -1 }, finished{ -1 }, loaderResult{ 0 };
    std::thread loader(
        [&]
        {
            // Both threads walk the same list, so an index means the same step on either side; the
            // loader passes over the audio thread's steps.
            for (int i = 0; i < (int) steps.size(); ++i)
            {
                if (steps[(size_t) i].actor != Actor::loader)
                    continue;
                while (requested.load() < i)
                    std::this_thread::yield();
                // The result is stored before finished, so the audio thread cannot see the step as
                // done and still read the previous result.
                loaderResult.store(steps[(size_t) i].load());
                finished.store(i);
            }
        });

    const Stream in = makeNoise(partitionSize, numChannels, 13);
    const auto inputs = in.from(0);
    std::vector<float> left((size_t) partitionSize), right((size_t) partitionSize);
    int64_t counted = 0, blocks = 0;
    auto processBlock = [&]
    {
        AllocationCounter::ScopedWatch watch;
        engine->process(inputs.data(), left.data(), right.data(), numChannels, partitionSize);
        counted += watch.total();
        ++blocks;
    };

    std::vector<size_t> bytesAfter;
    for (int i = 0; i < (int) steps.size(); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[(size_t) i];
        if (step.actor == Actor::audio)
        {
            AllocationCounter::ScopedWatch watch;
            // Only the call is watched: the std::function was built with the list, and the total
            // is read before the assertion.
            const int result = step.load();
            counted += watch.total();
            ASSERT_EQ(result, 0);
        }
        else
        {
            requested.store(i);
            // Processing goes on while the loader works, so the load and the audio path overlap.
            // The block limit, counted over the whole test, ends the wait if the loader does not
            // finish.
            while (finished.load() < i && blocks < 1000000)
                processBlock();
            ASSERT_EQ(finished.load(), i);
            ASSERT_EQ(loaderResult.load(), 0);
        }
        bytesAfter.push_back(engine->getFilterMemoryBytes());
        for (int b = 0; b < 4; ++b)
            processBlock();
        // The next step thus starts with no handover under way.
        ASSERT_FALSE(engine->isHandoverPending());
        ASSERT_EQ(engine->getPartitionCount(), step.partitionsAfter);
    }
    loader.join();

    EXPECT_EQ(counted, 0);
    // The long sets' banks are freed only by the loader's loads.
    EXPECT_GT(bytesAfter[0], resident);
    // Index 2 follows the second try-load, which must leave the memory as it was; index 3 follows
    // the loader's first load after that, and index 6 its second load after the second long set.
    EXPECT_EQ(bytesAfter[2], bytesAfter[0]);
    EXPECT_EQ(bytesAfter[3], resident);
    EXPECT_EQ(bytesAfter[6], resident);
}

TEST(RealTimeSafetyTest, ApplyRotationAndSettersNeverAllocate)
{
    SoundFieldRotator rotator;
    const int n = 8192;
    const Stream in = makeNoise(n, numChannels, 5);
    Stream out(n);
    const auto inputs = in.from(0);
    std::array<float*, numChannels> outputs{};
    for (int k = 0; k < numChannels; ++k)
        outputs[(size_t) k] = out.samples[(size_t) k].data();

    int64_t counted = 0;
    {
        // The setters move the angles before every call, so new rotation targets are worked out
        // under the watch too. Over the 16 calls the width falls from 1 to 0.25.
        AllocationCounter::ScopedWatch watch;
        int call = 0;
        for (const int channels : { 16, 9, 4, 16 })
            for (const int length : { 1, 64, 700, 8192 })
            {
                rotator.setYaw(0.1f * (float) call);
                rotator.setPitch(0.05f * (float) call);
                rotator.setRoll(-0.07f * (float) call);
                rotator.setWidth(1.0f - 0.05f * (float) call);
                rotator.applyRotation(inputs.data(), outputs.data(), channels, length);
                ++call;
            }
        counted = watch.total();
    }
    EXPECT_EQ(counted, 0);
}

// The parametric decoder starting, running, fading out and in again as the
// choice and the order change, at every block size, under the watch.
TEST(RealTimeSafetyTest, ParametricDecoderNeverAllocates)
{
    // Declared before the engine, which receives a bare pointer to it, so that it is destroyed
    // after the engine.
    const auto head = SyntheticHead::make();
    auto engine = std::make_unique<BinauralEngine>();
    engine->setBuiltInDirectionalHrtfs(head.get());
    ASSERT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, BuiltInFilters::table(1, BuiltInFilters::stellhornFirstOrder)), 0);
    const int longest = 9000;
    const Stream in = makeNoise(longest, numChannels, 6);
    std::vector<float> left((size_t) longest), right((size_t) longest);
    const int blockSizes[] = { 1, 64, 127, 128, 129, 512, 700, 8192, 3 };
    const int channelCounts[] = { 4, 9, 16, 4, 0, 9 };
    int64_t counted = 0;
    bool played = false;
    for (int round = 0; round < 3; ++round)
        for (const int channels : channelCounts)
            for (const int n : blockSizes)
            {
                const auto inputs = in.from(0);
                AllocationCounter::ScopedWatch watch;
                // In rounds 0 and 2 the odd lengths (1, 127, 129, 3) ask for the linear decoder
                // and the even ones for the parametric one, which makes the choice flip often;
                // round 1 stays parametric throughout.
                engine->setDecoderMode(n % 2 == 0 || round == 1 ? DecoderMode::parametric : DecoderMode::linear);
                engine->process(inputs.data(), left.data(), right.data(), channels, n);
                // Remembers whether the parametric decoder was heard at all; without this the test
                // would also pass if it never started.
                played = played || engine->isParametricPlaying();
                counted += watch.total();
            }
    EXPECT_EQ(counted, 0);
    EXPECT_TRUE(played);
}

namespace
{
// Random sets of each order's channels (two partitions), for the custom path.
class RandomOrderSource : public CustomFilterSource
{
public:
    // The order doubles as the random seed, so each order gets its own repeatable taps. Every call
    // replaces the set, so a pointer from getFilters() should not be kept across calls.
    Result design(int, int order, CustomDesign) noexcept override
    {
        channels = Ambisonics::channelsForOrder(order);
        set = makeRandomFilterSet(length, (uint32_t) order, 0, channels);
        return designed;
    }
    const float* getFilters() const noexcept override { return set.taps.data(); }
    int getLength() const noexcept override { return length; }
    // The stride equals the length: the channels lie back to back, channel k starting at tap k *
    // 700.
    int getFilterStride() const noexcept override { return length; }
    int getChannelCount() const noexcept override { return channels; }
    void release() noexcept override {}
    int getMeasurementCount() const noexcept override { return 1; }

private:
    static constexpr int length = 700;
    int channels = 0;
    FilterSet set;
};
} // namespace

// At seventh-order capacity, the audio thread moves between the custom set's
// seven orders, changes the channel count and try-loads a 64-channel table and a
// third-order one, all without an allocation.
TEST(RealTimeSafetyTest, OrderChangesAtSeventhOrderNeverAllocate)
{
    auto engine = std::make_unique<BinauralEngine>();
    ASSERT_TRUE(engine->setChannelCapacity(64));
    engine->setCustomFilterSource(std::make_unique<RandomOrderSource>());
    ASSERT_EQ(engine->loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    const FilterSet wide = makeRandomFilterSet(512, 77, 0, 64);
    const float* youtube = BuiltInFilters::table(1, BuiltInFilters::youtubeFirstOrder + 2);

    const Stream in = makeNoise(2048, 64, 78);
    const auto inputs = in.from(0);
    std::vector<float> left(2048), right(2048);
    int64_t counted = 0;
    int orderChanges = 0;
    // Neighbouring entries differ, as the count below needs; the list climbs and descends by
    // single orders, then jumps from 1 to 7 and from 7 to 4.
    const int orders[] = { 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 7, 4 };
    for (const int order : orders)
    {
        const int channels = Ambisonics::channelsForOrder(order);
        const int before = engine->getPlayingDesignOrder();
        AllocationCounter::ScopedWatch watch;
        engine->setDecoderOrder(order);
        // These 2813 samples must be enough for the new order to take over, since it is checked
        // right after them.
        for (const int n : { 64, 700, 1, 2048 })
            engine->process(inputs.data(), left.data(), right.data(), channels, n);
        counted += watch.total();
        // The order must differ from the one playing before, so an order that was already playing
        // does not count as a change.
        if (engine->getPlayingDesignOrder() == order && before != order)
            ++orderChanges;
    }
    EXPECT_EQ(orderChanges, (int) std::size(orders));

    for (int round = 0; round < 4; ++round)
    {
        AllocationCounter::ScopedWatch watch;
        const int result = round % 2 == 0 ? engine->tryLoadDecoderFilters(HrirSource::BuiltIn, 48000, wide.taps.data(), 512, 64)
                                          : engine->tryLoadDecoderFilters(HrirSource::BuiltIn, 48000, youtube);
        // The channel counts are 64, 51, 38 and 25, so some calls end partway through an order.
        // The 2076 samples must complete the handover before the next round's try-load.
        for (const int n : { 512, 64, 1500 })
            engine->process(inputs.data(), left.data(), right.data(), 64 - 13 * round, n);
        counted += watch.total();
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(engine->isHandoverPending());
    }
    EXPECT_EQ(counted, 0);
}
