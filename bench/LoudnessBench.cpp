// LoudnessBench: what the loudness meter costs per second of stereo audio, against
// the binaural engine (first and third order, 512-tap filters) in the same run.
//
// Each contender processes the same seconds of 48 kHz audio in 512-sample blocks;
// repetitions of the contenders take turns, so load from other work on the machine
// spreads over all of them. Time is the thread's CPU time; the figures are medians
// over the repetitions. The meter runs as the processor runs it: every block
// added (which sums each 100 ms of filtered samples once), and the readings
// (momentary, short-term, integrated, range, peaks) taken every 100 ms of audio;
// "meter, adding only" leaves the readings out.
//
// Arguments: the repetitions (default 15) and the seconds of audio per repetition
// (default 10).

#include "BenchSignals.h"
#include "BenchTiming.h"

#include "engine/BinauralEngine.h"
#include "loudness/LoudnessMeter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using BenchSignals::maxChannels;
constexpr int blockSize = 512;
constexpr double rate = BenchSignals::sampleRate;
constexpr int signalLength = 48000; // looped input, a whole number of blocks

using BenchTiming::median;
using BenchTiming::threadCpuSeconds;

// The engine with a 512-tap set loaded and taken over (silence in whole
// partitions until the handover and the rotation have settled).
std::unique_ptr<BinauralEngine> makeEngine(const BenchSignals::FilterSet& filters, int channels)
{
    auto engine = std::make_unique<BinauralEngine>();
    if (engine->loadFilterSet(filters.taps.data(), filters.length, filters.length) != 0)
        throw std::runtime_error("the engine refused the filter set");
    std::vector<float> silence(blockSize, 0.0f), left(blockSize), right(blockSize);
    const float* inputs[maxChannels];
    for (auto& input : inputs)
        input = silence.data();
    for (int done = 0; done < 10240; done += blockSize)
        engine->process(inputs, left.data(), right.data(), channels, blockSize);
    return engine;
}

struct Contender
{
    std::string name;
    std::function<void(int offset)> block; // one block of 512 samples from the signal at offset
    std::vector<double> cpuPerAudioSecond;
};
} // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
    const int blocksPerRepetition = (int) (seconds * rate / blockSize);

    const auto filters = BenchSignals::makeFilterSet(512, 7);
    const BenchSignals::MultiChannelSignal signal(maxChannels, signalLength, 11);
    auto engine1 = makeEngine(filters, 4);
    auto engine3 = makeEngine(filters, 16);
    std::vector<float> left(blockSize), right(blockSize);

    LoudnessMeter meter, addingOnly;
    if (! meter.prepare(rate, LoudnessMeter::Use::monitor) || ! addingOnly.prepare(rate, LoudnessMeter::Use::monitor))
    {
        std::fprintf(stderr, "the meter refused %g Hz\n", rate);
        return 1;
    }
    const int readingInterval = (int) (0.1 * rate);
    int sinceReading = 0;
    double sink = 0.0; // keeps the readings from being optimised away

    std::vector<Contender> contenders;
    contenders.push_back({ "engine, order 1",
                           [&](int offset)
                           {
                               const float* in[maxChannels];
                               signal.getPointers(offset, in);
                               engine1->process(in, left.data(), right.data(), 4, blockSize);
                           },
                           {} });
    contenders.push_back({ "engine, order 3",
                           [&](int offset)
                           {
                               const float* in[maxChannels];
                               signal.getPointers(offset, in);
                               engine3->process(in, left.data(), right.data(), 16, blockSize);
                           },
                           {} });
    contenders.push_back({ "meter",
                           [&](int offset)
                           {
                               meter.add(signal.channel(0) + offset, signal.channel(1) + offset, blockSize);
                               if ((sinceReading += blockSize) >= readingInterval)
                               {
                                   sinceReading -= readingInterval;
                                   const auto r = meter.read();
                                   sink += r.momentaryLufs + r.shortTermLufs + r.integratedLufs + r.loudnessRangeLu;
                               }
                           },
                           {} });
    contenders.push_back({ "meter, adding only",
                           [&](int offset) { addingOnly.add(signal.channel(0) + offset, signal.channel(1) + offset, blockSize); },
                           {} });

    for (int r = 0; r < repetitions; ++r)
    {
        for (auto& c : contenders)
        {
            const double start = threadCpuSeconds();
            for (int b = 0; b < blocksPerRepetition; ++b)
                c.block((b * blockSize) % signalLength);
            const double used = threadCpuSeconds() - start;
            c.cpuPerAudioSecond.push_back(used / ((double) blocksPerRepetition * blockSize / rate));
        }
    }

    std::printf("Loudness meter against the binaural engine: 48 kHz, blocks of %d, 512-tap filters,\n"
                "%d repetitions of %.0f s of audio each (medians; CPU ms per second of audio).\n\n",
                blockSize, repetitions, seconds);
    std::printf("%-22s %10s %14s\n", "", "ms / s", "real-time x");
    for (const auto& c : contenders)
    {
        const double m = median(c.cpuPerAudioSecond);
        std::printf("%-22s %10.3f %14.0f\n", c.name.c_str(), 1000.0 * m, 1.0 / m);
    }
    const double meterCost = median(contenders[2].cpuPerAudioSecond);
    std::printf("\nmeter / engine order 1: %.3f\nmeter / engine order 3: %.3f\nreadings' share of the meter: %.2f\n",
                meterCost / median(contenders[0].cpuPerAudioSecond), meterCost / median(contenders[1].cpuPerAudioSecond),
                1.0 - median(contenders[3].cpuPerAudioSecond) / meterCost);
    return sink == 12345.0 ? 2 : 0;
}
