#include "processor/Vst3MidiMapping.h"

#include "processor/ParameterTable.h"

#include <juce_core/juce_core.h>

// Declarations only: the interfaces' ids used here are the headers' inline
// constants (IMidiMapping_iid, FUnknown_iid), so nothing of the SDK is linked and
// the LV2 and Standalone binaries, which never ask, build the same way.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wextra-semi", "-Wnon-virtual-dtor", "-Wshadow-field-in-constructor",
                                    "-Wzero-as-null-pointer-constant", "-Wunused-parameter", "-Wshadow", "-Wsign-conversion",
                                    "-Wcast-align")
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#include <array>

// The wrapper derives a parameter's VST3 id from the hash of its parameter id
// unless legacy ids are forced, and (by default) clears the top bit for Studio
// One; the mapping must name the same ids (the hosted-VST3 tests check that it does).
#if defined(JUCE_FORCE_USE_LEGACY_PARAM_IDS) && JUCE_FORCE_USE_LEGACY_PARAM_IDS
#error "Vst3MidiMapping derives the wrapper's hashed parameter ids; legacy (index) ids are not supported"
#endif
#if ! defined(JUCE_USE_STUDIO_ONE_COMPATIBLE_PARAMETERS) || JUCE_USE_STUDIO_ONE_COMPATIBLE_PARAMETERS
#define SFERAVOX_CLEAR_PARAMETER_ID_TOP_BIT 1
#else
#define SFERAVOX_CLEAR_PARAMETER_ID_TOP_BIT 0
#endif

namespace
{
using namespace Steinberg;

// Stateless: reference counting is a formality, the one object lives as long as
// the library.
class ControllerMapping final : public Vst::IMidiMapping
{
public:
    ControllerMapping()
    {
        for (int i = 0; i < ParameterTable::numParameters; ++i)
            ids[(size_t) i] = Vst3MidiMapping::vst3ParameterIdFor(i);
    }

    virtual ~ControllerMapping() = default;

    tresult PLUGIN_API queryInterface(const TUID requested, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(requested, Vst::IMidiMapping_iid) || FUnknownPrivate::iidEqual(requested, FUnknown_iid))
        {
            *obj = static_cast<Vst::IMidiMapping*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getMidiControllerAssignment(int32 busIndex, int16 channel, Vst::CtrlNumber midiControllerNumber,
                                                   Vst::ParamID& id) override
    {
        // One event bus; any of its sixteen channels, as the processor ignores the channel.
        if (busIndex != 0 || channel < 0 || channel >= 16)
            return kResultFalse;
        for (int i = 0; i < ParameterTable::numParameters; ++i)
        {
            if (ParameterTable::entries[(size_t) i].midiController == (int) midiControllerNumber)
            {
                id = ids[(size_t) i];
                return kResultTrue;
            }
        }
        return kResultFalse;
    }

private:
    std::array<Vst::ParamID, ParameterTable::numParameters> ids{};
};
} // namespace

int32_t Vst3MidiMapping::queryInterface(const char* requested, void** obj)
{
    static ControllerMapping mapping;
    if (requested != nullptr && FUnknownPrivate::iidEqual(requested, Vst::IMidiMapping_iid))
    {
        *obj = static_cast<Vst::IMidiMapping*>(&mapping);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32_t Vst3MidiMapping::vst3ParameterIdFor(int parameterIndex)
{
    const char* parameterId = ParameterTable::isIndex(parameterIndex) ? ParameterTable::entries[(size_t) parameterIndex].id : "";
    auto id = (uint32_t) juce::String(parameterId).hashCode();
#if SFERAVOX_CLEAR_PARAMETER_ID_TOP_BIT
    id &= ~(((uint32_t) 1) << 31);
#endif
    return id;
}
