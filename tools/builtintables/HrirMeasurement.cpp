#include "HrirMeasurement.h"

#include "engine/Ambisonics.h"
#include "sofa/SofaReader.h"

#include <cmath>
#include <cstring>

namespace
{
constexpr double degreesToRadians = Ambisonics::pi / 180.0;
} // namespace

std::string HrirMeasurement::load(const std::string& path)
{
    // The project's reader, as the file stores the set: double samples, not
    // normalised, positions and delays unchanged.
    StoredHrirs stored;
    SofaReadError error = SofaReadError::none;
    SofaReadDetails details;
    if (readSofaFileAsStored(path, stored, &error, &details) != 0)
        return "cannot read " + path + ": " + describeSofaReadError(error, details);

    const auto numDirections = (size_t) stored.numMeasurements;
    length = stored.numSamples;
    if (! (stored.sampleRate > 0.0))
        return "cannot read Data.SamplingRate";
    sampleRate = stored.sampleRate;

    for (auto d : stored.delays)
        if (d != 0.0)
            return "Data.Delay is not zero; responses with separate onset delays are not supported";

    const std::vector<double>& positions = stored.positions;
    const bool cartesian = stored.cartesianPositions;
    const std::vector<double>& data = stored.responses;

    directions.assign(numDirections, {});
    for (size_t m = 0; m < numDirections; ++m)
    {
        auto& d = directions[m];
        const double* p = positions.data() + m * 3;
        if (cartesian)
        {
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            if (! (r > 0.0))
                return "a source position lies at the origin";
            d.x = p[0] / r;
            d.y = p[1] / r;
            d.z = p[2] / r;
            d.azimuthDegrees = std::atan2(d.y, d.x) / degreesToRadians;
            d.elevationDegrees = std::asin(std::fmax(-1.0, std::fmin(1.0, d.z))) / degreesToRadians;
        }
        else
        {
            d = fromAngles(p[0], p[1]);
        }
    }

    // Decide which receiver is the left ear: it carries more energy for sources
    // on the left (y > 0.5) than for sources on the right.
    double leftSideBalance[2] = { 0.0, 0.0 };
    for (size_t m = 0; m < numDirections; ++m)
    {
        const double side = directions[m].y > 0.5 ? 1.0 : (directions[m].y < -0.5 ? -1.0 : 0.0);
        if (side == 0.0)
            continue;
        for (int receiver = 0; receiver < 2; ++receiver)
        {
            const double* h = data.data() + (m * 2 + (size_t) receiver) * (size_t) length;
            double energy = 0.0;
            for (int n = 0; n < length; ++n)
                energy += h[n] * h[n];
            leftSideBalance[receiver] += side * energy;
        }
    }
    if (leftSideBalance[0] == leftSideBalance[1])
        return "cannot tell the left ear from the right one";
    receiversSwapped = leftSideBalance[1] > leftSideBalance[0];

    responses.assign(data.size(), 0.0);
    for (size_t m = 0; m < numDirections; ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const int receiver = receiversSwapped ? 1 - ear : ear;
            std::memcpy(responses.data() + (m * 2 + (size_t) ear) * (size_t) length,
                        data.data() + (m * 2 + (size_t) receiver) * (size_t) length, sizeof(double) * (size_t) length);
        }

    findMirrors();
    return {};
}
