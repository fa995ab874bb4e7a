#pragma once

#include <cstddef>

// The multiply-accumulate of input spectra with filter spectra, shared by the
// 512-tap head and the larger partitions of long sets. For every ear and bin of chunks
// [firstChunk, endChunk): the sum over channels k < channelCount and partitions
// m < partitionCount of input[k][slot(m)] * filter[k][m], where
// slot(m) = writeIndex - m, wrapped by partitionCount, written to
// accumulators + chunk * 64 (left re, left im, right re, right im; 16 each).
// Layouts as FilterBank (filters) and the engine's delay lines (input).
//
// Threads: a pure function; the audio thread calls it.
void multiplyAccumulate(const float* input, size_t inputChunkStride, size_t inputChannelFloats, const float* filters,
                        size_t filterChunkStride, size_t filterChannelFloats, int channelCount, int partitionCount, int writeIndex,
                        int firstChunk, int endChunk, float* accumulators) noexcept;

// The same for a mirror-image set (FilterBank with one ear): blocks of 32 floats
// (the left ear's re, im) per channel and partition. Each input spectrum is
// multiplied once; the products of the channels with MirrorSymmetry::sign +1 sum
// to S, the others to A, and the ears are left = S + A, right = S - A.
void multiplyAccumulateMirrored(const float* input, size_t inputChunkStride, size_t inputChannelFloats, const float* filters,
                                size_t filterChunkStride, size_t filterChannelFloats, int channelCount, int partitionCount, int writeIndex,
                                int firstChunk, int endChunk, float* accumulators) noexcept;
