#include "engine/MultiplyAccumulate.h"

#include "engine/FilterBank.h"
#include "engine/Multiversion.h"
#include "engine/RealFft.h"

#include <algorithm>

namespace
{
constexpr int chunk = RealFft::chunkBins;
constexpr int chunkFloats = RealFft::chunkFloats;

// Every spectrum array is 64-byte aligned and every chunk starts on 64 bytes.
typedef float Vec __attribute__((vector_size(chunk * sizeof(float)), aligned(64), may_alias));
} // namespace

// One chunk of 16 bins at a time: the sums stay in registers over all channels and
// partitions, each input spectrum is read once for both ears, and the filters are
// read in memory order.
SFERAVOX_MULTIVERSION
void multiplyAccumulate(const float* input, size_t inputChunkStride, size_t inputChannelFloats, const float* filters,
                        size_t filterChunkStride, size_t filterChannelFloats, int channelCount, int partitionCount, int writeIndex,
                        int firstChunk, int endChunk, float* accumulators) noexcept
{
    for (int c = firstChunk; c < endChunk; ++c)
    {
        Vec lr{}, li{}, rr{}, ri{};
        const float* inputChunk = input + (size_t) c * inputChunkStride;
        const float* h = filters + (size_t) c * filterChunkStride;
        for (int k = 0; k < channelCount; ++k)
        {
            const float* x0 = inputChunk + (size_t) k * inputChannelFloats;
            const float* hk = h + (size_t) k * filterChannelFloats;
            int slot = writeIndex;
            for (int m = 0; m < partitionCount; ++m)
            {
                const float* x = x0 + slot * chunkFloats;
                const float* hm = hk + m * FilterBank::blockFloats;
                const Vec xr = *(const Vec*) x, xi = *(const Vec*) (x + chunk);
                const Vec hlr = *(const Vec*) hm, hli = *(const Vec*) (hm + chunk);
                const Vec hrr = *(const Vec*) (hm + 2 * chunk), hri = *(const Vec*) (hm + 3 * chunk);
                lr += xr * hlr - xi * hli;
                li += xr * hli + xi * hlr;
                rr += xr * hrr - xi * hri;
                ri += xr * hri + xi * hrr;
                if (--slot < 0)
                    slot = partitionCount - 1;
            }
        }
        float* acc = accumulators + (size_t) c * FilterBank::blockFloats;
        *(Vec*) acc = lr;
        *(Vec*) (acc + chunk) = li;
        *(Vec*) (acc + 2 * chunk) = rr;
        *(Vec*) (acc + 3 * chunk) = ri;
    }
}

namespace
{
// Adds the products of channels [first, end) over every partition to (re, im).
inline void accumulateChannels(const float* inputChunk, size_t inputChannelFloats, const float* h, size_t filterChannelFloats, int first,
                               int end, int partitionCount, int writeIndex, Vec& re, Vec& im) noexcept
{
    for (int k = first; k < end; ++k)
    {
        const float* x0 = inputChunk + (size_t) k * inputChannelFloats;
        const float* hk = h + (size_t) k * filterChannelFloats;
        int slot = writeIndex;
        for (int m = 0; m < partitionCount; ++m)
        {
            const float* x = x0 + slot * chunkFloats;
            const float* hm = hk + m * chunkFloats;
            const Vec xr = *(const Vec*) x, xi = *(const Vec*) (x + chunk);
            const Vec hr = *(const Vec*) hm, hi = *(const Vec*) (hm + chunk);
            re += xr * hr - xi * hi;
            im += xr * hi + xi * hr;
            if (--slot < 0)
                slot = partitionCount - 1;
        }
    }
}
} // namespace

// Within each order l the channels of degree m < 0 come first (l * l .. l * l + l - 1)
// and those of m >= 0 after them, so the two sums take whole runs of channels and
// the inner loop has no branch.
SFERAVOX_MULTIVERSION
void multiplyAccumulateMirrored(const float* input, size_t inputChunkStride, size_t inputChannelFloats, const float* filters,
                                size_t filterChunkStride, size_t filterChannelFloats, int channelCount, int partitionCount, int writeIndex,
                                int firstChunk, int endChunk, float* accumulators) noexcept
{
    for (int c = firstChunk; c < endChunk; ++c)
    {
        Vec sr{}, si{}, ar{}, ai{};
        const float* inputChunk = input + (size_t) c * inputChunkStride;
        const float* h = filters + (size_t) c * filterChunkStride;
        for (int l = 0; l * l < channelCount; ++l)
        {
            const int first = l * l, middle = std::min(first + l, channelCount), end = std::min((l + 1) * (l + 1), channelCount);
            accumulateChannels(inputChunk, inputChannelFloats, h, filterChannelFloats, first, middle, partitionCount, writeIndex, ar, ai);
            accumulateChannels(inputChunk, inputChannelFloats, h, filterChannelFloats, middle, end, partitionCount, writeIndex, sr, si);
        }
        float* acc = accumulators + (size_t) c * FilterBank::blockFloats;
        *(Vec*) acc = sr + ar;
        *(Vec*) (acc + chunk) = si + ai;
        *(Vec*) (acc + 2 * chunk) = sr - ar;
        *(Vec*) (acc + 3 * chunk) = si - ai;
    }
}
