/*
 * Loads a SOFA file of head-related impulse responses through netCDF and checks its layout before
 * reading the large arrays. Source positions become unit vectors plus angles, the left ear is
 * found from the energy of lateral sources, and the responses are stored left ear first whatever
 * the receiver order in the file. The mirror search runs last because it works on the finished
 * directions. Errors come back as text; an empty string means success, and the members are
 * complete only then.
 */
#include "HrirMeasurement.h"

#include <netcdf.h>

#include <cmath>
#include <cstring>

namespace
{
constexpr double degreesToRadians = 3.14159265358979323846 / 180.0;

// Closes the file on every return path of the load, including the many early error returns.
struct NetCdfFile
{
    ~NetCdfFile()
    {
        if (id >= 0)
            nc_close(id);
    }

    int id = -1;
};

// Yields an empty string when the attribute is missing or cannot be read as text, so callers
// handle both like a wrong value.
std::string readTextAttribute(int file, int variable, const char* name)
{
    size_t length = 0;
    if (nc_inq_attlen(file, variable, name, &length) != NC_NOERR)
        return {};
    std::string text(length, '\0');
    if (nc_get_att_text(file, variable, name, text.data()) != NC_NOERR)
        return {};
    // A terminator stored as part of the attribute would make the exact comparisons fail:
    // "spherical" saved with its null has 10 characters, not 9.
    while (! text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Lengths of a variable's dimensions, or an empty vector when it does not exist.
std::vector<size_t> getShape(int file, const char* variableName, int& variable)
{
    if (nc_inq_varid(file, variableName, &variable) != NC_NOERR)
        return {};
    int numDims = 0;
    // The upper limit matches the fixed array of dimension ids below. A scalar has no dimensions
    // and also gives an empty shape.
    if (nc_inq_varndims(file, variable, &numDims) != NC_NOERR || numDims <= 0 || numDims > 8)
        return {};
    int dimIds[8] = {};
    if (nc_inq_vardimid(file, variable, dimIds) != NC_NOERR)
        return {};
    std::vector<size_t> shape((size_t) numDims);
    for (int i = 0; i < numDims; ++i)
        if (nc_inq_dimlen(file, dimIds[i], &shape[(size_t) i]) != NC_NOERR)
            return {};
    return shape;
}
} // namespace

std::string HrirMeasurement::load(const std::string& path)
{
    NetCdfFile file;
    if (nc_open(path.c_str(), NC_NOWRITE, &file.id) != NC_NOERR)
    {
        // Resets the id after a failed open so the destructor does not close a file that was never
        // opened.
        file.id = -1;
        return "cannot open " + path + " as a netCDF/SOFA file";
    }

    const auto convention = readTextAttribute(file.id, NC_GLOBAL, "SOFAConventions");
    if (convention != "SimpleFreeFieldHRIR")
        return "SOFA convention is \"" + convention + "\", expected SimpleFreeFieldHRIR";

    int irVariable = -1, positionVariable = -1, rateVariable = -1, delayVariable = -1;
    const auto irShape = getShape(file.id, "Data.IR", irVariable);
    const auto positionShape = getShape(file.id, "SourcePosition", positionVariable);
    const auto rateShape = getShape(file.id, "Data.SamplingRate", rateVariable);
    const auto delayShape = getShape(file.id, "Data.Delay", delayVariable);

    if (irShape.size() != 3 || irShape[1] != 2 || irShape[0] < 1 || irShape[2] < 1)
        return "Data.IR must be M x 2 x N";
    const auto numDirections = irShape[0];
    length = (int) irShape[2];

    // A single position gets past this check so that the next one can report it with a more
    // specific message.
    if (positionShape.size() != 2 || positionShape[1] != 3 || (positionShape[0] != numDirections && positionShape[0] != 1))
        return "SourcePosition must be M x 3";
    if (positionShape[0] != numDirections)
        return "SourcePosition holds a single position; a full-sphere grid is needed";
    if (rateShape.empty())
        return "Data.SamplingRate is missing";

    double rate = 0.0;
    if (nc_get_var_double(file.id, rateVariable, &rate) != NC_NOERR || ! (rate > 0.0))
        return "cannot read Data.SamplingRate";
    sampleRate = rate;

    // The delays are not kept anywhere, so a file is accepted only if ignoring them loses nothing.
    if (! delayShape.empty())
    {
        size_t count = 1;
        for (auto n : delayShape)
            count *= n;
        std::vector<double> delays(count);
        if (nc_get_var_double(file.id, delayVariable, delays.data()) != NC_NOERR)
            return "cannot read Data.Delay";
        for (auto d : delays)
            if (d != 0.0)
                return "Data.Delay is not zero; responses with separate onset delays are not supported";
    }

    std::vector<double> positions(numDirections * 3);
    if (nc_get_var_double(file.id, positionVariable, positions.data()) != NC_NOERR)
        return "cannot read SourcePosition";
    const auto positionType = readTextAttribute(file.id, positionVariable, "Type");
    const bool cartesian = positionType == "cartesian";
    if (! cartesian && positionType != "spherical")
        return "SourcePosition type \"" + positionType + "\" is neither spherical nor cartesian";

    // Row-major order: the response of direction m at receiver r starts at (m * 2 + r) * length.
    // With length 256, direction 3 and receiver 1 start at 7 * 256 = 1792.
    std::vector<double> data(numDirections * 2 * (size_t) length);
    if (nc_get_var_double(file.id, irVariable, data.data()) != NC_NOERR)
        return "cannot read Data.IR";

    directions.assign(numDirections, {});
    for (size_t m = 0; m < numDirections; ++m)
    {
        auto& d = directions[m];
        const double* p = positions.data() + m * 3;
        if (cartesian)
        {
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            // Written as a negated comparison so that a NaN position is rejected too.
            if (! (r > 0.0))
                return "a source position lies at the origin";
            d.x = p[0] / r;
            d.y = p[1] / r;
            d.z = p[2] / r;
            // Gives -180 to 180 degrees, while spherical files keep their own azimuth values, such
            // as 270.
            d.azimuthDegrees = std::atan2(d.y, d.x) / degreesToRadians;
            d.elevationDegrees = std::asin(std::fmax(-1.0, std::fmin(1.0, d.z))) / degreesToRadians;
        }
        else
        {
            // The distance p[2] is not used; only the direction counts.
            d.azimuthDegrees = p[0];
            d.elevationDegrees = p[1];
            const double azimuth = p[0] * degreesToRadians, elevation = p[1] * degreesToRadians;
            d.x = std::cos(elevation) * std::cos(azimuth);
            d.y = std::cos(elevation) * std::sin(azimuth);
            d.z = std::sin(elevation);
        }
    }

    // Decide which receiver is the left ear: it carries more energy for sources
    // on the left (y > 0.5) than for sources on the right.
    double leftSideBalance[2] = { 0.0, 0.0 };
    for (size_t m = 0; m < numDirections; ++m)
    {
        // Directions within 30 degrees of the median plane are skipped, as the ears differ little
        // there.
        const double side = directions[m].y > 0.5 ? 1.0 : (directions[m].y < -0.5 ? -1.0 : 0.0);
        if (side == 0.0)
            continue;
        for (int receiver = 0; receiver < 2; ++receiver)
        {
            const double* h = data.data() + (m * 2 + (size_t) receiver) * (size_t) length;
            double energy = 0.0;
            for (int n = 0; n < length; ++n)
                energy += h[n] * h[n];
            // Left energy minus right energy. A receiver collecting 4 from the left and 1 from the
            // right gets +3, the opposite one -3, so the larger balance marks the left ear.
            leftSideBalance[receiver] += side * energy;
        }
    }
    // Also catches grids without lateral directions, where both balances stay 0.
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

// For each direction, finds the one nearest to its reflection across the median plane, comparing
// all pairs. Directions on that plane pair with themselves. A direction without a partner keeps -1
// and marks the whole grid as not symmetric.
void HrirMeasurement::findMirrors()
{
    // For such small angles the distance between unit vectors equals the angle in radians, here
    // about 0.000175.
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
            // Adding the y values compares d with the reflection of e: 0.5 and -0.5 give 0.
            const double dx = d.x - e.x, dy = d.y + e.y, dz = d.z - e.z;
            const double distance = dx * dx + dy * dy + dz * dz;
            // The strict comparison keeps the first of several equally near directions.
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
