// HeadphoneBench: what the headphone correction stage costs per second of stereo
// audio, against the binaural engine's first-order rendering (512-tap filters)
// in the same run, at host blocks of 64 and 512 samples.
//
// Contenders, each on the same looped seconds of 48 kHz audio: the engine at
// first order; the stage with a 16384-tap and with a 1024-tap FIR, each after 10
// biquads per ear; and the 10 biquads alone. Repetitions of the contenders take
// turns, so load from other work on the machine spreads over all of them. Time
// is the thread's CPU time; the figures are medians over the repetitions, and
// "worst us" is the longest single block of one more pass (the late partitions' work lands
// whole in the block that completes one, every 1024 samples; the timer's own
// cost and the machine's interruptions count in it too).
//
// Arguments: the repetitions (default 15) and the seconds of audio per repetition
// (default 5).

#include "BenchSignals.h"
#include "BenchTiming.h"

#include "engine/BinauralEngine.h"
#include "engine/HeadphoneFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using BenchSignals::maxChannels;
constexpr double rate = BenchSignals::sampleRate;
constexpr int signalLength = 48000; // looped input, a whole number of blocks of either size

using BenchTiming::median;
using BenchTiming::threadCpuSeconds;

std::unique_ptr<BinauralEngine> makeEngine(const BenchSignals::FilterSet& filters, int block)
{
    auto engine = std::make_unique<BinauralEngine>();
    if (engine->loadFilterSet(filters.taps.data(), filters.length, filters.length) != 0)
        throw std::runtime_error("the engine refused the filter set");
    std::vector<float> silence((size_t) block, 0.0f), left((size_t) block), right((size_t) block);
    const float* inputs[maxChannels];
    for (auto& input : inputs)
        input = silence.data();
    for (int done = 0; done < 10240; done += block)
        engine->process(inputs, left.data(), right.data(), 4, block);
    return engine;
}

// Gentle peaks and dips (stable, moderate Q) and a decaying FIR, as a designed
// correction looks; past its first fade.
std::unique_ptr<HeadphoneFilter> makeStage(int firTaps, int biquads)
{
    HeadphoneEqualisation eq;
    eq.sampleRate = rate;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> tap(-1.0f, 1.0f);
    for (int e = 0; e < 2; ++e)
    {
        for (int i = 0; i < biquads; ++i)
        {
            const double r = 0.9 + 0.009 * i, w = 0.05 + 0.2 * i;
            eq.biquads[(size_t) e].push_back({ 1.0, -1.8 * std::cos(w), 0.81, -2.0 * r * std::cos(w), r * r });
        }
        for (int k = 0; k < firTaps; ++k)
            eq.fir[(size_t) e].push_back(tap(rng) * std::exp(-4.0f * (float) k / (float) firTaps));
    }
    eq.outputGain = 0.5f;
    auto stage = std::make_unique<HeadphoneFilter>();
    if (! stage->load(eq))
        throw std::runtime_error("the stage refused the correction");
    std::vector<float> left(1024, 0.0f), right(1024, 0.0f);
    for (int done = 0; done < 4 * HeadphoneFilter::fadeSamples; done += 1024)
        stage->process(left.data(), right.data(), 1024);
    return stage;
}

struct Contender
{
    std::string name;
    std::function<void(int offset)> block;
    std::vector<double> cpuPerAudioSecond;
    double worstBlock = 0.0; // seconds, over every repetition
};
} // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 5.0;

    const auto filters = BenchSignals::makeFilterSet(512, 7);
    const BenchSignals::MultiChannelSignal signal(maxChannels, signalLength, 11);

    std::printf("Headphone correction against the binaural engine at first order (512-tap filters): 48 kHz,\n"
                "%d repetitions of %.0f s of audio each (medians; CPU ms per second of stereo audio).\n",
                repetitions, seconds);
    for (const int blockSize : { 64, 512 })
    {
        const int blocksPerRepetition = (int) (seconds * rate / blockSize);
        auto engine = makeEngine(filters, blockSize);
        auto longFir = makeStage(HeadphoneEqualisation::maxFirTaps, 10);
        auto shortFir = makeStage(1024, 10);
        auto biquadsOnly = makeStage(0, 10);
        std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
        auto runStage = [&](HeadphoneFilter& stage)
        {
            return [&left, &right, &signal, &stage, blockSize](int offset)
            {
                std::copy(signal.channel(0) + offset, signal.channel(0) + offset + blockSize, left.begin());
                std::copy(signal.channel(1) + offset, signal.channel(1) + offset + blockSize, right.begin());
                stage.process(left.data(), right.data(), blockSize);
            };
        };

        std::vector<Contender> contenders;
        contenders.push_back({ "engine, order 1",
                               [&](int offset)
                               {
                                   const float* in[maxChannels];
                                   signal.getPointers(offset, in);
                                   engine->process(in, left.data(), right.data(), 4, blockSize);
                               },
                               {} });
        contenders.push_back({ "16384 taps + 10 biquads", runStage(*longFir), {} });
        contenders.push_back({ "1024 taps + 10 biquads", runStage(*shortFir), {} });
        contenders.push_back({ "10 biquads", runStage(*biquadsOnly), {} });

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

        // The longest single block, in a pass of its own: reading the clock around
        // every block would weigh on the figures above.
        for (auto& c : contenders)
        {
            double last = threadCpuSeconds();
            for (int b = 0; b < blocksPerRepetition; ++b)
            {
                c.block((b * blockSize) % signalLength);
                const double now = threadCpuSeconds();
                c.worstBlock = std::max(c.worstBlock, now - last);
                last = now;
            }
        }

        std::printf("\nblocks of %d (%.0f us each)\n%-26s %10s %14s %16s %12s\n", blockSize, 1.0e6 * blockSize / rate, "", "ms / s",
                    "real-time x", "/ engine order 1", "worst us");
        const double engineCost = median(contenders[0].cpuPerAudioSecond);
        for (const auto& c : contenders)
        {
            const double m = median(c.cpuPerAudioSecond);
            std::printf("%-26s %10.3f %14.0f %16.3f %12.1f\n", c.name.c_str(), 1000.0 * m, 1.0 / m, m / engineCost, 1.0e6 * c.worstBlock);
        }
    }
    return 0;
}
