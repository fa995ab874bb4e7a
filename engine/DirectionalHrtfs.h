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

    // Builds the table findNeighbours uses. Call after filling the arrays; false
    // (and no table) when the arrays are not consistent or memory runs out.
    bool prepareLookup();

    // The three measured directions nearest to a unit vector (x, y, z), with
    // weights that sum to 1 and move continuously with the direction: a
    // direction leaves the three with weight zero, so a moving source never
    // jumps. For a model of fewer than four directions the weights fall on what
    // there is (unused entries have weight 0 and index 0).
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

    // Lookup: cells of cellDegrees in azimuth and elevation, each listing the
    // candidatesPerCell directions nearest to its centre.
    static constexpr int cellDegrees = 4;
    static constexpr int azimuthCells = 360 / cellDegrees;
    static constexpr int elevationCells = 180 / cellDegrees;
    static constexpr int candidatesPerCell = 12;
    std::vector<int32_t> cellCandidates; // azimuthCells x elevationCells x candidatesPerCell
    int candidatesInUse = 0;             // min(candidatesPerCell, numDirections)
};
