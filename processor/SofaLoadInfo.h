#pragma once

#include <juce_core/juce_core.h>

// What the SOFA drop zone shows about the file last given to loadSofa.
struct SofaLoadInfo
{
    juce::String fileName; // the name without its folder; empty for an empty path
    bool loaded = false;
    int sampleRate = 0;            // Hz
    int numSamples = 0;            // N, samples per response (the design uses at most 51200)
    int numMeasurements = 0;       // M
    juce::String failureReason;    // for a refused file, e.g. "file not found" or "designs to silence"
    bool readInProcess = false;    // no reader helper was found: the file was read in the host
    float lowestElevation = 0.0f;  // degrees, over the measurements
    float highestElevation = 0.0f; // degrees
    // Virtual loudspeakers of the design with no measurement within 30 degrees.
    int uncoveredDirections = 0;
    // Highest ambisonic order (1..7) the magnitude-least-squares design can fit on
    // the set's grid; below the input's order the design falls back to it.
    int supportedOrder = 0;
    // The responses carry a room (holdsRoomResponses): the classic design keeps
    // them whole whichever design is chosen.
    bool roomResponses = false;

    static constexpr float coverageDegrees = 30.0f;
};
