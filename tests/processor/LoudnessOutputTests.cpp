// The processor's loudness readings: they are those of the output the host gets
// back (after gain), bypass measures nothing, a reset starts afresh, the readings
// follow the audio every interval, and the audio thread never allocates for them.

#include "processor/ParameterMapping.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/MallocCounter.h"
#include "tests/support/ProcessorTestUtils.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace ProcessorTestUtils;

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr float noValue = -std::numeric_limits<float>::infinity();

// First-order input: a 1 kHz sine on W and a 300 Hz one on Y, so both ears differ.
std::vector<std::vector<float>> sceneSignal(double seconds, double rate = 48000.0, double amplitude = 0.3)
{
    const int n = (int) std::lround(seconds * rate);
    std::vector<std::vector<float>> in(4, std::vector<float>((size_t) n, 0.0f));
    for (int i = 0; i < n; ++i)
    {
        in[0][(size_t) i] = (float) (amplitude * std::sin(2.0 * pi * 1000.0 * i / rate));
        in[1][(size_t) i] = (float) (0.5 * amplitude * std::sin(2.0 * pi * 300.0 * i / rate));
    }
    return in;
}

// The output as a meter of the processor's kind measures it (its accuracy is the
// loudness tests' concern).
LoudnessMeter::Reading measure(const std::vector<std::vector<float>>& out, double rate = 48000.0)
{
    LoudnessMeter meter;
    EXPECT_TRUE(meter.prepare(rate, LoudnessMeter::Use::monitor));
    meter.add(out[0].data(), out[1].data(), (int) out[0].size());
    return meter.read();
}

void setGainDecibels(SferavoxProcessor& p, double decibels)
{
    p.setParameterNotifyingHost(SferavoxProcessor::gainIndex, ParameterMapping::decibelsToParameter(decibels));
}

void expectNoValue(const ProcessorSnapshot& s)
{
    EXPECT_EQ(s.momentaryLufs, noValue);
    EXPECT_EQ(s.shortTermLufs, noValue);
    EXPECT_EQ(s.integratedLufs, noValue);
    EXPECT_EQ(s.maxTruePeakDbtp, noValue);
}
} // namespace

TEST(OutputLoudness, ReadingsAreThoseOfTheOutputAfterGain)
{
    // 6 s: a whole number of intervals, so the last reading covers every sample.
    const auto in = sceneSignal(6.0);
    double integratedAt0dB = 0.0;
    for (double gainDb : { 0.0, -6.0, 10.0 })
    {
        SCOPED_TRACE(gainDb);
        auto p = makePrepared(4, 2);
        setGainDecibels(*p, gainDb);
        // Let the gain's smoothing settle on silence first, then start afresh.
        runBlocks(*p, std::vector<std::vector<float>>(4, std::vector<float>(48000, 0.0f)), { 512 });
        p->resetLoudness();
        const auto out = runBlocks(*p, in, { 480, 37, 1024 });
        const auto expected = measure(out);
        const auto s = p->getSnapshot();
        EXPECT_NEAR(s.momentaryLufs, expected.momentaryLufs, 0.01);
        EXPECT_NEAR(s.shortTermLufs, expected.shortTermLufs, 0.01);
        EXPECT_NEAR(s.integratedLufs, expected.integratedLufs, 0.01);
        EXPECT_NEAR(s.maxTruePeakDbtp, expected.maxTruePeakDbtp, 0.01);
        EXPECT_GT(s.integratedLufs, -40.0 + gainDb); // a real signal, not silence
        if (gainDb == 0.0)
            integratedAt0dB = s.integratedLufs;
        else
            EXPECT_NEAR(s.integratedLufs - integratedAt0dB, gainDb, 0.05);
    }
}

TEST(OutputLoudness, BypassMeasuresNothing)
{
    auto p = makePrepared(4, 2);
    const auto in = sceneSignal(2.0);
    juce::AudioBuffer<float> buffer(4, 480);
    juce::MidiBuffer midi;
    for (int pos = 0; pos + 480 <= (int) in[0].size(); pos += 480)
    {
        for (int ch = 0; ch < 4; ++ch)
            buffer.copyFrom(ch, 0, in[(size_t) ch].data() + pos, 480);
        p->processBlockBypassed(buffer, midi);
    }
    expectNoValue(p->getSnapshot());

    // Measuring again when bypass ends.
    runBlocks(*p, in, { 480 });
    EXPECT_GT(p->getSnapshot().integratedLufs, -60.0f);
}

TEST(OutputLoudness, ResetStartsAfreshAndShowsAtOnce)
{
    auto p = makePrepared(4, 2);
    runBlocks(*p, sceneSignal(4.0, 48000.0, 0.9), { 512 });
    const auto loud = p->getSnapshot();
    ASSERT_GT(loud.integratedLufs, -40.0f);

    p->resetLoudness();
    expectNoValue(p->getSnapshot()); // before any further block

    // Only what follows counts: 20 dB quieter.
    setGainDecibels(*p, -20.0);
    runBlocks(*p, std::vector<std::vector<float>>(4, std::vector<float>(48000, 0.0f)), { 512 });
    p->resetLoudness();
    const auto out = runBlocks(*p, sceneSignal(4.0, 48000.0, 0.9), { 512 });
    const auto s = p->getSnapshot();
    EXPECT_NEAR(s.integratedLufs, measure(out).integratedLufs, 0.01);
    EXPECT_NEAR(s.integratedLufs, loud.integratedLufs - 20.0f, 0.3);
    EXPECT_LT(s.maxTruePeakDbtp, loud.maxTruePeakDbtp - 15.0f);

    // prepareToPlay starts afresh too.
    p->prepareToPlay(44100.0, 512);
    expectNoValue(p->getSnapshot());
}

TEST(OutputLoudness, ReadingsFollowEveryIntervalOfAudio)
{
    for (double rate : { 8000.0, 48000.0, 192000.0 })
    {
        SCOPED_TRACE(rate);
        auto p = makePrepared(4, 2, rate);
        // Rising all the time, so every reading differs from the one before.
        auto in = sceneSignal(3.0, rate);
        for (auto& channel : in)
            for (size_t i = 0; i < channel.size(); ++i)
                channel[i] *= (float) (0.05 + (double) i / (double) channel.size());
        const int interval = (int) std::lround(SferavoxProcessor::loudnessInterval * rate);
        juce::AudioBuffer<float> buffer(4, 64);
        juce::MidiBuffer midi;
        float last = p->getSnapshot().momentaryLufs;
        int changes = 0;
        for (int pos = 0; pos + 64 <= (int) in[0].size(); pos += 64)
        {
            for (int ch = 0; ch < 4; ++ch)
                buffer.copyFrom(ch, 0, in[(size_t) ch].data() + pos, 64);
            p->processBlock(buffer, midi);
            const float now = p->getSnapshot().momentaryLufs;
            if (now != last)
            {
                ++changes;
                // A reading comes with the block that completes an interval.
                const int done = pos + 64;
                EXPECT_LT(done % interval, 64) << done;
            }
            last = now;
        }
        const int intervals = (int) in[0].size() / interval;
        EXPECT_GE(changes, intervals - 2);
        EXPECT_LE(changes, intervals);
    }
}

TEST(OutputLoudness, HostileInputLeavesNumbersOrNoValue)
{
    auto p = makePrepared(4, 2);
    auto in = sceneSignal(2.0);
    for (int i = 0; i < (int) in[0].size(); i += 1000)
    {
        in[0][(size_t) i] = std::numeric_limits<float>::quiet_NaN();
        in[2][(size_t) i + 1] = std::numeric_limits<float>::infinity();
        in[3][(size_t) i + 2] = std::numeric_limits<float>::max(); // overflows the output: a silenced block
    }
    runBlocks(*p, in, { 512 });
    runBlocks(*p, sceneSignal(4.0), { 512 });
    const auto s = p->getSnapshot();
    for (float v : { s.momentaryLufs, s.shortTermLufs, s.integratedLufs, s.maxTruePeakDbtp })
        EXPECT_FALSE(std::isnan(v));
    EXPECT_GT(s.momentaryLufs, -60.0f);
    EXPECT_TRUE(std::isfinite(s.integratedLufs));

    // Rates the meter refuses: the processor plays, the readings stay no value.
    for (double rate : { 4000.0, 768000.0 })
    {
        auto q = makePrepared(4, 2, rate);
        runBlocks(*q, sceneSignal(1.0, rate), { 512 });
        expectNoValue(q->getSnapshot());
        q->resetLoudness();
        expectNoValue(q->getSnapshot());
    }
}

TEST(OutputLoudness, TheAudioThreadNeverAllocatesForTheMeterNorForAReset)
{
    auto p = makePrepared(16, 2);
    const auto in = sceneSignal(1.0);
    juce::AudioBuffer<float> buffer(16, 8192);
    juce::MidiBuffer midi;
    if (MallocCounter::available)
    {
        // The counter sees the meter's library: a reset allocates on its thread.
        MallocCounter::ScopedWatch resetting;
        p->resetLoudness();
        EXPECT_GT(resetting.allocations(), 0);
    }

    // Blocks of every kind of length, each under both counters (the meter's library
    // allocates through malloc, which operator new's counter never sees). The
    // window resets on its own thread meanwhile, as often as it can.
    std::atomic<bool> stop{ false };
    std::atomic<int> resets{ 0 };
    std::thread window(
        [&]
        {
            while (! stop.load())
            {
                p->resetLoudness();
                resets.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    int64_t newCalls = 0, mallocCalls = 0;
    const int sizes[] = { 1, 64, 480, 512, 4800, 8192, 3 };
    for (int round = 0; round < 120; ++round)
    {
        const int n = sizes[round % 7];
        buffer.clear();
        for (int ch = 0; ch < 4; ++ch)
            buffer.copyFrom(ch, 0, in[(size_t) ch].data(), n);
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 16, n);
        AllocationCounter::ScopedWatch news;
        MallocCounter::ScopedWatch mallocs;
        p->processBlock(view, midi);
        newCalls += news.total();
        mallocCalls += mallocs.total();
        // Give the window time to hand meters over between blocks.
        if (round % 10 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    window.join();
    EXPECT_EQ(newCalls, 0);
    EXPECT_EQ(mallocCalls, 0);
    EXPECT_GT(resets.load(), 10);

    // Without resets: long stretches, every reading computed.
    int64_t quietCalls = 0;
    for (int round = 0; round < 60; ++round)
    {
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 16, 4800);
        AllocationCounter::ScopedWatch news;
        MallocCounter::ScopedWatch mallocs;
        p->processBlock(view, midi);
        quietCalls += news.total() + mallocs.total();
    }
    EXPECT_EQ(quietCalls, 0);
    EXPECT_TRUE(std::isfinite(p->getSnapshot().shortTermLufs));
}
