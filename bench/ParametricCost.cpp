// CPU cost of the whole engine (rotation, linear convolution and, where chosen,
// the parametric decoder) on the built-in Stellhorn sets at 48 kHz, with the
// built-in head: thread CPU time over 10 s of noise per repetition, the cases
// interleaved over seven repetitions and the median taken, against the linear
// third-order path at host blocks of 512 measured in the same run.

#include "ParametricCost.h"

#include "BenchSignals.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInDirectionalHrtfs.h"
#include "engine/BuiltInFilters.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace ParametricCost
{
namespace
{
constexpr int rate = 48000;
constexpr int seconds = 10;
constexpr int repetitions = 7;

struct Case
{
    std::string name;
    int order;
    DecoderMode mode;
    int blockSize;
    std::vector<double> cpuSeconds;
};

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

double timeCase(const Case& c, const BenchSignals::MultiChannelSignal& signal)
{
    BinauralEngine engine;
    const int slot = BuiltInFilters::stellhornFirstOrder + c.order - 1;
    engine.loadDecoderFilters(HrirSource::BuiltIn, rate, BuiltInFilters::table(BuiltInFilters::bandForRate(rate), slot));
    engine.setDecoderOrder(c.order);
    engine.setDecoderMode(c.mode);
    const int channels = (c.order + 1) * (c.order + 1);
    std::vector<float> left((size_t) c.blockSize), right((size_t) c.blockSize);
    const float* inputs[BenchSignals::maxChannels];
    const int length = signal.getLength();
    const double start = threadSeconds();
    for (int position = 0; position + c.blockSize <= length; position += c.blockSize)
    {
        signal.getPointers(position, inputs);
        engine.process(inputs, left.data(), right.data(), channels, c.blockSize);
    }
    return threadSeconds() - start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

bool run()
{
    // Noise on the channels of each order, silence beyond, as the engine takes it.
    const BenchSignals::MultiChannelSignal signals[3] = { { 4, rate * seconds, 17 },
                                                          { 9, rate * seconds, 18 },
                                                          { 16, rate * seconds, 19 } };

    std::vector<Case> cases{
        { "linear order 3", 3, DecoderMode::linear, 512, {} },        { "linear order 1", 1, DecoderMode::linear, 512, {} },
        { "parametric order 1", 1, DecoderMode::parametric, 64, {} }, { "parametric order 1", 1, DecoderMode::parametric, 512, {} },
        { "parametric order 2", 2, DecoderMode::parametric, 64, {} }, { "parametric order 2", 2, DecoderMode::parametric, 512, {} }
    };
    for (int r = 0; r < repetitions; ++r)
        for (auto& c : cases)
            c.cpuSeconds.push_back(timeCase(c, signals[c.order - 1]));

    const double reference = median(cases[0].cpuSeconds);
    bool realTime = true;
    std::printf("\nParametric decoder: whole engine, built-in Stellhorn sets and head, 48 kHz, %d s of noise, median of %d\n", seconds,
                repetitions);
    std::printf("%-20s %6s %10s %12s %22s\n", "case", "block", "RTF", "CPU % core", "CPU / linear order 3");
    for (const auto& c : cases)
    {
        const double cpu = median(c.cpuSeconds);
        std::printf("%-20s %6d %10.1f %12.2f %21.2fx\n", c.name.c_str(), c.blockSize, seconds / cpu, 100.0 * cpu / seconds,
                    cpu / reference);
        realTime = realTime && cpu < seconds;
    }
    const double firstOrder512 = median(cases[3].cpuSeconds);
    std::printf("  target: parametric order 1 at block 512 <= 4.00x linear order 3: %.2fx  %s\n", firstOrder512 / reference,
                firstOrder512 <= 4.0 * reference ? "PASS" : "FAIL");
    std::printf("  target: parametric order 1 in real time at block 64: RTF %.1f  %s\n", seconds / median(cases[2].cpuSeconds),
                median(cases[2].cpuSeconds) < seconds ? "PASS" : "FAIL");
    return realTime;
}
} // namespace ParametricCost
