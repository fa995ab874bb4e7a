#pragma once

#include "processor/SferavoxProcessor.h"
#include "tests/support/BinauralCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace ProcessorTestUtils
{
// A host's play head whose position the test sets; without `present` it has none.
struct FakePlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! present)
            return {};
        PositionInfo info;
        info.setTimeInSeconds(seconds);
        info.setIsPlaying(playing);
        return info;
    }
    double seconds = 0.0;
    bool playing = false;
    bool present = true;
};

// Polls `condition` every 2 ms until it holds or the time is up; the last answer.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A processor set to `inputs` ambisonic inputs and `outputs` outputs (2 or the
// same as the inputs), prepared at `rate`, with its link on the given ports.
inline std::unique_ptr<SferavoxProcessor> makePrepared(int inputs, int outputs, double rate = 48000.0, int block = 512,
                                                       int linkLocalPort = SferavoxProcessor::defaultLinkLocalPort,
                                                       int linkRemotePort = SferavoxProcessor::defaultLinkRemotePort)
{
    auto processor = std::make_unique<SferavoxProcessor>(linkLocalPort, linkRemotePort);
    // Ambisonic sets up to third order, discrete channels above.
    const int order = inputs == 4 ? 1 : inputs == 9 ? 2 : 3;
    const auto set = inputs > 16 ? juce::AudioChannelSet::discreteChannels(inputs) : juce::AudioChannelSet::ambisonic(order);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(outputs == 2 ? juce::AudioChannelSet::stereo() : set);
    EXPECT_TRUE(processor->setBusesLayout(layout));
    processor->setRateAndBufferSizeDetails(rate, block);
    processor->prepareToPlay(rate, block);
    return processor;
}

inline std::vector<std::vector<float>> randomSignal(int channels, int length, unsigned seed, float amplitude = 0.3f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<std::vector<float>> signal((size_t) channels, std::vector<float>((size_t) length));
    for (auto& channel : signal)
        for (auto& v : channel)
            v = dist(rng);
    return signal;
}

// Runs `input` through the processor in the given block sizes (cycled) and returns
// the left and right outputs.
inline std::vector<std::vector<float>> runBlocks(SferavoxProcessor& processor, const std::vector<std::vector<float>>& input,
                                                 const std::vector<int>& blockSizes)
{
    const int channels = std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    const int length = (int) input[0].size();
    std::vector<std::vector<float>> out(2, std::vector<float>((size_t) length));
    juce::MidiBuffer midi;
    int pos = 0;
    size_t which = 0;
    while (pos < length)
    {
        const int n = std::min(blockSizes[which++ % blockSizes.size()], length - pos);
        juce::AudioBuffer<float> buffer(channels, n);
        buffer.clear();
        for (int ch = 0; ch < (int) input.size() && ch < channels; ++ch)
            buffer.copyFrom(ch, 0, input[(size_t) ch].data() + pos, n);
        processor.processBlock(buffer, midi);
        for (int e = 0; e < 2; ++e)
            std::copy(buffer.getReadPointer(e), buffer.getReadPointer(e) + n, out[(size_t) e].begin() + pos);
        pos += n;
    }
    return out;
}

// Lag (samples) by which `late` follows `early` at 48 kHz (BinauralCheck::broadbandLag).
inline int lagOf(const std::vector<double>& early, const std::vector<double>& late)
{
    return BinauralCheck::broadbandLag(early, late, 48000.0);
}

// Counts the value-change notifications a parameter sends to its listeners.
struct NotificationCounter : juce::AudioProcessorParameter::Listener
{
    int changes = 0;
    float lastValue = -1.0f;
    int gestureStarts = 0, gestureEnds = 0;
    void parameterValueChanged(int, float newValue) override
    {
        ++changes;
        lastValue = newValue;
    }
    void parameterGestureChanged(int, bool starting) override { ++(starting ? gestureStarts : gestureEnds); }
};
} // namespace ProcessorTestUtils
