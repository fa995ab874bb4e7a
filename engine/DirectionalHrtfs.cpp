#include "engine/DirectionalHrtfs.h"

#include "engine/Ambisonics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <unordered_map>

namespace
{
using Point = std::array<double, 3>;

bool allFinite(const std::vector<float>& values) noexcept
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

bool allBelow(const std::vector<int32_t>& values, int32_t end) noexcept
{
    return std::all_of(values.begin(), values.end(), [end](int32_t v) { return v >= 0 && v < end; });
}

int cellOf(double x, double y, double z) noexcept
{
    constexpr double degrees = 180.0 / Ambisonics::pi;
    const double azimuth = std::atan2(y, x) * degrees;                  // -180..180
    const double elevation = std::atan2(z, std::hypot(x, y)) * degrees; // -90..90
    int a = (int) std::floor((azimuth + 180.0) / DirectionalHrtfs::cellDegrees);
    int e = (int) std::floor((elevation + 90.0) / DirectionalHrtfs::cellDegrees);
    a = std::clamp(a, 0, DirectionalHrtfs::azimuthCells - 1);
    e = std::clamp(e, 0, DirectionalHrtfs::elevationCells - 1);
    return e * DirectionalHrtfs::azimuthCells + a;
}

Point cellCentre(int cell) noexcept
{
    constexpr double radians = Ambisonics::pi / 180.0;
    const int e = cell / DirectionalHrtfs::azimuthCells, a = cell % DirectionalHrtfs::azimuthCells;
    const double elevation = (-90.0 + (e + 0.5) * DirectionalHrtfs::cellDegrees) * radians;
    const double azimuth = (-180.0 + (a + 0.5) * DirectionalHrtfs::cellDegrees) * radians;
    return { std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation) };
}

double det(const Point& a, const Point& b, const Point& c) noexcept
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

Point sub(const Point& a, const Point& b) noexcept
{
    return { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
}

// Which side of the plane through a, b, c the point q lies on: positive on the
// side the counter-clockwise normal points to.
double orient(const Point& a, const Point& b, const Point& c, const Point& q) noexcept
{
    return det(sub(b, a), sub(c, a), sub(q, a));
}

Point directionOf(const std::vector<float>& directions, int32_t d) noexcept
{
    const float* u = directions.data() + (size_t) d * 3;
    return { u[0], u[1], u[2] };
}

// Where the ray through q crosses triangle t: the coefficients of q in the
// basis of its corners (all >= 0 inside), unnormalised.
std::array<double, 3> coordinatesIn(const DirectionalHrtfs& model, int32_t t, const Point& q) noexcept
{
    const int32_t* corner = model.triangles.data() + (size_t) t * 3;
    const Point a = directionOf(model.directions, corner[0]), b = directionOf(model.directions, corner[1]),
                c = directionOf(model.directions, corner[2]);
    return { det(q, b, c), det(a, q, c), det(a, b, q) };
}

// From triangle `start` toward the one q passes through, each step across the
// edge q lies furthest beyond. True when found within maxWalkSteps; `t` and
// `coordinates` are then that triangle's, otherwise the last one's.
bool walkTo(const DirectionalHrtfs& model, int32_t start, const Point& q, int32_t& t, std::array<double, 3>& coordinates) noexcept
{
    t = start;
    for (int step = 0; step < DirectionalHrtfs::maxWalkSteps; ++step)
    {
        coordinates = coordinatesIn(model, t, q);
        int worst = 0;
        for (int k = 1; k < 3; ++k)
            if (coordinates[(size_t) k] < coordinates[(size_t) worst])
                worst = k;
        if (coordinates[(size_t) worst] >= 0.0)
            return true;
        t = model.triangleNeighbours[(size_t) t * 3 + (size_t) worst];
    }
    coordinates = coordinatesIn(model, t, q);
    return false;
}

// The triangulation of directions that surround the origin: their convex hull,
// built by adding one point at a time. The points are moved by far less than
// any spacing a measurement has, deterministically, so that directions on one
// circle (every ring of an azimuth-elevation grid) are in general position and
// each test has one clear answer; directions closer than mergeDistance to an
// earlier one are left out. False when the directions do not surround the
// origin (fewer than four apart, all on one side), then nothing is filled.
bool triangulate(const std::vector<float>& directions, int numDirections, std::vector<int32_t>& triangles, std::vector<int32_t>& neighbours)
{
    constexpr double nudge = 1.0e-9, mergeDistance = 1.0e-4, insideMargin = 1.0e-6;

    std::vector<int32_t> kept;
    std::vector<Point> points;
    uint64_t state = 0x9e3779b97f4a7c15u;
    const auto jitter = [&state]()
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return ((double) (state >> 11) / (double) (1ull << 53) * 2.0 - 1.0) * nudge;
    };
    for (int32_t d = 0; d < numDirections; ++d)
    {
        const Point u = directionOf(directions, d);
        bool merged = false;
        for (int32_t k : kept)
        {
            const Point v = directionOf(directions, k);
            const Point diff = sub(u, v);
            merged = merged || diff[0] * diff[0] + diff[1] * diff[1] + diff[2] * diff[2] < mergeDistance * mergeDistance;
        }
        if (merged)
            continue;
        kept.push_back(d);
        points.push_back({ u[0] + jitter(), u[1] + jitter(), u[2] + jitter() });
    }
    const int n = (int) points.size();
    if (n < 4)
        return false;

    // A first tetrahedron of points far apart.
    const auto distance2 = [](const Point& a, const Point& b)
    {
        const Point d = sub(a, b);
        return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    };
    int i1 = 1;
    for (int i = 1; i < n; ++i)
        if (distance2(points[(size_t) i], points[0]) > distance2(points[(size_t) i1], points[0]))
            i1 = i;
    int i2 = -1;
    double bestArea = 0.0;
    for (int i = 1; i < n; ++i)
    {
        const Point a = sub(points[(size_t) i1], points[0]), b = sub(points[(size_t) i], points[0]);
        const Point cross = { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
        const double area = cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2];
        if (area > bestArea)
        {
            bestArea = area;
            i2 = i;
        }
    }
    int i3 = -1;
    double bestVolume = 0.0;
    for (int i = 1; i < n && i2 >= 0; ++i)
    {
        const double volume = std::fabs(orient(points[0], points[(size_t) i1], points[(size_t) i2], points[(size_t) i]));
        if (volume > bestVolume)
        {
            bestVolume = volume;
            i3 = i;
        }
    }
    if (i2 < 0 || i3 < 0 || bestVolume < 1.0e-12)
        return false;

    struct Face
    {
        int v[3];
        bool alive;
    };
    std::vector<Face> faces;
    std::unordered_map<uint64_t, int> faceOfEdge; // directed edge a -> b to the face holding it
    const auto edgeKey = [](int a, int b) { return (uint64_t) (uint32_t) a << 32 | (uint32_t) b; };
    const auto addFace = [&](int a, int b, int c)
    {
        const int f = (int) faces.size();
        faces.push_back({ { a, b, c }, true });
        faceOfEdge[edgeKey(a, b)] = f;
        faceOfEdge[edgeKey(b, c)] = f;
        faceOfEdge[edgeKey(c, a)] = f;
    };
    const int first[4] = { 0, i1, i2, i3 };
    for (int f = 0; f < 4; ++f)
    {
        int v[3], k = 0;
        for (int j = 0; j < 4; ++j)
            if (j != f)
                v[k++] = first[j];
        // Counter-clockwise seen from outside: the fourth corner lies behind.
        if (orient(points[(size_t) v[0]], points[(size_t) v[1]], points[(size_t) v[2]], points[(size_t) first[f]]) > 0.0)
            std::swap(v[1], v[2]);
        addFace(v[0], v[1], v[2]);
    }

    std::vector<char> visible;
    std::vector<int> seen;
    std::vector<std::pair<int, int>> horizon;
    for (int p = 1; p < n; ++p)
    {
        if (p == i1 || p == i2 || p == i3)
            continue;
        const Point& q = points[(size_t) p];
        visible.assign(faces.size(), 0);
        seen.clear();
        for (int f = 0; f < (int) faces.size(); ++f)
        {
            const Face& face = faces[(size_t) f];
            if (face.alive && orient(points[(size_t) face.v[0]], points[(size_t) face.v[1]], points[(size_t) face.v[2]], q) > 0.0)
            {
                visible[(size_t) f] = 1;
                seen.push_back(f);
            }
        }
        if (seen.empty())
            continue; // inside the hull: a direction nearly repeated
        horizon.clear();
        for (int f : seen)
            for (int k = 0; k < 3; ++k)
            {
                const int a = faces[(size_t) f].v[k], b = faces[(size_t) f].v[(k + 1) % 3];
                const auto twin = faceOfEdge.find(edgeKey(b, a));
                if (twin == faceOfEdge.end())
                    return false;
                if (visible[(size_t) twin->second] == 0)
                    horizon.emplace_back(a, b);
            }
        for (int f : seen)
        {
            Face& face = faces[(size_t) f];
            face.alive = false;
            for (int k = 0; k < 3; ++k)
                faceOfEdge.erase(edgeKey(face.v[k], face.v[(k + 1) % 3]));
        }
        for (const auto& edge : horizon)
            addFace(edge.first, edge.second, p);

        // Drop the dead faces now and then, so the scans stay short.
        if (faces.size() > 4 * (size_t) n + 64)
        {
            std::vector<Face> alive;
            for (const Face& face : faces)
                if (face.alive)
                    alive.push_back(face);
            faces.swap(alive);
            faceOfEdge.clear();
            for (int f = 0; f < (int) faces.size(); ++f)
                for (int k = 0; k < 3; ++k)
                    faceOfEdge[edgeKey(faces[(size_t) f].v[k], faces[(size_t) f].v[(k + 1) % 3])] = f;
        }
    }

    // The listener must be inside, clear of every face's plane.
    std::vector<int> index((size_t) faces.size(), -1);
    int count = 0;
    for (int f = 0; f < (int) faces.size(); ++f)
    {
        const Face& face = faces[(size_t) f];
        if (! face.alive)
            continue;
        const Point& a = points[(size_t) face.v[0]];
        const Point ab = sub(points[(size_t) face.v[1]], a), ac = sub(points[(size_t) face.v[2]], a);
        const Point normal = { ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0] };
        const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        const double outside = normal[0] * a[0] + normal[1] * a[1] + normal[2] * a[2]; // the origin's depth behind the face
        if (! (length > 0.0) || ! (outside > insideMargin * length))
            return false;
        index[(size_t) f] = count++;
    }

    triangles.assign((size_t) count * 3, 0);
    neighbours.assign((size_t) count * 3, 0);
    for (int f = 0; f < (int) faces.size(); ++f)
    {
        if (index[(size_t) f] < 0)
            continue;
        const Face& face = faces[(size_t) f];
        const size_t t = (size_t) index[(size_t) f];
        for (int k = 0; k < 3; ++k)
        {
            triangles[t * 3 + (size_t) k] = kept[(size_t) face.v[k]];
            // Across the edge opposite corner k, from corner k + 1 to k + 2.
            const auto twin = faceOfEdge.find(edgeKey(face.v[(k + 2) % 3], face.v[(k + 1) % 3]));
            if (twin == faceOfEdge.end() || index[(size_t) twin->second] < 0)
                return false;
            neighbours[t * 3 + (size_t) k] = index[(size_t) twin->second];
        }
    }
    return true;
}

// Per cell the triangle its centre passes through, found by walking from the
// previous cell's; a search of all triangles where a walk does not arrive.
void findCellTriangles(const DirectionalHrtfs& model, std::vector<int32_t>& cells)
{
    const int32_t numTriangles = (int32_t) (model.triangles.size() / 3);
    cells.assign((size_t) DirectionalHrtfs::azimuthCells * DirectionalHrtfs::elevationCells, 0);
    int32_t previous = 0;
    for (int cell = 0; cell < (int) cells.size(); ++cell)
    {
        const Point centre = cellCentre(cell);
        int32_t t = 0;
        std::array<double, 3> coordinates{};
        if (! walkTo(model, previous, centre, t, coordinates))
        {
            double best = -1.0e300;
            for (int32_t candidate = 0; candidate < numTriangles; ++candidate)
            {
                const auto c = coordinatesIn(model, candidate, centre);
                const double least = std::min({ c[0], c[1], c[2] });
                if (least > best)
                {
                    best = least;
                    t = candidate;
                }
            }
        }
        cells[(size_t) cell] = t;
        previous = t;
    }
}

void prepareCandidates(const DirectionalHrtfs& model, std::vector<int32_t>& cells)
{
    const size_t m = (size_t) model.numDirections;
    cells.assign((size_t) DirectionalHrtfs::azimuthCells * DirectionalHrtfs::elevationCells * DirectionalHrtfs::candidatesPerCell, 0);
    std::vector<std::pair<double, int32_t>> ranked(m);
    const int keep = std::min(DirectionalHrtfs::candidatesPerCell, model.numDirections);
    for (int cell = 0; cell < DirectionalHrtfs::azimuthCells * DirectionalHrtfs::elevationCells; ++cell)
    {
        const Point c = cellCentre(cell);
        for (size_t d = 0; d < m; ++d)
        {
            const Point u = directionOf(model.directions, (int32_t) d);
            ranked[d] = { -(c[0] * u[0] + c[1] * u[1] + c[2] * u[2]), (int32_t) d };
        }
        std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end());
        int32_t* out = cells.data() + (size_t) cell * DirectionalHrtfs::candidatesPerCell;
        for (int k = 0; k < keep; ++k)
            out[k] = ranked[(size_t) k].second;
    }
}

// The three nearest of the cell's candidates, weighted to fall to zero at the
// fourth distance, so the direction about to leave the three (or join them)
// carries none.
DirectionalHrtfs::Neighbours findNearest(const DirectionalHrtfs& model, double x, double y, double z) noexcept
{
    DirectionalHrtfs::Neighbours result;
    constexpr double far = 3.0;
    double distance[4] = { far, far, far, far };
    int index[4] = { 0, 0, 0, 0 };
    const int32_t* cell = model.cellCandidates.data() + (size_t) cellOf(x, y, z) * DirectionalHrtfs::candidatesPerCell;
    for (int k = 0; k < model.candidatesInUse; ++k)
    {
        const int d = cell[k];
        const float* u = model.directions.data() + (size_t) d * 3;
        // From the difference rather than from 2 - 2 cos: that keeps its
        // resolution near a measured direction, where the weights are steepest.
        const double dx = x - u[0], dy = y - u[1], dz = z - u[2];
        const double chord = std::sqrt(dx * dx + dy * dy + dz * dz);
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

    constexpr double sharpness = 1.0e-3; // about 0.06 degrees
    const double edge = distance[3] >= far ? 2.0 : distance[3];
    double weights[3] = {}, sum = 0.0;
    for (int k = 0; k < 3; ++k)
    {
        if (distance[k] >= far)
            break;
        weights[k] = std::max(0.0, edge - distance[k]) / (distance[k] + sharpness);
        result.index[k] = index[k];
        sum += weights[k];
    }
    if (sum > 0.0)
    {
        for (int k = 0; k < 3; ++k)
            result.weight[k] = (float) (weights[k] / sum);
    }
    else
    {
        result.index[0] = index[0];
        result.weight[0] = 1.0f;
    }
    return result;
}
} // namespace

bool DirectionalHrtfs::isUsable() const noexcept
{
    const size_t m = (size_t) numDirections, f = (size_t) numFrequencies;
    const size_t numCells = (size_t) azimuthCells * elevationCells;
    const bool arraysUsable = numDirections > 0 && numFrequencies > 1 && std::isfinite(frequencyStep) && frequencyStep > 0.0 &&
                              std::isfinite(highestFrequency) && highestFrequency > 0.0 && directions.size() == m * 3 &&
                              magnitudes.size() == m * 2 * f && interauralDelays.size() == m && diffuse.size() == f * 4 &&
                              allFinite(directions) && allFinite(magnitudes) && allFinite(interauralDelays) && allFinite(diffuse) &&
                              std::all_of(magnitudes.begin(), magnitudes.end(), [](float v) { return v >= 0.0f; });
    if (! arraysUsable)
        return false;
    if (! triangles.empty())
        return candidatesInUse == 0 && triangles.size() % 3 == 0 && triangleNeighbours.size() == triangles.size() &&
               cellTriangles.size() == numCells && allBelow(triangles, numDirections) &&
               allBelow(triangleNeighbours, (int32_t) (triangles.size() / 3)) && allBelow(cellTriangles, (int32_t) (triangles.size() / 3));
    return candidatesInUse == std::min(candidatesPerCell, numDirections) && cellCandidates.size() == numCells * candidatesPerCell &&
           allBelow(cellCandidates, numDirections);
}

bool DirectionalHrtfs::prepareLookup()
{
    triangles.clear();
    triangleNeighbours.clear();
    cellTriangles.clear();
    cellCandidates.clear();
    candidatesInUse = 0;
    const size_t m = (size_t) numDirections;
    if (numDirections <= 0 || directions.size() != m * 3 || ! allFinite(directions))
        return false;
    try
    {
        if (triangulate(directions, numDirections, triangles, triangleNeighbours))
            findCellTriangles(*this, cellTriangles);
        else
        {
            triangles.clear();
            triangleNeighbours.clear();
            prepareCandidates(*this, cellCandidates);
            candidatesInUse = std::min(candidatesPerCell, numDirections);
        }
    }
    catch (const std::bad_alloc&)
    {
        triangles.clear();
        triangleNeighbours.clear();
        cellTriangles.clear();
        cellCandidates.clear();
        candidatesInUse = 0;
        return false;
    }
    return true;
}

DirectionalHrtfs::Neighbours DirectionalHrtfs::findNeighbours(float x, float y, float z) const noexcept
{
    Neighbours result;
    // In double: squares of a float overflow (or vanish) long before the
    // vector stops being a direction.
    const double norm = std::sqrt((double) x * x + (double) y * y + (double) z * z);
    Point q = { 1.0, 0.0, 0.0 };
    if (norm > 0.0 && std::isfinite(norm))
        q = { x / norm, y / norm, z / norm };

    if (triangles.empty())
    {
        if (candidatesInUse <= 0)
            return result;
        return findNearest(*this, q[0], q[1], q[2]);
    }

    int32_t t = 0;
    std::array<double, 3> coordinates{};
    walkTo(*this, cellTriangles[(size_t) cellOf(q[0], q[1], q[2])], q, t, coordinates);
    // A walk that ran out of steps ends next to the right triangle: its
    // clamped coordinates are close.
    double sum = 0.0;
    for (double& c : coordinates)
    {
        c = std::max(0.0, c);
        sum += c;
    }
    const int32_t* corner = triangles.data() + (size_t) t * 3;
    if (! (sum > 0.0))
    {
        result.index[0] = corner[0];
        result.weight[0] = 1.0f;
        return result;
    }
    int order[3] = { 0, 1, 2 };
    std::sort(order, order + 3, [&coordinates](int a, int b) { return coordinates[(size_t) a] > coordinates[(size_t) b]; });
    for (int k = 0; k < 3; ++k)
    {
        const float w = (float) (coordinates[(size_t) order[k]] / sum);
        // A corner without weight reads as an unused entry.
        result.index[k] = w > 0.0f ? corner[order[k]] : 0;
        result.weight[k] = w;
    }
    return result;
}

size_t DirectionalHrtfs::getBytes() const noexcept
{
    return sizeof(float) * (directions.capacity() + magnitudes.capacity() + interauralDelays.capacity() + diffuse.capacity()) +
           sizeof(int32_t) * (cellCandidates.capacity() + triangles.capacity() + triangleNeighbours.capacity() + cellTriangles.capacity());
}
