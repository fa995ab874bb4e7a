// The directional model of a measured head (design/DirectionalHrtfsDesign):
// magnitudes, interaural delays and the diffuse covariance against a reference
// computed here from the SOFA file read with netCDF directly (a plain DFT, a
// cross-correlation, plain sphere means), onset delays against the same
// responses shifted, hostile sets, the embedded model against the measurement it
// is made from, and the custom source that hands a model to the engine.

#include "tests/support/SofaTestUtils.h"

#include "design/DirectionalHrtfsDesign.h"
#include "design/HrirFilterSource.h"
#include "engine/Ambisonics.h"
#include "engine/BuiltInDirectionalHrtfs.h"
#include "engine/DirectionalHrtfsFile.h"
#include "sofa/SofaReader.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double pi = Ambisonics::pi;
using Complex = std::complex<double>;

// A SimpleFreeFieldHRIR file as netCDF gives it, nothing of the project's reader.
struct RawSofa
{
    // `m` counts the measurements and `n` the samples of one ear's response; both stay 0, and the
    // vectors empty, until readRaw has filled them.
    int m = 0, n = 0;
    double rate = 0.0;
    std::vector<double> ir;        // M x 2 x N
    std::vector<double> positions; // M x 3: azimuth, elevation (degrees), distance

    // Ear 0 is the left one. With 128 samples per response, measurement 3's right ear starts at (3
    // * 2 + 1) * 128 = 896. The casts come before the products, so the offset is computed in
    // size_t.
    const double* response(int measurement, int ear) const { return ir.data() + ((size_t) measurement * 2 + (size_t) ear) * (size_t) n; }
    std::array<double, 3> direction(int measurement) const
    {
        // A unit vector with x to the front, y to the left and z up: azimuth 90 at elevation 0
        // gives (0, 1, 0). The distance is left out, so dot products of these vectors are cosines.
        const double az = positions[(size_t) measurement * 3] * pi / 180.0, el = positions[(size_t) measurement * 3 + 1] * pi / 180.0;
        return { std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el) };
    }
    // The record keeps the largest sample magnitude at most 1 (HrirRecord.h).
    double recordScale() const
    {
        // A file with a peak of 2.0 gives 0.5, one with a peak of 0.8 stays at 1. Expected
        // magnitudes and covariances need this factor; delays don't, since it cancels in their
        // ratios.
        double peak = 0.0;
        for (double v : ir)
            peak = std::max(peak, std::fabs(v));
        return peak > 1.0 ? 1.0 / peak : 1.0;
    }
};

// GoogleTest's ASSERT macros work only in functions that return void, so the checks here are
// EXPECTs: after a failed call the reading goes on and the caller still gets a record, with the
// test already marked as failed.
RawSofa readRaw(const std::string& name)
{
    RawSofa raw;
    int id = 0, dim = 0, variable = 0;
    size_t length = 0;
    EXPECT_EQ(nc_open(SofaTestUtils::sofaPath(name).c_str(), NC_NOWRITE, &id), NC_NOERR);
    EXPECT_EQ(nc_inq_dimid(id, "M", &dim), NC_NOERR);
    EXPECT_EQ(nc_inq_dimlen(id, dim, &length), NC_NOERR);
    raw.m = (int) length;
    EXPECT_EQ(nc_inq_dimid(id, "N", &dim), NC_NOERR);
    EXPECT_EQ(nc_inq_dimlen(id, dim, &length), NC_NOERR);
    raw.n = (int) length;
    // Both buffers must have their full size before the reads below: nc_get_var_double writes the
    // whole variable and is told no buffer length. The files used here therefore have to hold two
    // receivers, one position per measurement and a single sampling rate.
    raw.ir.resize((size_t) raw.m * 2 * (size_t) raw.n);
    raw.positions.resize((size_t) raw.m * 3);
    EXPECT_EQ(nc_inq_varid(id, "Data.IR", &variable), NC_NOERR);
    EXPECT_EQ(nc_get_var_double(id, variable, raw.ir.data()), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(id, "SourcePosition", &variable), NC_NOERR);
    EXPECT_EQ(nc_get_var_double(id, variable, raw.positions.data()), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(id, "Data.SamplingRate", &variable), NC_NOERR);
    EXPECT_EQ(nc_get_var_double(id, variable, &raw.rate), NC_NOERR);
    nc_close(id);
    return raw;
}

// The plain DFT of `n` samples at bin k of a `size`-point transform, delayed by
// `delay` samples.
Complex dft(const double* samples, int n, int size, int k, double delay = 0.0)
{
    // The sum runs over the samples themselves and not over `size`, so a response shorter than the
    // transform counts as padded with zeros. The cost is `n` steps per bin, which is why the tests
    // pick a few bins.
    Complex sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += samples[i] * std::polar(1.0, -2.0 * pi * k * (i + delay) / size);
    return sum;
}

// Null when the reader reports anything but 0; the tests assert on the pointer before they use the
// set.
std::unique_ptr<HrirSet> readSet(const std::string& name)
{
    auto set = std::make_unique<HrirSet>();
    if (readSofaFile(SofaTestUtils::sofaPath(name), *set) != 0)
        return nullptr;
    return set;
}

// Null either because the file could not be read or because the design gave no model; a test that
// needs the reason has to call the two steps itself.
std::unique_ptr<DirectionalHrtfs> buildFrom(const std::string& name)
{
    const auto set = readSet(name);
    if (set == nullptr)
        return nullptr;
    return DirectionalHrtfsDesign::build(*set);
}

// The model's direction that is measurement j of the file.
int modelIndexOf(const DirectionalHrtfs& model, const RawSofa& raw, int j)
{
    // Looks the direction up by angle, so the tests don't depend on the model keeping the file's
    // order. The start value of -2 lies below every cosine, so any model with a direction yields
    // an index; an empty one yields -1.
    const auto u = raw.direction(j);
    int best = -1;
    double bestCosine = -2.0;
    for (int d = 0; d < model.numDirections; ++d)
    {
        const float* v = model.directions.data() + (size_t) d * 3;
        const double cosine = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
        if (cosine > bestCosine)
        {
            bestCosine = cosine;
            best = d;
        }
    }
    // 0.05 degrees is a cosine only about 3.8e-7 below 1, still wider than the rounding of the
    // model's float vectors. A miss is reported, but the nearest index is returned all the same.
    EXPECT_GT(bestCosine, std::cos(0.05 * pi / 180.0)) << "measurement " << j;
    return best;
}

// The file's measurement nearest to (azimuth, elevation).
int nearestMeasurement(const RawSofa& raw, double azimuth, double elevation)
{
    // The angles are compared as vectors, so a file may write the right side as -90 or as 270.
    // There is no tolerance: a grid without the wanted direction gives its closest one, and a tie
    // goes to the earlier measurement.
    const double az = azimuth * pi / 180.0, el = elevation * pi / 180.0;
    const double x = std::cos(el) * std::cos(az), y = std::cos(el) * std::sin(az), z = std::sin(el);
    int best = 0;
    double bestCosine = -2.0;
    for (int j = 0; j < raw.m; ++j)
    {
        const auto u = raw.direction(j);
        const double cosine = x * u[0] + y * u[1] + z * u[2];
        if (cosine > bestCosine)
        {
            bestCosine = cosine;
            best = j;
        }
    }
    return best;
}

// For magnitudes. Powers go through a square root first, and a magnitude of 0 gives minus
// infinity, so callers have to treat tiny values apart.
double decibels(double magnitude)
{
    return 20.0 * std::log10(magnitude);
}

// Each bin of `diffuse` holds four floats: the left power, the right power, then the real and
// imaginary parts of left times conjugate right. The result is 1 for ears that carry the same
// signal up to a gain and a delay, and near 0 for unrelated ones.
double coherenceAt(const DirectionalHrtfs& model, int k)
{
    const float* d = model.diffuse.data() + (size_t) k * 4;
    return std::hypot((double) d[2], (double) d[3]) / std::sqrt((double) d[0] * d[1]);
}

//==============================================================================
struct RealSetCase
{
    const char* file;
    int fftSize;           // max(256, next power of two of the response length)
    double delayTolerance; // seconds: the long responses of some sets make the band's group delay wander
};

// GoogleTest finds this by argument-dependent lookup, so a case is reported by its file name and
// not by the bytes of the struct.
void PrintTo(const RealSetCase& c, std::ostream* out)
{
    *out << c.file;
}

// Each TEST_P of this fixture runs once per row of the INSTANTIATE_TEST_SUITE_P list below. A new
// file needs its own transform size and delay tolerance there.
class RealSetModel : public ::testing::TestWithParam<RealSetCase>
{
};

// Each direction is looked up twice, first in the file and then in the model, so both sides speak
// of the same measurement. Rate, step and upper limit are checked first, since the bins below mean
// nothing if they differ.
TEST_P(RealSetModel, MagnitudesAreThePlainDftOfTheFilesResponses)
{
    const auto& c = GetParam();
    const auto raw = readRaw(c.file);
    const auto model = buildFrom(c.file);
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->isUsable());
    EXPECT_EQ(model->numFrequencies, c.fftSize / 2 + 1);
    EXPECT_DOUBLE_EQ(model->frequencyStep, raw.rate / c.fftSize);
    EXPECT_DOUBLE_EQ(model->highestFrequency, 0.45 * raw.rate);
    EXPECT_EQ(model->numDirections, raw.m);

    const double scale = raw.recordScale();
    const int last = c.fftSize / 2;
    for (const auto& [azimuth, elevation] :
         std::vector<std::pair<double, double>>{ { 0, 0 }, { 90, 0 }, { -90, 0 }, { 180, 0 }, { 40, 60 }, { -130, -30 } })
    {
        const int j = nearestMeasurement(raw, azimuth, elevation);
        const int d = modelIndexOf(*model, raw, j);
        // With a 256-point transform these are bins 0, 1, 3, 16, 42, 64, 96 and 128, so both ends,
        // which have no mirrored partner bin, are covered.
        for (int k : { 0, 1, 3, last / 8, last / 3, last / 2, 3 * last / 4, last })
            for (int ear = 0; ear < 2; ++ear)
            {
                const double expected = std::abs(dft(raw.response(j, ear), raw.n, c.fftSize, k)) * scale;
                const double got = model->magnitude(d, ear)[k];
                // Below 1e-5, or -100 dB, a tiny rounding error is many decibels and a zero has no
                // logarithm, so such bins are compared by absolute difference.
                if (expected < 1.0e-5)
                {
                    EXPECT_NEAR(got, expected, 1.0e-7);
                }
                else
                {
                    EXPECT_NEAR(decibels(got), decibels(expected), 0.01)
                        << "azimuth " << azimuth << " elevation " << elevation << " bin " << k << " ear " << ear;
                }
            }
    }
}

// The group delay of H_left H_right* (left less right, seconds) averaged over
// 200 Hz .. 1.5 kHz on a fine grid, each frequency weighted by the cross power:
// per ear the group delay Re(DFT(n h[n]) / DFT(h[n])), which needs no phase.
double meanGroupDelay(const RawSofa& raw, int j)
{
    // The size only sets how fine the grid is. At 48000 Hz a step is about 5.86 Hz, and the band
    // runs from bin 35 to bin 256.
    constexpr int size = 8192;
    const double step = raw.rate / size;
    std::vector<double> ramp[2];
    // Weighting each sample by its index is, up to a factor of i, the derivative of the transform
    // over frequency. For a single impulse at sample 7 the ratio below is 7 at every bin.
    for (int ear = 0; ear < 2; ++ear)
        for (int i = 0; i < raw.n; ++i)
            ramp[ear].push_back(i * raw.response(j, ear)[i]);
    double weighted = 0.0, total = 0.0;
    for (int k = (int) std::ceil(200.0 / step); k <= (int) std::floor(1500.0 / step); ++k)
    {
        double delay[2] = {}, power[2] = {};
        for (int ear = 0; ear < 2; ++ear)
        {
            const Complex h = dft(raw.response(j, ear), raw.n, size, k);
            delay[ear] = (dft(ramp[ear].data(), raw.n, size, k) / h).real();
            power[ear] = std::norm(h);
        }
        // The product is the squared magnitude of the cross spectrum. Bins where either ear has a
        // notch, and the ratio above swings widely, hardly count.
        const double w = power[0] * power[1];
        weighted += w * (delay[0] - delay[1]);
        total += w;
    }
    // The weighted mean is in samples, and the division by the rate turns it into seconds. It is
    // negative when the left ear hears the source first.
    return weighted / total / raw.rate;
}

// The expected value averages the delay over the band, the name speaks of a phase slope: both
// agree for a pure delay and drift apart as the group delay varies, hence a tolerance per file.
// Both values are printed to show how much of it is used.
TEST_P(RealSetModel, InterauralDelaysAreTheSlopeOfTheEarsPhaseDifference)
{
    const auto& c = GetParam();
    const auto raw = readRaw(c.file);
    const auto model = buildFrom(c.file);
    ASSERT_NE(model, nullptr);
    for (double azimuth : { 0.0, 30.0, 60.0, 90.0, 120.0, 180.0, -150.0, -90.0, -45.0 })
    {
        const int j = nearestMeasurement(raw, azimuth, 0.0);
        const double got = model->interauralDelays[(size_t) modelIndexOf(*model, raw, j)];
        const double expected = meanGroupDelay(raw, j);
        std::printf("%s azimuth %.0f: interaural delay %.1f us, mean group delay %.1f us\n", c.file, azimuth, got * 1.0e6,
                    expected * 1.0e6);
        EXPECT_NEAR(got, expected, c.delayTolerance) << azimuth;
    }
}

// Spherical Voronoi areas of the file's directions, counted on random points.
std::vector<double> voronoiAreas(const RawSofa& raw)
{
    // The vectors are computed once here, because the loop below compares every random point with
    // all of them.
    std::vector<std::array<double, 3>> directions((size_t) raw.m);
    for (int j = 0; j < raw.m; ++j)
        directions[(size_t) j] = raw.direction(j);
    std::vector<double> areas((size_t) raw.m, 0.0);
    // The fixed seed makes repeated runs agree. The standard leaves the algorithm of
    // normal_distribution open, so another standard library may draw other points.
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    constexpr int samples = 200000;
    for (int i = 0; i < samples; ++i)
    {
        // Three independent normal values point in a uniformly distributed direction. The vector
        // need not be scaled to length 1, as its length multiplies all dot products alike and
        // leaves the winner unchanged; that is also why `bestDot` starts far below -1.
        const double x = normal(rng), y = normal(rng), z = normal(rng);
        int best = 0;
        double bestDot = -1.0e300;
        for (int j = 0; j < raw.m; ++j)
        {
            const auto& u = directions[(size_t) j];
            const double dot = x * u[0] + y * u[1] + z * u[2];
            if (dot > bestDot)
            {
                bestDot = dot;
                best = j;
            }
        }
        // Each point adds 5e-6, so the areas sum to 1 and weight a mean directly. With 2000
        // directions each would collect about 100 points, a scatter of roughly a tenth per area
        // that largely averages out in the sums over all directions.
        areas[(size_t) best] += 1.0 / samples;
    }
    return areas;
}

// The first part holds for all the files: positive powers, a bounded cross term and a coherence
// that falls with frequency. The comparison with an independently weighted sphere mean follows
// only for the grid that covers the whole sphere.
TEST_P(RealSetModel, DiffuseCovarianceIsTheSphereMeanOfTheResponses)
{
    const auto& c = GetParam();
    const auto raw = readRaw(c.file);
    const auto model = buildFrom(c.file);
    ASSERT_NE(model, nullptr);
    const double scale = raw.recordScale();
    // Chosen by the exact file name, so renaming the file in the list of sets would silently skip
    // the comparison at the end.
    const bool fullSphere = std::string(c.file) == "FHK_HRIR_L2354.sofa";

    for (int k = 0; k < model->numFrequencies; ++k)
    {
        const double f = k * model->frequencyStep;
        const float* d = model->diffuse.data() + (size_t) k * 4;
        EXPECT_GT(d[0], 0.0f);
        EXPECT_GT(d[1], 0.0f);
        // By the Cauchy-Schwarz inequality a mean cross term can't exceed the root of the product
        // of the mean powers; the factor 1.0001 leaves room for float rounding.
        EXPECT_LE(std::hypot(d[2], d[3]), std::sqrt(d[0] * d[1]) * 1.0001) << f;
        if (f >= 3000.0 && f <= model->highestFrequency)
        {
            EXPECT_LT(coherenceAt(*model, k), 0.3) << f;
        }
    }
    // A head's ears are one diameter apart and more: coherent only far below
    // the first kilohertz, falling from the first bin on.
    EXPECT_GT(coherenceAt(*model, 1), 0.7);
    EXPECT_LT(coherenceAt(*model, 2), coherenceAt(*model, 1));

    if (! fullSphere)
        return;
    // The mean over the sphere, each direction counting for the area nearest to it.
    const auto areas = voronoiAreas(raw);
    // Undoes size / 2 + 1: 129 frequencies come from a 256-point transform. The reference must use
    // the same size, or bin k would mean another frequency.
    const int fftSize = (model->numFrequencies - 1) * 2;
    for (int k : { 1, 2, 8, 20, 40, 64, 100 })
    {
        double ll = 0.0, rr = 0.0;
        Complex lr = 0.0;
        for (int j = 0; j < raw.m; ++j)
        {
            // The scale goes onto the response before squaring, so it enters the powers squared,
            // as it does in the model.
            const Complex left = dft(raw.response(j, 0), raw.n, fftSize, k) * scale;
            const Complex right = dft(raw.response(j, 1), raw.n, fftSize, k) * scale;
            const double w = areas[(size_t) j];
            ll += w * std::norm(left);
            rr += w * std::norm(right);
            lr += w * left * std::conj(right);
        }
        const float* d = model->diffuse.data() + (size_t) k * 4;
        std::printf("bin %d: |L|^2 %.3f dB from the areas' mean, |R|^2 %.3f dB, coherence %.4f against %.4f\n", k,
                    decibels(std::sqrt(d[0] / ll)), decibels(std::sqrt(d[1] / rr)), coherenceAt(*model, k),
                    std::abs(lr) / std::sqrt(ll * rr));
        // The square root turns the power ratio into a magnitude ratio for decibels(). 0.05 dB is
        // about 1.2 percent of power, which has to absorb the scatter of the random areas as well.
        EXPECT_NEAR(decibels(std::sqrt(d[0] / ll)), 0.0, 0.05) << k;
        EXPECT_NEAR(decibels(std::sqrt(d[1] / rr)), 0.0, 0.05) << k;
        EXPECT_NEAR(coherenceAt(*model, k), std::abs(lr) / std::sqrt(ll * rr), 0.01) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, RealSetModel,
                         ::testing::Values(RealSetCase{ "FHK_HRIR_L2354.sofa", 256, 10.0e-6 },
                                           RealSetCase{ "CIPIC_subject_003_hrir_final.sofa", 256, 10.0e-6 },
                                           RealSetCase{ "MIT_KEMAR_normal_pinna.sofa", 512, 40.0e-6 }));

TEST(BuiltInHeadModel, LeftAndRightSourcesArriveAtTheNearEarFirstByTheHeadsWidth)
{
    const auto model = buildFrom("FHK_HRIR_L2354.sofa");
    ASSERT_NE(model, nullptr);
    const auto delayAt = [&model](double azimuth)
    {
        const double az = azimuth * pi / 180.0;
        // Takes the first of the three neighbours without blending, so the value is one that the
        // model stores for a single direction.
        return model->interauralDelays[(size_t) model->findNeighbours((float) std::cos(az), (float) std::sin(az), 0.0f).index[0]];
    };
    std::printf("interaural delay at +90: %.1f us, at -90: %.1f us, front %.1f us, back %.1f us\n", delayAt(90) * 1e6, delayAt(-90) * 1e6,
                delayAt(0) * 1e6, delayAt(180) * 1e6);
    // Delays are left less right, so a source on the left, at +90, gives a negative one. At 343
    // m/s, 600 to 800 microseconds is a path difference of about 21 to 27 cm.
    EXPECT_LT(delayAt(90), -600.0e-6);
    EXPECT_GT(delayAt(90), -800.0e-6);
    EXPECT_GT(delayAt(-90), 600.0e-6);
    EXPECT_LT(delayAt(-90), 800.0e-6);
    EXPECT_NEAR(delayAt(0), 0.0, 20.0e-6);
    EXPECT_NEAR(delayAt(180), 0.0, 20.0e-6);
}

//==============================================================================
// One direction in front; each ear's response a unit impulse at a sample, with an
// onset delay: the model sees the sum of both as the ear's arrival.
struct PureDelayCase
{
    const char* name;
    // Both positions must stay below the 64 taps of the test's responses.
    int leftAt, rightAt;       // impulse positions in the responses
    int leftDelay, rightDelay; // onset delays
};

class PureDelays : public ::testing::TestWithParam<PureDelayCase>
{
};

// With a single direction the diffuse mean is that direction's own covariance, so its phase shows
// the delay directly, sign included.
TEST_P(PureDelays, ArrivalsInTheResponsesAndInTheDelaysAddUp)
{
    const auto& c = GetParam();
    constexpr int rate = 48000, taps = 64;
    std::vector<float> responses(2 * taps, 0.0f);
    // The left ear's taps come first, then the right ear's, so the right impulse is offset by
    // `taps`. Every other sample is 0, which keeps the magnitude at 1 in every bin.
    responses[(size_t) c.leftAt] = 1.0f;
    responses[(size_t) (taps + c.rightAt)] = 1.0f;
    const float position[3] = { 0.0f, 0.0f, 1.0f };
    const int32_t delays[2] = { c.leftDelay, c.rightDelay };
    HrirSet set;
    ASSERT_EQ(set.assign(rate, 1, taps, position, delays, responses.data()), 0);
    const auto model = DirectionalHrtfsDesign::build(set);
    ASSERT_NE(model, nullptr);

    // For RightFirstInTheDelays this is (4 + 30) - (4 + 2) = 28 samples, or 583.3 microseconds at
    // 48000 Hz. For DelaysAgainstTheResponses it is 20 - 35 = -15, so the onsets outweigh the
    // impulse positions and turn the sign.
    const int lead = (c.leftAt + c.leftDelay) - (c.rightAt + c.rightDelay); // samples
    EXPECT_NEAR(model->interauralDelays[0], (double) lead / rate, 0.05e-6);
    // The cross term turns by the whole lead, whichever part of it the onsets hold.
    const int fftSize = 256;
    for (int k : { 1, 5, 40, 128 })
    {
        const float* d = model->diffuse.data() + (size_t) k * 4;
        // A left ear that arrives `lead` samples later turns left times conjugate right by this
        // angle. For a lead of -10, bin 1 turns by +0.245 radians, which gives about 0.970 and
        // 0.243.
        const Complex expected = std::polar(1.0, -2.0 * pi * k * lead / fftSize);
        EXPECT_NEAR(d[0], 1.0f, 1.0e-5f);
        EXPECT_NEAR(d[1], 1.0f, 1.0e-5f);
        EXPECT_NEAR(d[2], expected.real(), 1.0e-5) << k;
        EXPECT_NEAR(d[3], expected.imag(), 1.0e-5) << k;
        EXPECT_NEAR(model->magnitude(0, 0)[k], 1.0f, 1.0e-5f);
    }
}

// The last argument makes the case name part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Arrivals, PureDelays,
                         ::testing::Values(PureDelayCase{ "LeftFirstInTheResponses", 0, 10, 0, 0 },
                                           PureDelayCase{ "RightFirstInTheResponses", 12, 3, 0, 0 },
                                           PureDelayCase{ "LeftFirstInTheDelays", 4, 4, 0, 9 },
                                           PureDelayCase{ "RightFirstInTheDelays", 4, 4, 30, 2 },
                                           PureDelayCase{ "DelaysAgainstTheResponses", 20, 0, 0, 35 }),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Builds the same head twice, once with the onsets beside the responses and once with the
// responses moved by zeros in front, and expects one model from both.
TEST(DirectionalHrtfsDesign, OnsetsHeldAsDelaysGiveTheModelOfTheShiftedResponses)
{
    const auto fhk = readSet("FHK_HRIR_L2354.sofa");
    ASSERT_NE(fhk, nullptr);
    const int m = fhk->getNumMeasurements(), n = fhk->getNumSamples();
    // The largest delay used below, and so the extra room each shifted response needs. If a delay
    // exceeded it, the copy would run into the next response.
    constexpr int longest = 10;
    std::vector<float> positions((size_t) m * 3), shifted((size_t) m * 2 * (size_t) (n + longest), 0.0f);
    std::vector<int32_t> delays((size_t) m * 2);
    for (int j = 0; j < m; ++j)
    {
        positions[(size_t) j * 3] = fhk->getAzimuths()[j];
        positions[(size_t) j * 3 + 1] = fhk->getElevations()[j];
        positions[(size_t) j * 3 + 2] = fhk->getDistances()[j];
        // The two ears follow different patterns, so the interaural delays change as well:
        // measurement 5 gets 5 samples on the left and 15 % 11 = 4 on the right. The left stays at
        // 6 or less, the right at 10 or less.
        delays[(size_t) j * 2] = j % 7;
        delays[(size_t) j * 2 + 1] = (3 * j) % (longest + 1);
        for (int ear = 0; ear < 2; ++ear)
            std::copy(fhk->getResponse(j, ear), fhk->getResponse(j, ear) + n,
                      shifted.begin() + (std::ptrdiff_t)(((size_t) j * 2 + (size_t) ear) * (size_t) (n + longest) +
                                                         (size_t) delays[(size_t) j * 2 + (size_t) ear]));
    }
    HrirSet withDelays, withShifts;
    ASSERT_EQ(withDelays.assign(fhk->getSampleRate(), m, n, positions.data(), delays.data(), fhk->getImpulseResponses()), 0);
    ASSERT_EQ(withShifts.assign(fhk->getSampleRate(), m, n + longest, positions.data(), nullptr, shifted.data()), 0);
    const auto a = DirectionalHrtfsDesign::build(withDelays), b = DirectionalHrtfsDesign::build(withShifts);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The loops below index both models by the size of `a`, so this has to stop the test on a
    // mismatch. One would arise if the 10 extra samples led to a larger transform.
    ASSERT_EQ(a->numFrequencies, b->numFrequencies);
    // The tolerance is absolute for small magnitudes and relative for large ones. ASSERT ends the
    // test at the first bad value instead of reporting thousands.
    for (size_t i = 0; i < a->magnitudes.size(); ++i)
        ASSERT_NEAR(a->magnitudes[i], b->magnitudes[i], 1.0e-5f * (1.0f + b->magnitudes[i])) << i;
    for (int d = 0; d < m; ++d)
        ASSERT_NEAR(a->interauralDelays[(size_t) d], b->interauralDelays[(size_t) d], 0.2e-6) << d;
    for (size_t i = 0; i < a->diffuse.size(); ++i)
        ASSERT_NEAR(a->diffuse[i], b->diffuse[i], 1.0e-5f) << i;
}

//==============================================================================
// Sets no measured head is, and grids that leave parts of the sphere out: each
// gives a usable model or a clean failure.
struct HostileCase
{
    const char* name;
    DirectionalHrtfsDesign::Result expected;
    int directions;  // expected count when built; -1: the set's
    int frequencies; // expected count when built; 0: any
    // A function and not a finished set, so files are read and sets built when the case runs, not
    // when the cases are registered.
    std::function<std::unique_ptr<HrirSet>()> make;
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

// A set in memory: six directions along the axes, `taps` samples of decaying
// noise per ear, bent as a case needs.
struct AxesSet
{
    // The cases below fill these fields by position, so their order is part of the interface: {
    // 64, 48000, 1.0f, false, -1, 2 } silences measurement 2. A new field belongs at the end.
    int taps = 64;
    uint32_t rate = 48000;
    float scale = 1.0f;
    bool zero = false; // every sample 0
    int unplaced = -1; // this measurement's azimuth and the next one's elevation are no number
    int silent = -1;   // this measurement's responses are 0

    std::unique_ptr<HrirSet> make() const
    {
        // Six rows of azimuth, elevation and distance: front, left, back, right, up and down.
        std::vector<float> positions = { 0, 0, 1, 90, 0, 1, 180, 0, 1, 270, 0, 1, 0, 90, 1, 0, -90, 1 };
        if (unplaced >= 0)
        {
            // Touches two measurements, so `unplaced` may be at most 4. A value of 1 spoils the
            // azimuth of measurement 1 and the elevation of measurement 2, which leaves four
            // usable directions out of six.
            positions[(size_t) unplaced * 3] = std::numeric_limits<float>::quiet_NaN();
            positions[(size_t) (unplaced + 1) * 3 + 1] = std::numeric_limits<float>::infinity();
        }
        std::mt19937 rng(5);
        std::normal_distribution<float> noise;
        std::vector<float> responses((size_t) 6 * 2 * (size_t) taps);
        for (size_t i = 0; i < responses.size(); ++i)
        {
            // The division gives the measurement a sample belongs to: with 64 taps, sample 300
            // lies in 300 / 128 = 2. The default of -1 matches none.
            const bool quiet = zero || (int) (i / (2 * (size_t) taps)) == silent;
            responses[i] = quiet ? 0.0f : scale * noise(rng) * std::exp(-(float) (i % (size_t) taps) / 40.0f);
        }
        auto set = std::make_unique<HrirSet>();
        EXPECT_EQ(set->assign(rate, 6, taps, positions.data(), nullptr, responses.data()), 0);
        return set;
    }
};

// `count` must not exceed the file's measurements. An unreadable file gives an empty set and not
// null, so the case then fails on its expected result.
std::unique_ptr<HrirSet> firstMeasurementsOf(const std::string& file, int count)
{
    const auto whole = readSet(file);
    auto set = std::make_unique<HrirSet>();
    if (whole == nullptr)
        return set;
    std::vector<float> positions;
    for (int j = 0; j < count; ++j)
        positions.insert(positions.end(), { whole->getAzimuths()[j], whole->getElevations()[j], whole->getDistances()[j] });
    // Delays and responses are stored measurement by measurement, so the start of the whole set's
    // arrays already is the data of the first `count`; only the positions have to be interleaved
    // anew.
    EXPECT_EQ(set->assign(whole->getSampleRate(), count, whole->getNumSamples(), positions.data(), whole->getDelays(),
                          whole->getImpulseResponses()),
              0);
    return set;
}

class HostileSet : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(HostileSet, GivesAUsableModelOrACleanFailure)
{
    const auto& c = GetParam();
    const auto set = c.make();
    ASSERT_NE(set, nullptr);
    // Starts as `built`, so a case that expects a failure passes only if build() writes the reason
    // itself.
    auto result = DirectionalHrtfsDesign::Result::built;
    const auto model = DirectionalHrtfsDesign::build(*set, &result);
    EXPECT_EQ(result, c.expected);
    if (c.expected != DirectionalHrtfsDesign::Result::built)
    {
        EXPECT_EQ(model, nullptr);
        return;
    }
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->isUsable());
    EXPECT_EQ(model->numDirections, c.directions >= 0 ? c.directions : set->getNumMeasurements());
    if (c.frequencies > 0)
    {
        EXPECT_EQ(model->numFrequencies, c.frequencies);
    }
    // Twelve query points, none of them zero since y is 0.5, and with lengths other than 1: (-1,
    // 0.5, -1) is 1.5 long. (0, 0.5, -1) looks about 63 degrees down, into the gap of a grid that
    // ends at -40.
    for (float x : { -1.0f, 0.0f, 1.0f })
        for (float z : { -1.0f, -0.3f, 0.0f, 0.8f })
        {
            const auto found = model->findNeighbours(x, 0.5f, z);
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k)
            {
                // Even a model with fewer than three directions has to fill all three places with
                // valid indices. With one direction that means index 0 three times, with weights
                // that still sum to 1.
                EXPECT_GE(found.index[k], 0);
                EXPECT_LT(found.index[k], model->numDirections);
                EXPECT_GE(found.weight[k], 0.0f);
                sum += found.weight[k];
            }
            EXPECT_NEAR(sum, 1.0f, 1.0e-5f);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, HostileSet,
    ::testing::Values(HostileCase{ "OneDirection", DirectionalHrtfsDesign::Result::built, 1, 129,
                                   [] { return firstMeasurementsOf("FHK_HRIR_L2354.sofa", 1); } },
                      HostileCase{ "ThreeDirections", DirectionalHrtfsDesign::Result::built, 3, 129,
                                   [] { return firstMeasurementsOf("FHK_HRIR_L2354.sofa", 3); } },
                      HostileCase{ "AllResponsesZero", DirectionalHrtfsDesign::Result::nothingUsable, 0, 0,
                                   [] {
                                       return AxesSet{ 64, 48000, 1.0f, true }.make();
                                   } },
                      HostileCase{ "NoSampleRate", DirectionalHrtfsDesign::Result::nothingUsable, 0, 0,
                                   [] {
                                       return AxesSet{ 64, 0 }.make();
                                   } },
                      HostileCase{ "EmptySet", DirectionalHrtfsDesign::Result::nothingUsable, 0, 0,
                                   [] { return std::make_unique<HrirSet>(); } },
                      HostileCase{ "OneTapResponses", DirectionalHrtfsDesign::Result::built, 6, 129, [] { return AxesSet{ 1 }.make(); } },
                      HostileCase{ "ResponsesLongerThanTheLargestTransform", DirectionalHrtfsDesign::Result::built, 6, 2049,
                                   [] {
                                       // 2049 frequencies belong to a 4096-point transform,
                                       // shorter than the 5000 samples, so this covers a response
                                       // that doesn't fit into the transform.
                                       return AxesSet{ 5000, 96000 }.make();
                                   } },
                      HostileCase{ "SamplesBeyondFloatsSquares", DirectionalHrtfsDesign::Result::nothingUsable, 0, 0,
                                   [] {
                                       // Samples near 1e25 still fit a float, but their squares
                                       // near 1e50 lie far beyond its largest value of about
                                       // 3.4e38.
                                       return AxesSet{ 64, 48000, 1.0e25f }.make();
                                   } },
                      HostileCase{ "PositionsThatAreNoNumber", DirectionalHrtfsDesign::Result::built, 4, 129,
                                   [] {
                                       return AxesSet{ 64, 48000, 1.0f, false, 1 }.make();
                                   } },
                      HostileCase{ "OneSilentMeasurement", DirectionalHrtfsDesign::Result::built, 5, 129,
                                   [] { return AxesSet{ 64, 48000, 1.0f, false, -1, 2 }.make(); } },
                      HostileCase{ "GridWithAGapBelowTheHead", DirectionalHrtfsDesign::Result::built, -1, 257,
                                   [] { return readSet("MIT_KEMAR_normal_pinna.sofa"); } },
                      HostileCase{ "HumanSubjectOnAnInterauralGrid", DirectionalHrtfsDesign::Result::built, -1, 129,
                                   [] { return readSet("CIPIC_subject_003_hrir_final.sofa"); } }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(DirectionalHrtfsDesign, GridWithAGapAveragesTheDiffuseFieldOverWhatItCovers)
{
    // Below -40 degrees the grid has nothing; the mean is over the part it
    // covers, so its level is that of the measured directions, not diluted.
    const auto raw = readRaw("MIT_KEMAR_normal_pinna.sofa");
    const auto model = buildFrom("MIT_KEMAR_normal_pinna.sofa");
    ASSERT_NE(model, nullptr);
    const int fftSize = (model->numFrequencies - 1) * 2;
    const double scale = raw.recordScale();
    for (int k : { 4, 40, 120 })
    {
        // A weighted mean whose weights sum to 1 lies between the smallest and the largest value.
        // If the uncovered part counted as silence, the weights would sum to less and pull the
        // result down.
        double smallest = 1.0e300, largest = 0.0;
        for (int j = 0; j < raw.m; ++j)
        {
            const double power = std::norm(dft(raw.response(j, 0), raw.n, fftSize, k) * scale);
            smallest = std::min(smallest, power);
            largest = std::max(largest, power);
        }
        EXPECT_GT(model->diffuse[(size_t) k * 4], smallest) << k;
        EXPECT_LT(model->diffuse[(size_t) k * 4], largest) << k;
    }
}

//==============================================================================
TEST(BuiltInHeadModel, EmbeddedModelIsTheMeasurementsModelWithinItsStoredPrecision)
{
    const auto& embedded = BuiltInDirectionalHrtfs::get();
    ASSERT_TRUE(embedded.isUsable());
    const auto built = buildFrom("FHK_HRIR_L2354.sofa");
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(embedded.numDirections, built->numDirections);
    EXPECT_EQ(embedded.numFrequencies, built->numFrequencies);
    EXPECT_EQ(embedded.frequencyStep, built->frequencyStep);
    EXPECT_EQ(embedded.highestFrequency, built->highestFrequency);
    // The directions, delays and covariance are compared exactly, unlike the magnitudes. A change
    // to the design that moves one of these values by a single bit fails here until the embedded
    // data is made again.
    EXPECT_EQ(embedded.directions, built->directions);
    EXPECT_EQ(embedded.interauralDelays, built->interauralDelays);
    EXPECT_EQ(embedded.diffuse, built->diffuse);
    ASSERT_EQ(embedded.magnitudes.size(), built->magnitudes.size());
    const double floorDb = DirectionalHrtfsFile::floorDb, step = 1.0 / DirectionalHrtfsFile::stepsPerDb;
    double largest = 0.0;
    for (size_t i = 0; i < built->magnitudes.size(); ++i)
    {
        // Magnitudes below the floor are stored as the floor, so the expectation is clamped too.
        // This also covers a magnitude of 0, whose minus infinity becomes `floorDb`.
        const double expected = std::max(floorDb, decibels(built->magnitudes[i]));
        const double difference = std::fabs(decibels(embedded.magnitudes[i]) - expected);
        largest = std::max(largest, difference);
        // Rounding to the nearest step is off by half a step at most; 100 steps per dB, for
        // example, would allow 0.005 dB. The extra 1e-4 covers the conversions through float.
        ASSERT_LE(difference, step / 2.0 + 1.0e-4) << i;
    }
    std::printf("embedded model: %zu bytes stored, %zu bytes in memory; magnitudes within %.5f dB\n",
                BuiltInDirectionalHrtfs::getFileSize(), embedded.getBytes(), largest);
    EXPECT_LT(BuiltInDirectionalHrtfs::getFileSize(), (size_t) 1000000);
}

TEST(CustomSourceModel, TheSourceHandsOverTheModelOfItsSet)
{
    for (const char* file : { "FHK_HRIR_L2354.sofa", "CIPIC_subject_003_hrir_final.sofa" })
    {
        auto set = readSet(file);
        ASSERT_NE(set, nullptr);
        // Must come before the set is moved into the source, as `set` is null afterwards.
        const auto expected = DirectionalHrtfsDesign::build(*set);
        ASSERT_NE(expected, nullptr);
        HrirFilterSource source(std::move(set));
        // The call goes through the base class reference, so the test also covers the dispatch the
        // engine relies on.
        CustomFilterSource& asEngineSeesIt = source;
        const auto start = std::chrono::steady_clock::now();
        const auto model = asEngineSeesIt.makeDirectionalHrtfs();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Printed before the assertion, so the time is known even when no model comes back; the
        // line therefore handles null itself.
        std::printf("%s: model of %d directions made in %.0f ms, %zu bytes\n", file, model ? model->numDirections : 0, seconds * 1000.0,
                    model ? model->getBytes() : 0);
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(model->isUsable());
        // Exact equality holds because the same design run on the same set gives the same bits; a
        // source that altered its set first would show here.
        EXPECT_EQ(model->magnitudes, expected->magnitudes);
        EXPECT_EQ(model->interauralDelays, expected->interauralDelays);
        EXPECT_EQ(model->diffuse, expected->diffuse);
        // The set stays with the source, which can design from it as before.
        EXPECT_EQ(source.getMeasurementCount(), expected->numDirections);
    }
    // A source without a set has to answer with null and not fail on the missing pointer.
    HrirFilterSource empty(nullptr);
    EXPECT_EQ(empty.makeDirectionalHrtfs(), nullptr);
}
} // namespace
