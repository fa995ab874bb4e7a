#include "link/HeadOrientation.h"

#include <algorithm>
#include <cmath>

namespace HeadOrientation
{
namespace
{
constexpr double degreesPerRadian = 57.295779513082320876798;

// Columns: the tracker's x, y and z axes in x front, y left, z up.
constexpr Matrix sameAxes{ { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } };
constexpr Matrix rightFrontUp{ { { 0, 1, 0 }, { -1, 0, 0 }, { 0, 0, 1 } } };    // x right, y front, z up
constexpr Matrix frontRightDown{ { { 1, 0, 0 }, { 0, -1, 0 }, { 0, 0, -1 } } }; // x front, y right, z down
constexpr Matrix rightUpBack{ { { 0, 0, -1 }, { -1, 0, 0 }, { 0, 1, 0 } } };    // x right, y up, z back
constexpr Matrix rightUpFront{ { { 0, 0, 1 }, { -1, 0, 0 }, { 0, 1, 0 } } };    // x right, y up, z front (left-handed)

const Convention conventions[numConventions] = {
    { "Yaw left +, pitch up +, roll left +  (q: w x y z; x front, y left, z up)", 1, 1, 1, false, sameAxes },
    { "Yaw left +, pitch down +, roll right +  (q: w x y z; x front, y left, z up)", 1, -1, -1, false, sameAxes },
    { "Yaw left +, pitch up +, roll right +  (q: w x y z; x right, y front, z up)", 1, 1, -1, false, rightFrontUp },
    { "Yaw right +, pitch up +, roll right +  (q: w x y z; x front, y right, z down)", -1, 1, -1, false, frontRightDown },
    { "Yaw left +, pitch up +, roll left +  (q: x y z w; x right, y up, z back)", 1, 1, 1, true, rightUpBack },
    { "Yaw right +, pitch down +, roll left +  (q: x y z w; x right, y up, z front)", -1, -1, 1, true, rightUpFront },
};
} // namespace

const Convention& getConvention(int index) noexcept
{
    return conventions[index >= 0 && index < numConventions ? index : 0];
}

Matrix identity() noexcept
{
    return sameAxes;
}

Matrix multiply(const Matrix& a, const Matrix& b) noexcept
{
    Matrix c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            c[(size_t) i][(size_t) j] =
                a[(size_t) i][0] * b[0][(size_t) j] + a[(size_t) i][1] * b[1][(size_t) j] + a[(size_t) i][2] * b[2][(size_t) j];
    return c;
}

Matrix transpose(const Matrix& a) noexcept
{
    Matrix t{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            t[i][j] = a[j][i];
    return t;
}

Matrix fromAngles(const Angles& knob) noexcept
{
    // Rz(a) Ry(b) Rx(c) with a = yaw, b = -pitch, c = -roll.
    const double a = knob.yaw / degreesPerRadian, b = -knob.pitch / degreesPerRadian, c = -knob.roll / degreesPerRadian;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c), sc = std::sin(c);
    return { { { ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc },
               { sa * cb, sa * sb * sc + ca * cc, sa * sb * cc - ca * sc },
               { -sb, cb * sc, cb * cc } } };
}

Angles toAngles(const Matrix& m) noexcept
{
    Angles result;
    const double sinB = -std::clamp(m[2][0], -1.0, 1.0);
    const double cosB = std::sqrt(m[2][1] * m[2][1] + m[2][2] * m[2][2]);
    result.pitch = -std::atan2(sinB, cosB) * degreesPerRadian;
    if (cosB > 1.0e-9)
    {
        result.yaw = std::atan2(m[1][0], m[0][0]) * degreesPerRadian;
        result.roll = -std::atan2(m[2][1], m[2][2]) * degreesPerRadian;
    }
    else
    {
        // Only yaw - roll (or yaw + roll) is defined: all of it goes to the yaw.
        result.yaw = std::atan2(-m[0][1], m[1][1]) * degreesPerRadian;
        result.roll = 0.0;
    }
    return result;
}

Angles fromTrackerAngles(double yaw, double pitch, double roll, const Convention& convention) noexcept
{
    return { convention.yawSign * yaw, convention.pitchSign * pitch, convention.rollSign * roll };
}

bool fromQuaternion(const double numbers[4], const Convention& convention, Matrix& orientation) noexcept
{
    double w = numbers[0], x = numbers[1], y = numbers[2], z = numbers[3];
    if (convention.wLast)
    {
        x = numbers[0];
        y = numbers[1];
        z = numbers[2];
        w = numbers[3];
    }
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    if (! std::isfinite(norm) || norm < 1.0e-9)
        return false;
    w /= norm;
    x /= norm;
    y /= norm;
    z /= norm;

    // The rotation in the tracker's frame, brought into ours by its axes. A
    // left-handed tracker frame (axes with determinant -1) gives a proper rotation
    // here too: A R A^T keeps the determinant of R.
    const Matrix r{ { { 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y) },
                      { 2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x) },
                      { 2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y) } } };
    const auto& axes = convention.axes;
    orientation = multiply(multiply(axes, r), transpose(axes));
    return true;
}

double wrapDegrees(double degrees) noexcept
{
    if (! std::isfinite(degrees))
        return degrees;
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped > 180.0)
        wrapped -= 360.0;
    else if (wrapped < -180.0)
        wrapped += 360.0;
    return wrapped;
}

float toParameter(double degrees) noexcept
{
    return (float) (wrapDegrees(degrees) / 360.0 + 0.5);
}
} // namespace HeadOrientation
