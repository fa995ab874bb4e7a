#include "engine/DirectionalHrtfs.h"

#include "engine/Ambisonics.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
bool allFinite(const std::vector<float>& values) noexcept
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

int cellOf(float x, float y, float z) noexcept
{
    constexpr double degrees = 180.0 / Ambisonics::pi;
    const double azimuth = std::atan2((double) y, (double) x) * degrees;              // -180..180
    const double elevation = std::atan2((double) z, std::hypot((double) x, (double) y)) * degrees; // -90..90
    int a = (int) std::floor((azimuth + 180.0) / DirectionalHrtfs::cellDegrees);
    int e = (int) std::floor((elevation + 90.0) / DirectionalHrtfs::cellDegrees);
    a = std::clamp(a, 0, DirectionalHrtfs::azimuthCells - 1);
    e = std::clamp(e, 0, DirectionalHrtfs::elevationCells - 1);
    return e * DirectionalHrtfs::azimuthCells + a;
}
} // namespace

bool DirectionalHrtfs::isUsable() const noexcept
{
    const size_t m = (size_t) numDirections, f = (size_t) numFrequencies;
    return numDirections > 0 && numFrequencies > 1 && std::isfinite(frequencyStep) && frequencyStep > 0.0
           && std::isfinite(highestFrequency) && highestFrequency > 0.0 && directions.size() == m * 3 && magnitudes.size() == m * 2 * f
           && interauralDelays.size() == m && diffuse.size() == f * 4 && allFinite(directions) && allFinite(magnitudes)
           && allFinite(interauralDelays) && allFinite(diffuse)
           && std::all_of(magnitudes.begin(), magnitudes.end(), [](float v) { return v >= 0.0f; })
           && candidatesInUse == std::min(candidatesPerCell, numDirections)
           && cellCandidates.size() == (size_t) azimuthCells * elevationCells * candidatesPerCell
           && std::all_of(cellCandidates.begin(), cellCandidates.end(), [this](int32_t d) { return d >= 0 && d < numDirections; });
}

bool DirectionalHrtfs::prepareLookup()
{
    cellCandidates.clear();
    candidatesInUse = 0;
    const size_t m = (size_t) numDirections;
    if (numDirections <= 0 || directions.size() != m * 3 || ! allFinite(directions))
        return false;
    try
    {
        cellCandidates.assign((size_t) azimuthCells * elevationCells * candidatesPerCell, 0);
        std::vector<std::pair<float, int32_t>> ranked(m);
        const int keep = std::min(candidatesPerCell, numDirections);
        constexpr double radians = Ambisonics::pi / 180.0;
        for (int e = 0; e < elevationCells; ++e)
        {
            const double elevation = (-90.0 + (e + 0.5) * cellDegrees) * radians;
            for (int a = 0; a < azimuthCells; ++a)
            {
                const double azimuth = (-180.0 + (a + 0.5) * cellDegrees) * radians;
                const float cx = (float) (std::cos(elevation) * std::cos(azimuth));
                const float cy = (float) (std::cos(elevation) * std::sin(azimuth));
                const float cz = (float) std::sin(elevation);
                for (size_t d = 0; d < m; ++d)
                    ranked[d] = { -(cx * directions[d * 3] + cy * directions[d * 3 + 1] + cz * directions[d * 3 + 2]), (int32_t) d };
                std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end());
                int32_t* cell = cellCandidates.data() + ((size_t) e * azimuthCells + (size_t) a) * candidatesPerCell;
                for (int k = 0; k < keep; ++k)
                    cell[k] = ranked[(size_t) k].second;
            }
        }
        candidatesInUse = keep;
    }
    catch (const std::bad_alloc&)
    {
        cellCandidates.clear();
        candidatesInUse = 0;
        return false;
    }
    return true;
}

DirectionalHrtfs::Neighbours DirectionalHrtfs::findNeighbours(float x, float y, float z) const noexcept
{
    Neighbours result;
    if (candidatesInUse <= 0)
        return result;
    // In double: squares of a float overflow (or vanish) long before the
    // vector stops being a direction.
    const double norm = std::sqrt((double) x * x + (double) y * y + (double) z * z);
    if (! (norm > 1.0e-30) || ! std::isfinite(norm))
    {
        x = 1.0f;
        y = z = 0.0f;
    }
    else
    {
        x = (float) (x / norm);
        y = (float) (y / norm);
        z = (float) (z / norm);
    }

    // The four nearest candidates by chord length, which orders like the angle.
    constexpr float far = 3.0f;
    float distance[4] = { far, far, far, far };
    int index[4] = { 0, 0, 0, 0 };
    const int32_t* cell = cellCandidates.data() + (size_t) cellOf(x, y, z) * candidatesPerCell;
    for (int k = 0; k < candidatesInUse; ++k)
    {
        const int d = cell[k];
        const float* u = directions.data() + (size_t) d * 3;
        // From the difference rather than from 2 - 2 cos: that keeps its
        // resolution near a measured direction, where the weights are steepest.
        const float dx = x - u[0], dy = y - u[1], dz = z - u[2];
        const float chord = std::sqrt(dx * dx + dy * dy + dz * dz);
        int slot = 4;
        while (slot > 0 && chord < distance[slot - 1])
            --slot;
        if (slot >= 4)
            continue;
        for (int s = 3; s > slot; --s)
        {
            distance[s] = distance[s - 1];
            index[s] = index[s - 1];
        }
        distance[slot] = chord;
        index[slot] = d;
    }

    // Weights fall to zero at the fourth distance, so the direction that is about
    // to leave the three (or join them) carries none.
    constexpr float sharpness = 1.0e-3f; // about 0.06 degrees
    const float edge = distance[3] >= far ? 2.0f : distance[3];
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k)
    {
        if (distance[k] >= far)
            break;
        const float w = std::max(0.0f, edge - distance[k]) / (distance[k] + sharpness);
        result.index[k] = index[k];
        result.weight[k] = w;
        sum += w;
    }
    if (sum > 0.0f)
    {
        for (float& w : result.weight)
            w /= sum;
    }
    else
    {
        result.index[0] = index[0];
        result.weight[0] = 1.0f;
    }
    return result;
}

size_t DirectionalHrtfs::getBytes() const noexcept
{
    return sizeof(float) * (directions.capacity() + magnitudes.capacity() + interauralDelays.capacity() + diffuse.capacity())
           + sizeof(int32_t) * cellCandidates.capacity();
}
