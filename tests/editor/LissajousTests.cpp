/*
 * Checks the geometry and the painting of the Lissajous display. Sample pairs go from a repeating
 * pattern into two 256-float buffers; the trace tests pass those to createTrace and read the
 * points back out of the path, while the paint tests give them, with a peak value, to a component
 * and inspect single pixels of its picture. The buffers and the peak reach the display as
 * pointers, so the samples must outlive it.
 */
#include "PixelTestUtils.h"

#include "editor/Lissajous.h"

#include <array>
#include <cmath>
#include <vector>

namespace
{
// Left and right buffers of the full 256 samples plus the peak the display reads through a
// pointer. Everything starts at zero, so a test that leaves the peak alone paints with level 0.
struct Samples
{
    std::array<float, 256> left{};
    std::array<float, 256> right{};
    float peak{ 0.0f };

    // Repeats the pairs over the whole buffer by index modulo their number, so with three pairs,
    // sample 4 takes pair 1. The list must not be empty, since the modulo would then divide by
    // zero.
    void fill(const std::vector<std::pair<float, float>>& pairs)
    {
        for (size_t j = 0; j < left.size(); ++j)
        {
            const auto& pair = pairs[j % pairs.size()];
            left[j] = pair.first;
            right[j] = pair.second;
        }
    }
};

// Keeps only the end points of starts and lines, in drawing order; a curve or close element in the
// path would be passed over.
std::vector<juce::Point<float>> pointsOf(const juce::Path& path)
{
    std::vector<juce::Point<float>> points;
    juce::Path::Iterator it(path);
    while (it.next())
        if (it.elementType == juce::Path::Iterator::startNewSubPath || it.elementType == juce::Path::Iterator::lineTo)
            points.emplace_back(it.x1, it.y1);
    return points;
}

// Tells one connected trace from a broken one, which the list of points alone cannot show.
int countStarts(const juce::Path& path)
{
    int starts = 0;
    juce::Path::Iterator it(path);
    while (it.next())
        starts += it.elementType == juce::Path::Iterator::startNewSubPath ? 1 : 0;
    return starts;
}

// One constant sample pair and the point it must land on.
struct PointCase
{
    float left, right;
    float x, y; // in a 250 x 250 component
};

// With side = (left - right) / 2 and mid = (left + right) / 2, a point is 125 + 125 x side across
// and 125 + 125 x mid down. For (1, 0) both are 0.5, giving (187.5, 187.5).
TEST(LissajousTrace, SamplePairsLandOnMidSideAxes)
{
    // Mid goes down the screen, side to the right; full scale reaches the edges.
    const PointCase cases[] = {
        { 0.5f, 0.5f, 125.0f, 187.5f }, { 0.5f, -0.5f, 187.5f, 125.0f }, { 1.0f, 0.0f, 187.5f, 187.5f }, { 0.0f, 1.0f, 62.5f, 187.5f },
        { -1.0f, -1.0f, 125.0f, 0.0f }, { 0.0f, 0.0f, 125.0f, 125.0f },  { -0.5f, 0.5f, 62.5f, 125.0f },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.left) + ", " + juce::String(c.right));
        Samples samples;
        samples.fill({ { c.left, c.right } });
        const auto points = pointsOf(Lissajous::createTrace(samples.left.data(), samples.right.data(), 256, 250.0f, 250.0f));
        // The buffer holds one pair throughout, so there must be a point for each of the 256
        // samples, all in the same place.
        ASSERT_EQ(points.size(), 256u);
        for (auto& p : points)
        {
            EXPECT_FLOAT_EQ(p.x, c.x);
            EXPECT_FLOAT_EQ(p.y, c.y);
        }
    }
}

// A NaN pair is dropped whole, even when only one channel is NaN. The first usable pair has to
// start the path, because a JUCE path that begins with a line starts itself at (0, 0).
TEST(LissajousTrace, NaNPairsAreLeftOutWithoutALineFromTheOrigin)
{
    const float nan = std::nanf("");
    struct Case
    {
        const char* name;
        std::vector<std::pair<float, float>> pairs;
        std::vector<juce::Point<float>> expected;
    };
    const Case cases[] = {
        { "NaN first", { { nan, 0.0f }, { 0.5f, -0.5f }, { -0.5f, 0.5f } }, { { 187.5f, 125.0f }, { 62.5f, 125.0f } } },
        { "NaN right first", { { 0.2f, nan }, { 0.5f, -0.5f }, { -0.5f, 0.5f } }, { { 187.5f, 125.0f }, { 62.5f, 125.0f } } },
        { "NaN between", { { 0.5f, -0.5f }, { nan, 0.3f }, { -0.5f, 0.5f } }, { { 187.5f, 125.0f }, { 62.5f, 125.0f } } },
        { "all NaN", { { nan, nan }, { nan, 0.0f }, { 0.0f, nan } }, {} },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Samples samples;
        samples.fill(c.pairs);
        // A count of 3 reads each pair of the case once, before the pattern repeats.
        const juce::Path path = Lissajous::createTrace(samples.left.data(), samples.right.data(), 3, 250.0f, 250.0f);
        EXPECT_EQ(pointsOf(path), c.expected);
        // One start means the points on both sides of a dropped pair are joined by a line; with no
        // usable pair the path has to stay empty.
        EXPECT_EQ(countStarts(path), c.expected.empty() ? 0 : 1);
        if (! c.expected.empty())
        {
            EXPECT_FALSE(path.getBounds().contains(0.0f, 0.0f));
        }
    }
}

TEST(LissajousTrace, CountsBelowTwoUseOnlyTheFirstPairAndCountsAreCapped)
{
    Samples samples;
    samples.fill({ { 0.5f, -0.5f }, { -0.5f, 0.5f } });
    // Zero and negative counts behave like 1: the trace still has its starting point, from the
    // first pair.
    for (int count : { 0, 1, -5 })
    {
        SCOPED_TRACE(count);
        const auto points = pointsOf(Lissajous::createTrace(samples.left.data(), samples.right.data(), count, 250.0f, 250.0f));
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0], juce::Point<float>(187.5f, 125.0f));
    }
    // The cap equals the buffer length; without it a count of 100000 would read far past the
    // arrays.
    EXPECT_EQ(pointsOf(Lissajous::createTrace(samples.left.data(), samples.right.data(), 100000, 250.0f, 250.0f)).size(), 256u);

    // The component limits its count at both ends, to 256 in the constructor and to 0 in the
    // setter.
    Lissajous display(samples.left.data(), samples.right.data(), &samples.peak, 100000);
    EXPECT_EQ(display.getCount(), 256);
    display.setCount(-1);
    EXPECT_EQ(display.getCount(), 0);
}

//==============================================================================
juce::Image paintDisplay(Samples& samples, int count, int size, const juce::String& name)
{
    Lissajous display(samples.left.data(), samples.right.data(), &samples.peak, count);
    display.setSize(size, size);
    return pixeltest::snapshot(display, name);
}

TEST(LissajousPaint, OppositePhaseDrawsAHorizontalTraceAndNoFill)
{
    Samples samples;
    samples.fill({ { 0.5f, -0.5f }, { -0.5f, 0.5f } });
    samples.peak = 0.5f;

    // One segment: the 1-pixel line on y = 125 covers half of rows 124 and 125 from
    // x 62.5 to 187.5, in the trace colour at alpha 0.75.
    const juce::Image single = paintDisplay(samples, 2, 250, "LissajousOppositePhaseOneSegment");
    for (int x : { 70, 125, 180 })
        for (int y : { 124, 125 })
        {
            const auto c = single.getPixelAt(x, y);
            // Alpha 0.75 is 191 of 255, and half coverage leaves about 95.
            EXPECT_NEAR(c.getAlpha(), 191 / 2, 8) << x << ", " << y;
            EXPECT_TRUE(pixeltest::sameColour(c.withAlpha((juce::uint8) 255), juce::Colour(0xffceb16f), 6)) << c.toString();
        }

    // A whole block going back and forth: the same line, denser, and nothing else.
    const juce::Image block = paintDisplay(samples, 256, 250, "LissajousOppositePhase");
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x)
        {
            const auto c = block.getPixelAt(x, y);
            // The line ends in the middle of pixels 62 and 187, so those two are left out, being
            // only partly covered.
            const bool onLine = (y == 124 || y == 125) && x >= 63 && x <= 186;
            // The bounds run from a single half-covered pass, about 95, to the full trace alpha of
            // 191.
            if (onLine)
                ASSERT_TRUE(c.getAlpha() >= 90 && c.getAlpha() <= 192) << x << ", " << y << " " << c.toString();
            else if (y != 124 && y != 125)
            {
                ASSERT_EQ(c.getAlpha(), 0) << x << ", " << y;
            }
        }
    for (auto p : { juce::Point<int>(40, 125), { 210, 125 } })
        EXPECT_EQ(block.getPixelAt(p.x, p.y).getAlpha(), 0) << p.toString();
}

// Mid of 0.8 and -0.8 puts the ends of the trace at y = 225 and y = 25, so row 20 is already above
// it. The line on x = 125 is shared by columns 124 and 125, hence the sum of both.
TEST(LissajousPaint, MonoDrawsAVerticalTraceThroughTheCentre)
{
    Samples samples;
    samples.fill({ { 0.8f, 0.8f }, { -0.8f, -0.8f } });
    const juce::Image image = paintDisplay(samples, 256, 250, "LissajousMono");
    for (int y : { 40, 125, 210 })
        EXPECT_GT(image.getPixelAt(124, y).getAlpha() + image.getPixelAt(125, y).getAlpha(), 150) << y;
    EXPECT_EQ(image.getPixelAt(125, 20).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(100, 125).getAlpha(), 0);
}

// A triangle around the centre, so the glow fills it: in a 251-pixel component the
// centre falls in the middle of pixel 125.
void fillTriangle(Samples& samples)
{
    // (side, mid) = (0, -0.9), (0.9, 0.8), (-0.9, 0.8); left = mid + side, right = mid - side.
    samples.fill({ { -0.9f, -0.9f }, { 1.7f, -0.1f }, { -0.1f, 1.7f } });
}

// Only the centre follows the peak: 1 / 10 gives 25.6, so 25, and 0.5 / 10 gives 12.8, so 12. The
// edge keeps the same alpha for every peak, even 0 and NaN.
TEST(LissajousPaint, GlowCentreFollowsThePeakAndEdgeIsCyan)
{
    struct Case
    {
        float peak;
        int centreAlpha;
    };
    // Alpha of level / 10 by the rule a x 255.996 truncated; the level stops at 1.
    for (auto c : { Case{ 3.7f, 25 }, Case{ 1.0f, 25 }, Case{ 0.5f, 12 }, Case{ 0.0f, 0 }, Case{ std::nanf(""), 0 } })
    {
        SCOPED_TRACE(c.peak);
        Samples samples;
        fillTriangle(samples);
        samples.peak = c.peak;
        const juce::Image image = paintDisplay(samples, 3, 251, "LissajousGlow" + juce::String(c.peak));

        const auto centre = image.getPixelAt(125, 125);
        EXPECT_NEAR(centre.getAlpha(), c.centreAlpha, 1) << centre.toString();
        // With no alpha the pixel carries no colour to compare.
        if (c.centreAlpha > 0)
        {
            EXPECT_TRUE(pixeltest::sameColour(centre.withAlpha((juce::uint8) 255), juce::Colour(0xffceb16f), 12)) << centre.toString();
        }

        // Beyond 30 * sqrt(2) pixels from the centre, inside the triangle: the edge colour.
        const auto outer = image.getPixelAt(125, 185);
        EXPECT_NEAR(outer.getAlpha(), 230, 1);
        EXPECT_TRUE(pixeltest::sameColour(outer.withAlpha((juce::uint8) 255), juce::Colour(0xff5ec5da), 3)) << outer.toString();

        // Outside the triangle nothing is painted.
        EXPECT_EQ(image.getPixelAt(10, 10).getAlpha(), 0);
    }
}

// The count and the peak are both non-zero here, so neither can be the reason for the empty
// picture.
TEST(LissajousPaint, NoBuffersDrawsNothing)
{
    float peak{ 1.0f };
    Lissajous display(nullptr, nullptr, &peak, 256);
    display.setSize(250, 250);
    EXPECT_TRUE(pixeltest::isTransparent(pixeltest::snapshot(display, "LissajousNoBuffers")));
}
} // namespace
