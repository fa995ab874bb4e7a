/*
 * Convolves the input with the later taps of a filter set in large blocks, by overlap-add with
 * transforms of twice the block size. Once the taps are turned into spectra, each step gathers 512
 * samples, and a completed block becomes a list of tasks: forward transforms into the delay line,
 * products into the accumulators, inverse transforms added into the caller's tail ring. The tasks
 * must run in that order, as each kind reads what the one before it left. Loading filters and
 * running tasks share one scratch frame, so they must not overlap.
 */
#include "engine/PartitionLevel.h"

#include "engine/MultiplyAccumulate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr int chunkFloats = RealFft::chunkFloats;
} // namespace

bool PartitionLevel::allocate(const PartitionLayout::Level& newShape, int channelCount)
{
    shape = newShape;
    numChannels = channelCount;
    const int fftSize = 2 * shape.blockSize;
    chunks = RealFft::chunksFor(fftSize);
    groupCount = (chunks + chunksPerGroup - 1) / chunksPerGroup;
    inputChannelFloats = (size_t) shape.partitions * chunkFloats;
    inputChunkStride = (size_t) numChannels * inputChannelFloats;
    transformWeight = 0.35 * fftSize * std::log2((double) fftSize);

    forward = std::make_unique<RealFft>(RealFft::Direction::forward, fftSize);
    inverse = std::make_unique<RealFft>(RealFft::Direction::inverse, fftSize);
    return forward->isValid() && inverse->isValid() && filters.allocate(shape.partitions, chunks, numChannels) &&
           delayLine.allocate((size_t) chunks * inputChunkStride) &&
           gathered.allocate((size_t) 2 * (size_t) numChannels * (size_t) shape.blockSize) && frame.allocate((size_t) fftSize) &&
           accumulators.allocate((size_t) chunks * FilterBank::blockFloats);
}

size_t PartitionLevel::getBytes() const noexcept
{
    return sizeof(float) * (filters.spectra.size() + delayLine.size() + gathered.size() + frame.size() + accumulators.size());
}

void PartitionLevel::setFilters(const float* taps, int length, int stride, int tapChannels) noexcept
{
    const int block = shape.blockSize;
    float* time = frame.data();
    for (int ear = 0; ear < DecoderFilters::numEars; ++ear)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            const float* filter = channel < tapChannels ? taps + (size_t) (ear * tapChannels + channel) * (size_t) stride : nullptr;
            for (int m = 0; m < shape.partitions; ++m)
            {
                // With 10000 taps, an offset of 3072 and blocks of 2048, partition 3 starts at tap
                // 9216 and gets 784 taps; a partition past the end gets none and is transformed as
                // silence.
                const int start = shape.offset + m * block;
                const int count = filter != nullptr ? std::clamp(length - start, 0, block) : 0;
                if (count > 0)
                    std::memcpy(time, filter + start, sizeof(float) * (size_t) count);
                // The upper half stays zero so that a block convolved with a partition, 2 * block
                // - 1 samples at most, fits the transform without wrapping round.
                std::fill(time + count, time + 2 * block, 0.0f);
                for (int i = 0; i < count; ++i)
                    if (! std::isfinite(time[i]))
                        time[i] = 0.0f;
                forward->forward(time, filters.spectrum(ear, channel, m), filters.chunkStride);
            }
        }
    }
    filters.partitionCount = shape.partitions;
}

float* PartitionLevel::inputSpectrum(int channel, int slot) noexcept
{
    return delayLine.data() + (size_t) channel * inputChannelFloats + (size_t) slot * chunkFloats;
}

// Tasks in order: the forward transform of each channel, the products of each
// group of chunks, the inverse transform of each ear.
double PartitionLevel::taskWeight(int task) const noexcept
{
    // Channels the block does not use keep their place in the task list at no weight, so the
    // shares are measured on real work only.
    if (task < numChannels)
        return task < blockChannels ? transformWeight : 0.0;
    task -= numChannels;
    if (task < groupCount)
    {
        const int first = task * chunksPerGroup;
        const int count = std::min(chunksPerGroup, chunks - first);
        return (double) blockChannels * shape.partitions * 2 * count * RealFft::chunkBins;
    }
    return transformWeight;
}

void PartitionLevel::runTask(int task, float* tail, int tailMask) noexcept
{
    const int block = shape.blockSize;
    float* time = frame.data();
    if (task < numChannels)
    {
        if (task >= blockChannels)
            return;
        const float* samples = gathered.data() + ((size_t) blockHalf * (size_t) numChannels + (size_t) task) * (size_t) block;
        std::memcpy(time, samples, sizeof(float) * (size_t) block);
        std::fill(time + block, time + 2 * block, 0.0f);
        forward->forward(time, inputSpectrum(task, writeIndex), inputChunkStride);
        return;
    }
    task -= numChannels;
    if (task < groupCount)
    {
        const int first = task * chunksPerGroup;
        multiplyAccumulate(delayLine.data(), inputChunkStride, inputChannelFloats, filters.spectra.data(), filters.chunkStride,
                           filters.channelFloats, blockChannels, shape.partitions, writeIndex, first,
                           std::min(chunks, first + chunksPerGroup), accumulators.data());
        return;
    }
    const int ear = task - groupCount;
    inverse->inverse(accumulators.data() + ear * chunkFloats, FilterBank::blockFloats, time);
    const float scale = 1.0f / (float) (2 * block);
    float* ring = tail + (size_t) ear * (size_t) (tailMask + 1);
    // The result is two blocks long, so its second half overlaps the next block's output and must
    // be added, not stored. Wrapping with the mask needs a ring length that is a power of two.
    for (int i = 0; i < 2 * block; ++i)
        ring[(outputStart + i) & tailMask] += time[i] * scale;
}

// Runs tasks until the work done reaches `target`, or all of them.
void PartitionLevel::runUntil(double target, bool all, float* tail, int tailMask) noexcept
{
    while (nextTask < taskCount() && (all || doneWeight < target))
    {
        doneWeight += taskWeight(nextTask);
        runTask(nextTask++, tail, tailMask);
    }
    // The slot moves on only after the last task, since the products read writeIndex as the newest
    // block. A further call with no block under way would move it again, so process checks busy
    // first.
    if (nextTask == taskCount())
    {
        busy = false;
        if (++writeIndex >= shape.partitions)
            writeIndex = 0;
    }
}

void PartitionLevel::process(const float* frames, size_t frameStride, int channels, int64_t step, float* tail, int tailMask) noexcept
{
    const int steps = shape.stepsPerBlock();
    const int position = (int) (step % steps);
    // Blocks alternate halves, so a finished one is not overwritten while it is worked on. With 4
    // steps per block, step 7 is position 3 of half 1.
    const int half = (int) ((step / steps) % 2);
    const int block = shape.blockSize;
    channels = std::min(channels, numChannels);
    for (int k = 0; k < channels; ++k)
    {
        float* samples = gathered.data() + ((size_t) half * (size_t) numChannels + (size_t) k) * (size_t) block;
        std::memcpy(samples + position * PartitionLayout::headSize, frames + (size_t) k * frameStride,
                    sizeof(float) * PartitionLayout::headSize);
    }

    if (position == steps - 1)
    {
        // A schedule lasts exactly `steps` steps, so the last block's work is done
        // by now; should it not be, it is finished first.
        if (busy)
            runUntil(0.0, true, tail, tailMask);
        busy = true;
        blockHalf = half;
        blockChannels = channels;
        // With blocks of 2048, the block ending at step 3 gets outputStart 3072. Its first share
        // runs in this same call and its fourth in step 6, whose samples start at 6 * 512 = 3072,
        // so the output is just in time.
        outputStart = (step + 1 - steps) * PartitionLayout::headSize + shape.offset;
        scheduleStep = 0;
        nextTask = 0;
        doneWeight = totalWeight = 0.0;
        for (int task = 0; task < taskCount(); ++task)
            totalWeight += taskWeight(task);
    }

    if (busy)
    {
        ++scheduleStep;
        // The last step runs whatever is left, so rounding in the summed weights cannot strand a
        // task.
        runUntil(totalWeight * scheduleStep / steps, scheduleStep >= steps, tail, tailMask);
    }
}

// writeIndex can stay where it is, because with every slot zero all positions are alike. Dropping
// busy abandons the remaining tasks; the next completed block sets up its schedule afresh.
void PartitionLevel::clear() noexcept
{
    std::fill(delayLine.data(), delayLine.data() + delayLine.size(), 0.0f);
    std::fill(gathered.data(), gathered.data() + gathered.size(), 0.0f);
    std::fill(accumulators.data(), accumulators.data() + accumulators.size(), 0.0f);
    busy = false;
}

void PartitionLevel::clearChannels(int first, int end) noexcept
{
    end = std::min(end, numChannels);
    for (int k = first; k < end; ++k)
    {
        for (int half = 0; half < 2; ++half)
        {
            float* samples = gathered.data() + ((size_t) half * (size_t) numChannels + (size_t) k) * (size_t) shape.blockSize;
            std::fill(samples, samples + shape.blockSize, 0.0f);
        }
        // A channel's slots lie side by side only within a chunk, so its delay line takes one fill
        // per chunk.
        for (int c = 0; c < chunks; ++c)
        {
            float* slot0 = inputSpectrum(k, 0) + (size_t) c * inputChunkStride;
            std::fill(slot0, slot0 + inputChannelFloats, 0.0f);
        }
    }
}
