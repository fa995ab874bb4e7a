#pragma once

#include "processor/ParameterMapping.h"

#include <array>

// The five automatable parameters in index order, each with everything that names,
// limits or maps it: the processor builds its parameters from this table, the
// window its knobs, the VST3 MIDI mapping its controllers and the renderer its
// options. Hosts and saved projects know the parameters by id and by index, so
// neither may change. Constant data; any thread.
namespace ParameterTable
{
enum class Unit
{
    degrees, // -180..180 (yaw, pitch, roll)
    percent, // 0..100 (width)
    decibels // -90..+10 (gain)
};

struct Entry
{
    const char* id;           // the parameter id (version 1); hosts store it
    const char* name;         // what hosts show; the same text as the id
    float defaultValue;       // 0..1
    Unit unit;                // what the knob and the renderer's option show
    double minimum, maximum;  // in the unit
    double unitDefault;       // the default in the unit: the knob's double-click value and the renderer's
    const char* suffix;       // after the knob's number (UTF-8)
    int midiController;       // on any channel, 0..127 -> 0..1; -1 for none
    const char* renderOption; // the renderer's command-line option
};

constexpr int numParameters = 5;

constexpr std::array<Entry, numParameters> entries{ {
    { "Yaw", "Yaw", 0.5f, Unit::degrees, -180.0, 180.0, 0.0, "\xc2\xb0", 16, "--yaw" },
    { "Width", "Width", 1.0f, Unit::percent, 0.0, 100.0, 100.0, " %", -1, "--width" },
    { "Gain", "Gain", 0.9f, Unit::decibels, -90.0, 10.0, 0.0, " dB", -1, "--gain" },
    { "Pitch", "Pitch", 0.5f, Unit::degrees, -180.0, 180.0, 0.0, "\xc2\xb0", 17, "--pitch" },
    { "Roll", "Roll", 0.5f, Unit::degrees, -180.0, 180.0, 0.0, "\xc2\xb0", 18, "--roll" },
} };

constexpr bool isIndex(int index) noexcept
{
    return index >= 0 && index < numParameters;
}

// The 0..1 value for a number in the parameter's unit, through the same arithmetic
// as ParameterMapping (rendered output depends on it).
inline float toParameter(Unit unit, double value) noexcept
{
    switch (unit)
    {
        case Unit::degrees:
            return ParameterMapping::degreesToParameter(value);
        case Unit::percent:
            return ParameterMapping::percentToParameter(value);
        case Unit::decibels:
            return ParameterMapping::decibelsToParameter(value);
    }
    return 0.0f;
}
} // namespace ParameterTable
