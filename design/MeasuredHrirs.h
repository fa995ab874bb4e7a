#pragma once

#include <cstddef>
#include <vector>

// Measured head-related impulse responses in double precision, as the
// magnitude-least-squares design takes them: per direction a unit vector and
// both ears' responses, all of one length at one rate.
//
// Ear 0 is the left ear.
//
// Threads: none of its own. One thread fills it (assign, or a subclass's
// loader); after that the const accessors may be used from any number of
// threads while nobody modifies it.
class MeasuredHrirs
{
public:
    struct Direction
    {
        double azimuthDegrees = 0.0;      // from the front toward the left
        double elevationDegrees = 0.0;    // upward
        double x = 0.0, y = 0.0, z = 0.0; // unit vector: x front, y left, z up
    };

    // Takes the directions (with their unit vectors filled) and the responses,
    // [direction][ear][tap] with `length` taps each, then finds the mirrors.
    void assign(double rate, int numTaps, std::vector<Direction> newDirections, std::vector<double> newResponses);

    // Azimuth and elevation in degrees to a direction with its unit vector.
    static Direction fromAngles(double azimuthDegrees, double elevationDegrees) noexcept;

    int getNumDirections() const noexcept { return (int) directions.size(); }
    int getLength() const noexcept { return length; }
    double getSampleRate() const noexcept { return sampleRate; }
    const Direction& getDirection(int index) const { return directions[(size_t) index]; }
    const std::vector<Direction>& getDirections() const noexcept { return directions; }

    // length taps of the response at a direction for ear 0 (left) or 1 (right).
    const double* getResponse(int direction, int ear) const
    {
        return responses.data() + ((size_t) direction * 2 + (size_t) ear) * (size_t) length;
    }

    // Index of the direction mirrored through the median plane (y -> -y), or -1
    // when the grid has no such point within 0.01 degrees.
    int getMirror(int direction) const { return mirrors[(size_t) direction]; }
    bool isGridMirrorSymmetric() const noexcept { return gridMirrorSymmetric; }

protected:
    void findMirrors();

    std::vector<Direction> directions;
    std::vector<double> responses; // [direction][ear][tap]
    std::vector<int> mirrors;
    int length = 0;
    double sampleRate = 0.0;
    bool gridMirrorSymmetric = false;
};
