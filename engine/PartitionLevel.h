#pragma once

#include "engine/FilterBank.h"
#include "engine/PartitionLayout.h"
#include "engine/RealFft.h"

#include <cstdint>
#include <memory>

// One level of larger partitions of a long filter set (see PartitionLayout):
// its filter spectra, the delay line of its input spectra, the input block being
// gathered and the one being worked on, for the channels of its bank. A finished
// block's work (one forward transform per channel
// transforms, the products, 2 inverse transforms) is cut into tasks and spread
// over the level's next blockSize / 512 partition steps, each step doing an
// equal share by estimated cost, so that no step costs much more than another;
// the result is added into the bank's tail ring in time for the first output
// sample it reaches.
//
// Threads: allocate() and setFilters() belong to the loading thread, before the
// engine hands the level over with its bank; everything else belongs to the
// audio thread and never allocates, locks or waits.
class PartitionLevel
{
public:
    PartitionLevel() = default;
    PartitionLevel(const PartitionLevel&) = delete;
    PartitionLevel& operator=(const PartitionLevel&) = delete;

    // Zeroed storage and transforms for `shape` and `channelCount` channels
    // (1..DecoderFilters::numChannels); false when out of memory.
    bool allocate(const PartitionLayout::Level& shape, int channelCount);
    size_t getBytes() const noexcept;

    // Loader: the spectra of taps [offset, offset + partitions * blockSize) of each
    // filter of channels c < tapChannels, taps[(ear * tapChannels + c) * stride + tap]
    // for tap < length; the level's channels from tapChannels on get none. Taps
    // that are no finite number count as zero.
    void setFilters(const float* taps, int length, int stride, int tapChannels) noexcept;

    // Audio thread, once per partition step of the bank, `step` counting the bank's
    // steps from 0: takes the step's 512 new samples of channels k < channels
    // (at most the level's)
    // (frames + k * frameStride); when they complete a block, that block's work
    // begins. Then does this step's share of the work, adding finished output into
    // `tail` (two rings, one per ear, of tailMask + 1 samples, indexed by the
    // bank's sample time).
    void process(const float* frames, size_t frameStride, int channels, int64_t step, float* tail, int tailMask) noexcept;

    // Audio thread: forgets all signal (and the work under way); the filters stay.
    void clear() noexcept;
    // Audio thread: forgets the signal of channels [first, end).
    void clearChannels(int first, int end) noexcept;

private:
    static constexpr int chunksPerGroup = 8;

    int taskCount() const noexcept { return numChannels + groupCount + 2; }

    double taskWeight(int task) const noexcept;
    void runTask(int task, float* tail, int tailMask) noexcept;
    void runUntil(double target, bool all, float* tail, int tailMask) noexcept;
    float* inputSpectrum(int channel, int slot) noexcept;

    PartitionLayout::Level shape;
    int numChannels = 0;
    int chunks = 0;
    int groupCount = 0;
    FilterBank filters;
    AlignedFloats delayLine; // chunk-major: per chunk, channel, slot, 32 floats
    size_t inputChannelFloats = 0;
    size_t inputChunkStride = 0;
    AlignedFloats gathered; // two halves of numChannels x blockSize: the block gathered, the one worked on
    AlignedFloats frame;    // 2 x blockSize: a transform's time signal
    AlignedFloats accumulators;
    std::unique_ptr<RealFft> forward, inverse;
    double transformWeight = 0.0;

    // The block under way.
    bool busy = false;
    int blockHalf = 0;
    int blockChannels = 0;
    int64_t outputStart = 0; // bank sample time of its output's first sample
    int scheduleStep = 0;    // steps of its schedule done
    int nextTask = 0;
    double doneWeight = 0.0, totalWeight = 0.0;
    int writeIndex = 0; // delay-line slot of the newest block
};
