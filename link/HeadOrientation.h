#pragma once

#include <array>

// Head orientations from trackers, as the Yaw, Pitch and Roll knobs' degrees.
// Plain functions and constant tables; any thread.
//
// Frame: x front, y left, z up, right-handed. An orientation is the head's in the
// world: the matrix whose columns are the head's front, left and up axes in world
// coordinates. The knobs describe it as H = Rz(yaw) Ry(-pitch) Rx(-roll): yaw turns
// the head to the left, pitch raises the nose, roll tilts the crown to the left
// (positive knob degrees each). The engine turns the field by the transpose of H,
// so a source fixed in the world stays where it is while the head moves.
namespace HeadOrientation
{
using Matrix = std::array<std::array<double, 3>, 3>;

struct Angles
{
    double yaw = 0.0, pitch = 0.0, roll = 0.0; // knob degrees
};

// How one family of trackers describes an orientation. Angles come as yaw, pitch
// and roll applied in that order (heading, then elevation, then bank, each about
// the head's axes as they are by then), with the signs below against the knobs'.
// A quaternion comes as w x y z or x y z w and describes the head's rotation in
// the tracker's own frame, whose axes are given in ours.
struct Convention
{
    const char* name;
    int yawSign, pitchSign, rollSign;
    bool wLast;
    Matrix axes; // column k: the tracker's axis k in x front, y left, z up
};

constexpr int numConventions = 6;
// Out-of-range indices give the first convention (the knobs' own).
const Convention& getConvention(int index) noexcept;

Matrix identity() noexcept;
Matrix multiply(const Matrix& a, const Matrix& b) noexcept;
Matrix transpose(const Matrix& a) noexcept;

Matrix fromAngles(const Angles& knobDegrees) noexcept;
// With the pitch at +-90 degrees (gimbal lock) the roll is 0 and the yaw takes the
// whole turn about the vertical.
Angles toAngles(const Matrix& orientation) noexcept;

// The tracker's angles as knob degrees (signs applied).
Angles fromTrackerAngles(double yaw, double pitch, double roll, const Convention& convention) noexcept;
// The tracker's quaternion (four numbers in the order sent) as an orientation in
// our frame; normalised first. False for a zero or non-finite quaternion.
bool fromQuaternion(const double numbers[4], const Convention& convention, Matrix& orientation) noexcept;

// Degrees in -180..180, and the normalised parameter value for them.
double wrapDegrees(double degrees) noexcept;
float toParameter(double degrees) noexcept;
} // namespace HeadOrientation
