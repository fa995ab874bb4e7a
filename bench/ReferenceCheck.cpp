/*
 * Builds the expected binaural output of a noise signal once, by brute-force convolution, and then
 * measures renderers against it. The constructor fixes the windows and the signal length,
 * generates the input and fills the reference. Each run feeds that same input through a renderer
 * block by block, finds the shift that fits best and turns the remaining differences into errors
 * relative to the reference level. A run leaves the checker unchanged, so one reference can serve
 * several renderers and block sizes.
 */
#include "ReferenceCheck.h"

#include <algorithm>
#include <cmath>

namespace
{
using BenchSignals::maxChannels;
using BenchSignals::numEars;

#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__)
// GCC builds both versions of the function, and the one that suits the CPU is picked when the
// program is loaded.
#define BENCH_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define BENCH_MULTIVERSION
#endif

// Four doubles, loaded from any 8-byte aligned address.
typedef double Vec4 __attribute__((vector_size(4 * sizeof(double)), aligned(8), may_alias));

// sum of a[i] * b[i] for i < count, in double precision.
BENCH_MULTIVERSION
double dotProduct(const double* a, const double* b, int count) noexcept
{
    // Four separate sums keep the additions of one round independent of those in the next lane, so
    // they need not wait for each other.
    Vec4 s0{}, s1{}, s2{}, s3{};
    int i = 0;
    for (; i + 16 <= count; i += 16)
    {
        s0 += *(const Vec4*) (a + i) * *(const Vec4*) (b + i);
        s1 += *(const Vec4*) (a + i + 4) * *(const Vec4*) (b + i + 4);
        s2 += *(const Vec4*) (a + i + 8) * *(const Vec4*) (b + i + 8);
        s3 += *(const Vec4*) (a + i + 12) * *(const Vec4*) (b + i + 12);
    }
    const Vec4 s = (s0 + s1) + (s2 + s3);
    double sum = (s[0] + s[1]) + (s[2] + s[3]);
    // The remainder that fills no round of 16: a count of 35 takes two rounds and leaves 3
    // products here.
    for (; i < count; ++i)
        sum += a[i] * b[i];
    return sum;
}

// For non-negative values: 3052 with multiple 2048 gives 5099 / 2048 = 2, so 4096.
int roundUp(int value, int multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}
} // namespace

// The total covers the end of the last window plus the expected latency, and the first window's
// end at 700 plus the largest lag tried, so the lag search stays inside the output. These numbers
// repeat the window limits and must change with them. The input is sized from the total, which
// therefore has to be declared before it.
ReferenceCheck::ReferenceCheck(const BenchSignals::FilterSet& filters, int channelCount)
    : channels(channelCount), windows({ { -BenchSignals::expectedLatency, BenchSignals::expectedLatency + 700 },
                                        { filters.length / 2 + 200, 640 },
                                        { filters.length + 900, 640 } }),
      totalSamples(roundUp(std::max(filters.length + 900 + 640 + BenchSignals::expectedLatency, 700 + maxLag), 2048)),
      input(channelCount, totalSamples, 0xC0FFEEu + (uint64_t) filters.length)
{
    computeReference(filters);
}

void ReferenceCheck::computeReference(const BenchSignals::FilterSet& filters)
{
    const int length = filters.length;
    const int n = totalSamples;

    // Inputs reversed in time, so that y[t] = sum_j h[j] x[t - j] is a dot product
    // of two ascending arrays: x[t - j] = reversed[n - 1 - t + j].
    std::vector<double> reversed((size_t) channels * (size_t) n);
    for (int k = 0; k < channels; ++k)
        for (int i = 0; i < n; ++i)
            reversed[(size_t) k * (size_t) n + (size_t) (n - 1 - i)] = (double) input.channel(k)[i];

    std::vector<double> taps((size_t) length);
    for (int ear = 0; ear < numEars; ++ear)
    {
        size_t total = 0;
        for (const auto& window : windows)
            total += (size_t) window.length;
        // Starts at zero because every channel adds its share to the same entries.
        reference[ear].assign(total, 0.0);

        for (int k = 0; k < channels; ++k)
        {
            const float* filter = filters.filter(ear, k);
            std::copy(filter, filter + length, taps.begin());
            const double* x = reversed.data() + (size_t) k * (size_t) n;

            size_t out = 0;
            for (const auto& window : windows)
            {
                for (int i = 0; i < window.length; ++i, ++out)
                {
                    const int t = window.start + i;
                    // Before the input starts the reference stays zero; the loop still advances
                    // the output index.
                    if (t < 0)
                        continue;
                    // Only samples from 0 on exist, so early outputs use fewer taps: t = 2 uses
                    // three, reading the last three reversed samples.
                    const int count = std::min(t + 1, length);
                    reference[ear][out] += dotProduct(taps.data(), x + (n - 1 - t), count);
                }
            }
        }
    }
}

CheckResult ReferenceCheck::run(Renderer& renderer, int blockSize) const
{
    std::vector<float> outputs[numEars];
    for (auto& output : outputs)
        output.assign((size_t) totalSamples, 0.0f);

    // The block size must divide the total, a multiple of 2048, or the last block would run past
    // the buffers.
    for (int offset = 0; offset < totalSamples; offset += blockSize)
    {
        const float* inputs[maxChannels];
        input.getPointers(offset, inputs);
        renderer.process(inputs, outputs[0].data() + offset, outputs[1].data() + offset, blockSize);
    }

    CheckResult result;
    // The untouched result has lag -1 and counts as not passed.
    if (! renderer.isRunning())
        return result;

    // The lag: the best match of the first window's t >= 0 part.
    const Window& first = windows.front();
    // Index of t = 0 in the first window; the silence before it is left out of the search.
    const int firstBegin = -first.start;
    double bestError = -1.0;
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        double error = 0.0;
        for (int ear = 0; ear < numEars; ++ear)
        {
            for (int i = firstBegin; i < first.length; ++i)
            {
                const double d = (double) outputs[ear][(size_t) (first.start + i + lag)] - reference[ear][(size_t) i];
                error += d * d;
            }
        }
        // The strict comparison keeps the smallest lag on a tie.
        if (bestError < 0.0 || error < bestError)
        {
            bestError = error;
            result.lag = lag;
        }
    }

    double maxDifference = 0.0, differenceSquares = 0.0, referenceSquares = 0.0;
    size_t count = 0, referenceCount = 0;
    for (int ear = 0; ear < numEars; ++ear)
    {
        size_t index = 0;
        for (const auto& window : windows)
        {
            for (int i = 0; i < window.length; ++i, ++index)
            {
                const int t = window.start + i;
                const int o = t + result.lag;
                const double expected = reference[ear][index];
                // With a lag below the expected one, the earliest positions fall before the output
                // and count as silence.
                const double actual = (o >= 0 && o < totalSamples) ? (double) outputs[ear][(size_t) o] : 0.0;
                const double d = actual - expected;
                maxDifference = std::max(maxDifference, std::abs(d));
                differenceSquares += d * d;
                ++count;
                // Leading silence would lower the RMS and inflate the relative errors, yet
                // differences there still count.
                if (t >= 0)
                {
                    referenceSquares += expected * expected;
                    ++referenceCount;
                }
            }
        }
    }

    const double referenceRms = std::sqrt(referenceSquares / (double) std::max<size_t>(referenceCount, 1));
    if (referenceRms > 0.0)
    {
        result.maxError = maxDifference / referenceRms;
        result.rmsError = std::sqrt(differenceSquares / (double) count) / referenceRms;
    }
    else
    {
        // A silent reference gives no scale, so the error is set above the tolerance and the check
        // fails.
        result.maxError = result.rmsError = 1.0;
    }
    result.passed = result.lag == BenchSignals::expectedLatency && result.maxError <= tolerance;
    return result;
}
