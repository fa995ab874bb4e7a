/*
 * Loads a set of measured two-ear responses from a file and brings it into a fixed ear order, left
 * first. The record is read into a local copy, checked for sample rate, delays and distances, and
 * then the response energies decide which receiver is the left ear. If that is the second one, the
 * record is rebuilt with the ears exchanged. Each failed check returns its message before the
 * record is handed over.
 */
#include "HrirMeasurement.h"

#include "sofa/SofaReader.h"

#include <cstring>

std::string HrirMeasurement::load(const std::string& path)
{
    // The project's reader, as the file stores the set: double samples, not
    // normalised, delays unchanged.
    HrirRecord<double> stored;
    SofaReadError error = SofaReadError::none;
    SofaReadDetails details;
    if (readSofaFileAsStored(path, stored, &error, &details) != 0)
        return "cannot read " + path + ": " + describeSofaReadError(error, details);

    const auto numDirections = (size_t) stored.getNumMeasurements();
    const int length = stored.getNumSamples();
    // Written as a negated comparison so that NaN is rejected along with zero and negative rates.
    if (! (stored.getSampleRate() > 0.0))
        return "cannot read Data.SamplingRate";

    for (size_t i = 0; i < 2 * numDirections; ++i)
        if (stored.getDelays()[i] != 0.0)
            return "Data.Delay is not zero; responses with separate onset delays are not supported";
    for (size_t m = 0; m < numDirections; ++m)
        if (! (stored.getDistances()[m] > 0.0))
            return "a source position lies at the origin";

    // Decide which receiver is the left ear: it carries more energy for sources
    // on the left (y > 0.5) than for sources on the right.
    const auto found = directionsOf(stored);
    // Per receiver, energy from left sources minus energy from right ones: 3 from the left and 1
    // from the right give +2.
    double leftSideBalance[2] = { 0.0, 0.0 };
    for (size_t m = 0; m < numDirections; ++m)
    {
        const double side = found[m].y > 0.5 ? 1.0 : (found[m].y < -0.5 ? -1.0 : 0.0);
        if (side == 0.0)
            continue;
        for (int receiver = 0; receiver < 2; ++receiver)
        {
            const double* h = stored.getResponse((int) m, receiver);
            double energy = 0.0;
            for (int n = 0; n < length; ++n)
                energy += h[n] * h[n];
            leftSideBalance[receiver] += side * energy;
        }
    }
    // Also catches sets without clearly lateral sources or with silent responses, where both sums
    // stay 0.
    if (leftSideBalance[0] == leftSideBalance[1])
        return "cannot tell the left ear from the right one";
    receiversSwapped = leftSideBalance[1] > leftSideBalance[0];

    if (receiversSwapped)
    {
        // Positions are interleaved as azimuth, elevation, distance; responses run by direction,
        // then ear, then sample.
        std::vector<double> positions(3 * numDirections), swapped(numDirections * 2 * (size_t) length);
        for (size_t m = 0; m < numDirections; ++m)
        {
            positions[3 * m] = stored.getAzimuths()[m];
            positions[3 * m + 1] = stored.getElevations()[m];
            positions[3 * m + 2] = stored.getDistances()[m];
            for (int ear = 0; ear < 2; ++ear)
                std::memcpy(swapped.data() + (m * 2 + (size_t) ear) * (size_t) length, stored.getResponse((int) m, 1 - ear),
                            sizeof(double) * (size_t) length);
        }
        HrirRecord<double> swappedRecord;
        // The delays need no exchange between ears, since all of them were checked to be zero.
        if (swappedRecord.assign(stored.getSampleRate(), (int) numDirections, length, positions.data(), stored.getDelays(),
                                 swapped.data()) != 0)
            return "out of memory";
        stored = std::move(swappedRecord);
    }

    assign(std::move(stored));
    return {};
}
