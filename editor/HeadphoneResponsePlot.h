#pragma once

#include "engine/HeadphoneEqualisation.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <vector>

// The headphone correction's magnitude response, left and right ear, from 20 Hz
// to 20 kHz on a logarithmic axis, with a gain scale in dB that grows in steps of
// 6 dB to hold the curves (at least +-6 dB, at most +-36 dB). The curves are
// computed once per correction (HeadphoneDesign::responseDb, one point per pixel
// column) and only drawn on paint. No correction: an empty grid.
//
// Threads: the message thread only.
class HeadphoneResponsePlot : public juce::Component
{
public:
    static constexpr double lowestFrequency = 20.0, highestFrequency = 20000.0;
    static constexpr juce::uint32 leftColour = 0xff5ec5da;  // the accent
    static constexpr juce::uint32 rightColour = 0xffceb16f; // the trace

    HeadphoneResponsePlot();

    // Computes the curves; an empty equalisation clears them.
    void setEqualisation(const HeadphoneEqualisation& equalisation);
    bool hasCurves() const noexcept { return ! curves[0].empty(); }
    // The largest dB the scale shows (it shows -range..+range).
    double getRange() const noexcept { return rangeDb; }

    // Where a frequency and a gain land inside the component.
    float xForFrequency(double hz) const noexcept;
    float yForDb(double db) const noexcept;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void computeCurves();

    HeadphoneEqualisation shown;
    bool hasCorrection = false;
    std::array<std::vector<double>, 2> curves; // dB per pixel column
    double rangeDb = 6.0;
};
