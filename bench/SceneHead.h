#pragma once

#include <array>
#include <string>
#include <vector>

// A measured head as SceneCheck uses it: the impulse responses of a
// SimpleFreeFieldHRIR file and the unit vector of each measured direction.
// Read with the netCDF C library directly, not through the plug-in's SOFA
// reader, so the truth the decoders are measured against does not pass through
// the code that made them.
//
// Threads: SceneCheck is single-threaded; a head is filled once by read() and
// only read afterwards.
class SceneHead
{
public:
    using Vector = std::array<double, 3>; // x front, y left, z up

    // Reads `path`. Throws std::runtime_error naming the file and what is wrong
    // with it: not readable, not SimpleFreeFieldHRIR, two receivers missing,
    // positions of an unknown type, non-zero delays, responses not finite.
    static SceneHead read(const std::string& path);

    // A head from values already in memory: positions M x 3 spherical (azimuth,
    // elevation in degrees, distance), responses M x 2 x length.
    SceneHead(double sampleRate, int length, const std::vector<double>& positions, std::vector<double> responses);

    double getSampleRate() const noexcept { return sampleRate; }
    int getNumDirections() const noexcept { return (int) directions.size(); }
    int getLength() const noexcept { return length; }
    const Vector& direction(int m) const noexcept { return directions[(size_t) m]; }
    double azimuthDegrees(int m) const noexcept { return azimuths[(size_t) m]; }
    double elevationDegrees(int m) const noexcept { return elevations[(size_t) m]; }

    // `length` taps of direction m's response at one ear (0 left, 1 right).
    const double* response(int m, int ear) const noexcept { return responses.data() + ((size_t) m * 2 + (size_t) ear) * (size_t) length; }

    // The measured direction nearest to a unit vector, or to an azimuth and elevation in degrees.
    int nearest(const Vector& v) const noexcept;
    int nearestTo(double azimuthDegrees, double elevationDegrees) const noexcept;

    // `count` measured directions spread evenly over the sphere: each next one
    // is the one farthest from those already chosen, starting from the one
    // nearest the front.
    std::vector<int> spread(int count) const;

    static Vector unitVector(double azimuthDegrees, double elevationDegrees) noexcept;

private:
    SceneHead() = default;

    double sampleRate = 0.0;
    int length = 0;
    std::vector<Vector> directions;
    std::vector<double> azimuths, elevations;
    std::vector<double> responses; // M x 2 x length
};
