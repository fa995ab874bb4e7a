#pragma once

#include "engine/Ambisonics.h"

#include <cmath>

// Third-order ambiX encoding of a direction: real spherical harmonics with SN3D
// normalisation and no Condon-Shortley phase, in ACN order (channel l*l + l + m),
// evaluated from their closed forms in double precision.
//
// Directions: x to the front, y to the left, z up; azimuth counted from the front
// toward the left, elevation upward, both in radians.
//
// Threads: plain functions without state; any thread.
namespace Sn3dEncoding
{
constexpr int maxOrder = Ambisonics::tableOrder;
constexpr int numChannels = Ambisonics::tableChannels;

// The 16 gains of the unit vector (x, y, z).
inline void encodeVector(double x, double y, double z, double* gains) noexcept
{
    const double s3 = std::sqrt(3.0), s15 = std::sqrt(15.0), s58 = std::sqrt(5.0 / 8.0), s38 = std::sqrt(3.0 / 8.0);

    gains[0] = 1.0;
    gains[1] = y;
    gains[2] = z;
    gains[3] = x;
    gains[4] = s3 * x * y;
    gains[5] = s3 * y * z;
    gains[6] = 0.5 * (3.0 * z * z - 1.0);
    gains[7] = s3 * x * z;
    gains[8] = 0.5 * s3 * (x * x - y * y);
    gains[9] = s58 * y * (3.0 * x * x - y * y);
    gains[10] = s15 * x * y * z;
    gains[11] = s38 * y * (5.0 * z * z - 1.0);
    gains[12] = 0.5 * z * (5.0 * z * z - 3.0);
    gains[13] = s38 * x * (5.0 * z * z - 1.0);
    gains[14] = 0.5 * s15 * z * (x * x - y * y);
    gains[15] = s58 * x * (x * x - 3.0 * y * y);
}

// The 16 gains of the direction at (azimuth, elevation).
inline void encodeAngles(double azimuth, double elevation, double* gains) noexcept
{
    const double x = std::cos(elevation) * std::cos(azimuth);
    const double y = std::cos(elevation) * std::sin(azimuth);
    const double z = std::sin(elevation);
    encodeVector(x, y, z, gains);
}
} // namespace Sn3dEncoding
