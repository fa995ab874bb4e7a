/*
 * Draws the plug-in's buttons, combo boxes, menus and knobs and sets their default colours. Knobs
 * are pictures from vertical strips: the slider's 0 to 1 position becomes a frame number through
 * frameForPosition and frameIndex, and drawFrame copies that frame to a fixed place in the
 * control. The gain, width and rotation looks use the same path with their own strip, rectangles
 * or text box layout, and rotation also shifts the position by half a turn. DefaultLookAndFeel
 * makes itself the desktop's default for as long as it lives, which reaches components that have
 * no look of their own.
 */
#include "editor/SferavoxLookAndFeel.h"

#include "BinaryData.h"
#include "editor/EmbeddedImages.h"
#include "editor/Palette.h"

#include <cmath>

namespace
{
// floor(p * (frames - 1)) in single precision, kept inside the strip whatever p is.
int frameIndex(float p, int frames) noexcept
{
    // With 101 frames, 0.5 gives frame 50 and 0.509 still gives 50. Rounding down means the last
    // frame appears only when p reaches 1.
    const float scaled = std::floor(p * (float) (frames - 1));
    if (! (scaled >= 0.0f))
        return 0; // also NaN
    // The comparison is made on the float, before the cast, because converting a float too large
    // for an int is undefined.
    return scaled >= (float) (frames - 1) ? frames - 1 : (int) scaled;
}

void drawFrame(juce::Graphics& g, const juce::Image& strip, int frame, juce::Rectangle<int> destination,
               juce::Rectangle<int> sourceWithinFrame)
{
    if (! strip.isValid())
        return;
    // Frames are stacked from top to bottom, so frame 3 with an inset of 5 starts at row 3 *
    // knobFrameSize + 5. The horizontal offset is the same for each frame.
    const int sourceY = SferavoxLookAndFeel::knobFrameSize * frame + sourceWithinFrame.getY();
    g.drawImage(strip, destination.getX(), destination.getY(), destination.getWidth(), destination.getHeight(), sourceWithinFrame.getX(),
                sourceY, sourceWithinFrame.getWidth(), sourceWithinFrame.getHeight());
}
} // namespace

//==============================================================================
SferavoxLookAndFeel::SferavoxLookAndFeel()
{
    using namespace juce;
    // Shared by the menu highlight and the outline of a focused text field; being translucent, it
    // lets what lies beneath show through.
    const Colour accentTranslucent = withAlphaFraction(Colour(Palette::accent), 0.75f);

    setColour(ComboBox::backgroundColourId, Colour(Palette::black));
    setColour(ComboBox::buttonColourId, Colour(Palette::black));
    setColour(ComboBox::outlineColourId, Colour(Palette::frame));
    setColour(ComboBox::arrowColourId, Colour(Palette::white));
    setColour(ComboBox::textColourId, Colour(Palette::white));
    setColour(PopupMenu::highlightedBackgroundColourId, accentTranslucent);
    setColour(TextEditor::focusedOutlineColourId, accentTranslucent);
    setColour(TextButton::buttonColourId, Colour(Palette::button));
    setColour(TextButton::buttonOnColourId, Colour(Palette::button));
    setColour(TextButton::textColourOnId, Colour(Palette::text));
    setColour(TextButton::textColourOffId, Colour(Palette::text));
    setColour(PopupMenu::backgroundColourId, Colour(Palette::menu));
    setColour(PopupMenu::textColourId, Colour(Palette::text));
    setColour(PopupMenu::headerTextColourId, Colour(Palette::text));
    setColour(PopupMenu::highlightedTextColourId, Colour(Palette::highlightedText));
    setColour(TooltipWindow::backgroundColourId, Colour(Palette::menu));
    setColour(TooltipWindow::textColourId, Colour(Palette::text));
    setColour(TooltipWindow::outlineColourId, Colour(Palette::menuEdge));
}

juce::uint8 SferavoxLookAndFeel::alphaFromFraction(float a) noexcept
{
    if (! (a > 0.0f))
        return 0; // also NaN
    // Scaling by just under 256 and cutting off the fraction gives the 256 levels practically
    // equal shares: 0.5 becomes 127 and 0.75 becomes 191. Values from 1 up are caught first, as
    // they could overflow the byte.
    return a >= 1.0f ? (juce::uint8) 255 : (juce::uint8)(a * 255.996f);
}

int SferavoxLookAndFeel::frameForPosition(float p) noexcept
{
    return frameIndex(p, knobFrames);
}

juce::Image SferavoxLookAndFeel::getDefaultKnobStrip()
{
    return loadEmbeddedImage("knobDefault_png");
}

juce::Image SferavoxLookAndFeel::getGainKnobStrip()
{
    return loadEmbeddedImage("knobGain_png");
}

juce::Image SferavoxLookAndFeel::getRotationKnobStrip()
{
    return loadEmbeddedImage("knobRotation_png");
}

juce::Typeface::Ptr SferavoxLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    // Only the default sans-serif name is mapped to the embedded font; a font asked for by another
    // name goes to the base class. The style is not looked at, so bold text under the default name
    // gets the regular face too.
    if (font.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
    {
        int size = 0;
        // If the resource is not found, control falls through to the base class and text is still
        // drawn.
        if (auto* data = BinaryData::getNamedResource("RobotoRegular_ttf", size))
            return juce::Typeface::createSystemTypefaceFor(data, (size_t) size);
    }
    return LookAndFeel_V3::getTypefaceForFont(font);
}

void SferavoxLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    using namespace juce;
    Colour baseColour = backgroundColour.withMultipliedSaturation(button.hasKeyboardFocus(true) ? 1.3f : 0.9f);
    // The factor multiplies the alpha the colour already has, so a translucent button stays
    // translucent: 0.5 becomes 0.45 when enabled and 0.25 when disabled.
    baseColour = withAlphaFraction(baseColour, baseColour.getFloatAlpha() * (button.isEnabled() ? 0.9f : 0.5f));

    // Pressed is tested first, because a pressed button is usually under the mouse as well.
    if (shouldDrawButtonAsDown)
        baseColour = baseColour.contrasting(0.2f);
    else if (shouldDrawButtonAsHighlighted)
        baseColour = baseColour.contrasting(0.1f);

    // One pixel less than the button, together with the 0.5 offset of the path, keeps the
    // one-pixel stroke inside the component.
    const float width = (float) button.getWidth() - 1.0f;
    const float height = (float) button.getHeight() - 1.0f;

    // A button of one pixel or less gets no body. The test also protects the division by height
    // below.
    if (width > 0.0f && height > 0.0f)
    {
        const bool flatOnLeft = button.isConnectedOnLeft();
        const bool flatOnRight = button.isConnectedOnRight();
        const bool flatOnTop = button.isConnectedOnTop();
        const bool flatOnBottom = button.isConnectedOnBottom();

        Path outline;
        // A corner is rounded only if neither of the edges meeting there is connected. A button
        // joined on its left loses both left corners, so neighbours sit flush.
        outline.addRoundedRectangle(0.5f, 0.5f, width, height, 4.0f, 4.0f, ! (flatOnLeft || flatOnTop), ! (flatOnRight || flatOnTop),
                                    ! (flatOnLeft || flatOnBottom), ! (flatOnRight || flatOnBottom));

        const float brightness = baseColour.getBrightness();
        g.setGradientFill(ColourGradient::vertical(baseColour.brighter(0.2f), 0.0f, baseColour.darker(0.25f), height));
        g.fillPath(outline);

        // The shine grows with the square of the brightness, so dark buttons get hardly any: an
        // opaque colour of brightness 0.5 gives 0.4 * 0.25 = 0.1.
        g.setColour(withAlphaFraction(Colours::white, 0.4f * baseColour.getFloatAlpha() * brightness * brightness));
        // Moved down a pixel and slightly flattened, by 0.92 at a height of 20, the light line
        // falls just inside the frame. The frame is stroked afterwards and covers any overlap.
        g.strokePath(outline, PathStrokeType(1.0f), AffineTransform::translation(0.0f, 1.0f).scaled(1.0f, (height - 1.6f) / height));

        g.setColour(Colour(Palette::frame));
        g.strokePath(outline, PathStrokeType(1.0f));
    }

    // Outside the size test, so a toggled button is marked even if its body was not drawn.
    if (button.getToggleState())
    {
        g.setColour(withAlphaFraction(Colours::red, 0.9f));
        g.drawRect(Rectangle<float>(0.0f, 0.0f, (float) button.getWidth(), (float) button.getHeight()), 1.0f);
    }
}

juce::Font SferavoxLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    return juce::Font(13.0f);
}

void SferavoxLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int buttonX, int buttonY, int buttonW, int buttonH,
                                       juce::ComboBox& box)
{
    using namespace juce;
    g.fillAll(box.findColour(ComboBox::backgroundColourId));

    g.setColour(box.findColour(ComboBox::outlineColourId));
    g.drawRect(Rectangle<float>(0.0f, 0.0f, (float) width, (float) height), 1.0f);

    const float bx = (float) buttonX, by = (float) buttonY, bw = (float) buttonW, bh = (float) buttonH;
    Path arrows;
    // The triangles point up and down and mirror each other about the middle. In a button 20
    // pixels high they span 5 to 9 and 11 to 15, with a gap of 2 between them.
    arrows.addTriangle(bx + bw * 0.5f, by + bh * 0.25f, bx + bw * 0.7f, by + bh * 0.45f, bx + bw * 0.3f, by + bh * 0.45f);
    arrows.addTriangle(bx + bw * 0.5f, by + bh * 0.75f, bx + bw * 0.7f, by + bh * 0.55f, bx + bw * 0.3f, by + bh * 0.55f);

    // Same strength whether enabled or not: the box's text already shows the state.
    const Colour arrowColour = box.findColour(ComboBox::arrowColourId);
    g.setColour(withAlphaFraction(arrowColour, arrowColour.getFloatAlpha() * 0.7f));
    g.fillPath(arrows);
}

juce::Font SferavoxLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return juce::Font(14.0f);
}

juce::Label* SferavoxLookAndFeel::createComboBoxTextBox(juce::ComboBox& box)
{
    auto* label = LookAndFeel_V3::createComboBoxTextBox(box);
    // The label covers most of the box, so without this its own cursor would replace the one set
    // on the box.
    label->setMouseCursor(juce::MouseCursor::ParentCursor);
    return label;
}

juce::Button* SferavoxLookAndFeel::createSliderButton(juce::Slider&, bool isIncrement)
{
    // The slider that asks for the button takes ownership of it, so it is not deleted here.
    auto* button = new juce::TextButton(isIncrement ? "+" : juce::String::fromUTF8("\xe2\x88\x92"), {});
    button->setMouseCursor(juce::MouseCursor::PointingHandCursor);
    return button;
}

void SferavoxLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
    g.setColour(juce::Colour(Palette::menuEdge));
    g.drawRect(0, 0, width, height, 1);
}

void SferavoxLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                            const juce::Colour* textColourToUse)
{
    using namespace juce;
    if (isSeparator)
    {
        g.setColour(Colour(Palette::menuEdge));
        // A one-pixel line at half height, kept 6 pixels away from both sides.
        g.fillRect(area.reduced(6, 0).withY(area.getCentreY()).withHeight(1));
        return;
    }

    // The pixel left free at the border keeps the highlight off the menu's edge line.
    auto r = area.reduced(1);
    // The menu never highlights a disabled item; kept out here too.
    const bool highlighted = isHighlighted && isActive;
    if (highlighted)
    {
        g.setColour(findColour(PopupMenu::highlightedBackgroundColourId));
        g.fillRect(r);
    }

    Colour colour = textColourToUse != nullptr ? *textColourToUse : findColour(PopupMenu::textColourId);
    // A disabled item is grey even if the caller gave a colour, and the highlight colour replaces
    // the caller's too. The given colour thus shows on active items that are not highlighted.
    if (! isActive)
        colour = Colour(Palette::disabledText);
    else if (highlighted)
        colour = findColour(PopupMenu::highlightedTextColourId);

    Font font = getPopupMenuFont();
    // Low rows shrink the font to fit: a row 13 pixels high allows 10.
    font.setHeight(jmin(font.getHeight(), (float) area.getHeight() / 1.3f));
    g.setFont(font);

    // This column is cut off whether or not there is an icon or tick, so the texts of a menu line
    // up. In a row 20 pixels high it is 25 wide, leaving 19 x 14 for the picture after the margin.
    const auto iconArea = r.removeFromLeft(r.getHeight() * 5 / 4).reduced(3).toFloat();
    // An icon takes the place of the tick, so a ticked item with an icon shows the icon alone.
    if (icon != nullptr)
    {
        icon->drawWithin(g, iconArea, RectanglePlacement::centred | RectanglePlacement::onlyReduceInSize, isActive ? 1.0f : 0.4f);
    }
    else if (isTicked)
    {
        // The accent marks the current choice; over the highlight it takes the text's colour.
        g.setColour(highlighted || ! isActive ? colour : Colour(Palette::accent));
        const Path tick = getTickShape(1.0f);
        g.fillPath(tick, tick.getTransformToScaleToFit(iconArea.reduced(iconArea.getWidth() * 0.1f), true));
    }

    g.setColour(colour);
    if (hasSubMenu)
    {
        const float arrowH = 0.6f * font.getAscent();
        // Removing the arrow's strip from r first keeps the text and shortcut below from running
        // into it.
        const float x = (float) r.removeFromRight((int) arrowH).getX();
        const float halfH = (float) r.getCentreY();
        Path arrow;
        arrow.addTriangle(x, halfH - arrowH * 0.5f, x, halfH + arrowH * 0.5f, x + arrowH * 0.6f, halfH);
        g.fillPath(arrow);
    }

    r.removeFromRight(3);
    g.drawFittedText(text, r, Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setFont(font.withHeight(font.getHeight() * 0.75f));
        g.drawText(shortcutKeyText, r, Justification::centredRight, true);
    }
}

juce::Font SferavoxLookAndFeel::getPopupMenuFont()
{
    return juce::Font(14.0f);
}

void SferavoxLookAndFeel::drawRotarySlider(juce::Graphics& g, int, int, int, int, float sliderPosProportional, float, float, juce::Slider&)
{
    // The bounds passed in are ignored; the place is fixed. Source and target are both 60 x 60, so
    // this part of the frame is drawn unscaled.
    drawFrame(g, getDefaultKnobStrip(), frameForPosition(sliderPosProportional), { 50, 8, 60, 60 }, { 5, 5, 60, 60 });
}

//==============================================================================
void GainKnobLookAndFeel::drawRotarySlider(juce::Graphics& g, int, int, int width, int, float sliderPosProportional, float, float,
                                           juce::Slider&)
{
    // The width comes from sliderBounds in getSliderLayout, so changing that rectangle's width
    // stretches the picture sideways. Its position does not follow.
    drawFrame(g, getGainKnobStrip(), frameForPosition(sliderPosProportional), { 45, 0, width, knobFrameSize },
              { 0, 0, knobFrameSize, knobFrameSize });
}

juce::Slider::SliderLayout GainKnobLookAndFeel::getSliderLayout(juce::Slider&)
{
    juce::Slider::SliderLayout layout;
    layout.sliderBounds = { 50, 0, 70, 70 };
    // Ends at x = 43, left of the knob area that begins at 50.
    layout.textBoxBounds = { 2, 37, 41, 15 };
    return layout;
}

//==============================================================================
void WidthKnobLookAndFeel::drawRotarySlider(juce::Graphics& g, int, int, int, int, float sliderPosProportional, float, float, juce::Slider&)
{
    // The same cut from the default strip as in the base look, scaled from 60 to 48 pixels.
    drawFrame(g, getDefaultKnobStrip(), frameForPosition(sliderPosProportional), { 37, 8, 48, 48 }, { 5, 5, 60, 60 });
}

juce::Slider::SliderLayout WidthKnobLookAndFeel::getSliderLayout(juce::Slider&)
{
    juce::Slider::SliderLayout layout;
    layout.sliderBounds = { 25, 0, 48, 48 };
    // Ends at x = 35, two pixels before the picture at 37. That picture has a fixed place in
    // drawRotarySlider, so moving sliderBounds does not move it.
    layout.textBoxBounds = { -2, 32, 37, 15 };
    return layout;
}

//==============================================================================
int RotationKnobLookAndFeel::frameForPosition(float p) noexcept
{
    // The strip is entered half a turn further on: 0.75 reads it at 0.25, and both 0 and 1 read it
    // at 0.5. An endless knob can therefore wrap without a jump in the picture. At exactly 0.5 the
    // last frame is shown, and just above it the first.
    const float q = p <= 0.5f ? p + 0.5f : p - 0.5f;
    return frameIndex(q, rotationKnobFrames);
}

void RotationKnobLookAndFeel::drawRotarySlider(juce::Graphics& g, int, int, int, int, float sliderPosProportional, float, float,
                                               juce::Slider&)
{
    drawFrame(g, getRotationKnobStrip(), frameForPosition(sliderPosProportional), { 0, 0, knobFrameSize, knobFrameSize },
              { 0, 0, knobFrameSize, knobFrameSize });
}

//==============================================================================
DefaultLookAndFeel::DefaultLookAndFeel()
{
    // The desktop keeps a reference without owning this object, which is why the destructor has to
    // withdraw it.
    juce::Desktop::getInstance().setDefaultLookAndFeel(this);
    // Typefaces resolved under the previous default would otherwise stay cached.
    juce::Typeface::clearTypefaceCache();
}

DefaultLookAndFeel::~DefaultLookAndFeel()
{
    // Leave a default that someone else installed since alone.
    auto& desktop = juce::Desktop::getInstance();
    // Passing nullptr returns the desktop to JUCE's built-in look.
    if (&desktop.getDefaultLookAndFeel() == this)
        desktop.setDefaultLookAndFeel(nullptr);
    // Typefaces found through this look would otherwise stay in the cache after it is gone.
    juce::Typeface::clearTypefaceCache();
}
