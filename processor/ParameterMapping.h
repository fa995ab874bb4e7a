#pragma once

#include <cmath>

// The knobs' units and the parameters' 0..1 values: angles -180..180 degrees,
// width 0..100 percent, gain -90..+10 dB. The window and the renderer both map
// through these, so a value typed into one lands where the other puts it. The
// arithmetic (double towards the parameter, float back) is what rendered output
// has always been made with; keep it as it is. Plain functions; any thread.
namespace ParameterMapping
{
inline float degreesToParameter(double degrees) noexcept
{
    return (float) ((degrees + 180.0) / 360.0);
}

inline float percentToParameter(double percent) noexcept
{
    return (float) (percent / 100.0);
}

inline float decibelsToParameter(double decibels) noexcept
{
    return (float) ((decibels + 90.0) / 100.0);
}

// Nearest, not floor: a float parameter for a whole degree often lands a hair
// below it.
inline int parameterToWholeDegrees(float value) noexcept
{
    return (int) std::lround(((double) value - 0.5) * 360.0);
}

inline float parameterToPercent(float value) noexcept
{
    return value * 100.0f;
}

inline float parameterToDecibels(float value) noexcept
{
    return value * 100.0f - 90.0f;
}
} // namespace ParameterMapping
