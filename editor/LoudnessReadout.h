#pragma once

#include "processor/ProcessorSnapshot.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The output's loudness in the window's header: short-term and integrated
// loudness (LUFS) and the largest true peak (dBTP) since the last reset, each
// value under its caption, and a small reset button. A value the processor has
// not got ("no value": silence, nothing above the gate yet, not measured) shows
// as a dash.
//
// It reads the owner's copy of the processor's snapshot (which must outlive it)
// when told to refresh; the reset button calls the owner's function.
//
// Threads: message thread only.
class LoudnessReadout : public juce::Component, public juce::SettableTooltipClient, private juce::Button::Listener
{
public:
    LoudnessReadout(const ProcessorSnapshot& snapshot, std::function<void()> onReset);
    ~LoudnessReadout() override;

    // Re-reads the snapshot; repaints only the texts that changed.
    void refresh();
    void resized() override;

    // One decimal ("-23.0", "+1.3", "0.0"); whole numbers from 100 on ("-105");
    // "<-999" and ">999" beyond; a dash for no value (-inf or NaN).
    static juce::String formatLevel(float value);
    static juce::String noValueText();

    juce::Label& getShortTermLabel() noexcept { return shortTermValue; }
    juce::Label& getIntegratedLabel() noexcept { return integratedValue; }
    juce::Label& getTruePeakLabel() noexcept { return truePeakValue; }
    juce::Button& getResetButton() noexcept { return resetButton; }

    // The readout's place in the window's header, between the product name and the
    // HRTF logo.
    static juce::Rectangle<int> boundsInWindow() { return { 184, 1, 222, 28 }; }

private:
    void buttonClicked(juce::Button* button) override;
    static void setText(juce::Label& label, const juce::String& text);

    const ProcessorSnapshot& snapshot;
    std::function<void()> onReset;

    juce::Label shortTermCaption, integratedCaption, truePeakCaption;
    juce::Label shortTermValue, integratedValue, truePeakValue;
    juce::ImageButton resetButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LoudnessReadout)
};
