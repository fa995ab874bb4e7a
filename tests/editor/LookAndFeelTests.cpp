/*
 * Checks what the look-and-feel classes draw and how the shared default one is installed. Knobs
 * are compared pixel by pixel with frames copied straight from the embedded strips, after the
 * mapping from position to frame has been tested by itself. Buttons, menus and combo boxes are
 * painted into images, where chosen pixels, contrasts and counts are examined. The last tests
 * cover typefaces and the desktop's default look-and-feel, which is global state, so each of those
 * has to leave it without a pointer to a dead object.
 */
#include "PixelTestUtils.h"

#include "editor/Palette.h"
#include "editor/SferavoxLookAndFeel.h"

#include <cmath>
#include <functional>

using pixeltest::blank;

namespace
{
// Positions and the frames the strips must show for them.
struct FrameCase
{
    // The slider's position as a proportion, 0 to 1.
    float position;
    // Equals position x 126 with the fraction cut off: 0.999 gives 125.87, so 125, and only 1.0
    // reaches the last frame, 126.
    int defaultFrame;  // 127-frame strips: default, width and gain knobs
    // Equals 179 x (position + 0.5) with the fraction cut off, taking 1 from the sum once the
    // position is above 0.5. So 0.25 gives 134.25, frame 134, and 0.75 gives 44.75, frame 44.
    int rotationFrame; // 180-frame strip of the yaw, pitch and roll knobs
};

// The values sit around the places where truncating and rounding differ, and around 0.5, where the
// rotation strip jumps from its last frame to its first. Both ends of the range share rotation
// frame 89.
const FrameCase frameCases[] = {
    { 0.0f, 0, 89 },    { 0.999f, 125, 89 }, { 1.0f, 126, 89 }, { 0.5f, 63, 179 },
    { 0.5001f, 63, 0 }, { 0.25f, 31, 134 },  { 0.75f, 94, 44 }, { 0.49999f, 62, 178 },
};

TEST(LookAndFeelFrames, StripFrameForEveryKnobKind)
{
    for (auto& c : frameCases)
    {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(SferavoxLookAndFeel::frameForPosition(c.position), c.defaultFrame);
        EXPECT_EQ(RotationKnobLookAndFeel::frameForPosition(c.position), c.rotationFrame);
    }
}

// Only the range is asserted, not which frame is picked. NaN needs handling before the conversion
// to int, whose result for NaN is undefined in C++.
TEST(LookAndFeelFrames, PositionsOutsideTheRangeStayInsideTheStrip)
{
    for (float p : { -0.5f, 1.5f, std::nanf(""), 1000.0f })
    {
        SCOPED_TRACE(p);
        const int f = SferavoxLookAndFeel::frameForPosition(p);
        EXPECT_TRUE(f >= 0 && f <= 126);
        const int r = RotationKnobLookAndFeel::frameForPosition(p);
        EXPECT_TRUE(r >= 0 && r <= 179);
    }
}

//==============================================================================
// What a look-and-feel draws for a knob at p, in an image the size of the slider.
juce::Image drawKnob(juce::LookAndFeel& lookAndFeel, float p, int width, int height)
{
    // The slider is only an argument the drawing call requires; the position and the size are
    // passed directly. The image is larger than the area passed, because some knobs are drawn
    // beyond the width they are given: the stretched gain knob ends at x = 135 for a width of 90.
    juce::Slider slider(juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
    juce::Image image = blank(200, 80);
    juce::Graphics g(image);
    lookAndFeel.drawRotarySlider(g, 0, 0, width, height, p, 0.0f, juce::MathConstants<float>::twoPi, slider);
    return image;
}

// The reference: one frame of a strip copied into a rectangle, straight from the
// picture, as the knob's table says it should appear.
juce::Image frameAt(const juce::Image& strip, int frame, juce::Rectangle<int> sourceInFrame, juce::Rectangle<int> destination)
{
    // The image has the same size as the one in drawKnob, so the two can be compared pixel for
    // pixel. Frames lie below one another, 70 pixels apart: frame 125 with a source starting at y
    // = 5 is read from row 8755. Source and destination may differ in size, in which case the
    // frame is scaled.
    juce::Image image = blank(200, 80);
    juce::Graphics g(image);
    g.drawImage(strip, destination.getX(), destination.getY(), destination.getWidth(), destination.getHeight(), sourceInFrame.getX(),
                70 * frame + sourceInFrame.getY(), sourceInFrame.getWidth(), sourceInFrame.getHeight());
    return image;
}

// One knob drawn at one position, with the strip, frame and rectangles that must reproduce it.
struct KnobCase
{
    const char* name;
    // A factory rather than an object, so each case draws with a fresh look-and-feel and the table
    // can be built from plain copies.
    std::function<std::unique_ptr<juce::LookAndFeel>()> make;
    juce::Image strip;
    float position;
    int frame;
    // Relative to the top left of the frame, not of the strip.
    juce::Rectangle<int> source;
    juce::Rectangle<int> destination;
    // The width handed to the drawing call; the height is 70 in every case.
    int sliderWidth;
};

TEST(LookAndFeelKnobs, EachKnobDrawsItsFrameIntoItsRectangle)
{
    const auto defaultStrip = pixeltest::embedded("knobDefault_png");
    const auto gainStrip = pixeltest::embedded("knobGain_png");
    const auto rotationStrip = pixeltest::embedded("knobRotation_png");
    // Without this check a missing strip could leave both the drawn image and the reference empty,
    // and they would match.
    ASSERT_TRUE(defaultStrip.isValid() && gainStrip.isValid() && rotationStrip.isValid());

    auto alt = [] { return std::make_unique<SferavoxLookAndFeel>(); };
    auto width = [] { return std::make_unique<WidthKnobLookAndFeel>(); };
    auto gain = [] { return std::make_unique<GainKnobLookAndFeel>(); };
    auto rotation = [] { return std::make_unique<RotationKnobLookAndFeel>(); };

    // Positions are chosen so that rounding would give another frame: 0.3 x 126 = 37.8 must show
    // 37, and 0.8 x 126 = 100.8 must show 100. The width knob shrinks 60 pixels to 48, and the
    // gain knob stretches horizontally from 70 to 90 while its height stays.
    const KnobCase cases[] = {
        { "default p=0", alt, defaultStrip, 0.0f, 0, { 5, 5, 60, 60 }, { 50, 8, 60, 60 }, 70 },
        { "default p=0.999", alt, defaultStrip, 0.999f, 125, { 5, 5, 60, 60 }, { 50, 8, 60, 60 }, 70 },
        { "default p=1", alt, defaultStrip, 1.0f, 126, { 5, 5, 60, 60 }, { 50, 8, 60, 60 }, 70 },
        { "width p=0.999", width, defaultStrip, 0.999f, 125, { 5, 5, 60, 60 }, { 37, 8, 48, 48 }, 48 },
        { "width p=0.3", width, defaultStrip, 0.3f, 37, { 5, 5, 60, 60 }, { 37, 8, 48, 48 }, 48 },
        { "gain p=0.504", gain, gainStrip, 0.504f, 63, { 0, 0, 70, 70 }, { 45, 0, 70, 70 }, 70 },
        { "gain stretched to 90", gain, gainStrip, 0.8f, 100, { 0, 0, 70, 70 }, { 45, 0, 90, 70 }, 90 },
        { "rotation p=0.5", rotation, rotationStrip, 0.5f, 179, { 0, 0, 70, 70 }, { 0, 0, 70, 70 }, 70 },
        { "rotation p=0.5001", rotation, rotationStrip, 0.5001f, 0, { 0, 0, 70, 70 }, { 0, 0, 70, 70 }, 70 },
        { "rotation p=0", rotation, rotationStrip, 0.0f, 89, { 0, 0, 70, 70 }, { 0, 0, 70, 70 }, 70 },
        { "rotation p=1", rotation, rotationStrip, 1.0f, 89, { 0, 0, 70, 70 }, { 0, 0, 70, 70 }, 70 },
        { "rotation p=0.75", rotation, rotationStrip, 0.75f, 44, { 0, 0, 70, 70 }, { 0, 0, 70, 70 }, 70 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto lookAndFeel = c.make();
        const juce::Image drawn = drawKnob(*lookAndFeel, c.position, c.sliderWidth, 70);
        EXPECT_EQ(pixeltest::countDifferentPixels(drawn, frameAt(c.strip, c.frame, c.source, c.destination)), 0);

        // The neighbouring frames look different, so the match above pins the frame.
        const int frames = c.strip.getHeight() / 70;
        // The first and last frames have a neighbour on one side only, so an index outside the
        // strip is skipped.
        for (int neighbour : { c.frame - 1, c.frame + 1 })
            if (neighbour >= 0 && neighbour < frames)
            {
                EXPECT_GT(pixeltest::countDifferentPixels(drawn, frameAt(c.strip, neighbour, c.source, c.destination)), 0);
            }

        // Nothing is drawn outside the destination.
        for (int y = 0; y < drawn.getHeight(); ++y)
            for (int x = 0; x < drawn.getWidth(); ++x)
                if (! c.destination.contains(x, y))
                {
                    ASSERT_EQ(drawn.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;
                }
    }
}

// The sliders ask for a box 45 wide, but the expected boxes are 41 and 37 wide, so their bounds
// must come from the look-and-feel's own layout. The width knob's box even starts 2 pixels left of
// the slider.
TEST(LookAndFeelKnobs, GainAndWidthPlaceTheirValueBoxes)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<juce::LookAndFeel> lookAndFeel;
        juce::Rectangle<int> sliderBounds;
        juce::Rectangle<int> textBox;
    };
    Case cases[] = { { "gain", std::make_unique<GainKnobLookAndFeel>(), { 395, 323, 114, 70 }, { 2, 37, 41, 15 } },
                     { "width", std::make_unique<WidthKnobLookAndFeel>(), { 31, 328, 93, 56 }, { -2, 32, 37, 15 } } };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::Slider slider(juce::Slider::RotaryVerticalDrag, juce::Slider::TextBoxLeft);
        slider.setLookAndFeel(c.lookAndFeel.get());
        slider.setTextBoxStyle(juce::Slider::TextBoxLeft, false, 45, 15);
        slider.setBounds(c.sliderBounds);

        juce::Component* box = nullptr;
        // JUCE's slider keeps its value box as a child Label, which is found here by type.
        for (auto* child : slider.getChildren())
            if (dynamic_cast<juce::Label*>(child) != nullptr)
                box = child;
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->getBounds(), c.textBox);
        // The slider does not own the look-and-feel, which belongs to the case, so it is detached
        // before it goes out of scope.
        slider.setLookAndFeel(nullptr);
    }
}

//==============================================================================
// A text button's background as the look-and-feel paints it.
juce::Image paintButton(juce::LookAndFeel& lookAndFeel, int width, int height, bool toggled, const juce::String& name)
{
    // The button has no text, so the picture holds the background and the toggle frame alone. The
    // look-and-feel is the caller's and is detached before the button is destroyed.
    juce::TextButton button;
    button.setLookAndFeel(&lookAndFeel);
    button.setSize(width, height);
    button.setToggleState(toggled, juce::dontSendNotification);
    juce::Image image = pixeltest::snapshot(button, name);
    button.setLookAndFeel(nullptr);
    return image;
}

TEST(LookAndFeelButtons, ToggledButtonGetsARedFrameOverItsShape)
{
    SferavoxLookAndFeel lookAndFeel;
    const juce::Image off = paintButton(lookAndFeel, 80, 24, false, "AltButtonOff");
    const juce::Image on = paintButton(lookAndFeel, 80, 24, true, "AltButtonOn");
    // Red at alpha 0xe6, which is 230 of 255.
    const juce::Colour frameRed(0xe6ff0000);

    // The shape: rounded, so its corner pixel stays empty, and filled inside.
    EXPECT_EQ(off.getPixelAt(0, 0).getAlpha(), 0);
    EXPECT_GT(off.getPixelAt(40, 12).getAlpha(), 200);
    // Makes sure the edge is not already red while the button is off; otherwise the checks below
    // would prove nothing.
    EXPECT_FALSE(pixeltest::sameColour(off.getPixelAt(40, 0), frameRed, 40));

    // Toggled on: the red frame runs along all four edges. In the corners, where the
    // shape is rounded off, it is the frame's colour alone; along the edges it lies
    // over the shape's light outline.
    for (auto p : { juce::Point<int>(0, 0), { 79, 0 }, { 0, 23 }, { 79, 23 } })
        EXPECT_TRUE(pixeltest::sameColour(on.getPixelAt(p.x, p.y), frameRed, 3))
            << p.toString() << " " << on.getPixelAt(p.x, p.y).toString();
    for (auto p : { juce::Point<int>(40, 0), { 40, 23 }, { 0, 12 }, { 79, 12 } })
    {
        // The frame lets about a tenth of what lies beneath show through: a white outline would
        // leave green and blue at 25, under the limit of 30. Two layers can also add up to more
        // alpha than the frame's own 230.
        const auto c = on.getPixelAt(p.x, p.y);
        EXPECT_TRUE(c.getRed() > 240 && c.getGreen() < 30 && c.getBlue() < 30 && c.getAlpha() >= 230)
            << p.toString() << " " << c.toString();
    }
    // Toggling adds the frame and must leave the middle of the button exactly as it was.
    EXPECT_EQ(on.getPixelAt(40, 12), off.getPixelAt(40, 12));
}

// Toggling must not bring the red frame back for this look, so both states have to come out fully
// transparent.
TEST(LookAndFeelButtons, TransparentButtonDrawsNeitherShapeNorFrame)
{
    TextOnlyButtonLookAndFeel lookAndFeel;
    EXPECT_TRUE(pixeltest::isTransparent(paintButton(lookAndFeel, 180, 28, false, "TransparentButtonOff")));
    EXPECT_TRUE(pixeltest::isTransparent(paintButton(lookAndFeel, 180, 28, true, "TransparentButtonOn")));
}

// At this width there is no room for the shape, so the untoggled button is empty, yet the frame
// must still cover all 20 pixels of the column.
TEST(LookAndFeelButtons, OnePixelWideButtonDrawsOnlyTheToggleFrame)
{
    SferavoxLookAndFeel lookAndFeel;
    EXPECT_TRUE(pixeltest::isTransparent(paintButton(lookAndFeel, 1, 20, false, "NarrowButtonOff")));
    const juce::Image on = paintButton(lookAndFeel, 1, 20, true, "NarrowButtonOn");
    for (int y = 0; y < 20; ++y)
        EXPECT_TRUE(pixeltest::sameColour(on.getPixelAt(0, y), juce::Colour(0xe6ff0000), 3)) << y << " " << on.getPixelAt(0, y).toString();
}

// A text button of the look drawn in a given state over an opaque backdrop, with
// or without its text.
juce::Image paintOver(juce::LookAndFeel& lookAndFeel, juce::TextButton& button, juce::Colour backdrop, juce::Button::ButtonState state,
                      bool withText)
{
    // The caller paints the same button many times, so its text is kept here and put back at the
    // end.
    const juce::String text = button.getButtonText();
    button.setLookAndFeel(&lookAndFeel);
    button.setSize(40, 20);
    button.setState(state);
    if (! withText)
        button.setButtonText({});
    // A software image, so its pixels can be read back directly.
    juce::Image image(juce::Image::ARGB, 40, 20, true, juce::SoftwareImageType());
    {
        // The graphics context lives only in this block and is gone before the image is returned.
        // The backdrop goes first because the button is laid over it, as in a real window.
        juce::Graphics g(image);
        g.fillAll(backdrop);
        button.paintEntireComponent(g, false);
    }
    button.setButtonText(text);
    button.setLookAndFeel(nullptr);
    return image;
}

TEST(LookAndFeelButtons, TextStandsOutFromTheButtonInEveryState)
{
    // A plain text button (the Standalone's "Test") and the two buttons of an
    // IncDecButtons slider, over the panels' body and over a light dialog.
    SferavoxLookAndFeel lookAndFeel;
    // Serves only as the argument for creating the two buttons; they are never added to it. The
    // calls return buttons the caller must delete, hence the unique pointers.
    juce::Slider slider;
    std::unique_ptr<juce::Button> plus(lookAndFeel.createSliderButton(slider, true));
    std::unique_ptr<juce::Button> minus(lookAndFeel.createSliderButton(slider, false));
    juce::TextButton test("Test");
    const struct
    {
        const char* name;
        juce::TextButton* button;
        bool pointingHand;
    } buttons[] = { { "Test", &test, false },
                    { "+", dynamic_cast<juce::TextButton*>(plus.get()), true },
                    { "-", dynamic_cast<juce::TextButton*>(minus.get()), true } };

    for (const auto& b : buttons)
    {
        SCOPED_TRACE(b.name);
        // The casts above give null if the look-and-feel makes some other kind of button, so this
        // stops before the pointer is used.
        ASSERT_NE(b.button, nullptr);
        EXPECT_EQ(b.button->getMouseCursor() == juce::MouseCursor::PointingHandCursor, b.pointingHand);
        for (const auto backdrop : { juce::Colour(Palette::panelBody), juce::Colour(0xffe0e0e0) })
            for (const auto state : { juce::Button::buttonNormal, juce::Button::buttonOver, juce::Button::buttonDown })
            {
                const auto with = paintOver(lookAndFeel, *b.button, backdrop, state, true);
                const auto without = paintOver(lookAndFeel, *b.button, backdrop, state, false);
                EXPECT_GE(pixeltest::textContrast(with, without, { 0, 0, 40, 20 }), 4.5) << backdrop.toString() << " state " << (int) state;
            }
    }
    EXPECT_EQ(buttons[1].button->getButtonText(), "+");
    // The label is a single character of three UTF-8 bytes, not the ASCII hyphen that names the
    // case.
    EXPECT_EQ(buttons[2].button->getButtonText(), juce::String::fromUTF8("\xe2\x88\x92"));
}

//==============================================================================
TEST(LookAndFeelMenus, DarkMenuLightItemsAccentHighlightGreyedDisabledAndTicks)
{
    // All items are painted into one image, as in a real menu, and every check below reads that
    // image.
    SferavoxLookAndFeel lookAndFeel;
    const struct Row
    {
        // Later checks address the rows by index: 0 plain, 1 highlighted, 2 disabled, 3 ticked, 4
        // separator, 5 ticked and highlighted. Adding a row anywhere but the end shifts them.
        const char* text;
        bool separator, active, highlighted, ticked;
    } rows[] = {
        { "Plain", false, true, false, false },     { "Highlighted", false, true, true, false },
        { "Disabled", false, false, false, false }, { "Ticked", false, true, false, true },
        { "", true, true, false, false },           { "Ticked highlighted", false, true, true, true },
    };
    constexpr int width = 160, rowHeight = 19, border = 2;
    // Six rows of 19 pixels and a border of 2 above and below make 118.
    const int height = (int) std::size(rows) * rowHeight + 2 * border;
    juce::Image menu(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    const auto rowArea = [&](int i) { return juce::Rectangle<int>(border, border + i * rowHeight, width - 2 * border, rowHeight); };
    {
        juce::Graphics g(menu);
        lookAndFeel.drawPopupMenuBackground(g, width, height);
        for (int i = 0; i < (int) std::size(rows); ++i)
        {
            const auto& r = rows[i];
            // Apart from the four flags and the text, the items are bare: no submenu, shortcut,
            // icon or text colour of their own.
            lookAndFeel.drawPopupMenuItem(g, rowArea(i), r.separator, r.active, r.highlighted, r.ticked, false, r.text, {}, nullptr,
                                          nullptr);
        }
    }
    pixeltest::save(menu, "PopupMenuItems");

    // Opaque and dark, with a frame around it.
    const juce::Colour background = menu.getPixelAt(width - 10, rowArea(0).getCentreY());
    EXPECT_EQ(background.getAlpha(), 255);
    EXPECT_LT(pixeltest::luminance(background), 0.03);
    // The leftmost column belongs to the border, so a difference there shows the frame.
    EXPECT_NE(menu.getPixelAt(0, height / 2), background);

    // Finds the highest contrast of any pixel in the area against the given colour, which stands
    // for the solid core of the glyphs, as their smoothed edges are weaker. It starts at 1, the
    // ratio of two equal colours.
    const auto strongest = [&](juce::Rectangle<int> area, juce::Colour against)
    {
        double best = 1.0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                best = std::max(best, pixeltest::contrast(menu.getPixelAt(x, y), against));
        return best;
    };
    // Tests the hue by its channels instead of one exact colour, so smoothed pixels can still
    // count as accent.
    const auto isAccent = [](juce::Colour c) { return c.getBlue() > c.getRed() + 60 && c.getGreen() > c.getRed() + 50; };
    // The column at the left reserved for the tick: 19 x 5 / 4 is 23 in whole pixels.
    const int iconWidth = rowHeight * 5 / 4;

    // Light text on the dark ground; a greyed item is legible but far weaker.
    const double plain = strongest(rowArea(0), background);
    // The limits on both sides matter: above 1.8 the text can still be seen, below 4.5 it cannot
    // be taken for an active item.
    const double disabled = strongest(rowArea(2), background);
    EXPECT_GE(plain, 12.0);
    EXPECT_GT(disabled, 1.8);
    EXPECT_LT(disabled, 4.5);

    // Highlighted rows are filled with the accent, and their text stands out from it.
    for (int i : { 1, 5 })
    {
        // Taken near the right end, past the short texts, so that it is the fill and not a glyph.
        const juce::Colour fill = menu.getPixelAt(width - 10, rowArea(i).getCentreY());
        EXPECT_TRUE(isAccent(fill)) << i << " " << fill.toString();
        // The tick's column is cut off, so in row 5 the contrast is that of the text and not of
        // the tick.
        EXPECT_GE(strongest(rowArea(i).withTrimmedLeft(iconWidth), fill), 4.5) << i;
    }

    // A tick in the accent before a ticked item; none before the others.
    const auto tickPixels = [&](int i)
    {
        // Counts everything that differs from the menu's plain background. This works only for
        // rows without a highlight, whose fill would make every pixel count.
        int count = 0;
        const auto icon = rowArea(i).withWidth(iconWidth);
        for (int y = icon.getY(); y < icon.getBottom(); ++y)
            for (int x = icon.getX(); x < icon.getRight(); ++x)
                count += menu.getPixelAt(x, y) != background ? 1 : 0;
        return count;
    };
    EXPECT_EQ(tickPixels(0), 0);
    EXPECT_GT(tickPixels(3), 10);
    // Counting changed pixels does not show their colour, so the accent ones are counted
    // separately. The luminance limit leaves out the dark, smoothed rim of the tick.
    int accentTick = 0;
    const auto tickArea = rowArea(3).withWidth(iconWidth);
    for (int y = tickArea.getY(); y < tickArea.getBottom(); ++y)
        for (int x = tickArea.getX(); x < tickArea.getRight(); ++x)
            accentTick += isAccent(menu.getPixelAt(x, y)) && pixeltest::luminance(menu.getPixelAt(x, y)) > 0.2 ? 1 : 0;
    EXPECT_GT(accentTick, 5);

    // The separator is a single thin line across the row.
    const auto separator = rowArea(4);
    int lines = 0;
    for (int y = separator.getY(); y < separator.getBottom(); ++y)
    {
        int different = 0;
        for (int x = separator.getX(); x < separator.getRight(); ++x)
            different += menu.getPixelAt(x, y) != background ? 1 : 0;
        // The row is 156 pixels wide, so a line needs more than 117 changed pixels and may stop
        // short of the ends. Any other pixel row has to be untouched, which rules out a second,
        // partial or blurred line.
        if (different > separator.getWidth() * 3 / 4)
            ++lines;
        else
            EXPECT_EQ(different, 0) << y;
    }
    EXPECT_EQ(lines, 1);
}

//==============================================================================
juce::Image paintComboBox(juce::LookAndFeel& lookAndFeel, bool enabled)
{
    // Declared before the box, so it is destroyed after it and the box can still leave its parent
    // in order.
    juce::Component parent;
    juce::ComboBox box;
    parent.setSize(120, 24);
    parent.addAndMakeVisible(box);
    box.setLookAndFeel(&lookAndFeel);
    box.setBounds(0, 0, 120, 24);
    box.setEnabled(enabled);
    juce::Image image = pixeltest::snapshot(box, enabled ? "ComboBoxEnabled" : "ComboBoxDisabled");
    box.setLookAndFeel(nullptr);
    return image;
}

TEST(LookAndFeelComboBox, BlackBoxTranslucentFrameAndSameArrowsWhenDisabled)
{
    SferavoxLookAndFeel lookAndFeel;
    const juce::Image enabled = paintComboBox(lookAndFeel, true);
    const juce::Image disabled = paintComboBox(lookAndFeel, false);

    // Inside: opaque black; the 1-pixel frame: white at alpha 0x33 over black.
    EXPECT_EQ(enabled.getPixelAt(10, 12), juce::Colour(0xff000000));
    EXPECT_TRUE(pixeltest::sameColour(enabled.getPixelAt(10, 0), juce::Colour(0xff333333), 2)) << enabled.getPixelAt(10, 0).toString();

    // The arrows sit in the button area at the right: white at 0.7 alpha over black.
    int arrowPixels = 0;
    // The button area is the rightmost 24 pixels, starting at x = 96; column 119 is the frame. The
    // frame's grey of 0x33 in the top and bottom rows is far below 150 and is not counted.
    for (int y = 0; y < 24; ++y)
        for (int x = 96; x < 119; ++x)
            if (enabled.getPixelAt(x, y).getRed() > 150)
                ++arrowPixels;
    EXPECT_GT(arrowPixels, 10);
    // Smoothed edges are darker, so the brightest pixel is one the arrow covers fully and shows
    // its true colour.
    int brightest = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 96; x < 119; ++x)
            brightest = juce::jmax(brightest, (int) enabled.getPixelAt(x, y).getRed());
    EXPECT_NEAR(brightest, 179, 2); // 0.7 x 255.996 truncated

    // Compares the inside of the button area only; the frame's rows and column are left out.
    for (int y = 1; y < 23; ++y)
        for (int x = 96; x < 119; ++x)
            ASSERT_EQ(enabled.getPixelAt(x, y), disabled.getPixelAt(x, y)) << x << ", " << y;
}

//==============================================================================
TEST(LookAndFeelTypeface, DefaultFontsBecomeRobotoOtherFamiliesStay)
{
    SferavoxLookAndFeel lookAndFeel;
    // Shows which typeface the framework itself would choose, as the reference for fonts that must
    // pass through unchanged.
    juce::LookAndFeel_V3 plain;

    const auto sans = lookAndFeel.getTypefaceForFont(juce::Font(14.0f));
    ASSERT_NE(sans, nullptr);
    EXPECT_EQ(sans->getName(), "Roboto");

    const juce::Font arial("Arial", 14.0f, juce::Font::plain);
    const auto arialFace = lookAndFeel.getTypefaceForFont(arial);
    const auto frameworkFace = plain.getTypefaceForFont(arial);
    ASSERT_NE(arialFace, nullptr);
    EXPECT_NE(arialFace->getName(), "Roboto");
    // Compared with the framework's choice and not with the name Arial, since a system without
    // that font substitutes another.
    EXPECT_EQ(arialFace->getName(), frameworkFace->getName());
}

TEST(LookAndFeelTypeface, FixedFontsForButtonsAndComboBoxes)
{
    SferavoxLookAndFeel lookAndFeel;
    juce::TextButton button;
    juce::ComboBox box;
    // The button height of 40 passed here must not scale the font, which stays at 13.
    const juce::Font buttonFont = lookAndFeel.getTextButtonFont(button, 40);
    const juce::Font boxFont = lookAndFeel.getComboBoxFont(box);
    EXPECT_FLOAT_EQ(buttonFont.getHeight(), 13.0f);
    EXPECT_FLOAT_EQ(boxFont.getHeight(), 14.0f);
    EXPECT_EQ(buttonFont.getStyleFlags(), juce::Font::plain);
    EXPECT_EQ(boxFont.getStyleFlags(), juce::Font::plain);
}

//==============================================================================
TEST(BrightfoldLookAndFeelSharing, OneInstanceIsTheDesktopDefaultWhileHeld)
{
    auto& desktop = juce::Desktop::getInstance();
    {
        // Two holders share one reference-counted object, which lives until the last of them is
        // gone.
        juce::SharedResourcePointer<DefaultLookAndFeel> first;
        juce::SharedResourcePointer<DefaultLookAndFeel> second;
        EXPECT_EQ(&first.get(), &second.get());
        EXPECT_EQ(&desktop.getDefaultLookAndFeel(), &first.get());

        // Every default font of every component is now drawn in Roboto.
        EXPECT_EQ(juce::Font(15.0f).getTypefacePtr()->getName(), "Roboto");
        juce::Label label("label", "Roboto");
        // The label was given no look-and-feel of its own and has no parent, so it falls back to
        // the desktop's default.
        EXPECT_EQ(&label.getLookAndFeel(), &first.get());
    }
    // Both holders are gone, so the instance is destroyed and must have withdrawn itself as the
    // default.
    EXPECT_EQ(dynamic_cast<DefaultLookAndFeel*>(&desktop.getDefaultLookAndFeel()), nullptr);
    // The same 15-pixel font as above is asked for again; a typeface remembered from the time of
    // the shared instance must not come back.
    EXPECT_NE(juce::Font(15.0f).getTypefacePtr()->getName(), "Roboto");

    // A new holder makes a new instance, which is the default again.
    juce::SharedResourcePointer<DefaultLookAndFeel> again;
    EXPECT_EQ(&desktop.getDefaultLookAndFeel(), &again.get());
}

TEST(BrightfoldLookAndFeelSharing, LeavesADefaultInstalledByOthersAlone)
{
    auto& desktop = juce::Desktop::getInstance();
    // Declared outside the inner block, so it is still alive when the shared instance goes.
    SferavoxLookAndFeel other;
    {
        juce::SharedResourcePointer<DefaultLookAndFeel> shared;
        // Replaces the shared instance as the default while it is still held. On its release it
        // may withdraw only itself, so this one has to stay.
        desktop.setDefaultLookAndFeel(&other);
    }
    EXPECT_EQ(&desktop.getDefaultLookAndFeel(), &other);
    // Gives the desktop its built-in default back while the local object still exists, so that
    // later tests do not inherit it.
    desktop.setDefaultLookAndFeel(nullptr);
}
} // namespace
