#pragma once

#include <array>
#include <cmath>

// Real spherical harmonics up to order 3 in closed form, as ambiX carries them:
// ACN channel order (channel n^2 + n + m for degree m of order n), SN3D
// normalisation (W = 1 for every direction, and the squares of each order's
// harmonics sum to 1) and no Condon-Shortley phase. Directions are unit vectors with x to the front,
// y to the left and z up, so the first-order channels are W, Y, Z, X.
//
// Written out here rather than taken from the encoder the plug-in ships, so the
// scenes SceneCheck builds do not share a convention error with the code it
// measures.
//
// Threads: pure functions; any thread.
namespace SceneHarmonics
{
constexpr int maxOrder = 3;
constexpr int numChannels = (maxOrder + 1) * (maxOrder + 1);

inline std::array<double, numChannels> evaluate(double x, double y, double z) noexcept
{
    const double sqrt3 = std::sqrt(3.0), sqrt15 = std::sqrt(15.0);
    const double sqrt3over8 = std::sqrt(3.0 / 8.0), sqrt5over8 = std::sqrt(5.0 / 8.0);
    return {
        1.0,                                    // 0  W
        y,                                      // 1  Y
        z,                                      // 2  Z
        x,                                      // 3  X
        sqrt3 * x * y,                          // 4  V
        sqrt3 * y * z,                          // 5  T
        0.5 * (3.0 * z * z - 1.0),              // 6  R
        sqrt3 * x * z,                          // 7  S
        0.5 * sqrt3 * (x * x - y * y),          // 8  U
        sqrt5over8 * y * (3.0 * x * x - y * y), // 9  Q
        sqrt15 * x * y * z,                     // 10 O
        sqrt3over8 * y * (5.0 * z * z - 1.0),   // 11 M
        0.5 * z * (5.0 * z * z - 3.0),          // 12 K
        sqrt3over8 * x * (5.0 * z * z - 1.0),   // 13 L
        0.5 * sqrt15 * z * (x * x - y * y),     // 14 N
        sqrt5over8 * x * (x * x - 3.0 * y * y), // 15 P
    };
}

// The same for an azimuth (counter-clockwise from the front, toward the left) and
// an elevation, in radians.
inline std::array<double, numChannels> evaluateAngles(double azimuth, double elevation) noexcept
{
    return evaluate(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
}
} // namespace SceneHarmonics
