#pragma once

#include "design/HrirRecord.h"

#include <cstddef>
#include <vector>

// The magnitude-least-squares design's input: a double record of measured
// head-related impulse responses together with what the fit needs on top, per
// direction its unit vector and its mirror image through the median plane.
//
// The record's responses are taken as they are, each one's onset already in it:
// its delays are not applied (alignedForMagnitudeLs in FilterDesign.h makes such
// a record from an HrirSet; a stored file's delays must be zero).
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

    // Takes over `record`, then finds each measurement's direction and mirror.
    void assign(HrirRecord<double>&& record);

    // Azimuth and elevation in degrees to a direction with its unit vector.
    static Direction fromAngles(double azimuthDegrees, double elevationDegrees) noexcept;

    // The directions of a record's measurements, in its order.
    static std::vector<Direction> directionsOf(const HrirRecord<double>& record);

    const HrirRecord<double>& getRecord() const noexcept { return hrirs; }
    int getNumDirections() const noexcept { return (int) directions.size(); }
    int getLength() const noexcept { return hrirs.getNumSamples(); }
    double getSampleRate() const noexcept { return hrirs.getSampleRate(); }
    const Direction& getDirection(int index) const { return directions[(size_t) index]; }
    const std::vector<Direction>& getDirections() const noexcept { return directions; }

    // getLength() taps of the response at a direction for ear 0 (left) or 1 (right).
    const double* getResponse(int direction, int ear) const { return hrirs.getResponse(direction, ear); }

    // Index of the direction mirrored through the median plane (y -> -y), or -1
    // when the grid has no such point within 0.01 degrees.
    int getMirror(int direction) const { return mirrors[(size_t) direction]; }
    bool isGridMirrorSymmetric() const noexcept { return gridMirrorSymmetric; }

private:
    void findMirrors();

    HrirRecord<double> hrirs;
    std::vector<Direction> directions;
    std::vector<int> mirrors;
    bool gridMirrorSymmetric = false;
};
