// EngineBench: real-time factors of the binaural convolution engine, measured in
// the same run as zita-convolver doing the same convolution at the same latency.
//
// 1. Every renderer (sferavox, zita-convolver uniform, zita-convolver non-uniform)
//    is checked against a direct time-domain convolution at every block size;
//    a failed check ends the program with exit code 1 before any timing.
// 2. Google Benchmark times all of them, repetitions randomly interleaved so that
//    load from other work on the machine spreads evenly over the contenders.
//    Time is process CPU time (all threads), so zita-convolver's helper threads
//    are counted.
// 3. A summary prints the real-time factors and the ratios (median over the
//    repetitions, and best repetition) and the targets.
//
// 4. For the long-filter case, every block of a few seconds of audio through one
//    sferavox renderer is timed on its own (thread CPU time, and wall time): the
//    median, the 99.9th percentile and the worst block against the 512-sample
//    period at 48 kHz, to show that the larger partitions' work is spread evenly.
//
// Besides single instances, a session of 16 instances of the usual case runs in
// one process for each contender, every block going through all 16 in turn: its
// real-time factor is that of the whole session, and the table adds the resident
// memory the 16 took when they were made (VmRSS before and after).
//
// Real-time factor (RTF): seconds of 48 kHz audio processed per CPU second.
// 5. The parametric decoder's cost against the linear third-order path
//    (ParametricCost; --parametric-only runs that alone).
//
// Extra arguments are passed to Google Benchmark (they override the defaults
// below, e.g. --benchmark_min_time=0.5 --benchmark_repetitions=20, or
// --benchmark_filter=order3 to time a subset; the checks always run in full).

#include "BenchRenderers.h"
#include "BenchSignals.h"
#include "ParametricCost.h"
#include "ReferenceCheck.h"
#include "ResidentMemory.h"

#include "engine/RealFft.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using BenchSignals::BenchCase;
using BenchSignals::maxChannels;

constexpr int firstOrderCase = 0;    // order 1, one partition
constexpr int usualCase = 1;         // order 3, one partition
constexpr int worstCase = 2;         // order 3, 100 partitions
constexpr int seventhOrderCase = 3;  // order 7, one partition, not mirrored
constexpr int firstMirroredCase = 4; // orders 1..7, one partition, mirror-image sets
constexpr double worstVsUniformTarget = 1.5;
constexpr double worstVsNonUniformTarget = 1.0;
constexpr double usualVsUniformTarget = 1.0;
constexpr double seventhOrderVsUniformTarget = 1.0;
constexpr double mirroredVsUniformTarget = 1.05;

bool isTimed(Implementation implementation, const BenchCase& benchCase)
{
    return implementation != Implementation::zitaNonUniform || benchCase.withNonUniform;
}

constexpr int timedSignalLength = 32768; // looped input for the timed runs, a multiple of every block size

// Many instances in one process, as in a host session: the usual case, 16 times.
constexpr int sessionInstances = 16;
constexpr int sessionOffset = 2048; // instance r reads the input from r * 2048 on
const BenchCase sessionCase{ "order3-taps512x16", 16, 512 };
const std::vector<int> sessionBlockSizes{ 64, 512 };

const char* const defaultArguments[] = {
    "--benchmark_min_time=0.15",
    "--benchmark_repetitions=10",
    "--benchmark_enable_random_interleaving=true",
};

double cpuSeconds(clockid_t clock) noexcept
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

// CPU time used by the other threads of this process (zita-convolver's levels).
double otherThreadsCpuSeconds() noexcept
{
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Waits until no other thread of the process has used CPU for a few milliseconds,
// i.e. zita-convolver's level threads have finished the cycles already triggered.
void waitForOtherThreadsIdle() noexcept
{
    double previous = otherThreadsCpuSeconds();
    int quietPolls = 0;
    for (int i = 0; i < 500 && quietPolls < 3; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double now = otherThreadsCpuSeconds();
        quietPolls = (now - previous < 2.0e-6) ? quietPolls + 1 : 0;
        previous = now;
    }
}

//==============================================================================
struct TimedEntry
{
    int caseIndex; // -1 for a session
    int blockSize;
    Implementation implementation;
    std::vector<double> realTimeFactors; // one per repetition
};

std::map<std::string, TimedEntry> timedEntries;

std::string getEntryName(Implementation implementation, const BenchCase& benchCase, int blockSize)
{
    return std::string(getImplementationName(implementation)) + "/" + benchCase.name + "/block" + std::to_string(blockSize);
}

// The console table shows the median and the coefficient of variation of each
// benchmark (every run when there is a single repetition); every repetition's
// real-time factor is kept for the summary.
class BenchReporter : public benchmark::ConsoleReporter
{
public:
    BenchReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override
    {
        std::vector<Run> shown;
        for (const auto& run : reports)
        {
            if (run.run_type == Run::RT_Iteration)
            {
                collect(run);
                if (run.repetitions <= 1)
                    shown.push_back(run);
            }
            else if (run.aggregate_name == "median" || run.aggregate_name == "cv")
            {
                shown.push_back(run);
            }
        }
        if (! shown.empty())
            benchmark::ConsoleReporter::ReportRuns(shown);
    }

private:
    static void collect(const Run& run)
    {
        auto found = timedEntries.find(run.run_name.function_name);
        if (found == timedEntries.end() || run.error_occurred || run.cpu_accumulated_time <= 0.0)
            return;
        TimedEntry& entry = found->second;
        const double audioSeconds = (double) run.iterations * entry.blockSize / BenchSignals::sampleRate;
        entry.realTimeFactors.push_back(audioSeconds / run.cpu_accumulated_time);
    }
};

void timeRenderer(benchmark::State& state, Renderer* renderer, const BenchSignals::MultiChannelSignal* signal, int blockSize)
{
    std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
    int offset = 0;

    // Work that an earlier benchmark triggered in zita-convolver's threads must not
    // be charged to this one.
    waitForOtherThreadsIdle();

    while (state.KeepRunning())
    {
        const float* inputs[maxChannels];
        signal->getPointers(offset, inputs);
        renderer->process(inputs, left.data(), right.data(), blockSize);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
        offset += blockSize;
        if (offset >= signal->getLength())
            offset = 0;

        // Still timed: the cycles the last blocks triggered in other threads belong to this run.
        if (state.iterations() == state.max_iterations)
            waitForOtherThreadsIdle();
    }

    if (! renderer->isRunning())
        state.SkipWithError("the convolver stopped itself");
    state.counters["RTF"] =
        benchmark::Counter((double) state.iterations() * blockSize / BenchSignals::sampleRate, benchmark::Counter::kIsRate);
}

// One iteration is one block through every instance of the session.
void timeSession(benchmark::State& state, const std::vector<std::unique_ptr<Renderer>>* session,
                 const BenchSignals::MultiChannelSignal* signal, int blockSize)
{
    std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
    int offset = 0;
    waitForOtherThreadsIdle();

    while (state.KeepRunning())
    {
        for (size_t r = 0; r < session->size(); ++r)
        {
            const float* inputs[maxChannels];
            signal->getPointers((offset + (int) r * sessionOffset) % signal->getLength(), inputs);
            (*session)[r]->process(inputs, left.data(), right.data(), blockSize);
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        benchmark::ClobberMemory();
        offset += blockSize;
        if (offset >= signal->getLength())
            offset = 0;

        if (state.iterations() == state.max_iterations)
            waitForOtherThreadsIdle();
    }

    for (const auto& renderer : *session)
        if (! renderer->isRunning())
            state.SkipWithError("a convolver stopped itself");
    state.counters["RTF"] =
        benchmark::Counter((double) state.iterations() * blockSize / BenchSignals::sampleRate, benchmark::Counter::kIsRate);
}

// Resident memory that each contender's session took when it was made, in bytes.
double sessionMemory[numImplementations] = {};

//==============================================================================
// Per-block cost of the long-filter case

struct BlockTimes
{
    int blockSize = 0;
    double medianCpu = 0.0, p999Cpu = 0.0, worstCpu = 0.0, worstWall = 0.0; // microseconds
    size_t worstCall = 0;
};
std::vector<BlockTimes> blockTimes;

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t) (fraction * (double) values.size()))];
}

void measureBlockTimes(const BenchSignals::FilterSet& filters, const BenchCase& benchCase)
{
    constexpr double seconds = 6.0;
    for (int blockSize : BenchSignals::getBlockSizes())
    {
        auto renderer = createRenderer(Implementation::sferavox, filters, benchCase.channelCount);
        const BenchSignals::MultiChannelSignal signal(benchCase.channelCount, timedSignalLength, 3000);
        std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
        const int blocks = (int) (seconds * BenchSignals::sampleRate / blockSize);
        std::vector<double> cpu, wall;
        cpu.reserve((size_t) blocks);
        wall.reserve((size_t) blocks);
        int offset = 0;
        for (int b = 0; b < blocks; ++b)
        {
            const float* inputs[maxChannels];
            signal.getPointers(offset, inputs);
            const double cpuBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const auto wallBefore = std::chrono::steady_clock::now();
            renderer->process(inputs, left.data(), right.data(), blockSize);
            const auto wallAfter = std::chrono::steady_clock::now();
            cpu.push_back((cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore) * 1.0e6);
            wall.push_back(std::chrono::duration<double, std::micro>(wallAfter - wallBefore).count());
            offset = (offset + blockSize) % signal.getLength();
        }
        const size_t worstCall = (size_t) (std::max_element(cpu.begin(), cpu.end()) - cpu.begin());
        blockTimes.push_back(
            { blockSize, percentile(cpu, 0.5), percentile(cpu, 0.999), percentile(cpu, 1.0), percentile(wall, 1.0), worstCall });
    }
}

void printBlockTimes(const BenchCase& benchCase)
{
    const double period = 512.0 / BenchSignals::sampleRate * 1.0e6;
    std::printf("\nPer-block cost of sferavox, %s (thread CPU time per process call, microseconds; 512-sample period %.0f):\n",
                benchCase.name.c_str(), period);
    std::printf("  %6s %10s %10s %10s %12s %10s %10s\n", "block", "median", "99.9%", "worst", "worst wall", "worst call", "verdict");
    for (const BlockTimes& t : blockTimes)
        std::printf("  %6d %10.1f %10.1f %10.1f %12.1f %10zu %10s\n", t.blockSize, t.medianCpu, t.p999Cpu, t.worstCpu, t.worstWall,
                    t.worstCall, t.worstCpu < period ? "PASS" : "MISS");
}

//==============================================================================
bool runChecks(const std::vector<BenchSignals::FilterSet>& filterSets)
{
    const auto& cases = BenchSignals::getBenchCases();
    bool allPassed = true;

    std::printf("Checks against a direct time-domain convolution (double precision); tolerance: max |error| <= %.0e x output RMS.\n"
                "Output sample t + lag is compared with reference sample t; the lag is searched in 0..%d and must be %d.\n"
                "sferavox: a settled engine (rotation at defaults is the identity). zita: lag = 512-sample FIFO + its own delay.\n",
                ReferenceCheck::tolerance, ReferenceCheck::maxLag, BenchSignals::expectedLatency);

    for (size_t c = 0; c < cases.size(); ++c)
    {
        const auto start = std::chrono::steady_clock::now();
        ReferenceCheck check(filterSets[c], cases[c].channelCount);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  %s: reference computed in %.1f s\n", cases[c].name.c_str(), seconds);

        for (int i = 0; i < numImplementations; ++i)
        {
            const auto implementation = (Implementation) i;
            if (! isTimed(implementation, cases[c]))
                continue;
            for (int blockSize : BenchSignals::getBlockSizes())
            {
                auto renderer = createRenderer(implementation, filterSets[c], cases[c].channelCount);
                const CheckResult result = check.run(*renderer, blockSize);
                char note[64] = "";
                if (implementation != Implementation::sferavox && result.lag >= 0)
                    std::snprintf(note, sizeof(note), "  (own delay %d)", result.lag - BenchSignals::expectedLatency);
                std::printf("  check %-15s %-17s block %4d  lag %4d  max err %.2e  rms err %.2e  %s%s\n",
                            getImplementationName(implementation), cases[c].name.c_str(), blockSize, result.lag, result.maxError,
                            result.rmsError, result.passed ? "ok" : (renderer->isRunning() ? "FAILED" : "FAILED (stopped)"), note);
                allPassed = allPassed && result.passed;
            }
        }
    }
    std::fflush(stdout);
    return allPassed;
}

// How the repetitions of one benchmark are reduced to one real-time factor.
enum class Statistic
{
    median,
    best // the fastest repetition: other work on the machine can only slow a run down
};

double getRealTimeFactor(Implementation implementation, const BenchCase& benchCase, int blockSize, Statistic statistic)
{
    const auto found = timedEntries.find(getEntryName(implementation, benchCase, blockSize));
    if (found == timedEntries.end() || found->second.realTimeFactors.empty())
        return 0.0;
    std::vector<double> values = found->second.realTimeFactors;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (statistic == Statistic::best)
        return values.back();
    return (n % 2 == 1) ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// sferavox's real-time factor over the peer's; 0 when either was not measured.
double getRatio(Implementation peer, const BenchCase& benchCase, int blockSize, Statistic statistic)
{
    const double ours = getRealTimeFactor(Implementation::sferavox, benchCase, blockSize, statistic);
    const double theirs = getRealTimeFactor(peer, benchCase, blockSize, statistic);
    return (ours > 0.0 && theirs > 0.0) ? ours / theirs : 0.0;
}

size_t getMaximumRunCount()
{
    size_t runs = 0;
    for (const auto& entry : timedEntries)
        runs = std::max(runs, entry.second.realTimeFactors.size());
    return runs;
}

std::string formatValue(double value, const char* format)
{
    if (value <= 0.0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

void printTable(Statistic statistic)
{
    std::printf("%-17s %6s %10s %12s %15s %13s %16s\n", "case", "block", "sferavox", "zitaUniform", "zitaNonUniform", "ours/uniform",
                "ours/nonuniform");
    for (const auto& benchCase : BenchSignals::getBenchCases())
    {
        for (int blockSize : BenchSignals::getBlockSizes())
        {
            std::printf("%-17s %6d %10s %12s %15s %13s %16s\n", benchCase.name.c_str(), blockSize,
                        formatValue(getRealTimeFactor(Implementation::sferavox, benchCase, blockSize, statistic), "%.1f").c_str(),
                        formatValue(getRealTimeFactor(Implementation::zitaUniform, benchCase, blockSize, statistic), "%.1f").c_str(),
                        formatValue(getRealTimeFactor(Implementation::zitaNonUniform, benchCase, blockSize, statistic), "%.1f").c_str(),
                        formatValue(getRatio(Implementation::zitaUniform, benchCase, blockSize, statistic), "%.2fx").c_str(),
                        formatValue(getRatio(Implementation::zitaNonUniform, benchCase, blockSize, statistic), "%.2fx").c_str());
        }
    }
    for (int blockSize : sessionBlockSizes)
    {
        std::printf("%-17s %6d %10s %12s %15s %13s %16s\n", sessionCase.name.c_str(), blockSize,
                    formatValue(getRealTimeFactor(Implementation::sferavox, sessionCase, blockSize, statistic), "%.1f").c_str(),
                    formatValue(getRealTimeFactor(Implementation::zitaUniform, sessionCase, blockSize, statistic), "%.1f").c_str(),
                    formatValue(getRealTimeFactor(Implementation::zitaNonUniform, sessionCase, blockSize, statistic), "%.1f").c_str(),
                    formatValue(getRatio(Implementation::zitaUniform, sessionCase, blockSize, statistic), "%.2fx").c_str(),
                    formatValue(getRatio(Implementation::zitaNonUniform, sessionCase, blockSize, statistic), "%.2fx").c_str());
    }
    const double ours = sessionMemory[(int) Implementation::sferavox];
    auto memoryRatio = [ours](Implementation peer)
    {
        const double theirs = sessionMemory[(int) peer];
        return (ours > 0.0 && theirs > 0.0) ? ours / theirs : 0.0;
    };
    std::printf("%-17s %6s %10s %12s %15s %13s %16s\n", sessionCase.name.c_str(), "MB", formatValue(ours / 1048576.0, "%.1f").c_str(),
                formatValue(sessionMemory[(int) Implementation::zitaUniform] / 1048576.0, "%.1f").c_str(),
                formatValue(sessionMemory[(int) Implementation::zitaNonUniform] / 1048576.0, "%.1f").c_str(),
                formatValue(memoryRatio(Implementation::zitaUniform), "%.2fx").c_str(),
                formatValue(memoryRatio(Implementation::zitaNonUniform), "%.2fx").c_str());
}

void printTarget(const char* label, int caseIndex, int blockSize, Implementation peer, double target)
{
    const BenchCase& benchCase = BenchSignals::getBenchCases()[(size_t) caseIndex];
    const double ratio = getRatio(peer, benchCase, blockSize, Statistic::median);
    const double bestRatio = getRatio(peer, benchCase, blockSize, Statistic::best);
    const char* verdict = ratio <= 0.0 ? "not measured" : (ratio >= target ? "PASS" : "MISS");
    std::printf("  %-10s %-17s block %4d: sferavox / %-14s = %6s  (target >= %.2f)  %-4s   [best runs: %s]\n", label,
                benchCase.name.c_str(), blockSize, getImplementationName(peer), formatValue(ratio, "%.2f").c_str(), target, verdict,
                formatValue(bestRatio, "%.2f").c_str());
}

void printSummary()
{
    std::printf("\nSummary: real-time factor = seconds of 48 kHz audio per second of process CPU time (all threads);\n"
                "ratio > 1 means sferavox is faster. zita-convolver runs 512-sample quanta behind a 512-sample FIFO at\n"
                "every host block size (512 samples of latency, like sferavox).\n"
                "%s: %d instances in one process, each block through all of them: the session's real-time\n"
                "factor; its MB row is the resident memory the %d instances took (ratio < 1: sferavox holds less).\n\n",
                sessionCase.name.c_str(), sessionInstances, sessionInstances);
    std::printf("Median of %zu interleaved runs:\n", getMaximumRunCount());
    printTable(Statistic::median);
    std::printf("\nBest of %zu runs (least disturbed by other work on the machine):\n", getMaximumRunCount());
    printTable(Statistic::best);

    std::printf("\nTargets (informational; verdict on the medians)\n");
    for (int blockSize : BenchSignals::getBlockSizes())
    {
        printTarget("worst case", worstCase, blockSize, Implementation::zitaUniform, worstVsUniformTarget);
        printTarget("worst case", worstCase, blockSize, Implementation::zitaNonUniform, worstVsNonUniformTarget);
    }
    for (int blockSize : BenchSignals::getBlockSizes())
        printTarget("usual case", usualCase, blockSize, Implementation::zitaUniform, usualVsUniformTarget);
    for (int blockSize : BenchSignals::getBlockSizes())
        printTarget("usual O1", firstOrderCase, blockSize, Implementation::zitaUniform, usualVsUniformTarget);
    for (int blockSize : BenchSignals::getBlockSizes())
        printTarget("O7 plain", seventhOrderCase, blockSize, Implementation::zitaUniform, seventhOrderVsUniformTarget);
    std::printf("  (mirror-image sets: sferavox convolves one ear's filters and forms both ears; zita-convolver does\n"
                "   the full two-ear work, as it knows nothing of the symmetry)\n");
    for (size_t c = firstMirroredCase; c < BenchSignals::getBenchCases().size(); ++c)
        for (int blockSize : BenchSignals::getBlockSizes())
            printTarget("mirrored", (int) c, blockSize, Implementation::zitaUniform, mirroredVsUniformTarget);
    printBlockTimes(BenchSignals::getBenchCases()[(size_t) worstCase]);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments;
    arguments.push_back(argv[0]);
    for (const char* argument : defaultArguments)
        arguments.push_back(const_cast<char*>(argument));
    bool parametricOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) == "--parametric-only")
            parametricOnly = true;
        else
            arguments.push_back(argv[i]);
    }
    if (parametricOnly)
        return ParametricCost::run() ? 0 : 1;
    int argumentCount = (int) arguments.size();
    arguments.push_back(nullptr);

    benchmark::Initialize(&argumentCount, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(argumentCount, arguments.data()))
        return 2;

    const auto& cases = BenchSignals::getBenchCases();

    std::printf("EngineBench: sferavox engine (%s FFT, 512-sample partitions, larger ones for long sets) vs zita-convolver\n",
                RealFft::backendName());
    printZitaSetup();
    std::printf("Cases: ");
    for (const auto& benchCase : cases)
        std::printf("%s (%d channels, %d taps%s)  ", benchCase.name.c_str(), benchCase.channelCount, benchCase.filterLength,
                    benchCase.mirrored ? ", mirror image" : "");
    std::printf("%s (%d instances of %s)\n\n", sessionCase.name.c_str(), sessionInstances, cases[(size_t) usualCase].name.c_str());
    std::fflush(stdout);

    std::vector<BenchSignals::FilterSet> filterSets;
    for (size_t c = 0; c < cases.size(); ++c)
        filterSets.push_back(BenchSignals::makeFilterSet(cases[c].filterLength, 1000 + c, cases[c].mirrored));

    std::vector<std::unique_ptr<Renderer>> renderers;
    std::vector<std::unique_ptr<BenchSignals::MultiChannelSignal>> signals;
    std::vector<std::unique_ptr<Renderer>> sessions[numImplementations];
    try
    {
        // The sessions first, while the heap holds no freed memory that they could
        // reuse unseen.
        for (int i = 0; i < numImplementations; ++i)
        {
            const double before = residentBytes();
            for (int r = 0; r < sessionInstances; ++r)
                sessions[i].push_back(createRenderer((Implementation) i, filterSets[(size_t) usualCase], sessionCase.channelCount));
            sessionMemory[i] = residentBytes() - before;
        }

        if (! runChecks(filterSets))
        {
            std::printf("\nA check FAILED: no timing.\n");
            return 1;
        }
        measureBlockTimes(filterSets[(size_t) worstCase], cases[(size_t) worstCase]);

        // One renderer per case and implementation, shared by the block sizes: a
        // stream may change its block size between calls.
        for (size_t c = 0; c < cases.size(); ++c)
        {
            signals.push_back(std::make_unique<BenchSignals::MultiChannelSignal>(cases[c].channelCount, timedSignalLength, 2000 + c));
            for (int i = 0; i < numImplementations; ++i)
                renderers.push_back(isTimed((Implementation) i, cases[c])
                                        ? createRenderer((Implementation) i, filterSets[c], cases[c].channelCount)
                                        : nullptr);
        }
    }
    catch (const std::exception& e)
    {
        std::printf("set-up failed: %s\n", e.what());
        return 1;
    }

    for (size_t c = 0; c < cases.size(); ++c)
    {
        for (int blockSize : BenchSignals::getBlockSizes())
        {
            for (int i = 0; i < numImplementations; ++i)
            {
                const auto implementation = (Implementation) i;
                if (! isTimed(implementation, cases[c]))
                    continue;
                const std::string name = getEntryName(implementation, cases[c], blockSize);
                timedEntries[name] = TimedEntry{ (int) c, blockSize, implementation, {} };
                Renderer* renderer = renderers[c * numImplementations + (size_t) i].get();
                const BenchSignals::MultiChannelSignal* signal = signals[c].get();
                benchmark::RegisterBenchmark(name.c_str(), [renderer, signal, blockSize](benchmark::State& state)
                                             { timeRenderer(state, renderer, signal, blockSize); })
                    ->MeasureProcessCPUTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }

    const BenchSignals::MultiChannelSignal* usualSignal = signals[(size_t) usualCase].get();
    for (int blockSize : sessionBlockSizes)
    {
        for (int i = 0; i < numImplementations; ++i)
        {
            const auto implementation = (Implementation) i;
            const std::string name = getEntryName(implementation, sessionCase, blockSize);
            timedEntries[name] = TimedEntry{ -1, blockSize, implementation, {} };
            const auto* session = &sessions[i];
            benchmark::RegisterBenchmark(name.c_str(), [session, usualSignal, blockSize](benchmark::State& state)
                                         { timeSession(state, session, usualSignal, blockSize); })
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }

    std::printf("\n");
    std::fflush(stdout);
    BenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printSummary();
    ParametricCost::run();
    return 0;
}
