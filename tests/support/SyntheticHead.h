#pragma once

// A head known in closed form, for testing what the parametric decoder renders
// without a measurement: a near-uniform spiral of directions, each ear's level
// falling smoothly as the source moves to the other side (more so at high
// frequencies), and the interaural delay of a rigid sphere of 8.75 cm radius
// (Woodworth). The diffuse covariance is the directions' mean, all weighted
// alike (the spiral covers the sphere evenly).

#include "engine/Ambisonics.h"
#include "engine/DirectionalHrtfs.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>

namespace SyntheticHead
{
constexpr double headRadius = 0.0875;
constexpr double speedOfSound = 343.0;

// Level of ear 0 (left) or 1 (right) for a source in unit direction (x, y, z).
inline double magnitude(int ear, double y, double frequency)
{
    const double side = ear == 0 ? y : -y; // +1 toward this ear
    const double shadow = 0.15 + 0.85 * std::min(1.0, frequency / 8000.0);
    return std::exp(0.9 * shadow * side);
}

// Left-ear arrival minus right-ear arrival, seconds.
inline double interauralDelay(double y)
{
    const double lateral = std::asin(std::clamp(y, -1.0, 1.0));
    return -(headRadius / speedOfSound) * (lateral + std::sin(lateral));
}

inline std::unique_ptr<DirectionalHrtfs> make(int directions = 600, double step = 100.0, int frequencies = 241)
{
    auto model = std::make_unique<DirectionalHrtfs>();
    model->numDirections = directions;
    model->numFrequencies = frequencies;
    model->frequencyStep = step;
    model->highestFrequency = step * (frequencies - 1);
    model->directions.resize((size_t) directions * 3);
    model->magnitudes.resize((size_t) directions * 2 * (size_t) frequencies);
    model->interauralDelays.resize((size_t) directions);
    model->diffuse.assign((size_t) frequencies * 4, 0.0f);
    const double golden = Ambisonics::pi * (3.0 - std::sqrt(5.0));
    for (int d = 0; d < directions; ++d)
    {
        const double z = 1.0 - (2.0 * d + 1.0) / directions;
        const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
        const double x = r * std::cos(golden * d), y = r * std::sin(golden * d);
        model->directions[(size_t) d * 3] = (float) x;
        model->directions[(size_t) d * 3 + 1] = (float) y;
        model->directions[(size_t) d * 3 + 2] = (float) z;
        model->interauralDelays[(size_t) d] = (float) interauralDelay(y);
        for (int i = 0; i < frequencies; ++i)
        {
            const double f = i * step;
            const double l = magnitude(0, y, f), rr = magnitude(1, y, f);
            model->magnitudes[((size_t) d * 2) * (size_t) frequencies + (size_t) i] = (float) l;
            model->magnitudes[((size_t) d * 2 + 1) * (size_t) frequencies + (size_t) i] = (float) rr;
            const std::complex<double> cross = l * rr * std::polar(1.0, -2.0 * Ambisonics::pi * f * interauralDelay(y));
            float* diffuse = model->diffuse.data() + (size_t) i * 4;
            diffuse[0] += (float) (l * l / directions);
            diffuse[1] += (float) (rr * rr / directions);
            diffuse[2] += (float) (cross.real() / directions);
            diffuse[3] += (float) (cross.imag() / directions);
        }
    }
    model->prepareLookup();
    return model;
}
} // namespace SyntheticHead
