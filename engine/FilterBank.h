#pragma once

#include "engine/DecoderFilters.h"
#include "engine/MirrorSymmetry.h"
#include "engine/RealFft.h"

#include <cstddef>
#include <utility>

// Spectra of one decoder filter set, laid out for the engine's multiply-accumulate,
// which walks the bins 16 at a time: for each chunk of 16 bins, then each channel,
// then each partition, one block of 64 floats (left real, left imaginary, right
// real, right imaginary, 16 each). Walking chunk, channel and partition in that
// order reads the bank front to back. The storage holds `capacity` partitions per
// channel for `channels` channels, so a bank costs memory for the sets it is made
// for, not for the longest or the widest. The engine's partitions are 512 taps
// (33 chunks of a 1024-point spectrum); the larger partitions of long sets have
// more chunks per spectrum.
//
// A left/right mirror-image set keeps one ear: its blocks are 32 floats (the left
// ear's real and imaginary parts), and the right ear's spectrum of a channel is
// MirrorSymmetry::sign(channel) times the left's (setEars(1) packs the layout in
// the same storage).
//
// Threads: allocate() and setEars() allocate or rearrange and belong to a loading
// thread; afterwards the bank belongs to whichever thread the engine has handed
// it to.
struct FilterBank
{
    static constexpr int blockFloats = 2 * RealFft::chunkFloats; // both ears

    static constexpr size_t floatsFor(int partitions, int chunks, int channels) noexcept
    {
        return (size_t) chunks * (size_t) channels * (size_t) partitions * blockFloats;
    }

    AlignedFloats spectra;
    int channels = 0;         // channels the storage holds
    int capacity = 0;         // partitions per channel
    int chunks = 0;           // chunks per spectrum
    int ears = 2;             // ears kept: 2, or 1 for a mirror-image set
    int partitionFloats = 0;  // floats per block: ears * 32
    size_t channelFloats = 0; // capacity * partitionFloats
    size_t chunkStride = 0;   // channels * channelFloats
    int partitionCount = 0;
    int filledChannels = 0; // channels with filters; the spectra of the others are zero

    // Zero-filled storage for `partitions` partitions of `chunks` chunks each of
    // `channelCount` channels, both ears; false if out of memory.
    bool allocate(int partitions, int chunkCount, int channelCount)
    {
        capacity = channels = chunks = 0;
        channelFloats = chunkStride = 0;
        partitionCount = filledChannels = 0;
        if (! spectra.allocate(floatsFor(partitions, chunkCount, channelCount)))
            return false;
        capacity = partitions;
        chunks = chunkCount;
        channels = channelCount;
        setEars(2);
        return true;
    }

    // Lays the storage out for `earCount` ears (1 or 2); the spectra must be filled again.
    void setEars(int earCount) noexcept
    {
        ears = earCount;
        partitionFloats = ears * RealFft::chunkFloats;
        channelFloats = (size_t) capacity * (size_t) partitionFloats;
        chunkStride = (size_t) channels * channelFloats;
    }

    bool isMirrored() const noexcept { return ears == 1; }

    // Exchanges storage and layout with another bank.
    void swap(FilterBank& other) noexcept
    {
        spectra.swap(other.spectra);
        std::swap(channels, other.channels);
        std::swap(capacity, other.capacity);
        std::swap(chunks, other.chunks);
        std::swap(ears, other.ears);
        std::swap(partitionFloats, other.partitionFloats);
        std::swap(channelFloats, other.channelFloats);
        std::swap(chunkStride, other.chunkStride);
        std::swap(partitionCount, other.partitionCount);
        std::swap(filledChannels, other.filledChannels);
    }

    // Chunk 0 of one kept ear's spectrum of a channel and partition; further
    // chunks follow at chunkStride. `ear` must be below `ears`.
    float* spectrum(int ear, int channel, int partition) noexcept
    {
        return spectra.data() + (size_t) channel * channelFloats + (size_t) partition * (size_t) partitionFloats +
               (size_t) ear * RealFft::chunkFloats;
    }

    // Chunk 0 of either ear's spectrum, for readers of a single bin: the spectrum
    // is `sign` times what this points at.
    const float* earSpectrum(int ear, int channel, int partition, float& sign) const noexcept
    {
        const int kept = isMirrored() ? 0 : ear;
        sign = isMirrored() && ear == 1 ? (float) MirrorSymmetry::sign(channel) : 1.0f;
        return spectra.data() + (size_t) channel * channelFloats + (size_t) partition * (size_t) partitionFloats +
               (size_t) kept * RealFft::chunkFloats;
    }
};
