#pragma once

// Writes SimpleFreeFieldHRIR files with the netCDF library, for fixtures too
// large for a CDL text: a real set bent in one way (a tail, an offset, delays).

#include <netcdf.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace SofaWriter
{
struct Set
{
    double sampleRate = 48000.0;
    int numMeasurements = 0;
    size_t numSamples = 0;
    std::vector<double> positions; // M x 3: azimuth, elevation (degrees), distance (metres)
    std::vector<double> responses; // M x 2 x N, or empty for responses declared but never written
    std::vector<double> delays;    // M x 2, or empty for none
    bool hasResponseFill = false;  // Data.IR:_FillValue given
    double responseFill = 0.0;
};

// False when any netCDF call fails.
inline bool write(const std::string& path, const Set& set)
{
    const auto ok = [](int status) { return status == NC_NOERR; };
    int id = 0;
    if (! ok(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id)))
        return false;
    int i = 0, c = 0, r = 0, m = 0, n = 0, position = 0, ir = 0, rate = 0, delay = 0;
    bool written = ok(nc_def_dim(id, "I", 1, &i)) && ok(nc_def_dim(id, "C", 3, &c)) && ok(nc_def_dim(id, "R", 2, &r)) &&
                   ok(nc_def_dim(id, "M", (size_t) set.numMeasurements, &m)) && ok(nc_def_dim(id, "N", set.numSamples, &n));
    const int positionDims[2] = { m, c }, irDims[3] = { m, r, n }, delayDims[2] = { m, r };
    written = written && ok(nc_def_var(id, "SourcePosition", NC_DOUBLE, 2, positionDims, &position)) &&
              ok(nc_put_att_text(id, position, "Type", 9, "spherical")) &&
              ok(nc_put_att_text(id, position, "Units", 21, "degree, degree, metre")) &&
              ok(nc_def_var(id, "Data.IR", NC_DOUBLE, 3, irDims, &ir)) &&
              ok(nc_def_var_chunking(id, ir, NC_CHUNKED, std::array<size_t, 3>{ 1, 1, std::min<size_t>(set.numSamples, 4096) }.data())) &&
              (! set.hasResponseFill || ok(nc_def_var_fill(id, ir, NC_FILL, &set.responseFill))) &&
              ok(nc_def_var(id, "Data.SamplingRate", NC_DOUBLE, 1, &i, &rate)) &&
              (set.delays.empty() || ok(nc_def_var(id, "Data.Delay", NC_DOUBLE, 2, delayDims, &delay))) &&
              ok(nc_put_att_text(id, NC_GLOBAL, "Conventions", 4, "SOFA")) &&
              ok(nc_put_att_text(id, NC_GLOBAL, "SOFAConventions", 19, "SimpleFreeFieldHRIR")) && ok(nc_enddef(id));
    written = written && ok(nc_put_var_double(id, position, set.positions.data())) &&
              (set.responses.empty() || ok(nc_put_var_double(id, ir, set.responses.data()))) &&
              ok(nc_put_var_double(id, rate, &set.sampleRate)) &&
              (set.delays.empty() || ok(nc_put_var_double(id, delay, set.delays.data())));
    return ok(nc_close(id)) && written;
}
} // namespace SofaWriter
