/*
 * Splits a filter of a given length between a head of small partitions and up to two levels of
 * larger ones. The planner builds a candidate for each level count, prices it with the cost
 * estimate and keeps the cheapest.
 */
#include "engine/PartitionLayout.h"

#include <algorithm>
#include <cmath>

namespace
{
int ceilDiv(int a, int b) noexcept
{
    return (a + b - 1) / b;
}

// A real transform of n points costs about as much as 0.35 n log2 n complex
// multiply-adds of the engine's product loop (measured with FFTW at 1024 points).
double transformCost(int n) noexcept
{
    return 0.35 * n * std::log2((double) n);
}
} // namespace

// The head stops where the first level in use starts, and each level where the next one starts or
// the set ends. With 20000 taps and two levels: 6 head partitions up to tap 3072, 6 of 2048 up to
// tap 15360, then 1 of 8192 for the last 4640 taps.
PartitionLayout PartitionLayout::withLevels(int length, int levels) noexcept
{
    PartitionLayout layout;
    layout.length = std::max(length, 0);
    int covered = layout.length;
    for (int l = 0; l < std::min(levels, maxLevels); ++l)
    {
        if (layout.length <= levelOffset(l))
            break;
        layout.levelCount = l + 1;
        covered = std::min(covered, levelOffset(l));
    }
    layout.headPartitions = ceilDiv(covered, headSize);
    for (int l = 0; l < layout.levelCount; ++l)
    {
        Level& level = layout.levels[l];
        level.blockSize = levelBlockSize(l);
        level.offset = levelOffset(l);
        const int end = l + 1 < layout.levelCount ? levelOffset(l + 1) : layout.length;
        level.partitions = ceilDiv(end - level.offset, level.blockSize);
    }
    return layout;
}

double PartitionLayout::cost() const noexcept
{
    constexpr int channels = 16; // weighed for a third-order field; the choice barely moves with the channels
    constexpr int transforms = channels + DecoderFilters::numEars;
    double total = (double) headPartitions * channels * 2 * (headSize + 1) + transforms * transformCost(2 * headSize);
    for (int l = 0; l < levelCount; ++l)
    {
        const Level& level = levels[l];
        const double steps = level.stepsPerBlock();
        total +=
            ((double) level.partitions * channels * 2 * (level.blockSize + 1) + transforms * transformCost(2 * level.blockSize)) / steps;
    }
    return total;
}

PartitionLayout PartitionLayout::plan(int length) noexcept
{
    PartitionLayout best = withLevels(length, 0);
    for (int levels = 1; levels <= maxLevels; ++levels)
    {
        const PartitionLayout candidate = withLevels(length, levels);
        // A set too short for this many levels repeats an earlier candidate and is skipped; on
        // equal cost the layout with fewer levels stays.
        if (candidate.levelCount == levels && candidate.cost() < best.cost())
            best = candidate;
    }
    return best;
}
