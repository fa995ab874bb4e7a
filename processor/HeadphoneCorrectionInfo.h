#pragma once

#include "engine/HeadphoneEqualisation.h"

#include <juce_core/juce_core.h>

#include <vector>

// What the options panel shows about the headphone correction, copied out whole
// by SferavoxProcessor::getHeadphoneCorrectionInfo() (never the audio thread).
struct HeadphoneCorrectionInfo
{
    bool loaded = false; // a correction is set ("None" otherwise)
    juce::String name;   // the correction's name (its file's name without extension)
    bool bypassed = false;
    // How far the level guard lowers the output so that the correction cannot
    // clip, dB (0 when it only cuts).
    double levelReductionDb = 0.0;
    // Why the last load, restore or design failed; empty after a success or a clear.
    juce::String failureReason;
    // Parametric filters at or above the Nyquist frequency of the rate, left out.
    int filtersLeftOut = 0;
    // The correction as designed for the prepared rate: what the plot draws
    // (HeadphoneDesign::responseDb). Empty with no correction.
    HeadphoneEqualisation equalisation;
};
