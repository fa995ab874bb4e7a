#pragma once

#include <cstdint>

// The VST3 plug-in's MIDI mapping. VST3 carries no controller events: a host turns
// an incoming controller into a change of the parameter that the plug-in's MIDI
// mapping (the SDK's IMidiMapping) names for it, scaled 0..127 -> 0..1. This
// mapping names each parameter for its controller in ParameterTable (Yaw, Pitch
// and Roll for 16, 17 and 18) on every channel of the plug-in's one event bus, as
// the processor does for the MIDI that LV2 and the Standalone hand it, and
// nothing for any other controller.
// The framework's own controller emulation (JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS)
// stays off: it would add 2,080 "MIDI CC" parameters to every host's lists.
//
// The processor hands it out through the framework's VST3 client extensions, on
// the edit controller (where hosts look for it) and on the component (where the
// framework's own hosting looks first, before the controller knows the processor).
namespace Vst3MidiMapping
{
// For the VST3 wrapper's interface queries (`requested`: the 16 bytes of a
// Steinberg::TUID): the IMidiMapping interface for its id, as queryInterface
// answers; for any other id obj is set to null and the answer is not kResultOk.
// The object has no state, counts no references and lives as long as the
// library; any thread.
int32_t queryInterface(const char* requested, void** obj);

// The VST3 parameter id the wrapper gives the parameter with this index (the hash
// of its parameter id, as the framework derives it), for tests.
uint32_t vst3ParameterIdFor(int parameterIndex);
} // namespace Vst3MidiMapping
