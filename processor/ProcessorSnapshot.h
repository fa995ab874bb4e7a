#pragma once

#include "engine/Ambisonics.h"
#include "engine/DecoderFilters.h"
#include "processor/SofaLoadInfo.h"

#include <array>
#include <limits>

// What the window shows of a processor, copied out whole by
// SferavoxProcessor::getSnapshot() (never on the audio thread: it takes the lock
// of the SOFA texts and copies strings). Each value is read once with a relaxed
// load, so two values may come from consecutive audio blocks; the SOFA name, its
// load info and sofaLoaded always describe the same file. The copy belongs to its
// reader and never changes by itself: take a new one to see later values.
struct ProcessorSnapshot
{
    static constexpr int maxInputChannels = Ambisonics::maxChannels;
    static constexpr int lissajousSize = 256;

    // Settings (as the state stores them).
    int bassBoost = 0;    // 0 off, 1..3 for +3, +6, +9 dB
    int filterFamily = 2; // DecoderFilterType of the built-in filters
    int hrirSource = 0;   // HrirSource: built-in or the loaded SOFA set
    int inputOrder = -1;  // 0..6 for orders 1..7; anything else is automatic
    int editorView = 0;   // the window's view: 0 the head, 1 the goniometer
    int companionOffsetMs = 0;
    int customDesign = 0; // 0 magnitude least squares, 1 classic
    DecoderMode decoderMode = DecoderMode::linear;
    bool headLocked = false; // the head-locked pair chosen with the input order

    // What plays.
    int inputOrderInUse = 0; // 0..6: the chosen order, or the one followed
    int sampleRateHz = 44100;
    bool rateSupported = true; // false outside 8..384 kHz
    bool sofaLoaded = false;
    bool designingFilters = false; // a design from the SOFA set runs

    juce::String sofaPresetName;
    SofaLoadInfo sofaLoadInfo;

    // Levels 0..1 (see meterLevelFromPeak) and the goniometer's last block.
    std::array<float, maxInputChannels> inputMeters{};
    std::array<float, 2> outputMeters{};
    std::array<float, lissajousSize> lissajousX{};
    std::array<float, lissajousSize> lissajousY{};
    float lissajousPeak = 0.0f;
    int lissajousCount = lissajousSize;

    // Loudness of the output since the last reset (SferavoxProcessor::resetLoudness)
    // or prepare, in LUFS, and its largest true peak in dBTP; -inf is "no value"
    // (silence, nothing above the gate yet, not measured). Updated every
    // SferavoxProcessor::loudnessInterval seconds of audio.
    float momentaryLufs = -std::numeric_limits<float>::infinity();
    float shortTermLufs = -std::numeric_limits<float>::infinity();
    float integratedLufs = -std::numeric_limits<float>::infinity();
    float maxTruePeakDbtp = -std::numeric_limits<float>::infinity();
};

// What the processor counts for the renderer and tests, copied by
// SferavoxProcessor::getDiagnostics() (any thread). The atomics are read relaxed;
// gainCurrent, bassCurrent and numInputChannelsUsed belong to the audio thread and
// are exact only while no block runs (as tests and the renderer read them).
struct ProcessorDiagnostics
{
    // Non-finite input samples replaced by silence, and output blocks that were
    // not finite and left as silence (the filter states were cleared then).
    long long nonFiniteInputSamples = 0;
    int nonFiniteOutputBlocks = 0;
    // The gain and bass targets and where the audio thread's smoothing stands.
    float gainTarget = 1.0f, gainCurrent = 1.0f;
    float bassTarget = 0.0f, bassCurrent = 0.0f;
    int numInputChannelsUsed = Ambisonics::tableChannels; // the channels the audio thread renders
    bool linkActive = false;                            // the companion player is linked
    int backgroundSelections = 0;                       // selections finished on the design worker
    bool parametricPlaying = false;                     // the engine plays (or fades to) the parametric decoder
};
