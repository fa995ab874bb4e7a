#pragma once

#include <string>
#include <vector>

// One measured set of head-related impulse responses, read from a SOFA file of
// convention SimpleFreeFieldHRIR by the project's reader (readSofaFileAsStored:
// double samples as the file stores them).
//
// Ear 0 is the left ear. Which receiver is the left one is decided from the data
// (the receiver that is louder for sources on the left), not from the file's
// receiver positions, which some files get wrong.
//
// Threads: single-threaded; loaded and read by the design tool's main thread.
class HrirMeasurement
{
public:
    struct Direction
    {
        double azimuthDegrees = 0.0;      // from the front toward the left
        double elevationDegrees = 0.0;    // upward
        double x = 0.0, y = 0.0, z = 0.0; // unit vector: x front, y left, z up
    };

    // Returns an empty string on success, otherwise what went wrong.
    std::string load(const std::string& path);

    int getNumDirections() const noexcept { return (int) directions.size(); }
    int getLength() const noexcept { return length; }
    double getSampleRate() const noexcept { return sampleRate; }
    const Direction& getDirection(int index) const { return directions[(size_t) index]; }

    // length taps of the response at a direction for ear 0 (left) or 1 (right).
    const double* getResponse(int direction, int ear) const
    {
        return responses.data() + ((size_t) direction * 2 + (size_t) ear) * (size_t) length;
    }

    // Index of the direction mirrored through the median plane (y -> -y), or -1
    // when the grid has no such point within 0.01 degrees.
    int getMirror(int direction) const { return mirrors[(size_t) direction]; }
    bool isGridMirrorSymmetric() const noexcept { return gridMirrorSymmetric; }

    // True when the file's receiver 1 turned out to be the left ear.
    bool wereReceiversSwapped() const noexcept { return receiversSwapped; }

private:
    void findMirrors();

    std::vector<Direction> directions;
    std::vector<double> responses; // [direction][ear][tap]
    std::vector<int> mirrors;
    int length = 0;
    double sampleRate = 0.0;
    bool gridMirrorSymmetric = false;
    bool receiversSwapped = false;
};
