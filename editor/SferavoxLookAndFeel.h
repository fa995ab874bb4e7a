#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The plug-in's look: black combo boxes with a translucent white frame, dark text
// buttons and pop-up menus with light text, the cyan accent for highlights, Roboto
// Regular for every default-font text, and knobs drawn from film strips (one
// pre-rendered picture per knob position).
//
// Threads: every method is called by the framework on the message thread while it
// paints or lays out components. The strips come through the image cache, which
// decodes each one once.
class SferavoxLookAndFeel : public juce::LookAndFeel_V3
{
public:
    SferavoxLookAndFeel();

    // Its colours are Palette's.

    // A colour's alpha byte for a fraction a: a x 255.996 truncated, so 0.1 gives 25,
    // 0.75 gives 191 and 0.9 gives 230 (juce::Colour::withAlpha rounds instead).
    static juce::uint8 alphaFromFraction(float a) noexcept;
    static juce::Colour withAlphaFraction(juce::Colour colour, float a) noexcept { return colour.withAlpha(alphaFromFraction(a)); }

    // Film strips: square frames of knobFrameSize pixels stacked vertically.
    static constexpr int knobFrameSize = 70;
    static constexpr int knobFrames = 127;
    static constexpr int rotationKnobFrames = 180;

    // Frame of a 127-frame strip for a knob at proportion p (0..1).
    static int frameForPosition(float p) noexcept;

    // The strips, from the embedded pictures (invalid if missing).
    static juce::Image getDefaultKnobStrip();
    static juce::Image getGainKnobStrip();
    static juce::Image getRotationKnobStrip();

    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW, int buttonH,
                      juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    // The box's text takes the box's mouse cursor.
    juce::Label* createComboBoxTextBox(juce::ComboBox& box) override;

    // The - and + of IncDecButtons sliders: text buttons with a pointing hand.
    juce::Button* createSliderButton(juce::Slider& slider, bool isIncrement) override;

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive, bool isHighlighted,
                           bool isTicked, bool hasSubMenu, const juce::String& text, const juce::String& shortcutKeyText,
                           const juce::Drawable* icon, const juce::Colour* textColourToUse) override;
    juce::Font getPopupMenuFont() override;

    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional, float rotaryStartAngle,
                          float rotaryEndAngle, juce::Slider& slider) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SferavoxLookAndFeel)
};

// The gain knob: the whole 70-pixel frame at x = 45, stretched to the width the
// slider passes, with the value box to its left. Threads: as SferavoxLookAndFeel.
class GainKnobLookAndFeel : public SferavoxLookAndFeel
{
public:
    GainKnobLookAndFeel() = default;

    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional, float rotaryStartAngle,
                          float rotaryEndAngle, juce::Slider& slider) override;
    juce::Slider::SliderLayout getSliderLayout(juce::Slider& slider) override;
};

// The width knob: the frame's central 60 pixels shrunk to 48, value box on the left.
// Threads: as SferavoxLookAndFeel.
class WidthKnobLookAndFeel : public SferavoxLookAndFeel
{
public:
    WidthKnobLookAndFeel() = default;

    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional, float rotaryStartAngle,
                          float rotaryEndAngle, juce::Slider& slider) override;
    juce::Slider::SliderLayout getSliderLayout(juce::Slider& slider) override;
};

// The endless yaw, pitch and roll knobs. Their strip starts half a turn away from
// the centre position, so the centre (no rotation) shows the last frame and both
// ends of the range show the middle frame. Threads: as SferavoxLookAndFeel.
class RotationKnobLookAndFeel : public SferavoxLookAndFeel
{
public:
    RotationKnobLookAndFeel() = default;

    // Frame of the 180-frame strip for a knob at proportion p (0..1).
    static int frameForPosition(float p) noexcept;

    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional, float rotaryStartAngle,
                          float rotaryEndAngle, juce::Slider& slider) override;
};

// Invisible buttons laid over artwork: they draw no background, only their text.
// Threads: as SferavoxLookAndFeel.
class TextOnlyButtonLookAndFeel : public SferavoxLookAndFeel
{
public:
    TextOnlyButtonLookAndFeel() = default;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override {}
};

// The default look of every component of the plug-in. Hold it through
// juce::SharedResourcePointer<DefaultLookAndFeel> so that one instance exists per
// process: while it lives it is the desktop's default look-and-feel.
//
// Threads: construction and destruction change the desktop default and so belong on
// the message thread (the shared pointer's lock only guards its reference count).
class DefaultLookAndFeel : public SferavoxLookAndFeel
{
public:
    DefaultLookAndFeel();
    ~DefaultLookAndFeel() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DefaultLookAndFeel)
};
