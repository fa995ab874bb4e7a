#pragma once

#include "engine/Ambisonics.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

struct ProcessorSnapshot;

// One vertical bar meter. It shows the latest level the render pipeline stored
// (0..1, linear in decibels from -60 to +10) by revealing the bottom part of the
// colour strip; it has no timing or smoothing of its own.
//
// Threads: message thread only. The level is read at each paint from where the
// owner keeps it (the window's copy of the processor's snapshot).
class VuMeter : public juce::Component
{
public:
    // meterIndex 0..63 are the snapshot's input levels, 64 and 65 its output levels
    // (the snapshot must outlive the meter).
    VuMeter(const ProcessorSnapshot& snapshot, int meterIndex);
    // A meter on any level value (it must outlive the meter).
    explicit VuMeter(const float& level);

    void paint(juce::Graphics& g) override;
    void resized() override {}

    // The strip's height in pixels; its rows map linearly onto the level range.
    static constexpr int stripHeight = 143;

private:
    const float& level;
    juce::Image strip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VuMeter)
};

// The input meters: 64 VuMeters of which those of the order playing are shown.
// Orders 1..3 show 4, 9 or 16 bars over a scale picture with one groove per bar.
// Orders 4..7 show one row per degree (0 up to the order) with its 2l + 1 bars
// side by side, centred, each row labelled with its degree, so that 25..64 bars
// stay apart in the bank's 37 x 210 pixels.
//
// Threads: message thread only (see VuMeter).
class InputVuMeters : public juce::Component
{
public:
    static constexpr int numMeters = Ambisonics::maxChannels;
    // The bank's size in the window.
    static constexpr int bankWidth = 37, bankHeight = 210;

    explicit InputVuMeters(const ProcessorSnapshot& snapshot);
    explicit InputVuMeters(const std::array<float, numMeters>& levels);

    void paint(juce::Graphics& g) override;
    // Forgets the format and shows the four-meter layout until the owner passes the
    // format again.
    void resized() override;

    // Lays the meters out for an input format (-1 none yet, 0..6 for orders 1..7;
    // anything else as first order). Does nothing if f is already shown.
    void setInputFormat(int f);
    int getShownFormat() const noexcept { return shownFormat; }

    VuMeter& getMeter(int index) { return *meters[(size_t) index]; }
    // Where the degree's label is drawn in the rows of orders 4..7 (empty in the
    // other layouts and for a degree the layout has no row for).
    juce::Rectangle<int> getDegreeLabelArea(int degree) const;

private:
    bool showsRows() const noexcept { return shownFormat >= Ambisonics::tableOrder && shownFormat < Ambisonics::maxOrder; }
    int rowHeight() const noexcept { return bankHeight / (shownFormat + 2); }

    int shownFormat = -1;
    std::array<std::unique_ptr<VuMeter>, numMeters> meters;
    juce::Image scale;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(InputVuMeters)
};
