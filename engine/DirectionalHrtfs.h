#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A measured head reduced to what the parametric decoder renders a direction
// with: per measured direction its unit vector, per ear a magnitude response on a
// uniform frequency grid, and the interaural delay; and, on the same grid, the
// covariance of the two ears in a diffuse field. Frequencies are in hertz, so one
// model serves every processing rate.
//
// Magnitudes are linear, at the measurement's own level (the decoder matches the
// level to the filters it plays). The diffuse covariance is the mean of
// H_left H_left*, H_right H_right* and H_left H_right* over the sphere, each
// direction weighted by the area it stands for, from the complex responses
// with their measured phase.
//
// Threads: a loader fills a model and calls prepareLookup(), then hands it over
// whole; afterwards it is constant and any thread may read it, the audio thread
// included (findNeighbours allocates nothing and takes no lock).
struct DirectionalHrtfs
{
    int numDirections = 0;
    int numFrequencies = 0;      // grid points i = 0 .. numFrequencies - 1
    double frequencyStep = 0.0;  // hertz between grid points; point i is i * step
    double highestFrequency = 0; // hertz up to which the measurement holds the head's response

    std::vector<float> directions;       // numDirections x (x front, y left, z up), unit length
    std::vector<float> magnitudes;       // [(direction * 2 + ear) * numFrequencies + i], ear 0 left
    std::vector<float> interauralDelays; // per direction, seconds: left-ear arrival minus right-ear arrival
    std::vector<float> diffuse;          // [i * 4 + k]: |L|^2, |R|^2, Re(L R*), Im(L R*)

    // True when every array has the size the counts give, the counts are positive,
    // the step and highest frequency are positive and finite, every value is
    // finite, magnitudes are not negative and the lookup is prepared.
    bool isUsable() const noexcept;

    // Builds the tables findNeighbours uses. Call after filling the arrays; false
    // (and no tables) when the arrays are not consistent or memory runs out.
    bool prepareLookup();

    // Three measured directions around a unit vector (x, y, z), with weights
    // that sum to 1 and move continuously with the direction, so a moving
    // source never jumps; at a measured direction that direction alone, with
    // weight 1. Entries are ordered by weight, largest first; unused entries
    // have weight 0 and index 0.
    //
    // When the directions surround the listener (the origin lies inside their
    // convex hull: any full-sphere grid, and grids with a gap below the head),
    // they are the corners of the hull's triangle the direction passes
    // through, weighted by where it passes (barycentric coordinates on the
    // triangle): a corner's weight falls to zero on the edge opposite it, and
    // in a gap the triangles spanning it interpolate across. For other models
    // (fewer than four directions, all on one side) the three nearest, weighted
    // so that the direction about to leave the three carries none; the weights
    // then fall on what there is.
    struct Neighbours
    {
        int index[3] = {};
        float weight[3] = {};
    };
    Neighbours findNeighbours(float x, float y, float z) const noexcept;

    const float* magnitude(int direction, int ear) const noexcept
    {
        return magnitudes.data() + ((size_t) direction * 2 + (size_t) ear) * (size_t) numFrequencies;
    }

    // Memory held by the arrays and the lookup table.
    size_t getBytes() const noexcept;

    // Lookup: cells of cellDegrees in azimuth and elevation.
    static constexpr int cellDegrees = 4;
    static constexpr int azimuthCells = 360 / cellDegrees;
    static constexpr int elevationCells = 180 / cellDegrees;
    static constexpr int candidatesPerCell = 12;
    // A walk from triangle to neighbouring triangle takes at most this many steps.
    static constexpr int maxWalkSteps = 256;

    // Directions that surround the listener: the triangles of their convex hull
    // (direction indices, counter-clockwise seen from outside), each one's
    // neighbour across the edge opposite each corner, and per cell a triangle
    // near its centre that findNeighbours walks from. Empty otherwise.
    std::vector<int32_t> triangles;          // numTriangles x 3
    std::vector<int32_t> triangleNeighbours; // numTriangles x 3
    std::vector<int32_t> cellTriangles;      // elevationCells x azimuthCells

    // Other models: per cell the candidatesPerCell directions nearest to its
    // centre. Empty when the triangles are in use.
    std::vector<int32_t> cellCandidates; // elevationCells x azimuthCells x candidatesPerCell
    int candidatesInUse = 0;             // min(candidatesPerCell, numDirections); 0 with triangles
};
