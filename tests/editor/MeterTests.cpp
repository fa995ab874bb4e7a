/*
 * Draws level meters into images and checks them pixel by pixel against the embedded colour strip
 * and scale pictures. Expected positions follow from the level: a bar's top row is the meter
 * height times one minus the level, and the strip is read from the matching row down. The
 * single-meter tests render a throwaway meter per level, while the bank tests share a fixture that
 * owns the channel levels. To test a given layout the bank's bounds have to be set before its
 * format, because a resize puts the shown format back to 0.
 */
#include "PixelTestUtils.h"

#include "editor/VuMeter.h"
#include "processor/SferavoxProcessor.h"
#include "tests/support/ProcessorTestAccess.h"

#include <cmath>

namespace
{
// Has to equal the height of the embedded strip picture, since the row arithmetic below uses this
// number and not the picture. The first bar test asserts it before relying on it.
constexpr int stripRows = 143;

juce::Image meterSnapshot(float level, int height, const juce::String& name)
{
    const float value = level;
    VuMeter meter(value);
    meter.setSize(3, height);
    return pixeltest::snapshot(meter, name);
}

// The strip colour at a fractional row, read from the picture with linear
// interpolation between row centres.
juce::Colour stripColourAt(const juce::Image& strip, float row)
{
    // Row centres mapped back from a full-scale bar fall slightly outside the strip: meter row 0
    // gives 0.5 x 143 / 209 - 0.5, about -0.16, and row 208 gives about 142.16. Clamping turns
    // these into rows 0 and 142.
    const float clamped = juce::jlimit(0.0f, (float) (stripRows - 1), row);
    const int below = (int) std::floor(clamped);
    // On the last row there is no row after it, so both samples are row 142 and the blend changes
    // nothing.
    const int above = juce::jmin(below + 1, stripRows - 1);
    return strip.getPixelAt(0, below).interpolatedWith(strip.getPixelAt(0, above), clamped - (float) below);
}

// Both rows are rounded down. Level 0.25 gives 210 x 0.75 = 157.5, so meter row 157, and 143 x
// 0.75 = 107.25, so strip row 107.
struct BarCase
{
    float level;
    int firstRow;    // first meter row drawn
    int firstSource; // strip row shown there
};

TEST(VuMeterBar, RisesFromTheBottomAndShowsTheStripRowsOfItsLevel)
{
    const juce::Image strip = pixeltest::embedded("vuMeterVertical_png");
    ASSERT_EQ(strip.getHeight(), stripRows);

    // Rows h x (1 - x) .. h - 2 of a 210-pixel meter show strip rows 143 x (1 - x) .. 142.
    const BarCase cases[] = { { 0.5f, 105, 71 }, { 1.0f, 0, 0 }, { 0.25f, 157, 107 }, { 0.9f, 21, 14 } };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        const juce::Image image = meterSnapshot(c.level, 210, "VuMeterLevel" + juce::String(c.level));

        for (int y = 0; y < c.firstRow; ++y)
            ASSERT_TRUE(pixeltest::isTransparentRow(image, y)) << y;
        // The bottom row stays empty at each tested level, full scale included, so a bar's last
        // row is 208.
        EXPECT_TRUE(pixeltest::isTransparentRow(image, 209));

        // Counts rows firstRow to 208. At level 0.5 that is 104 meter rows showing 143 - 71 = 72
        // strip rows, so the strip is stretched by about 1.44.
        const int drawnRows = 209 - c.firstRow;
        const float sourceRows = (float) (stripRows - c.firstSource);
        for (int y = c.firstRow; y <= 208; ++y)
        {
            // Centre of the meter row mapped back into the strip's rows.
            const float source = (float) c.firstSource + ((float) (y - c.firstRow) + 0.5f) * sourceRows / (float) drawnRows - 0.5f;
            // At level 0.5 the first drawn row, 105, maps to 71 + 0.5 x 72 / 104 - 0.5, about
            // 70.85: mostly strip row 71 with a little of row 70.
            const juce::Colour expected = stripColourAt(strip, source);
            for (int x = 0; x < 3; ++x)
                ASSERT_TRUE(pixeltest::sameColour(image.getPixelAt(x, y), expected, 8))
                    << "row " << y << " column " << x << ": " << image.getPixelAt(x, y).toString() << " expected " << expected.toString();
        }
    }
}

TEST(VuMeterBar, RedOnlyAboveZeroDecibels)
{
    // Full scale: the top rows are the strip's red; a level just under 0 dB shows none.
    const juce::Image full = meterSnapshot(1.0f, 210, "VuMeterFull");
    EXPECT_TRUE(pixeltest::sameColour(full.getPixelAt(1, 2), juce::Colour(255, 1, 1), 2));
    EXPECT_TRUE(pixeltest::sameColour(full.getPixelAt(1, 208), juce::Colour(59, 240, 40), 2));

    // About 0.843. The bar then starts near meter row 210 x 11 / 70 = 33 and strip row 22, so the
    // strip rows above that must not appear.
    const float justBelowZeroDecibels = 59.0f / 70.0f;
    const juce::Image image = meterSnapshot(justBelowZeroDecibels, 210, "VuMeterBelowZero");
    for (int y = 0; y < 210; ++y)
    {
        const auto c = image.getPixelAt(1, y);
        // Green is tested as well as red because yellow and orange rows can also have a high red
        // value.
        EXPECT_FALSE(c.getAlpha() > 0 && c.getRed() > 200 && c.getGreen() < 100) << y;
    }
}

TEST(VuMeterBar, SilentOrInvalidLevelsDrawNothingAndLoudOnesStopAtFullScale)
{
    EXPECT_TRUE(pixeltest::isTransparent(meterSnapshot(0.0f, 210, "VuMeterSilent")));
    EXPECT_TRUE(pixeltest::isTransparent(meterSnapshot(-0.3f, 210, "VuMeterNegative")));
    EXPECT_TRUE(pixeltest::isTransparent(meterSnapshot(std::nanf(""), 210, "VuMeterNaN")));
    // The row formula would put the top of level 3 at 210 x (1 - 3) = -420. An identical picture
    // to level 1 shows that the level is held at full scale and the strip is not stretched
    // further.
    EXPECT_EQ(pixeltest::countDifferentPixels(meterSnapshot(3.0f, 210, "VuMeterOver"), meterSnapshot(1.0f, 210, "VuMeterFull")), 0);
    // A 1-pixel meter has no room above its empty bottom row.
    EXPECT_TRUE(pixeltest::isTransparent(meterSnapshot(1.0f, 1, "VuMeterOneRow")));
}

TEST(VuMeterBar, ProcessorMeterIndicesReachInputsAndOutputs)
{
    SferavoxProcessor processor;
    // All inputs start silent, so a lit meter below can only come from a level set here.
    for (auto& level : ProcessorTestAccess::inputMeters(processor))
        level = 0.0f;
    ProcessorTestAccess::outputMeters(processor)[0] = 0.0f;
    ProcessorTestAccess::outputMeters(processor)[1] = 1.0f;
    ProcessorTestAccess::inputMeters(processor)[5] = 1.0f;
    ProcessorTestAccess::inputMeters(processor)[40] = 1.0f;

    struct Case
    {
        int index;
        bool lit;
    };
    // Taken after the levels are written, because the meters below read the snapshot and not the
    // processor.
    const auto snapshot = processor.getSnapshot();
    // Outputs follow the 64 inputs: index 65 is output 1, which is lit, and 64 is output 0, which
    // is silent. The dark neighbours 4, 63 and 64 would catch an index that is off by one.
    for (auto c : { Case{ 64, false }, Case{ 65, true }, Case{ 5, true }, Case{ 4, false }, Case{ 40, true }, Case{ 63, false } })
    {
        SCOPED_TRACE(c.index);
        VuMeter meter(snapshot, c.index);
        meter.setSize(3, 210);
        EXPECT_EQ(pixeltest::isTransparent(pixeltest::snapshot(meter, "VuMeterIndex" + juce::String(c.index))), ! c.lit);
    }
}

//==============================================================================
struct LayoutCase
{
    int format;
    int shown;
    // Meter i starts at firstX + step x i. With nine meters, meter 8 starts at 0 + 4 x 8 = 32 and
    // is 3 wide, which still fits the 37-pixel bank.
    int firstX;
    int step;
    int width;
    const char* scale;
};

// Owns the levels that the banks are built on. The array is a fixture member, so it outlives each
// bank created in a test body.
class InputVuMetersTest : public ::testing::Test
{
protected:
    InputVuMetersTest()
    {
        // A std::array of floats has no defined contents until it is written, and the layout test
        // needs silent inputs so that no bar covers the scale.
        for (auto& level : levels)
            level = 0.0f;
    }

    // A bank reads this array when it draws: a test may change levels after building the bank and
    // see them in the next picture.
    std::array<float, InputVuMeters::numMeters> levels;
};

TEST_F(InputVuMetersTest, LayoutAndScaleForEachFormat)
{
    // Formats -1 and 7 have no layout of their own and get the four-meter one, yet getShownFormat
    // still returns the number that was asked for.
    const LayoutCase cases[] = {
        { -1, 4, 1, 10, 3, "vuScale4_png" }, { 0, 4, 1, 10, 3, "vuScale4_png" }, { 1, 9, 0, 4, 3, "vuScale9_png" },
        { 2, 16, 2, 2, 1, "vuScale16_png" }, { 7, 4, 1, 10, 3, "vuScale4_png" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.format);
        InputVuMeters meters(levels);
        meters.setBounds(53, 64, 37, 210);
        // A bank fresh from a resize already reports format 0, and setting the same format again
        // does nothing. Without the detour the format 0 case would never run the layout code.
        meters.setInputFormat(c.format == 0 ? 1 : 0); // start from another layout
        meters.setInputFormat(c.format);
        EXPECT_EQ(meters.getShownFormat(), c.format);

        for (int i = 0; i < InputVuMeters::numMeters; ++i)
        {
            auto& meter = meters.getMeter(i);
            EXPECT_EQ(meter.getName(), "vuMeter");
            EXPECT_EQ(meter.isVisible(), i < c.shown) << i;
            if (i < c.shown)
            {
                EXPECT_EQ(meter.getBounds(), juce::Rectangle<int>(c.firstX + c.step * i, 0, c.width, 210)) << i;
            }
        }

        // With silent inputs only the scale picture shows, drawn whole at (0, 0).
        const juce::Image image = pixeltest::snapshot(meters, "InputVuMetersFormat" + juce::String(c.format));
        const juce::Image scale = pixeltest::embedded(c.scale);
        ASSERT_TRUE(scale.isValid());
        juce::Image expected = pixeltest::blank(37, 210);
        {
            // The inner block destroys the graphics context before the image is compared, so its
            // drawing is finished by then.
            juce::Graphics g(expected);
            g.drawImageAt(scale, 0, 0);
        }
        EXPECT_EQ(pixeltest::countDifferentPixels(image, expected), 0);
    }
}

TEST_F(InputVuMetersTest, SameFormatAgainChangesNothingAndResizeForgetsTheFormat)
{
    InputVuMeters meters(levels);
    EXPECT_EQ(meters.getShownFormat(), 0);
    EXPECT_EQ(meters.getWidth(), 49);
    EXPECT_EQ(meters.getHeight(), 338);

    meters.setInputFormat(1);
    // Moving meter 3 and showing meter 12 by hand leaves marks that a new layout would wipe out:
    // format 1 puts meter 3 at x = 12 and hides meter 12.
    meters.getMeter(3).setBounds(20, 20, 5, 5);
    meters.getMeter(12).setVisible(true);
    meters.setInputFormat(1);
    EXPECT_EQ(meters.getMeter(3).getBounds(), juce::Rectangle<int>(20, 20, 5, 5));
    EXPECT_TRUE(meters.getMeter(12).isVisible());

    meters.setInputFormat(2);
    meters.setBounds(53, 64, 37, 210);
    // The resize drops format 2 and lays out format 0 again, so meter 4 is hidden and meter 3 is
    // back at 1 + 10 x 3 = 31.
    EXPECT_EQ(meters.getShownFormat(), 0);
    EXPECT_FALSE(meters.getMeter(4).isVisible());
    EXPECT_EQ(meters.getMeter(3).getBounds(), juce::Rectangle<int>(31, 0, 3, 210));
}

TEST_F(InputVuMetersTest, MetersShowTheirOwnChannels)
{
    InputVuMeters meters(levels);
    meters.setBounds(53, 64, 37, 210);
    meters.setInputFormat(2);
    levels[0] = 1.0f;
    levels[15] = 0.5f;
    levels[7] = 0.25f;
    const juce::Image image = pixeltest::snapshot(meters, "InputVuMetersThirdOrder");
    const juce::Image scale = pixeltest::embedded("vuScale16_png");

    // Meter i is the column 2 + 2i; a bar replaces the scale from its top row down.
    auto lit = [&](int column, int row) { return image.getPixelAt(column, row) != scale.getPixelAt(column, row); };
    EXPECT_TRUE(lit(2, 0));
    // Meter 15 is column 2 + 2 x 15 = 32. At half level its bar starts at row 105, so row 104
    // still shows the scale.
    EXPECT_TRUE(lit(32, 105) && ! lit(32, 104));
    // Meter 7 is column 16, and a quarter level starts at 210 x 0.75 = 157.5, rounded down to 157.
    EXPECT_TRUE(lit(16, 157) && ! lit(16, 156));
    EXPECT_FALSE(lit(4, 200));
    EXPECT_FALSE(lit(3, 200)); // between meters
}

// Orders 4..7: one row per degree l with its 2l + 1 bars centred, ACN channel
// l^2 + l + m at place m, and the degree's label at the row's left.
TEST_F(InputVuMetersTest, RowsPerDegreeAtOrdersFourToSeven)
{
    for (const int format : { 3, 4, 5, 6 })
    {
        SCOPED_TRACE(format);
        // Format 3 is order 4 with 25 channels, and format 6 is order 7 with all 64.
        const int order = format + 1;
        const int channels = (order + 1) * (order + 1);
        InputVuMeters meters(levels);
        meters.setBounds(53, 64, InputVuMeters::bankWidth, InputVuMeters::bankHeight);
        meters.setInputFormat(format);

        // Filled in channel order from the visible meters only, so the position in this list is
        // the ACN channel number.
        std::vector<juce::Rectangle<int>> bars;
        for (int i = 0; i < InputVuMeters::numMeters; ++i)
        {
            EXPECT_EQ(meters.getMeter(i).isVisible(), i < channels) << i;
            if (i < channels)
                bars.push_back(meters.getMeter(i).getBounds());
        }
        const juce::Rectangle<int> bank(0, 0, InputVuMeters::bankWidth, InputVuMeters::bankHeight);
        for (int l = 0; l <= order; ++l)
        {
            const auto label = meters.getDegreeLabelArea(l);
            EXPECT_FALSE(label.isEmpty()) << "degree " << l;
            EXPECT_TRUE(bank.contains(label)) << "degree " << l;
            for (int m = -l; m <= l; ++m)
            {
                // Degree 2, m = -1 is channel 4 + 2 - 1 = 5.
                const auto& bar = bars[(size_t) (l * l + l + m)];
                // In its degree's row, beside the label, the places one step apart
                // and the middle one (m = 0) in the same column on every row.
                EXPECT_EQ(bar.getY(), label.getY()) << l << ", " << m;
                EXPECT_EQ(bar.getHeight(), label.getHeight()) << l << ", " << m;
                EXPECT_GE(bar.getHeight(), 15) << l << ", " << m;
                // Channel 0 is the only bar of degree 0 and so marks the middle column. A bar at m
                // = -3 lies 6 pixels to its left.
                EXPECT_EQ(bar.getX(), bars[0].getX() + 2 * m) << l << ", " << m;
                EXPECT_FALSE(bar.intersects(label)) << l << ", " << m;
                EXPECT_TRUE(bank.contains(bar)) << l << ", " << m;
            }
        }
        EXPECT_TRUE(meters.getDegreeLabelArea(order + 1).isEmpty());
        // No two bars touch: a column or a row of background between any two.
        for (size_t a = 0; a < bars.size(); ++a)
            for (size_t b = a + 1; b < bars.size(); ++b)
                EXPECT_FALSE(bars[a].expanded(1, 1).intersects(bars[b])) << a << " and " << b;

        // Each degree's label draws inside its area; silent bars show their grooves.
        const juce::Image image = pixeltest::snapshot(meters, "InputVuMetersRows" + juce::String(format));
        // One pixel that is not transparent is enough. The area was checked above to be clear of
        // its own row's bars, so the pixel is not one of their grooves.
        for (int l = 0; l <= order; ++l)
        {
            const auto label = meters.getDegreeLabelArea(l);
            bool drawn = false;
            for (int y = label.getY(); y < label.getBottom() && ! drawn; ++y)
                for (int x = label.getX(); x < label.getRight() && ! drawn; ++x)
                    drawn = image.getPixelAt(x, y).getAlpha() > 0;
            EXPECT_TRUE(drawn) << "degree " << l;
        }
    }
    // The sixteen-meter layout has no degree rows, so even degree 0 has an empty label area.
    InputVuMeters meters(levels);
    meters.setInputFormat(2);
    EXPECT_TRUE(meters.getDegreeLabelArea(0).isEmpty());
}

// At 64 channels a level lights its own bar and nothing else.
TEST_F(InputVuMetersTest, EachOfSixtyFourBarsShowsItsOwnChannel)
{
    InputVuMeters meters(levels);
    meters.setBounds(53, 64, InputVuMeters::bankWidth, InputVuMeters::bankHeight);
    meters.setInputFormat(6);
    // Grooves and labels are the same in this picture and the later ones, so any difference comes
    // from the level that was raised.
    const juce::Image silent = pixeltest::snapshot(meters, "InputVuMetersSeventhOrderSilent");
    // Mostly the first and last channels of a degree, where a wrong row would show: 16 and 24
    // enclose degree 4, 49 and 63 degree 7, with 56 in its middle.
    for (const int channel : { 0, 1, 3, 8, 15, 16, 24, 35, 48, 49, 56, 63 })
    {
        SCOPED_TRACE(channel);
        // Clears the channel lit in the previous round, which would otherwise count as a change
        // outside the bar.
        levels.fill(0.0f);
        levels[(size_t) channel] = 1.0f;
        const juce::Image lit = pixeltest::snapshot(meters, "InputVuMetersSeventhOrder" + juce::String(channel));
        const auto bar = meters.getMeter(channel).getBounds();
        int inside = 0, outside = 0;
        for (int y = 0; y < InputVuMeters::bankHeight; ++y)
            for (int x = 0; x < InputVuMeters::bankWidth; ++x)
                if (lit.getPixelAt(x, y) != silent.getPixelAt(x, y))
                    ++(bar.contains(x, y) ? inside : outside);
        EXPECT_GT(inside, bar.getHeight() / 2);
        EXPECT_EQ(outside, 0);
    }
}
} // namespace
