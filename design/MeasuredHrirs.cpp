/*
 * Gives each measurement of a record a unit vector and looks for its left-right partner. Taking in
 * a new record rebuilds everything derived from it. One index serves the record, the directions
 * and the mirrors alike, so none of them may be reordered alone.
 */
#include "design/MeasuredHrirs.h"

#include "engine/Ambisonics.h"

#include <cmath>

namespace
{
constexpr double degreesToRadians = Ambisonics::pi / 180.0;
} // namespace

void MeasuredHrirs::assign(HrirRecord<double>&& record)
{
    hrirs = std::move(record);
    // The directions are read from the stored record, and the mirror search sizes its result from
    // the directions, so these steps must keep their order.
    directions = directionsOf(hrirs);
    findMirrors();
}

std::vector<MeasuredHrirs::Direction> MeasuredHrirs::directionsOf(const HrirRecord<double>& record)
{
    std::vector<Direction> result((size_t) record.getNumMeasurements());
    for (size_t m = 0; m < result.size(); ++m)
        result[m] = fromAngles(record.getAzimuths()[m], record.getElevations()[m]);
    return result;
}

MeasuredHrirs::Direction MeasuredHrirs::fromAngles(double azimuthDegrees, double elevationDegrees) noexcept
{
    Direction d;
    d.azimuthDegrees = azimuthDegrees;
    d.elevationDegrees = elevationDegrees;
    const double azimuth = azimuthDegrees * degreesToRadians, elevation = elevationDegrees * degreesToRadians;
    d.x = std::cos(elevation) * std::cos(azimuth);
    d.y = std::cos(elevation) * std::sin(azimuth);
    d.z = std::sin(elevation);
    return d;
}

void MeasuredHrirs::findMirrors()
{
    // For small angles the chord between two unit vectors equals the angle in radians, so 0.01
    // degrees becomes a distance of about 0.000175.
    const double tolerance = 0.01 * degreesToRadians;
    const int count = getNumDirections();
    mirrors.assign((size_t) count, -1);
    gridMirrorSymmetric = true;

    for (int m = 0; m < count; ++m)
    {
        const auto& d = directions[(size_t) m];
        int best = -1;
        double bestDistance = 1.0e9;
        for (int k = 0; k < count; ++k)
        {
            const auto& e = directions[(size_t) k];
            // Adding the y values measures the distance from d to the reflection of e; a point
            // with y = 0 therefore finds itself.
            const double dx = d.x - e.x, dy = d.y + e.y, dz = d.z - e.z;
            const double distance = dx * dx + dy * dy + dz * dz;
            if (distance < bestDistance)
            {
                bestDistance = distance;
                best = k;
            }
        }
        if (std::sqrt(bestDistance) <= tolerance)
            mirrors[(size_t) m] = best;
        else
            gridMirrorSymmetric = false;
    }
}
