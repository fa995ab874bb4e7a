// MemoryBench: resident memory of many plug-in instances in one process, as a
// host session with many inserts holds them.
//
// Makes 1, then 8, then 32 prepared SferavoxProcessor instances (built-in
// filters, third-order input, 48 kHz, blocks of 512, a few blocks processed so
// every instance has taken over its filters) and prints the process's resident
// memory (VmRSS from /proc/self/status) after each step and the resident memory
// per additional instance. Then the same with bare BinauralEngine instances.
//
// Build: cmake --build build --target MemoryBench; run: build/bench/MemoryBench

#include "ResidentMemory.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"
#include "processor/SferavoxProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int blocksPerInstance = 8;
constexpr int inputChannels = 16; // third order
constexpr int counts[] = { 1, 8, 32 };
constexpr double perInstanceTargetMb = 8.0;

double toMb(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

std::vector<std::vector<float>> makeNoise(int channels, int length)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<std::vector<float>> signal((size_t) channels, std::vector<float>((size_t) length));
    for (auto& channel : signal)
        for (auto& v : channel)
            v = dist(rng);
    return signal;
}

//==============================================================================
class ProcessorInstance
{
public:
    explicit ProcessorInstance(const std::vector<std::vector<float>>& noise)
        : processor(std::make_unique<SferavoxProcessor>(SferavoxProcessor::linkDisabled))
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(juce::AudioChannelSet::ambisonic(3));
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        if (! processor->setBusesLayout(layout))
            throw std::runtime_error("the processor refused 16 in, 2 out");
        processor->setRateAndBufferSizeDetails(sampleRate, blockSize);
        processor->prepareToPlay(sampleRate, blockSize);

        juce::AudioBuffer<float> buffer(inputChannels, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocksPerInstance; ++b)
        {
            for (int k = 0; k < inputChannels; ++k)
                buffer.copyFrom(k, 0, noise[(size_t) k].data() + b * blockSize, blockSize);
            processor->processBlock(buffer, midi);
        }
    }

private:
    std::unique_ptr<SferavoxProcessor> processor;
};

class EngineInstance
{
public:
    explicit EngineInstance(const std::vector<std::vector<float>>& noise) : engine(std::make_unique<BinauralEngine>())
    {
        const int slot = BuiltInFilters::slotFor(Youtube360, 2);
        const int band = BuiltInFilters::bandForRate((int) sampleRate);
        if (engine->loadDecoderFilters(HrirSource::BuiltIn, (int) sampleRate, BuiltInFilters::table(band, slot)) != 0)
            throw std::runtime_error("the engine refused a built-in table");

        std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
        const float* inputs[inputChannels];
        for (int b = 0; b < blocksPerInstance; ++b)
        {
            for (int k = 0; k < inputChannels; ++k)
                inputs[k] = noise[(size_t) k].data() + b * blockSize;
            engine->process(inputs, left.data(), right.data(), inputChannels, blockSize);
        }
    }

private:
    std::unique_ptr<BinauralEngine> engine;
};

// Makes instances up to each count in turn and prints the resident memory.
// Returns the resident memory per additional instance at the largest count.
template <typename Instance> double measure(const char* what, const std::vector<std::vector<float>>& noise)
{
    std::vector<std::unique_ptr<Instance>> instances;
    const double before = residentBytes();
    double withOne = 0.0, perAdditional = 0.0;

    std::printf("\n%s\n", what);
    std::printf("%10s %12s %26s\n", "instances", "VmRSS MB", "per additional instance MB");
    std::printf("%10d %12.1f %26s\n", 0, toMb(before), "-");
    for (const int count : counts)
    {
        while ((int) instances.size() < count)
            instances.push_back(std::make_unique<Instance>(noise));
        const double now = residentBytes();
        if (count == 1)
        {
            withOne = now;
            std::printf("%10d %12.1f %26s   (first instance: %.1f MB)\n", count, toMb(now), "-", toMb(now - before));
        }
        else
        {
            perAdditional = (now - withOne) / (count - 1);
            std::printf("%10d %12.1f %26.2f\n", count, toMb(now), toMb(perAdditional));
        }
        std::fflush(stdout);
    }
    return perAdditional;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI framework;
    const auto noise = makeNoise(inputChannels, blocksPerInstance * blockSize);

    std::printf("MemoryBench: resident memory (VmRSS) of prepared instances in one process\n"
                "(built-in filters, third order, %.0f kHz, blocks of %d, %d blocks processed each)\n",
                sampleRate / 1000.0, blockSize, blocksPerInstance);

    double processorPerInstance = 0.0;
    try
    {
        // Each measurement frees its instances before the next one starts.
        measure<EngineInstance>("BinauralEngine instances", noise);
        processorPerInstance = measure<ProcessorInstance>("SferavoxProcessor instances", noise);
    }
    catch (const std::exception& e)
    {
        std::printf("set-up failed: %s\n", e.what());
        return 1;
    }

    std::printf("\nTarget (informational): at most %.0f MB per additional processor instance: %.2f MB  %s\n", perInstanceTargetMb,
                toMb(processorPerInstance), toMb(processorPerInstance) <= perInstanceTargetMb ? "PASS" : "MISS");
    return 0;
}
