/*
 * Checks the embedded pictures against what the window's layout expects of them: size,
 * transparency, and the pixels that must line up with meters, buttons and knobs. Each test loads
 * its pictures by resource name, and most read single pixels, so a redrawn picture passes as long
 * as these fixed points hold. The last part composes the pictures with live components into a mock
 * window and saves one snapshot per view; there only the size is asserted, and the rest is for the
 * eye.
 */
#include "PixelTestUtils.h"

#include "editor/Lissajous.h"
#include "editor/SferavoxLookAndFeel.h"
#include "editor/VuMeter.h"

#include <cmath>

namespace
{
enum class Alpha
{
    opaque,      // every pixel fully covered
    transparent, // has see-through pixels
    // Skips both coverage checks, but the picture must still not be wholly transparent.
    any
};

struct PictureCase
{
    const char* name;
    int width;
    int height;
    Alpha alpha;
};

// The knob pictures are tall strips whose heights are whole multiples of their 70 pixel width:
// 8890 is 127 squares and 12600 is 180.
const PictureCase pictures[] = {
    { "InterfaceSferavoxtete3D_nue_HD_jpg", 520, 394, Alpha::opaque },
    { "InterfaceSferavoxgoniometre_nue_HD_jpg", 520, 394, Alpha::opaque },
    { "ambiXO1_png", 43, 7, Alpha::transparent },
    { "ambiXO2_png", 43, 7, Alpha::transparent },
    { "ambiXO3_png", 43, 7, Alpha::transparent },
    { "gear_png", 22, 22, Alpha::transparent },
    { "reset_png", 22, 22, Alpha::transparent },
    { "iconGoniometer_png", 19, 19, Alpha::any },
    { "iconCube_png", 19, 19, Alpha::any },
    { "logoOrvanta_png", 59, 30, Alpha::opaque },
    { "logoYoutube_png", 59, 30, Alpha::opaque },
    { "logoFacebook_png", 59, 30, Alpha::opaque },
    { "logoCustom_png", 59, 30, Alpha::opaque },
    { "headerMark_png", 4, 16, Alpha::transparent },
    { "welcome_png", 220, 268, Alpha::any },
    { "knobDefault_png", 70, 8890, Alpha::transparent },
    { "knobGain_png", 70, 8890, Alpha::transparent },
    { "knobRotation_png", 70, 12600, Alpha::transparent },
    { "vuMeterVertical_png", 10, 143, Alpha::opaque },
    { "vuScale4_png", 35, 210, Alpha::any },
    { "vuScale9_png", 35, 210, Alpha::any },
    { "vuScale16_png", 35, 210, Alpha::any },
};

// Stops at the first pixel below full alpha. An image without pixels counts as opaque, so callers
// check that it is valid first.
bool allOpaque(const juce::Image& image)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() != 255)
                return false;
    return true;
}

TEST(Artwork, EveryPictureIsEmbeddedAtItsSize)
{
    for (auto& p : pictures)
    {
        SCOPED_TRACE(p.name);
        const juce::Image image = pixeltest::embedded(p.name);
        // Must come before the pixel checks, which have nothing to look at in an invalid image.
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), p.width);
        EXPECT_EQ(image.getHeight(), p.height);
        if (p.alpha == Alpha::opaque)
        {
            EXPECT_TRUE(allOpaque(image));
        }
        if (p.alpha == Alpha::transparent)
        {
            // A single pixel below full alpha is enough to pass.
            EXPECT_FALSE(allOpaque(image));
        }
        EXPECT_FALSE(pixeltest::isTransparent(image));
    }
}

TEST(Artwork, MeterStripBands)
{
    const juce::Image strip = pixeltest::embedded("vuMeterVertical_png");
    ASSERT_TRUE(strip.isValid());
    // Once every row is known to be uniform, the checks below need to read column 0 only.
    for (int y = 0; y < 143; ++y)
        for (int x = 1; x < 10; ++x)
            ASSERT_EQ(strip.getPixelAt(x, y), strip.getPixelAt(0, y)) << "row " << y << " varies across its width";

    // The strip runs from top to bottom: red in rows 0 to 20, orange to yellow in 21 to 36, yellow
    // to green in 37 to 109, and green in 110 to 142.
    for (int y = 0; y <= 20; ++y)
        EXPECT_EQ(strip.getPixelAt(0, y), juce::Colour(255, 1, 1)) << y;
    for (int y = 110; y <= 142; ++y)
        EXPECT_EQ(strip.getPixelAt(0, y), juce::Colour(59, 240, 40)) << y;
    // Rows 36 and 37 are where the two ramps meet, so both must be the same yellow, give or take
    // 3.
    EXPECT_TRUE(pixeltest::sameColour(strip.getPixelAt(0, 36), juce::Colour(252, 249, 97), 3));
    EXPECT_TRUE(pixeltest::sameColour(strip.getPixelAt(0, 37), juce::Colour(252, 249, 97), 3));

    // Orange at the start of the second band, and green rising as red falls below it.
    const auto orange = strip.getPixelAt(0, 21);
    EXPECT_GT(orange.getRed(), 240);
    EXPECT_TRUE(orange.getGreen() > 80 && orange.getGreen() < 200) << orange.toString();
    // Starts one row into the band because each row is compared with the one above. Equal
    // neighbours pass, so the ramp may move in steps.
    for (int y = 22; y <= 36; ++y)
        EXPECT_GE(strip.getPixelAt(0, y).getGreen(), strip.getPixelAt(0, y - 1).getGreen()) << y;
    for (int y = 38; y <= 109; ++y)
        EXPECT_LE(strip.getPixelAt(0, y).getRed(), strip.getPixelAt(0, y - 1).getRed()) << y;
}

TEST(Artwork, HeaderMarkIsALineWithATick)
{
    const juce::Image mark = pixeltest::embedded("headerMark_png");
    const juce::Colour grey(212, 222, 215);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // The line is column 3 over the full height and the tick is row 8 over the full width;
            // the other pixels must be fully clear.
            const bool drawn = x == 3 || y == 8;
            EXPECT_EQ(mark.getPixelAt(x, y), drawn ? grey : juce::Colour(0x00000000)) << x << ", " << y;
        }
}

TEST(Artwork, ScaleGroovesLieUnderTheMeterColumns)
{
    struct Case
    {
        int format;
        const char* scale;
    };
    // Outlives the meters built on it in each round of the loop.
    std::array<float, InputVuMeters::numMeters> levels{};
    for (auto c : { Case{ 0, "vuScale4_png" }, Case{ 1, "vuScale9_png" }, Case{ 2, "vuScale16_png" } })
    {
        SCOPED_TRACE(c.format);
        const juce::Image scale = pixeltest::embedded(c.scale);
        InputVuMeters meters(levels);
        meters.setInputFormat(c.format);

        // One flag per column of the 35 pixel wide scale. A visible meter has to lie within
        // columns 0 to 34, as its x is used as the index.
        bool underMeter[35] = {};
        for (int i = 0; i < 16; ++i)
            if (meters.getMeter(i).isVisible())
                for (int x = meters.getMeter(i).getX(); x < meters.getMeter(i).getRight(); ++x)
                    underMeter[x] = true;

        // At mid height every meter column is lighter than every column between meters.
        float darkestGroove = 1.0f, lightestGap = 0.0f;
        // Tracks the darkest column under a meter and the lightest one between meters, so a single
        // misplaced groove fails. The edge columns 0 and 34 never count as gaps.
        for (int x = 0; x < 35; ++x)
        {
            const float brightness = scale.getPixelAt(x, 100).getBrightness();
            if (underMeter[x])
                darkestGroove = juce::jmin(darkestGroove, brightness);
            else if (x > 0 && x < 34)
                lightestGap = juce::jmax(lightestGap, brightness);
        }
        EXPECT_GT(darkestGroove, lightestGap);
    }
}

TEST(Artwork, BackgroundsMarkTheirFixedPlaces)
{
    // The point (268, 168) is the middle of the 250 by 250 view that the mock window places at
    // (143, 43): 143 + 125 and 43 + 125.
    const juce::Image head = pixeltest::embedded("InterfaceSferavoxtete3D_nue_HD_jpg");
    const juce::Image goniometer = pixeltest::embedded("InterfaceSferavoxgoniometre_nue_HD_jpg");

    // The light disc of the head view against the dark goniometer, at the view's centre.
    EXPECT_GT(head.getPixelAt(268, 168).getBrightness(), 0.8f);
    EXPECT_LT(goniometer.getPixelAt(268, 168).getBrightness(), 0.25f);
    EXPECT_LT(goniometer.getPixelAt(268 + 40, 168 + 1).getBrightness(), 0.25f);

    for (auto* background : { &head, &goniometer })
    {
        // The black R disc under the reset button, with its light letter.
        EXPECT_LT(background->getPixelAt(352, 247).getBrightness(), 0.1f);
        // Columns 352 and 365 lie on either side of the letter, which is searched for in columns
        // 354 to 363.
        EXPECT_LT(background->getPixelAt(365, 247).getBrightness(), 0.1f);
        // Only the brightest pixel counts, so the letter's exact shape is left open.
        float brightest = 0.0f;
        for (int y = 242; y < 253; ++y)
            for (int x = 354; x < 364; ++x)
                brightest = juce::jmax(brightest, background->getPixelAt(x, y).getBrightness());
        EXPECT_GT(brightest, 0.7f);

        // Dark window and header: a trustworthy dark look rather than a light one.
        EXPECT_LT(background->getPixelAt(300, 15).getBrightness(), 0.1f);
        EXPECT_LT(background->getPixelAt(120, 340).getBrightness(), 0.2f);
    }
}

TEST(Artwork, ResetArrowIsAnOpenRingAroundAClearMiddle)
{
    const juce::Image arrow = pixeltest::embedded("reset_png");
    ASSERT_TRUE(arrow.isValid());
    {
        // Ten times the size, for looking at only; no check reads it. A software image takes the
        // drawing straight into its pixels, so it can be saved while the graphics context still
        // exists.
        juce::Image enlarged(juce::Image::ARGB, 220, 220, true, juce::SoftwareImageType());
        juce::Graphics g(enlarged);
        g.fillAll(juce::Colours::black);
        g.drawImageTransformed(arrow, juce::AffineTransform::scale(10.0f));
        pixeltest::save(enlarged, "ResetArrowEnlarged");
    }

    // Solid white on the circle at the bottom and the sides, as the reset button's
    // hover image round the window's R mark...
    const float centre = 11.0f, radius = 8.0f;
    // Degrees run clockwise from the top, hence sine for x and minus cosine for y. At 135 degrees
    // both offsets are 5.66, which gives pixel (16, 16).
    for (float degrees : { 90.0f, 135.0f, 180.0f, 225.0f, 270.0f })
    {
        const float angle = juce::degreesToRadians(degrees);
        const int x = (int) std::floor(centre + radius * std::sin(angle)), y = (int) std::floor(centre - radius * std::cos(angle));
        const auto c = arrow.getPixelAt(x, y);
        // Short of 255, to allow for a softened edge.
        EXPECT_GT(c.getAlpha(), 200) << degrees;
        EXPECT_GT(c.getBrightness(), 0.95f) << degrees;
    }
    // ...open just right of the top, and clear in the middle where the letter shows.
    EXPECT_EQ(arrow.getPixelAt(14, 3).getAlpha(), 0);
    // The middle of a 22 pixel image falls on the corner between four pixels, so distances are
    // taken from pixel centres, half a pixel in.
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x)
            if (juce::Point<float>(centre, centre).getDistanceFrom({ x + 0.5f, y + 0.5f }) < 4.5f)
            {
                ASSERT_EQ(arrow.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;
            }

    // The head: wider than the ring's line, left of the gap.
    int widest = 0;
    // Searches the top left part, columns 0 to 10 and rows 0 to 8, for the longest horizontal run
    // of pixels more than half opaque.
    for (int y = 0; y < 9; ++y)
    {
        int run = 0;
        for (int x = 0; x < 11; ++x)
        {
            // A fainter pixel sets the run back to 0, so separate pieces in one row do not add up.
            run = arrow.getPixelAt(x, y).getAlpha() > 128 ? run + 1 : 0;
            widest = juce::jmax(widest, run);
        }
    }
    EXPECT_GE(widest, 4);
}

TEST(Artwork, RotationKnobShowsTheSamePictureForBothZeroFrames)
{
    const juce::Image strip = pixeltest::embedded("knobRotation_png");
    // Frames are 70 by 70 squares stacked downwards, numbered 0 to 179; the last starts at row
    // 12530.
    const juce::Image first = strip.getClippedImage({ 0, 0, 70, 70 });
    const juce::Image last = strip.getClippedImage({ 0, 70 * 179, 70, 70 });
    const juce::Image middle = strip.getClippedImage({ 0, 70 * 89, 70, 70 });
    EXPECT_EQ(pixeltest::countDifferentPixels(first, last), 0);
    // Guards against a strip whose frames are all alike, which would pass the comparison above.
    EXPECT_GT(pixeltest::countDifferentPixels(first, middle), 20);
}

//==============================================================================
// The pictures laid out as the window places them, with meters, knobs and labels,
// kept as a snapshot to look at the whole.
class Mockup : public juce::Component
{
public:
    // Fills in the values, then adds the children from back to front, so the labels end up over
    // the knobs. The size is set last and triggers the layout.
    Mockup(bool goniometerView) : goniometer(goniometerView)
    {
        // Rising levels tell the meters apart: index 0 gets 0.35 and index 10 gets 0.75.
        for (size_t i = 0; i < levels.size(); ++i)
            levels[i] = 0.35f + 0.04f * (float) i;
        outLeft = 0.86f;
        outRight = 0.8f;
        // A stereo tone, scaled by the block's peak as the processor stores it.
        const float peak = 0.7f;
        for (size_t j = 0; j < traceLeft.size(); ++j)
        {
            // The right channel makes three cycles for the left one's two, so the figure closes
            // after about 180 of the 256 samples. Scaled, the left peaks at 0.7 / 0.75, about
            // 0.93, and the right at 0.6.
            const float t = 0.07f * (float) j;
            traceLeft[j] = 0.7f * std::sin(t) / (peak + 0.05f);
            traceRight[j] = 0.45f * std::sin(1.5f * t + 0.8f) / (peak + 0.05f);
        }
        tracePeak = peak;
        addAndMakeVisible(inputs);
        addAndMakeVisible(outputLeft);
        addAndMakeVisible(outputRight);

        // Keeps references only, so each look and feel has to live as long as the knob that uses
        // it.
        auto setUpKnob = [this](juce::Slider& knob, juce::LookAndFeel& look, double min, double max, double value,
                                const juce::String& suffix, juce::Slider::TextEntryBoxPosition box)
        {
            knob.setSliderStyle(juce::Slider::RotaryVerticalDrag);
            knob.setTextBoxStyle(box, false, 45, 15);
            // The range comes before the value, because setValue clamps to the current range:
            // under the slider's default of 0 to 10, a yaw of 35 would become 10.
            knob.setRange(min, max, 1.0);
            knob.setValue(value, juce::dontSendNotification);
            knob.setTextValueSuffix(suffix);
            knob.setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xffd7d7d7));
            knob.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(0x5092928d));
            knob.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0x00b9b9b9));
            knob.setLookAndFeel(&look);
            addAndMakeVisible(knob);
        };
        setUpKnob(gain, gainLook, -90.0, 10.0, 0.0, " dB", juce::Slider::TextBoxLeft);
        // Puts 0 dB near the middle of the travel: it lies at 90 / 100 of the range, and 0.9 to
        // the power 6.5 is about 0.5.
        gain.setSkewFactor(6.5);
        gain.setValue(0.0, juce::dontSendNotification);
        setUpKnob(width, widthLook, 0.0, 100.0, 100.0, " %", juce::Slider::TextBoxLeft);
        setUpKnob(yaw, rotationLook, -180.0, 180.0, 35.0, {}, juce::Slider::NoTextBox);
        setUpKnob(pitch, rotationLook, -180.0, 180.0, 0.0, {}, juce::Slider::NoTextBox);
        setUpKnob(roll, rotationLook, -180.0, 180.0, -120.0, {}, juce::Slider::NoTextBox);

        for (auto* label : { &yawLabel, &pitchLabel, &rollLabel })
        {
            label->setFont(juce::Font(13.0f));
            label->setJustificationType(juce::Justification::centred);
            label->setColour(juce::Label::textColourId, juce::Colour(0xffab7a88));
            addAndMakeVisible(*label);
        }
        // The two escaped bytes are the degree sign in UTF-8, which needs fromUTF8. The texts
        // repeat the knob values set above by hand and do not follow them.
        yawLabel.setText(juce::String::fromUTF8("35\xc2\xb0"), juce::dontSendNotification);
        pitchLabel.setText(juce::String::fromUTF8("0\xc2\xb0"), juce::dontSendNotification);
        rollLabel.setText(juce::String::fromUTF8("-120\xc2\xb0"), juce::dontSendNotification);
        // In the head view the trace still exists and gets bounds, but is never added and so not
        // drawn.
        if (goniometer)
            addAndMakeVisible(trace);
        // Calls resized() at once, within the constructor.
        setSize(520, 394);
    }

    ~Mockup() override
    {
        // JUCE wants no component to refer to a look and feel when that is destroyed. Clearing the
        // pointers here keeps this true even if the members are reordered.
        for (auto* knob : { &gain, &width, &yaw, &pitch, &roll })
            knob->setLookAndFeel(nullptr);
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colours::black);
        // Images are drawn with the opacity of the current colour, so an opaque one is set first;
        // its black does not tint them.
        g.setColour(juce::Colours::black);
        g.drawImageAt(pixeltest::embedded(goniometer ? "InterfaceSferavoxgoniometre_nue_HD_jpg" : "InterfaceSferavoxtete3D_nue_HD_jpg"), 0,
                      0);
        g.drawImageAt(pixeltest::embedded("ambiXO1_png"), 49, 281);
        g.drawImageAt(pixeltest::embedded("headerMark_png"), 476, 7);
        g.drawImageAt(pixeltest::embedded("logoOrvanta_png"), 409, 0);
        // Dims the gear only. Full opacity has to come back before the icon below is drawn.
        g.setOpacity(0.85f);
        g.drawImage(pixeltest::embedded("gear_png"), 490, 6, 18, 18, 0, 0, 22, 22);
        g.setOpacity(1.0f);
        // The icon shows the view to switch to, not the current one.
        g.drawImageAt(pixeltest::embedded(goniometer ? "iconCube_png" : "iconGoniometer_png"), 408, 46);
    }

    void resized() override
    {
        // As high as the scale pictures, 210 pixels.
        inputs.setBounds(53, 64, 37, 210);
        // The format that the groove test pairs with vuScale9_png.
        inputs.setInputFormat(1);
        trace.setBounds(143, 43, 250, 250);
        outputLeft.setBounds(452, 64, 3, 210);
        outputRight.setBounds(462, 64, 3, 210);
        gain.setBounds(395, 323, 114, 70);
        width.setBounds(31, 328, 93, 56);
        yaw.setBounds(160, 322, 70, 70);
        pitch.setBounds(232, 322, 70, 70);
        roll.setBounds(306, 322, 70, 70);
        // Each label sits inside its knob, centred across it to within a pixel: yaw has 174 + 22 =
        // 196 against 160 + 35 = 195.
        yawLabel.setBounds(174, 359, 44, 16);
        pitchLabel.setBounds(246, 359, 44, 16);
        rollLabel.setBounds(319, 359, 44, 16);
    }

private:
    bool goniometer;
    // The value members stand before the components constructed from them, since members are built
    // in order of declaration.
    std::array<float, InputVuMeters::numMeters> levels{};
    float outLeft{ 0.0f }, outRight{ 0.0f };
    InputVuMeters inputs{ levels };
    VuMeter outputLeft{ outLeft }, outputRight{ outRight };
    std::array<float, 256> traceLeft{}, traceRight{};
    float tracePeak{ 0.0f };
    // Points into this object's own arrays and peak; the 256 must match their length.
    Lissajous trace{ traceLeft.data(), traceRight.data(), &tracePeak, 256 };
    // Declared before the sliders, so they are destroyed after them. The three rotation knobs
    // share one.
    GainKnobLookAndFeel gainLook;
    WidthKnobLookAndFeel widthLook;
    RotationKnobLookAndFeel rotationLook;
    juce::Slider gain, width, yaw, pitch, roll;
    juce::Label yawLabel, pitchLabel, rollLabel;
};

TEST(Artwork, ComposedWindowSnapshots)
{
    juce::SharedResourcePointer<DefaultLookAndFeel> lookAndFeel;
    // A new window for each view, as the view is fixed on construction.
    for (bool goniometer : { false, true })
    {
        Mockup window(goniometer);
        const juce::Image image = pixeltest::snapshot(window, goniometer ? "ArtworkWindowGoniometer" : "ArtworkWindowHead");
        EXPECT_EQ(image.getWidth(), 520);
        EXPECT_EQ(image.getHeight(), 394);
    }
}
} // namespace
