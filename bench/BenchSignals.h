#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Shapes and deterministic test material shared by the checks and the timed runs.

namespace BenchSignals
{
constexpr int maxChannels = 64; // seventh order
constexpr int numEars = 2;
constexpr double sampleRate = 48000.0;
constexpr int partitionSize = 512;
constexpr int expectedLatency = 512;

// One measured configuration: how many ambisonic channels feed the convolution,
// how long each filter is, and whether the right ear's filters are the mirror
// image of the left's (as in the symmetric built-in families: right = sign(c) x
// left, sign -1 on the sine channels). zita-convolver is not told of the symmetry
// and does the full work of both ears. Cases not marked `withNonUniform` time
// zitaUniform alone as the peer (for 512 taps the two zita layouts coincide).
struct BenchCase
{
    std::string name;
    int channelCount;
    int filterLength;
    bool mirrored = false;
    bool withNonUniform = true;
};

inline const std::vector<BenchCase>& getBenchCases()
{
    static const std::vector<BenchCase> cases = {
        { "order1-taps512", 4, 512 },
        { "order3-taps512", 16, 512 },
        { "order3-taps51200", 16, 51200 },
        { "order7-taps512", 64, 512, false, false },
        { "order1-mirror512", 4, 512, true, false },
        { "order2-mirror512", 9, 512, true, false },
        { "order3-mirror512", 16, 512, true, false },
        { "order4-mirror512", 25, 512, true, false },
        { "order5-mirror512", 36, 512, true, false },
        { "order6-mirror512", 49, 512, true, false },
        { "order7-mirror512", 64, 512, true, false },
    };
    return cases;
}

// The sign of ACN channel acn under a left/right mirror: -1 for degree m < 0.
inline int mirrorSign(int acn) noexcept
{
    int l = 0;
    while ((l + 1) * (l + 1) <= acn)
        ++l;
    return acn - l * l - l < 0 ? -1 : 1;
}

inline const std::vector<int>& getBlockSizes()
{
    static const std::vector<int> sizes = { 64, 512, 2048 };
    return sizes;
}

// xorshift64*: the same numbers on every platform and standard library.
class NoiseSource
{
public:
    explicit NoiseSource(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}

    // Uniform in [-1, 1).
    float next() noexcept
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t bits = state * 0x2545F4914F6CDD1Dull;
        return (float) ((double) (bits >> 40) * (2.0 / 16777216.0) - 1.0);
    }

private:
    uint64_t state;
};

// 2 ears x 64 channels of `length` taps each, in the engine's layout:
// taps[(ear * 64 + channel) * length + tap]. Decaying noise, so that every
// partition, the last one too, contributes audibly to the output.
struct FilterSet
{
    int length = 0;
    std::vector<float> taps;

    const float* filter(int ear, int channel) const noexcept
    {
        return taps.data() + (size_t) (ear * maxChannels + channel) * (size_t) length;
    }
};

inline FilterSet makeFilterSet(int length, uint64_t seed, bool mirrored = false)
{
    FilterSet set;
    set.length = length;
    set.taps.resize((size_t) numEars * maxChannels * (size_t) length);
    NoiseSource noise(seed);
    const double gain = 1.0 / std::sqrt((double) length);
    for (int ear = 0; ear < numEars; ++ear)
    {
        for (int channel = 0; channel < maxChannels; ++channel)
        {
            float* filter = set.taps.data() + (size_t) (ear * maxChannels + channel) * (size_t) length;
            for (int tap = 0; tap < length; ++tap)
                filter[tap] = (float) (gain * std::exp(-2.5 * tap / length) * noise.next());
            if (mirrored && ear == 1)
                for (int tap = 0; tap < length; ++tap)
                    filter[tap] = (float) mirrorSign(channel) * set.taps[(size_t) channel * (size_t) length + (size_t) tap];
        }
    }
    return set;
}

// 64 channel buffers of `length` samples: noise on the first channelCount,
// silence on the rest (the engine requires silent buffers beyond channelCount).
class MultiChannelSignal
{
public:
    MultiChannelSignal(int channelCount, int length, uint64_t seed)
        : channels(channelCount), samples(length), data((size_t) maxChannels * (size_t) length, 0.0f)
    {
        NoiseSource noise(seed);
        for (int k = 0; k < channelCount; ++k)
            for (int i = 0; i < length; ++i)
                data[(size_t) k * (size_t) length + (size_t) i] = 0.5f * noise.next();
    }

    int getChannelCount() const noexcept { return channels; }
    int getLength() const noexcept { return samples; }
    const float* channel(int k) const noexcept { return data.data() + (size_t) k * (size_t) samples; }

    // Pointers to all 64 channels, starting at `offset`.
    void getPointers(int offset, const float* (&pointers)[maxChannels]) const noexcept
    {
        for (int k = 0; k < maxChannels; ++k)
            pointers[k] = channel(k) + offset;
    }

private:
    int channels;
    int samples;
    std::vector<float> data;
};
} // namespace BenchSignals
