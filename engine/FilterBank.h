#pragma once

#include "engine/DecoderFilters.h"
#include "engine/RealFft.h"

// Spectra of one decoder filter set, laid out for the engine's multiply-accumulate,
// which walks the bins 16 at a time: for each chunk of 16 bins, then each channel,
// then each partition, one block of 64 floats (left real, left imaginary, right
// real, right imaginary, 16 each). Walking chunk, channel and partition in that
// order reads the bank front to back.
struct FilterBank
{
    static constexpr int blockFloats = 2 * RealFft::chunkFloats; // both ears
    static constexpr int channelFloats = DecoderFilters::maxPartitions * blockFloats;
    static constexpr size_t chunkStride = (size_t) DecoderFilters::numChannels * channelFloats;
    static constexpr size_t totalFloats = RealFft::numChunks * chunkStride;

    AlignedFloats spectra;
    int partitionCount = 0;

    // Chunk 0 of one ear's spectrum of a channel and partition; further chunks
    // follow at chunkStride.
    float* spectrum(int ear, int channel, int partition) noexcept
    {
        return spectra.data() + (size_t) channel * channelFloats + (size_t) partition * blockFloats + (size_t) ear * RealFft::chunkFloats;
    }
};
