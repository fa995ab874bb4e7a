/*
 * Loads a measured head from a netCDF file and picks among its measured directions. read() checks
 * the convention, dimensions, sampling rate, delays, positions and responses in that order and
 * throws at the first that does not fit. Positions end up as azimuth and elevation in degrees
 * whichever form the file stores, and the constructor turns them into unit vectors. The searches
 * compare those vectors by dot product, and the index they return also selects the angles and
 * responses of the same measurement.
 */
#include "SceneHead.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{
constexpr double degrees = 3.14159265358979323846 / 180.0;

// Closes the file whatever happens; check() turns a failed call into an exception.
class NetCdfFile
{
public:
    // When the open fails, check() throws out of the constructor, so the destructor does not run
    // and nc_close() is not called on an id that was never opened.
    explicit NetCdfFile(const std::string& filePath) : path(filePath) { check(nc_open(path.c_str(), NC_NOWRITE, &id), "cannot open"); }
    ~NetCdfFile() { nc_close(id); }
    // A copy would hold the same id and close it a second time.
    NetCdfFile(const NetCdfFile&) = delete;
    NetCdfFile& operator=(const NetCdfFile&) = delete;

    void check(int status, const std::string& what) const
    {
        if (status != NC_NOERR)
            fail(what + " (" + nc_strerror(status) + ")");
    }

    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(path + ": " + what); }

    size_t dimension(const char* name) const
    {
        int dim = 0;
        size_t value = 0;
        check(nc_inq_dimid(id, name, &dim), std::string("no dimension ") + name);
        check(nc_inq_dimlen(id, dim, &value), std::string("cannot read dimension ") + name);
        return value;
    }

    int variable(const char* name) const
    {
        int var = 0;
        check(nc_inq_varid(id, name, &var), std::string("no variable ") + name);
        return var;
    }

    bool hasVariable(const char* name) const
    {
        int var = 0;
        return nc_inq_varid(id, name, &var) == NC_NOERR;
    }

    // The variable's values, which must number `count` (the product of its
    // dimensions) unless that is 0.
    std::vector<double> values(const char* name, size_t count = 0) const
    {
        const int var = variable(name);
        int numDims = 0;
        check(nc_inq_varndims(id, var, &numDims), std::string("cannot read ") + name);
        std::vector<int> dims((size_t) std::max(numDims, 0));
        check(nc_inq_vardimid(id, var, dims.data()), std::string("cannot read ") + name);
        // Starts at 1 so that a scalar, which has no dimensions, counts as one value; a sampling
        // rate passes its check whether stored as a scalar or as an array of one.
        size_t total = 1;
        for (const int dim : dims)
        {
            size_t len = 0;
            check(nc_inq_dimlen(id, dim, &len), std::string("cannot read ") + name);
            total *= len;
        }
        // read() relies on this before it indexes: 10 measurements need 30 position values, and a
        // file with 20 stops here.
        if (count != 0 && total != count)
            fail(std::string(name) + " has " + std::to_string(total) + " values, not " + std::to_string(count));
        std::vector<double> result(total);
        check(nc_get_var_double(id, var, result.data()), std::string("cannot read ") + name);
        return result;
    }

    std::string text(int var, const char* attribute) const
    {
        size_t len = 0;
        nc_type type = NC_NAT;
        // A missing or non-character attribute reads as an empty string, which read() then refuses
        // because it matches none of the names it compares with.
        if (nc_inq_att(id, var, attribute, &type, &len) != NC_NOERR || type != NC_CHAR)
            return {};
        std::string value(len, '\0');
        check(nc_get_att_text(id, var, attribute, value.data()), std::string("cannot read attribute ") + attribute);
        return std::string(value.c_str()); // some writers count the terminating zero
    }

private:
    std::string path;
    int id = 0;
};
} // namespace

SceneHead SceneHead::read(const std::string& path)
{
    NetCdfFile file(path);
    if (file.text(NC_GLOBAL, "SOFAConventions") != "SimpleFreeFieldHRIR")
        file.fail("not a SimpleFreeFieldHRIR file");

    const size_t numMeasurements = file.dimension("M"), numReceivers = file.dimension("R"), taps = file.dimension("N");
    if (numReceivers != 2)
        file.fail("has " + std::to_string(numReceivers) + " receivers, not 2");
    if (numMeasurements == 0 || taps == 0)
        file.fail("holds no responses");

    const auto rate = file.values("Data.SamplingRate", 1);
    // The negated comparison refuses NaN along with zero and negative rates; isfinite() then
    // catches infinity.
    if (! (rate[0] > 0.0) || ! std::isfinite(rate[0]))
        file.fail("implausible sampling rate");

    // Delays would have to be added to the responses; the sets this check is run
    // with store none, so a set with any is refused rather than half honoured.
    if (file.hasVariable("Data.Delay"))
        for (const double delay : file.values("Data.Delay"))
            if (delay != 0.0)
                file.fail("stores delays apart from the responses, which this check does not apply");

    auto positions = file.values("SourcePosition", numMeasurements * 3);
    const std::string type = file.text(file.variable("SourcePosition"), "Type");
    if (type == "cartesian")
    {
        for (size_t m = 0; m < numMeasurements; ++m)
        {
            const double x = positions[m * 3], y = positions[m * 3 + 1], z = positions[m * 3 + 2];
            const double r = std::sqrt(x * x + y * y + z * z);
            // Also catches NaN, and keeps the division by r below away from zero.
            if (! (r > 0.0))
                file.fail("a source position at the listener");
            positions[m * 3] = std::atan2(y, x) / degrees;
            // Rounding can leave z / r a hair outside -1..1, where asin() gives NaN. The point (0,
            // 2, 0) becomes azimuth 90, elevation 0, distance 2.
            positions[m * 3 + 1] = std::asin(std::clamp(z / r, -1.0, 1.0)) / degrees;
            positions[m * 3 + 2] = r;
        }
    }
    else if (type != "spherical")
    {
        file.fail("source positions of type \"" + type + "\"");
    }

    // response() indexes these as direction, ear, tap: with 256 taps, the right ear of direction 3
    // begins at (3 * 2 + 1) * 256 = 1792.
    auto responses = file.values("Data.IR", numMeasurements * 2 * taps);
    for (const double v : responses)
        if (! std::isfinite(v))
            file.fail("responses that are not finite");

    return SceneHead(rate[0], (int) taps, positions, std::move(responses));
}

SceneHead::SceneHead(double rate, int taps, const std::vector<double>& positions, std::vector<double> irs)
    : sampleRate(rate), length(taps), responses(std::move(irs))
{
    const size_t count = positions.size() / 3;
    for (size_t m = 0; m < count; ++m)
    {
        azimuths.push_back(positions[m * 3]);
        elevations.push_back(positions[m * 3 + 1]);
        directions.push_back(unitVector(positions[m * 3], positions[m * 3 + 1]));
    }
}

SceneHead::Vector SceneHead::unitVector(double azimuthDegrees, double elevationDegrees) noexcept
{
    const double azimuth = azimuthDegrees * degrees, elevation = elevationDegrees * degrees;
    return { std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation) };
}

// Between unit vectors a larger dot product means a smaller angle, so no arc cosine is needed.
// Equal candidates go to the lowest index, and a head without directions gives 0.
int SceneHead::nearest(const Vector& v) const noexcept
{
    int best = 0;
    double bestDot = -2.0;
    for (size_t m = 0; m < directions.size(); ++m)
    {
        const auto& d = directions[m];
        const double dot = d[0] * v[0] + d[1] * v[1] + d[2] * v[2];
        if (dot > bestDot)
        {
            bestDot = dot;
            best = (int) m;
        }
    }
    return best;
}

int SceneHead::nearestTo(double azimuthDegrees, double elevationDegrees) const noexcept
{
    return nearest(unitVector(azimuthDegrees, elevationDegrees));
}

std::vector<int> SceneHead::spread(int count) const
{
    const size_t numDirections = directions.size();
    std::vector<int> chosen;
    // Largest dot product with any chosen direction: the smaller, the farther away.
    std::vector<double> closest(numDirections, -2.0);
    int next = nearest({ 1.0, 0.0, 0.0 });
    // Stops when the directions run out, so the result can be shorter than count; a zero or
    // negative count gives an empty list.
    while ((int) chosen.size() < std::min(count, (int) numDirections))
    {
        chosen.push_back(next);
        const auto& c = directions[(size_t) next];
        int farthest = -1;
        for (size_t m = 0; m < numDirections; ++m)
        {
            const auto& d = directions[m];
            // Only the newest choice has to be compared, since closest already covers the earlier
            // ones. With front, left and back measured, choosing front gives 1, 0 and -1, so back
            // comes next and then left.
            closest[m] = std::max(closest[m], d[0] * c[0] + d[1] * c[1] + d[2] * c[2]);
            if (farthest < 0 || closest[m] < closest[(size_t) farthest])
                farthest = (int) m;
        }
        next = farthest;
    }
    return chosen;
}
