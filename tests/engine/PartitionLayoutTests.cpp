#include "engine/PartitionLayout.h"

#include <gtest/gtest.h>

#include <string>

// Every length a set may have is cut into partitions that cover its taps once, in
// order and without gaps, wasting less than one partition at the end; short sets
// keep the 512-tap partitions alone, and each level starts late enough for its
// work, spread over a block's worth of steps, to be ready in time.
TEST(PartitionLayoutTest, EveryLengthIsCoveredOnceInOrder)
{
    for (int length = 0; length <= DecoderFilters::maxFilterLength; ++length)
    {
        const PartitionLayout layout = PartitionLayout::plan(length);
        SCOPED_TRACE("length " + std::to_string(length));
        ASSERT_EQ(layout.length, length);
        int end = layout.headPartitions * PartitionLayout::headSize;
        int lastPartition = PartitionLayout::headSize;
        for (int l = 0; l < layout.levelCount; ++l)
        {
            const PartitionLayout::Level& level = layout.levels[l];
            ASSERT_EQ(level.offset, end) << "level " << l;
            ASSERT_GE(level.partitions, 1) << "level " << l;
            ASSERT_GE(level.offset, 2 * level.blockSize - 2 * PartitionLayout::headSize) << "level " << l;
            end = level.offset + level.partitions * level.blockSize;
            lastPartition = level.blockSize;
        }
        ASSERT_GE(end, length);
        ASSERT_LT(end - length, lastPartition);
        if (length <= 12 * PartitionLayout::headSize)
        {
            ASSERT_EQ(layout.levelCount, 0);
        }
    }
}
