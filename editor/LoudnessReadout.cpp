/*
 * Shows three captioned output levels and a reset button, and turns the snapshot's numbers into
 * their texts. The constructor styles the children and fills them once; no timer runs here, so
 * after that the texts move only when refresh is called. Each refresh reads the snapshot through
 * the held reference, formats the levels and passes them to setText. A click only calls the stored
 * function, so new values appear at the next refresh.
 */
#include "editor/LoudnessReadout.h"

#include "editor/EmbeddedImages.h"
#include "editor/Palette.h"

#include <cmath>

namespace
{
constexpr float captionHeight = 10.0f, valueHeight = 12.5f;
constexpr int resetSize = 14;
} // namespace

LoudnessReadout::LoudnessReadout(const ProcessorSnapshot& snapshotToShow, std::function<void()> onResetClicked)
    : snapshot(snapshotToShow), onReset(std::move(onResetClicked))
{
    const auto setUp = [this](juce::Label& label, const juce::String& text, float height, juce::uint32 colour)
    {
        label.setText(text, juce::dontSendNotification);
        label.setFont(juce::Font(height, juce::Font::plain));
        label.setJustificationType(juce::Justification::centred);
        label.setBorderSize({});
        label.setColour(juce::Label::textColourId, juce::Colour(colour));
        label.setInterceptsMouseClicks(false, false);
        addAndMakeVisible(label);
    };
    setUp(shortTermCaption, TRANS("Short-term"), captionHeight, Palette::loudnessCaption);
    setUp(integratedCaption, TRANS("Integrated"), captionHeight, Palette::loudnessCaption);
    setUp(truePeakCaption, TRANS("True peak"), captionHeight, Palette::loudnessCaption);
    for (auto* value : { &shortTermValue, &integratedValue, &truePeakValue })
        setUp(*value, {}, valueHeight, Palette::loudnessValue);
    // The labels let the mouse through: this tooltip covers them all.
    setTooltip(TRANS("Output loudness: short-term (last 3 s) and integrated since the last reset, in LUFS; largest true peak since "
                     "then, in dBTP"));

    const auto arrow = loadEmbeddedImage("reset_png");
    // One picture serves all three states and only its opacity changes: 0.6 at rest, 1.0 under the
    // mouse, 0.4 while pressed. The closing 0.0f lets transparent pixels take clicks too.
    resetButton.setImages(false, true, true, arrow, 0.6f, juce::Colour(), arrow, 1.0f, juce::Colour(), arrow, 0.4f, juce::Colour(), 0.0f);
    resetButton.setTooltip(TRANS("Start the loudness measurement afresh"));
    resetButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    resetButton.addListener(this);
    addAndMakeVisible(resetButton);

    refresh();
}

LoudnessReadout::~LoudnessReadout()
{
    resetButton.removeListener(this);
}

void LoudnessReadout::resized()
{
    auto area = getLocalBounds();
    auto reset = area.removeFromRight(resetSize + 6);
    resetButton.setBounds(reset.withSizeKeepingCentre(resetSize, resetSize));

    // In the 222 px wide header place the button's strip takes 14 + 6 = 20 px, so each column gets
    // 202 / 3 = 67 px and one pixel stays empty.
    const int cell = area.getWidth() / 3;
    const int captionRows = (int) std::ceil(captionHeight) + 1;
    juce::Label* captions[] = { &shortTermCaption, &integratedCaption, &truePeakCaption };
    juce::Label* values[] = { &shortTermValue, &integratedValue, &truePeakValue };
    for (int k = 0; k < 3; ++k)
    {
        auto column = area.removeFromLeft(cell);
        captions[k]->setBounds(column.removeFromTop(captionRows + 2).withTrimmedTop(2));
        values[k]->setBounds(column);
    }
}

void LoudnessReadout::refresh()
{
    setText(shortTermValue, formatLevel(snapshot.shortTermLufs) + " LUFS");
    setText(integratedValue, formatLevel(snapshot.integratedLufs) + " LUFS");
    setText(truePeakValue, formatLevel(snapshot.maxTruePeakDbtp) + " dBTP");
}

void LoudnessReadout::setText(juce::Label& label, const juce::String& text)
{
    // A label repaints on every change, so only real changes reach it.
    if (label.getText() != text)
        label.setText(text, juce::dontSendNotification);
}

void LoudnessReadout::buttonClicked(juce::Button* button)
{
    if (button == &resetButton && onReset != nullptr)
        onReset();
}

juce::String LoudnessReadout::noValueText()
{
    return juce::String::fromUTF8("\xe2\x80\x93"); // an en dash
}

juce::String LoudnessReadout::formatLevel(float value)
{
    // NaN compares false with everything, so it has to leave before the range tests. Plus infinity
    // goes on and comes out as ">999".
    if (std::isnan(value) || value == -std::numeric_limits<float>::infinity())
        return noValueText();
    if (value >= 999.5f)
        return ">999";
    if (value <= -999.5f)
        return "<-999";
    // Rounded first, so that nothing shows as "-0.0" and the sign follows the text.
    const bool whole = std::abs(value) >= 99.95f;
    // 99.96 counts as whole and gives "+100", since one decimal would round it to 100.0; 99.94
    // gives "+99.9". -0.04 rounds to minus zero, fails both sign tests below and ends as "0.0".
    const double shown = whole ? std::round((double) value) : std::round((double) value * 10.0) / 10.0;
    const juce::String digits = whole ? juce::String((int) shown) : juce::String(std::abs(shown), 1);
    if (shown > 0.0)
        return "+" + digits;
    // Whole digits carry their own minus; the one-decimal digits were made from the absolute value
    // and need it added.
    if (shown < 0.0)
        return whole ? digits : "-" + digits;
    return "0.0";
}
