#pragma once

// Head rotations built the long way (axis and angle, Rodrigues' formula and
// quaternion products) for the tracker tests, independent of the conversions
// under test. Frame: x front, y left, z up.

#include "engine/Ambisonics.h"

#include <array>
#include <cmath>

namespace TrackerTestUtils
{
constexpr double pi = Ambisonics::pi;
using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;
using Quat = std::array<double, 4>; // w x y z

inline double radians(double degrees)
{
    return degrees * pi / 180.0;
}

// Right-handed turn by `degrees` about the unit axis `k`.
inline Mat axisAngle(const Vec& k, double degrees)
{
    const double c = std::cos(radians(degrees)), s = std::sin(radians(degrees)), t = 1.0 - c;
    return { { { c + k[0] * k[0] * t, k[0] * k[1] * t - k[2] * s, k[0] * k[2] * t + k[1] * s },
               { k[1] * k[0] * t + k[2] * s, c + k[1] * k[1] * t, k[1] * k[2] * t - k[0] * s },
               { k[2] * k[0] * t - k[1] * s, k[2] * k[1] * t + k[0] * s, c + k[2] * k[2] * t } } };
}

inline Mat product(const Mat& a, const Mat& b)
{
    Mat c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                c[(size_t) i][(size_t) j] += a[(size_t) i][(size_t) k] * b[(size_t) k][(size_t) j];
    return c;
}

inline Vec apply(const Mat& m, const Vec& v)
{
    return { m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
             m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2] };
}

inline Vec applyTransposed(const Mat& m, const Vec& v)
{
    return { m[0][0] * v[0] + m[1][0] * v[1] + m[2][0] * v[2], m[0][1] * v[0] + m[1][1] * v[1] + m[2][1] * v[2],
             m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2] };
}

constexpr Vec front{ 1, 0, 0 }, left{ 0, 1, 0 }, up{ 0, 0, 1 };

// The head turned `yaw` degrees to the left, then its nose raised by `pitch`, then
// its crown tilted to the left by `roll`, each about the head's own axes as they
// are by then. Raising the nose turns front toward up: about +left by -pitch;
// tilting the crown left turns up toward left: about +front by -roll.
inline Mat headTurn(double yaw, double pitch, double roll)
{
    return product(product(axisAngle(up, yaw), axisAngle(left, -pitch)), axisAngle(front, -roll));
}

inline Quat quatProduct(const Quat& a, const Quat& b)
{
    return { a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
             a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0] };
}

// Turn by `degrees` about `axis` given in some frame's coordinates; `handedness`
// -1 for a left-handed frame, where the same physical turn has the opposite sign.
inline Quat axisQuat(const Vec& axis, double degrees, int handedness = 1)
{
    const double h = radians(degrees) * 0.5 * handedness;
    return { std::cos(h), std::sin(h) * axis[0], std::sin(h) * axis[1], std::sin(h) * axis[2] };
}

// The same head turn as headTurn, as a quaternion in a frame whose front, left and
// up directions have the given coordinates there.
inline Quat headTurnQuat(double yaw, double pitch, double roll, const Vec& frontThere, const Vec& leftThere, const Vec& upThere,
                         int handedness)
{
    return quatProduct(quatProduct(axisQuat(upThere, yaw, handedness), axisQuat(leftThere, -pitch, handedness)),
                       axisQuat(frontThere, -roll, handedness));
}
} // namespace TrackerTestUtils
