#include "engine/BinauralEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
constexpr int binStride = RealFft::binStride;
constexpr int chunk = 16;
constexpr float inverseScale = 0.0009765625f; // 1 / 1024
constexpr float fadeStep = 0.001953125f;      // 1 / 512

// Every spectrum array is 64-byte aligned and chunks start at multiples of 16 bins.
typedef float Vec __attribute__((vector_size(chunk * sizeof(float)), aligned(64), may_alias));

#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__)
#define SFERAVOX_MULTIVERSION __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SFERAVOX_MULTIVERSION
#endif

// For every ear and bin: sum over channels k < channelCount and partitions
// m < partitionCount of inputSpectrum[k][slot(m)] * filter[k][m], where
// slot(m) = writeIndex - m, wrapped by partitionCount. The sums stay in
// registers, one chunk of bins at a time, and each input spectrum is read once
// for both ears. Output: accumulators = left re, left im, right re, right im.
SFERAVOX_MULTIVERSION
void multiplyAccumulate(const float* inputSpectra, int inputChannelStride, int inputSlotStride,
                        const float* filters, int filterChannelStride,
                        int channelCount, int partitionCount, int writeIndex,
                        float* accumulators) noexcept
{
    for (int c = 0; c < binStride; c += chunk)
    {
        Vec lr {}, li {}, rr {}, ri {};
        for (int k = 0; k < channelCount; ++k)
        {
            const float* x0 = inputSpectra + (size_t) k * inputChannelStride + c;
            const float* h = filters + (size_t) k * filterChannelStride + c;
            for (int m = 0; m < partitionCount; ++m, h += FilterBank::blockStride)
            {
                int slot = writeIndex - m;
                if (slot < 0)
                    slot += partitionCount;
                const float* x = x0 + (size_t) slot * inputSlotStride;
                const Vec xr = *(const Vec*) x, xi = *(const Vec*) (x + binStride);
                const Vec hlr = *(const Vec*) h, hli = *(const Vec*) (h + binStride);
                const Vec hrr = *(const Vec*) (h + 2 * binStride), hri = *(const Vec*) (h + 3 * binStride);
                lr += xr * hlr - xi * hli;
                li += xr * hli + xi * hlr;
                rr += xr * hrr - xi * hri;
                ri += xr * hri + xi * hrr;
            }
        }
        *(Vec*) (accumulators + c) = lr;
        *(Vec*) (accumulators + binStride + c) = li;
        *(Vec*) (accumulators + 2 * binStride + c) = rr;
        *(Vec*) (accumulators + 3 * binStride + c) = ri;
    }
}

void allocateOrThrow(AlignedFloats& buffer, size_t count)
{
    if (! buffer.allocate(count))
        throw std::bad_alloc();
}
} // namespace

BinauralEngine::BinauralEngine()
{
    allocateOrThrow(rotatedChannels, (size_t) maxChannels * maxBlockSize);
    allocateOrThrow(inputFrames, (size_t) maxChannels * fftSize);
    allocateOrThrow(inputSpectra, (size_t) maxChannels * inputChannelStride);
    allocateOrThrow(earAccumulators, (size_t) FilterBank::blockStride);
    allocateOrThrow(earFrames, (size_t) 2 * fftSize);
    allocateOrThrow(outputRing, (size_t) 2 * ringSize);
    for (auto& bank : banks)
        allocateOrThrow(bank.spectra, FilterBank::totalFloats);
    allocateOrThrow(stagingFilters, (size_t) DecoderFilters::tableSize);
    allocateOrThrow(filterFrame, (size_t) fftSize);

    if (! forwardAudio.isValid() || ! inverseAudio.isValid() || ! forwardLoading.isValid())
        throw std::bad_alloc();

    std::memcpy(stagingFilters.data(), getStartupFilterTable(), sizeof(float) * DecoderFilters::tableSize);
    fillBank(banks[activeBank], stagingFilters.data(), DecoderFilters::tableLength, DecoderFilters::tableLength);
}

BinauralEngine::~BinauralEngine() = default;

int BinauralEngine::fillBank(FilterBank& bank, const float* taps, int length, int stride) noexcept
{
    if (length < 0 || length > DecoderFilters::maxFilterLength || (length > 0 && stride < length))
        return -1;

    const int partitions = (length + partitionSize - 1) / partitionSize;
    float* frame = filterFrame.data();

    for (int ear = 0; ear < DecoderFilters::numEars; ++ear)
    {
        for (int channel = 0; channel < maxChannels; ++channel)
        {
            const float* filter = taps + (size_t) (ear * maxChannels + channel) * (size_t) stride;
            for (int m = 0; m < partitions; ++m)
            {
                const int start = m * partitionSize;
                const int count = std::min(partitionSize, length - start);
                std::memcpy(frame, filter + start, sizeof(float) * (size_t) count);
                std::fill(frame + count, frame + partitionSize, 0.0f);

                float* spectrum = bank.block(channel, m) + ear * 2 * binStride;
                forwardLoading.forward(frame, spectrum);
            }
        }
    }
    bank.partitionCount = partitions;
    return 0;
}

void BinauralEngine::publish() noexcept
{
    const int previous = publishedBank.exchange(loaderBank | pendingFlag, std::memory_order_acq_rel);
    // Either a published bank the audio thread never took, or the one it left
    // when it last took over: in both cases nobody else reads it now.
    loaderBank = previous & ~pendingFlag;
}

int BinauralEngine::loadFilterSet(const float* taps, int length, int stride)
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    if (fillBank(banks[loaderBank], taps, length, stride) != 0)
        return -1;
    publish();
    return 0;
}

int BinauralEngine::loadDecoderFilters(HrirSource source, int /*sampleRate*/, const float* table)
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    return loadStaged(source, table);
}

int BinauralEngine::tryLoadDecoderFilters(HrirSource source, int /*sampleRate*/, const float* table) noexcept
{
    std::unique_lock<std::mutex> lock(loaderMutex, std::try_to_lock);
    if (! lock.owns_lock())
        return loaderBusy;
    return loadStaged(source, table);
}

int BinauralEngine::loadStaged(HrirSource source, const float* table) noexcept
{
    if (table != nullptr)
        std::memcpy(stagingFilters.data(), table, sizeof(float) * DecoderFilters::tableSize);

    if (source != HrirSource::BuiltIn)
        return -1;

    fillBank(banks[loaderBank], stagingFilters.data(), DecoderFilters::tableLength, DecoderFilters::tableLength);
    publish();
    return 0;
}

bool BinauralEngine::isHandoverPending() const noexcept
{
    return (publishedBank.load(std::memory_order_acquire) & pendingFlag) != 0;
}

void BinauralEngine::process(const float* const* inputs, float* left, float* right, int channelCount, int sampleCount) noexcept
{
    const int n = std::min(sampleCount, maxBlockSize);
    if (n <= 0)
        return;
    const int channels = std::clamp(channelCount, 0, maxChannels);

    float* rotated[maxChannels];
    for (int k = 0; k < maxChannels; ++k)
        rotated[k] = rotatedChannels.data() + (size_t) k * maxBlockSize;
    for (int k = 1; k < maxChannels; ++k)
        std::fill(rotated[k], rotated[k] + n, 0.0f);
    rotator.applyRotation(inputs, rotated, channels, n);

    int consumed = 0;
    int remaining = n;
    while (inputFill + remaining >= partitionSize)
    {
        const int take = partitionSize - inputFill;
        for (int k = 0; k < channels; ++k)
        {
            float* frame = inputFrames.data() + (size_t) k * fftSize;
            std::memcpy(frame + inputFill, rotated[k] + consumed, sizeof(float) * (size_t) take);
        }
        partitionStep(channels);
        inputFill = 0;
        consumed += take;
        remaining -= take;
    }

    if (remaining > 0)
    {
        for (int k = 0; k < channels; ++k)
        {
            float* frame = inputFrames.data() + (size_t) k * fftSize;
            std::memcpy(frame + inputFill, rotated[k] + consumed, sizeof(float) * (size_t) remaining);
        }
        inputFill += remaining;
    }

    float* outs[2] = { left, right };
    for (int e = 0; e < 2; ++e)
    {
        float* ring = outputRing.data() + (size_t) e * ringSize;
        const int first = std::min(n, ringSize - outputReadPos);
        std::memcpy(outs[e], ring + outputReadPos, sizeof(float) * (size_t) first);
        std::fill(ring + outputReadPos, ring + outputReadPos + first, 0.0f);
        if (first < n)
        {
            std::memcpy(outs[e] + first, ring, sizeof(float) * (size_t) (n - first));
            std::fill(ring, ring + (n - first), 0.0f);
        }
    }
    outputReadPos += n;
    if (outputReadPos >= ringSize)
        outputReadPos -= ringSize;
}

void BinauralEngine::inverseToEarFrames() noexcept
{
    for (int e = 0; e < 2; ++e)
    {
        float* acc = earAccumulators.data() + e * 2 * binStride;
        float* frame = earFrames.data() + (size_t) e * fftSize;
        inverseAudio.inverse(acc, frame);
        for (int i = 0; i < fftSize; ++i)
            frame[i] *= inverseScale;
    }
}

void BinauralEngine::partitionStep(int channels) noexcept
{
    const FilterBank& active = banks[activeBank];

    for (int k = 0; k < channels; ++k)
    {
        forwardAudio.forward(inputFrames.data() + (size_t) k * fftSize, inputSpectrum(k, fdlWriteIndex));
    }

    multiplyAccumulate(inputSpectra.data(), inputChannelStride, inputSlotStride, active.spectra.data(),
                       FilterBank::channelStride, channels, active.partitionCount, fdlWriteIndex,
                       earAccumulators.data());
    inverseToEarFrames();

    const bool takeOver = (publishedBank.load(std::memory_order_relaxed) & pendingFlag) != 0;
    if (! takeOver)
    {
        for (int e = 0; e < 2; ++e)
        {
            float* ring = outputRing.data() + (size_t) e * ringSize + outputWritePos;
            const float* frame = earFrames.data() + (size_t) e * fftSize;
            for (int i = 0; i < partitionSize; ++i)
                ring[i] += frame[i];
        }
    }
    else
    {
        crossfadeToPublishedBank(channels);
    }

    outputWritePos += partitionSize;
    if (outputWritePos >= ringSize)
        outputWritePos = 0;

    for (int e = 0; e < 2; ++e)
    {
        std::memcpy(outputRing.data() + (size_t) e * ringSize + outputWritePos,
                    earFrames.data() + (size_t) e * fftSize + partitionSize, sizeof(float) * partitionSize);
    }

    // A set of zero partitions still keeps one delay-line slot.
    if (++fdlWriteIndex >= std::max(banks[activeBank].partitionCount, 1))
        fdlWriteIndex = 0;
}

void BinauralEngine::crossfadeToPublishedBank(int channels) noexcept
{
    for (int e = 0; e < 2; ++e)
    {
        float* ring = outputRing.data() + (size_t) e * ringSize + outputWritePos;
        const float* frame = earFrames.data() + (size_t) e * fftSize;
        for (int i = 0; i < partitionSize; ++i)
            ring[i] += frame[i] * (1.0f - (float) i * fadeStep);
    }

    // Take the newest published bank and leave the old active one for the loaders.
    const int taken = publishedBank.exchange(activeBank, std::memory_order_acq_rel) & ~pendingFlag;
    activeBank = taken;
    const FilterBank& incoming = banks[activeBank];

    // The delay line restarts: the current partition's spectrum moves to slot 0
    // and every other slot the new set will read is cleared.
    const int newSlots = std::max(incoming.partitionCount, 1);
    for (int k = 0; k < channels; ++k)
    {
        if (fdlWriteIndex != 0)
            std::memcpy(inputSpectrum(k, 0), inputSpectrum(k, fdlWriteIndex), sizeof(float) * inputSlotStride);
        std::fill(inputSpectrum(k, 1), inputSpectrum(k, 1) + (size_t) (newSlots - 1) * inputSlotStride, 0.0f);
    }
    fdlWriteIndex = 0;

    multiplyAccumulate(inputSpectra.data(), inputChannelStride, inputSlotStride, incoming.spectra.data(),
                       FilterBank::channelStride, channels, std::min(incoming.partitionCount, 1), 0,
                       earAccumulators.data());
    inverseToEarFrames();

    for (int e = 0; e < 2; ++e)
    {
        float* ring = outputRing.data() + (size_t) e * ringSize + outputWritePos;
        const float* frame = earFrames.data() + (size_t) e * fftSize;
        for (int i = 0; i < partitionSize; ++i)
            ring[i] += frame[i] * ((float) i * fadeStep);
    }
}
