#pragma once

#include "engine/DecoderFilters.h"

// How a filter set of a given length is cut into partitions. A head of 512-tap
// partitions from tap 0 always runs in the engine's own partition step; a long
// set continues in up to two levels of larger partitions (2048 and 8192 taps),
// which cost far fewer multiply-adds per sample than many small ones.
//
// A level of partition size B gathers B input samples, then spreads its
// transforms and products over the next B / 512 partition steps, so its first
// output is due no earlier than 2B - 1024 samples after the block began: that is
// where the level must start in the filter (3072 and 15360 taps), and why the
// head covers the taps before it. A level is used only where the cost model
// says it saves work; short sets keep the head alone.
//
// Plain data, any thread.
struct PartitionLayout
{
    static constexpr int maxLevels = 2;
    static constexpr int headSize = DecoderFilters::partitionSize;

    struct Level
    {
        int blockSize = 0;  // taps per partition, and samples per input block
        int offset = 0;     // first tap it covers
        int partitions = 0; // covering [offset, offset + partitions * blockSize)
        int stepsPerBlock() const noexcept { return blockSize / headSize; }
    };

    int length = 0;
    int headPartitions = 0; // 0 only for an empty set
    int levelCount = 0;
    Level levels[maxLevels];

    static constexpr int levelBlockSize(int level) noexcept { return headSize << (2 * (level + 1)); }         // 2048, 8192
    static constexpr int levelOffset(int level) noexcept { return 2 * levelBlockSize(level) - 2 * headSize; } // 3072, 15360

    // The cheapest layout of a set of `length` taps (0..DecoderFilters::maxFilterLength).
    static PartitionLayout plan(int length) noexcept;

    // The layout with exactly `levels` levels (fewer where the set ends sooner);
    // for tests that need a given shape.
    static PartitionLayout withLevels(int length, int levels) noexcept;

    // Estimated work per 512 samples for 16 channels, in complex multiply-adds.
    double cost() const noexcept;
};
