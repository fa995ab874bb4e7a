// MemoryBench: resident memory of many plug-in instances in one process, as a
// host session with many inserts holds them.
//
// Makes 1, then 8, then 32 prepared SferavoxProcessor instances (built-in
// filters, third-order input, 48 kHz, blocks of 512, a few blocks processed so
// every instance has taken over its filters) and prints the process's resident
// memory (VmRSS from /proc/self/status) after each step and the resident memory
// per additional instance. Then the same with bare BinauralEngine instances, at
// third order (the default channel capacity of 16) and at seventh order (a
// capacity of 64 and a 64-channel table, as a seventh-order input plays). Each
// kind is measured in a process of its own (the program runs itself again), so
// that none reuses heap another has freed.
//
// Build: cmake --build build --target MemoryBench; run: build/bench/MemoryBench

#include "ResidentMemory.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"
#include "processor/SferavoxProcessor.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int blocksPerInstance = 8;
constexpr int inputChannels = 16; // third order
constexpr int seventhOrderChannels = 64;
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

// A 512-tap table of 64 channels per ear (what a seventh-order table holds).
const std::vector<float>& seventhOrderTable()
{
    static const std::vector<float> table = []
    {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
        std::vector<float> taps((size_t) 2 * seventhOrderChannels * DecoderFilters::tableLength);
        for (auto& v : taps)
            v = dist(rng);
        return taps;
    }();
    return table;
}

template <int channels> class EngineInstance
{
public:
    explicit EngineInstance(const std::vector<std::vector<float>>& noise) : engine(std::make_unique<BinauralEngine>())
    {
        int loaded = -1;
        if (channels > BinauralEngine::defaultChannelCapacity)
        {
            if (! engine->setChannelCapacity(channels))
                throw std::runtime_error("the engine refused its channel capacity");
            loaded = engine->loadDecoderFilters(HrirSource::BuiltIn, (int) sampleRate, seventhOrderTable().data(),
                                                DecoderFilters::tableLength, channels);
        }
        else
        {
            const int slot = BuiltInFilters::slotFor(Youtube360, 2);
            const int band = BuiltInFilters::bandForRate((int) sampleRate);
            loaded = engine->loadDecoderFilters(HrirSource::BuiltIn, (int) sampleRate, BuiltInFilters::table(band, slot));
        }
        if (loaded != 0)
            throw std::runtime_error("the engine refused a table");

        std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
        const float* inputs[(size_t) channels];
        for (int b = 0; b < blocksPerInstance; ++b)
        {
            for (int k = 0; k < channels; ++k)
                inputs[k] = noise[(size_t) k].data() + b * blockSize;
            engine->process(inputs, left.data(), right.data(), channels, blockSize);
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

// One kind of instance in a fresh process (this program, run again with the
// kind's number): memory freed by one measurement would otherwise be reused
// unseen by the next. Echoes the child's table; returns its figure in bytes, or
// a negative number when it failed.
double measureInChild(int kind)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        return -1.0;
    const std::string command = "'" + std::string(self) + "' --kind " + std::to_string(kind);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return -1.0;
    double figure = -1.0;
    char line[512];
    while (std::fgets(line, sizeof(line), child) != nullptr)
    {
        double value = 0.0;
        if (std::sscanf(line, "per-instance-bytes %lf", &value) == 1)
            figure = value;
        else
            std::fputs(line, stdout);
    }
    std::fflush(stdout);
    return pclose(child) == 0 ? figure : -1.0;
}

int runKind(int kind)
{
    juce::ScopedJuceInitialiser_GUI framework;
    const auto noise = makeNoise(seventhOrderChannels, blocksPerInstance * blockSize);
    try
    {
        double bytes = 0.0;
        if (kind == 0)
            bytes = measure<EngineInstance<inputChannels>>("BinauralEngine instances, third order (capacity 16)", noise);
        else if (kind == 1)
            bytes = measure<EngineInstance<seventhOrderChannels>>("BinauralEngine instances, seventh order (capacity 64, 64-channel table)",
                                                                  noise);
        else
            bytes = measure<ProcessorInstance>("SferavoxProcessor instances (third order)", noise);
        std::printf("per-instance-bytes %.0f\n", bytes);
    }
    catch (const std::exception& e)
    {
        std::printf("set-up failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--kind")
        return runKind(std::atoi(argv[2]));

    std::printf("MemoryBench: resident memory (VmRSS) of prepared instances, each kind in a process of its own\n"
                "(built-in filters, %.0f kHz, blocks of %d, %d blocks processed each)\n",
                sampleRate / 1000.0, blockSize, blocksPerInstance);
    std::fflush(stdout);
    const double enginePerInstance = measureInChild(0);
    const double seventhOrderPerInstance = measureInChild(1);
    const double processorPerInstance = measureInChild(2);
    if (enginePerInstance < 0.0 || seventhOrderPerInstance < 0.0 || processorPerInstance < 0.0)
    {
        std::printf("a measurement failed\n");
        return 1;
    }

    std::printf("\nPer additional instance: engine at third order (capacity 16) %.2f MB, engine at seventh order (capacity 64) %.2f MB,\n"
                "processor at third order %.2f MB\n",
                toMb(enginePerInstance), toMb(seventhOrderPerInstance), toMb(processorPerInstance));
    std::printf("\nTarget (informational): at most %.0f MB per additional processor instance: %.2f MB  %s\n", perInstanceTargetMb,
                toMb(processorPerInstance), toMb(processorPerInstance) <= perInstanceTargetMb ? "PASS" : "MISS");
    return 0;
}
