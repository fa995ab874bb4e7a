#pragma once

// A reference ambiX encoder for the tests, orders 0..7: real spherical harmonics
// with SN3D normalisation and no Condon-Shortley phase, in ACN order (channel
// l*l + l + m), evaluated term by term from the explicit sum formula of the
// associated Legendre functions in double precision. It shares no code with the
// encoders and recurrences of the product, so it can judge them.
//
// Directions: x to the front, y to the left, z up; azimuth counted from the front
// toward the left, elevation upward, both in radians.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace Sn3dReference
{
constexpr int maxOrder = 7;
constexpr int numChannels = (maxOrder + 1) * (maxOrder + 1);

using Gains = std::array<double, numChannels>;

inline double factorial(int n)
{
    double f = 1.0;
    for (int i = 2; i <= n; ++i)
        f *= (double) i;
    return f;
}

inline double binomial(int n, int k)
{
    return factorial(n) / (factorial(k) * factorial(n - k));
}

// P_l^m(x) for 0 <= m <= l without the (-1)^m phase:
// (1 - x^2)^(m/2) / 2^l * sum over k of (-1)^k C(l, k) C(2l - 2k, l) (l - 2k)! / (l - 2k - m)! x^(l - 2k - m),
// which is (1 - x^2)^(m/2) times the m-th derivative of Rodrigues' P_l.
inline double associatedLegendre(int l, int m, double x)
{
    double sum = 0.0;
    for (int k = 0; l - 2 * k - m >= 0; ++k)
    {
        const double sign = (k % 2 == 0) ? 1.0 : -1.0;
        sum += sign * binomial(l, k) * binomial(2 * l - 2 * k, l) * factorial(l - 2 * k) / factorial(l - 2 * k - m) *
               std::pow(x, l - 2 * k - m);
    }
    return std::pow(std::max(0.0, 1.0 - x * x), 0.5 * m) * sum / std::pow(2.0, l);
}

// Y_l^m at the given azimuth and elevation, SN3D: sqrt((2 - [m == 0]) (l - |m|)! / (l + |m|)!).
inline double harmonic(int l, int m, double azimuth, double elevation)
{
    const int a = std::abs(m);
    const double norm = std::sqrt((m == 0 ? 1.0 : 2.0) * factorial(l - a) / factorial(l + a));
    const double angular = m >= 0 ? std::cos(a * azimuth) : std::sin(a * azimuth);
    return norm * associatedLegendre(l, a, std::sin(elevation)) * angular;
}

// The gains of the direction (x, y, z), which need not be of unit length; channels
// above `order` are zero.
inline Gains encode(double x, double y, double z, int order = maxOrder)
{
    const double azimuth = std::atan2(y, x);
    const double elevation = std::atan2(z, std::hypot(x, y));
    Gains g{};
    for (int l = 0; l <= order; ++l)
        for (int m = -l; m <= l; ++m)
            g[(size_t) (l * l + l + m)] = harmonic(l, m, azimuth, elevation);
    return g;
}

// The Legendre polynomial P_l(x) by Bonnet's recursion, for checking the encoder
// with the addition theorem: the SN3D gains of order l of two directions,
// multiplied channel by channel and summed, give P_l of the cosine between them.
inline double legendre(int l, double x)
{
    double previous = 1.0, current = x;
    if (l == 0)
        return previous;
    for (int n = 1; n < l; ++n)
    {
        const double next = ((2.0 * n + 1.0) * x * current - n * previous) / (n + 1.0);
        previous = current;
        current = next;
    }
    return current;
}
} // namespace Sn3dReference
