/*
 * Checks that the typeface can be found by its resource name and isn't truncated to a stub.
 */
#include "BinaryData.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

TEST(EmbeddedResources, TypefaceIsEmbedded)
{
    int size = 0;
    EXPECT_NE(BinaryData::getNamedResource("RobotoRegular_ttf", size), nullptr);
    EXPECT_GT(size, 100000);
}
