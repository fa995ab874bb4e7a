#pragma once

#include "engine/DecoderFilters.h"
#include "engine/RealFft.h"

#include <cstddef>

// Spectra of one decoder filter set, laid out for the engine's multiply-accumulate,
// which walks the bins 16 at a time: for each chunk of 16 bins, then each channel,
// then each partition, one block of 64 floats (left real, left imaginary, right
// real, right imaginary, 16 each). Walking chunk, channel and partition in that
// order reads the bank front to back. The storage holds `capacity` partitions per
// channel, so a bank costs memory for the sets it is made for, not for the longest.
// The engine's partitions are 512 taps (33 chunks of a 1024-point spectrum); the
// larger partitions of long sets have more chunks per spectrum.
//
// Threads: allocate() allocates and belongs to a loading thread; afterwards the
// bank belongs to whichever thread the engine has handed it to.
struct FilterBank
{
    static constexpr int blockFloats = 2 * RealFft::chunkFloats; // both ears

    static constexpr size_t floatsFor(int partitions, int chunks = RealFft::numChunks) noexcept
    {
        return (size_t) chunks * DecoderFilters::numChannels * (size_t) partitions * blockFloats;
    }

    AlignedFloats spectra;
    int capacity = 0;         // partitions per channel
    size_t channelFloats = 0; // capacity * blockFloats
    size_t chunkStride = 0;   // 16 * channelFloats
    int partitionCount = 0;

    // Zero-filled storage for `partitions` partitions of `chunks` chunks each;
    // false if out of memory.
    bool allocate(int partitions, int chunks = RealFft::numChunks)
    {
        capacity = 0;
        channelFloats = chunkStride = 0;
        partitionCount = 0;
        if (! spectra.allocate(floatsFor(partitions, chunks)))
            return false;
        capacity = partitions;
        channelFloats = (size_t) partitions * blockFloats;
        chunkStride = (size_t) DecoderFilters::numChannels * channelFloats;
        return true;
    }

    // Chunk 0 of one ear's spectrum of a channel and partition; further chunks
    // follow at chunkStride.
    float* spectrum(int ear, int channel, int partition) noexcept
    {
        return spectra.data() + (size_t) channel * channelFloats + (size_t) partition * blockFloats + (size_t) ear * RealFft::chunkFloats;
    }
};
