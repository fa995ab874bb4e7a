#pragma once

#include "processor/SferavoxProcessor.h"

// The states that tests force or peek at without going through the processor's
// public face: flags without taking them down, settings written as a damaged
// state would hold them, the levels the audio thread writes, and the engine for
// loads that no action makes. Only tests include this; same threads as the
// processor's own use of each field.
struct ProcessorTestAccess
{
    using P = SferavoxProcessor;

    static std::atomic<int>& editorView(P& p) { return p.editorView; }
    static std::atomic<int>& bassBoost(P& p) { return p.bassBoost; }
    static std::atomic<int>& filterFamily(P& p) { return p.filterFamily; }
    static std::atomic<int>& hrirSource(P& p) { return p.hrirSource; }
    static std::atomic<int>& inputOrder(P& p) { return p.inputOrder; }
    static std::atomic<int>& companionOffsetMs(P& p) { return p.companionOffsetMs; }
    static std::atomic<bool>& sofaLoaded(P& p) { return p.sofaLoaded; }
    static std::atomic<int>& playingInputOrder(P& p) { return p.playingInputOrder; }

    static std::atomic<bool>& needsGuiRefresh(P& p) { return p.needsGuiRefresh; }
    static std::atomic<bool>& filterSetChanged(P& p) { return p.filterSetChanged; }
    static std::atomic<bool>& inputOrderChanged(P& p) { return p.inputOrderChanged; }
    static std::atomic<bool>& sendOrientation(P& p) { return p.sendOrientation; }
    static std::atomic<bool>& designingFilters(P& p) { return p.designingFilters; }
    static std::atomic<bool>& linkActive(P& p) { return p.linkActive; }

    static std::array<std::atomic<float>, P::maxInputChannels>& inputMeters(P& p) { return p.inputMeters; }
    static std::array<std::atomic<float>, 2>& outputMeters(P& p) { return p.outputMeters; }

    static BinauralEngine& engine(P& p) { return p.engine; }
};
