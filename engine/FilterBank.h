#pragma once

#include "engine/DecoderFilters.h"
#include "engine/RealFft.h"

// Spectra of one decoder filter set, laid out for the engine's multiply-accumulate:
// per channel and partition one block of four split arrays of RealFft::binStride
// floats: left real, left imaginary, right real, right imaginary.
struct FilterBank
{
    static constexpr int blockStride = 4 * RealFft::binStride;
    static constexpr int channelStride = DecoderFilters::maxPartitions * blockStride;
    static constexpr size_t totalFloats = (size_t) DecoderFilters::numChannels * channelStride;

    AlignedFloats spectra;
    int partitionCount = 0;

    float* block(int channel, int partition) noexcept
    {
        return spectra.data() + (size_t) channel * channelStride + (size_t) partition * blockStride;
    }
    const float* block(int channel, int partition) const noexcept
    {
        return spectra.data() + (size_t) channel * channelStride + (size_t) partition * blockStride;
    }
};
