#pragma once

// Shared helpers of the engine tests: an independent SN3D encoder and rotation,
// a direct time-domain convolution in double precision, random filter sets and
// input streams, and a driver that feeds a stream to a BinauralEngine in blocks.

#include "engine/Ambisonics.h"
#include "engine/BinauralEngine.h"
#include "design/Sn3dEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace EngineTestUtils
{
constexpr double pi = Ambisonics::pi;
constexpr int numChannels = Ambisonics::tableChannels; // what a set or stream carries unless told
constexpr int maxChannels = Ambisonics::maxChannels;
constexpr int partitionSize = 512;
constexpr int latency = 512;

// Silence long enough for the filter hand-over and for every rotation coefficient to
// rise from zero to its target (about 2300 samples); a whole number of partitions, so
// the stream that follows starts on a partition boundary.
constexpr int settleSamples = 10 * partitionSize;

//==============================================================================
// Directions and spherical harmonics

struct Vec3
{
    double x = 0.0, y = 0.0, z = 0.0;
};

// x to the front, y to the left, z up; azimuth from the front toward the left,
// elevation upward, both in radians.
inline Vec3 directionFromAngles(double azimuth, double elevation)
{
    return { std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation) };
}

inline Vec3 randomDirection(std::mt19937& rng)
{
    std::uniform_real_distribution<double> height(-1.0, 1.0), angle(-pi, pi);
    const double z = height(rng);
    const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
    const double azimuth = angle(rng);
    return { r * std::cos(azimuth), r * std::sin(azimuth), z };
}

using Harmonics = std::array<double, numChannels>;

// Real spherical harmonics with SN3D normalisation to order 3, in ACN order,
// at the azimuth and elevation of d (which need not be of unit length).
inline Harmonics encodeSn3d(const Vec3& d)
{
    const double a = std::atan2(d.y, d.x);
    const double e = std::atan2(d.z, std::hypot(d.x, d.y));
    Harmonics h{};
    Sn3dEncoding::encodeAngles(a, e, h.data());
    return h;
}

struct Turns
{
    double yaw = 0.0, pitch = 0.0, roll = 0.0;
};

// Rx(roll) . Ry(pitch) . Rz(yaw) . d, with the angles given in turns.
inline Vec3 rotate(const Vec3& d, const Turns& t)
{
    const double y = 2.0 * pi * t.yaw, p = 2.0 * pi * t.pitch, r = 2.0 * pi * t.roll;

    // Rz: (x, y) -> (x cos - y sin, x sin + y cos)
    Vec3 a { d.x * std::cos(y) - d.y * std::sin(y), d.x * std::sin(y) + d.y * std::cos(y), d.z };
    // Ry: (x, z) -> (x cos + z sin, -x sin + z cos)
    Vec3 b { a.x * std::cos(p) + a.z * std::sin(p), a.y, -a.x * std::sin(p) + a.z * std::cos(p) };
    // Rx: (y, z) -> (y cos - z sin, y sin + z cos)
    return { b.x, b.y * std::cos(r) - b.z * std::sin(r), b.y * std::sin(r) + b.z * std::cos(r) };
}

inline int firstChannelOfOrder(int order)
{
    return order * order;
}

inline int blockSize(int order)
{
    return 2 * order + 1;
}

// Block of the given order (row-major, rows are output channels) applied to the
// harmonics of that order; entry i is output channel order^2 + i.
inline std::vector<double> applyBlock(const float* block, int order, const Harmonics& h)
{
    const int size = blockSize(order), first = firstChannelOfOrder(order);
    std::vector<double> out((size_t) size, 0.0);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            out[(size_t) i] += (double) block[i * size + j] * h[(size_t) (first + j)];
    return out;
}

//==============================================================================
// Filter sets and streams

// One FIR filter per ear and channel, laid out as loadFilterSet takes them:
// taps[(ear * channels + channel) * stride + tap].
struct FilterSet
{
    int length = 0;
    int stride = 0;
    int channels = numChannels;
    std::vector<float> taps;

    float tap(int ear, int channel, int i) const { return taps[(size_t) (ear * channels + channel) * (size_t) stride + (size_t) i]; }
    float& tap(int ear, int channel, int i) { return taps[(size_t) (ear * channels + channel) * (size_t) stride + (size_t) i]; }

    int loadInto(BinauralEngine& engine) const { return engine.loadFilterSet(taps.data(), length, stride, channels); }
};

inline FilterSet makeZeroFilterSet(int length, int padding = 0, int channels = numChannels)
{
    FilterSet set;
    set.length = length;
    set.stride = length + padding;
    set.channels = channels;
    set.taps.assign((size_t) 2 * (size_t) channels * (size_t) set.stride, 0.0f);
    return set;
}

// Uniform random taps scaled by 1/sqrt(length). The padding between filters, if any,
// holds huge values, so a filter read with the wrong stride shows at once.
inline FilterSet makeRandomFilterSet(int length, uint32_t seed, int padding = 0, int channels = numChannels)
{
    FilterSet set = makeZeroFilterSet(length, padding, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const float scale = 1.0f / std::sqrt((float) std::max(length, 1));
    for (int ear = 0; ear < 2; ++ear)
        for (int channel = 0; channel < channels; ++channel)
        {
            for (int i = 0; i < length; ++i)
                set.tap(ear, channel, i) = dist(rng) * scale;
            for (int i = length; i < set.stride; ++i)
                set.tap(ear, channel, i) = 1.0e6f;
        }
    return set;
}

// 16 channels of input unless told; channels that carry no signal hold silence.
struct Stream
{
    explicit Stream(int numSamples, int channels = numChannels) : samples((size_t) channels, std::vector<float>((size_t) numSamples, 0.0f))
    {
    }

    int length() const { return (int) samples[0].size(); }
    int channels() const { return (int) samples.size(); }

    // Pointers to every channel from `offset` on; null beyond the stream's channels.
    std::array<const float*, maxChannels> from(int offset) const
    {
        std::array<const float*, maxChannels> pointers{};
        for (int k = 0; k < channels(); ++k)
            pointers[(size_t) k] = samples[(size_t) k].data() + offset;
        return pointers;
    }

    std::vector<std::vector<float>> samples;
};

// Uniform noise in [-1, 1] on channels [firstChannel, endChannel) over samples [begin, end).
inline void addNoise(Stream& stream, int firstChannel, int endChannel, int begin, int end, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int k = firstChannel; k < endChannel; ++k)
        for (int t = begin; t < end; ++t)
            stream.samples[(size_t) k][(size_t) t] = dist(rng);
}

inline Stream makeNoise(int numSamples, int channels, uint32_t seed)
{
    Stream stream(numSamples, std::max(channels, numChannels));
    addNoise(stream, 0, channels, 0, numSamples, seed);
    return stream;
}

//==============================================================================
// Reference convolution

using EarSignals = std::array<std::vector<double>, 2>;

// y_e[t] = sum over channels k < channels and input samples s in [inputBegin, inputEnd)
// of x_k[s] * h_{e,k}[t - s], for t in [0, outLength); accumulated in double.
// Channels the set has no filters for contribute nothing.
inline EarSignals convolveDirect(const Stream& in, int channels, const FilterSet& set, int outLength, int inputBegin = 0, int inputEnd = -1)
{
    if (inputEnd < 0)
        inputEnd = in.length();
    inputEnd = std::min(inputEnd, outLength);

    EarSignals out;
    for (auto& ear : out)
        ear.assign((size_t) outLength, 0.0);

    for (int k = 0; k < std::min(channels, set.channels); ++k)
    {
        const auto& x = in.samples[(size_t) k];
        for (int s = inputBegin; s < inputEnd; ++s)
        {
            const double value = x[(size_t) s];
            if (value == 0.0)
                continue;
            const int count = std::min(set.length, outLength - s);
            for (int e = 0; e < 2; ++e)
            {
                const float* h = &set.taps[(size_t) (e * set.channels + k) * (size_t) set.stride];
                double* y = out[(size_t) e].data() + s;
                for (int i = 0; i < count; ++i)
                    y[i] += value * (double) h[i];
            }
        }
    }
    return out;
}

//==============================================================================
// Driving the engine

struct EarOutput
{
    std::vector<float> left, right;

    const std::vector<float>& ear(int e) const { return e == 0 ? left : right; }
    size_t size() const { return left.size(); }
};

// Feeds samples [begin, end) of the stream to the engine in blocks whose sizes cycle
// through blockSizes (the last block is cut at end) and appends what comes out.
inline void runEngine(BinauralEngine& engine, const Stream& in, int begin, int end, int channelCount, const std::vector<int>& blockSizes,
                      EarOutput& out)
{
    std::vector<float> left((size_t) BinauralEngine::maxBlockSize), right((size_t) BinauralEngine::maxBlockSize);
    size_t next = 0;
    for (int position = begin; position < end;)
    {
        const int n = std::min(blockSizes[next], end - position);
        next = (next + 1) % blockSizes.size();
        const auto inputs = in.from(position);
        engine.process(inputs.data(), left.data(), right.data(), channelCount, n);
        out.left.insert(out.left.end(), left.begin(), left.begin() + n);
        out.right.insert(out.right.end(), right.begin(), right.begin() + n);
        position += n;
    }
}

inline EarOutput runEngine(BinauralEngine& engine, const Stream& in, int channelCount, const std::vector<int>& blockSizes)
{
    EarOutput out;
    runEngine(engine, in, 0, in.length(), channelCount, blockSizes, out);
    return out;
}

// Processes silence until the hand-over of a freshly loaded set is done and the
// rotation has settled on its targets. Keeps the partition phase.
inline void runSilence(BinauralEngine& engine, int numSamples, int channelCount)
{
    const Stream silence(BinauralEngine::maxBlockSize, std::max(channelCount, numChannels));
    std::vector<float> left((size_t) BinauralEngine::maxBlockSize), right((size_t) BinauralEngine::maxBlockSize);
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(numSamples - done, BinauralEngine::maxBlockSize);
        const auto inputs = silence.from(0);
        engine.process(inputs.data(), left.data(), right.data(), channelCount, n);
        done += n;
    }
}

//==============================================================================
// Comparisons

// Compares actual[actualOffset + t] with expected[t] for t in [from, to): the largest
// difference must stay within relativeTolerance times the RMS of expected there.
inline ::testing::AssertionResult matchesReference(const std::vector<float>& actual, int actualOffset, const std::vector<double>& expected,
                                                   int from, int to, double relativeTolerance)
{
    if (actualOffset + to > (int) actual.size() || to > (int) expected.size())
        return ::testing::AssertionFailure() << "range [" << from << ", " << to << ") is outside the signals";

    double energy = 0.0;
    for (int t = from; t < to; ++t)
        energy += expected[(size_t) t] * expected[(size_t) t];
    const double rms = std::sqrt(energy / std::max(1, to - from));
    if (rms == 0.0)
        return ::testing::AssertionFailure() << "the reference is silent over [" << from << ", " << to << ")";

    double worst = 0.0;
    int worstAt = from;
    for (int t = from; t < to; ++t)
    {
        const double error = std::abs((double) actual[(size_t) (actualOffset + t)] - expected[(size_t) t]);
        if (error > worst)
        {
            worst = error;
            worstAt = t;
        }
    }

    if (worst <= relativeTolerance * rms)
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "largest error " << worst << " (" << worst / rms << " of the reference RMS " << rms
                                         << ") at t = " << worstAt << ": got " << actual[(size_t) (actualOffset + worstAt)] << ", expected "
                                         << expected[(size_t) worstAt];
}

// Index of the first sample where the two differ in any bit, or -1.
inline int firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return (int) std::min(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return (int) i;
    return -1;
}
} // namespace EngineTestUtils
