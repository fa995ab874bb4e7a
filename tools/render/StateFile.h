#pragma once

// A saved plug-in state for the renderer's --state option: the chunk a host
// stores (StateChunk's envelope) or the bare XML text inside it. Stateless; the
// main thread.

#include "processor/StateChunk.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace StateFile
{
struct State
{
    juce::MemoryBlock chunk;                // always in the envelope, as setStateInformation takes it
    std::vector<StateChunk::Entry> entries; // the settings it holds, in document order
    bool bareText = false;                  // the file held the XML text alone
};

// Reads and checks `file` whole: an empty result and `state` filled, or the
// reason it cannot be used (missing, a folder, empty, larger than a chunk may be,
// damaged, or holding no setting of the plug-in). `name` is the path as given.
juce::String read(const juce::File& file, const juce::String& name, State& state);

// The text of the named setting (case as the processor takes it), or nullptr.
const juce::String* find(const State& state, const char* settingName);
} // namespace StateFile
