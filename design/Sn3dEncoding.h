#pragma once

#include "engine/Ambisonics.h"

#include <cmath>

// ambiX encoding of a direction up to seventh order: real spherical harmonics
// with SN3D normalisation and no Condon-Shortley phase, in ACN order (channel
// l*l + l + m), evaluated in double precision. Orders 0..3 come from their
// closed forms; orders 4..7 from the Cartesian recursion of the associated
// Legendre polynomials (no angles, so poles and the rear are exact).
//
// Directions: x to the front, y to the left, z up; azimuth counted from the front
// toward the left, elevation upward, both in radians.
//
// Threads: plain functions without state; any thread.
namespace Sn3dEncoding
{
constexpr int maxOrder = Ambisonics::maxOrder;
constexpr int maxChannels = Ambisonics::maxChannels;
// Gains written by the forms without an order: those of third order.
constexpr int numChannels = Ambisonics::tableChannels;

// The 16 third-order gains of the unit vector (x, y, z).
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

// The channelsForOrder(order) gains of the unit vector (x, y, z), order 0..7
// (clamped). Channels 0..15 are bit for bit those of the third-order form.
inline void encodeVector(int order, double x, double y, double z, double* gains) noexcept
{
    order = order < 0 ? 0 : order > maxOrder ? maxOrder : order;
    double third[numChannels];
    encodeVector(x, y, z, third);
    const int closed = Ambisonics::channelsForOrder(order < Ambisonics::tableOrder ? order : Ambisonics::tableOrder);
    for (int c = 0; c < closed; ++c)
        gains[c] = third[c];
    if (order <= Ambisonics::tableOrder)
        return;

    // (x + iy)^m = cos^m(elevation) e^{i m azimuth}; the rest of P_l^m is the
    // m-th derivative of the Legendre polynomial, D_l^m(z), from its three-term
    // recursion in l.
    double re[maxOrder + 1], im[maxOrder + 1];
    re[0] = 1.0;
    im[0] = 0.0;
    for (int m = 1; m <= order; ++m)
    {
        re[m] = re[m - 1] * x - im[m - 1] * y;
        im[m] = re[m - 1] * y + im[m - 1] * x;
    }

    for (int m = 0; m <= order; ++m)
    {
        // D_m^m = (2m - 1)!!, D_{m+1}^m = (2m + 1) z D_m^m.
        double doubleFactorial = 1.0;
        for (int k = 2 * m - 1; k > 1; k -= 2)
            doubleFactorial *= k;
        double below = 0.0, current = doubleFactorial;
        // N = sqrt((2 - delta_m) (l - m)! / (l + m)!), updated as l grows.
        double ratio = 1.0; // (l - m)! / (l + m)! at l = m
        for (int k = 2; k <= 2 * m; ++k)
            ratio /= k;
        for (int l = m; l <= order; ++l)
        {
            if (l > m)
            {
                const double next =
                    l == m + 1 ? (2.0 * m + 1.0) * z * current : ((2.0 * l - 1.0) * z * current - (l + m - 1.0) * below) / (double) (l - m);
                below = current;
                current = next;
                ratio *= (double) (l - m) / (double) (l + m);
            }
            if (l <= Ambisonics::tableOrder)
                continue;
            const double norm = std::sqrt((m == 0 ? 1.0 : 2.0) * ratio) * current;
            gains[l * l + l + m] = norm * re[m];
            if (m > 0)
                gains[l * l + l - m] = norm * im[m];
        }
    }
}

// The 16 third-order gains of the direction at (azimuth, elevation).
inline void encodeAngles(double azimuth, double elevation, double* gains) noexcept
{
    const double x = std::cos(elevation) * std::cos(azimuth);
    const double y = std::cos(elevation) * std::sin(azimuth);
    const double z = std::sin(elevation);
    encodeVector(x, y, z, gains);
}

// The channelsForOrder(order) gains of the direction at (azimuth, elevation).
inline void encodeAngles(int order, double azimuth, double elevation, double* gains) noexcept
{
    const double x = std::cos(elevation) * std::cos(azimuth);
    const double y = std::cos(elevation) * std::sin(azimuth);
    const double z = std::sin(elevation);
    encodeVector(order, x, y, z, gains);
}
} // namespace Sn3dEncoding
