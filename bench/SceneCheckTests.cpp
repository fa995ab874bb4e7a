// The parts SceneCheck measures with, each against a reference of its own: the
// harmonics against the Legendre functions they come from, the FFT against a
// direct Fourier sum, the mix against direct convolution, the metrics against
// signals whose figures are known in closed form, the measured head against the
// file it is read from, the source signals against the spectra and rhythm they
// are meant to have.

#include "SceneFft.h"
#include "SceneHarmonics.h"
#include "SceneHead.h"
#include "SceneMetrics.h"
#include "SceneMix.h"
#include "SceneSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double degrees = pi / 180.0;

//==============================================================================
// Associated Legendre function P_n^m(t) without the Condon-Shortley phase, by the
// usual recurrences in the order.
double legendre(int n, int m, double t)
{
    // Rounding may leave 1 - t * t a hair below zero at the poles, and the square root would then
    // be NaN.
    const double s = std::sqrt(std::max(0.0, 1.0 - t * t));
    double pmm = 1.0;
    // Builds the starting value P_m^m = (2m - 1)!! s^m, so m = 2 gives 1 * 3 * s^2. For m = 0 the
    // loop does not run and the value stays 1.
    for (int i = 1; i <= m; ++i)
        pmm *= (2.0 * i - 1.0) * s;
    if (n == m)
        return pmm;
    double pm1 = t * (2.0 * m + 1.0) * pmm;
    // On entering a pass, pmm holds the value of order l - 2 and pm1 that of order l - 1. For n =
    // 2, m = 0 the single pass gives (3 t * t - 1) / 2. For n = m + 1 no pass runs and pm1 is
    // already the answer.
    for (int l = m + 2; l <= n; ++l)
    {
        const double pl = ((2.0 * l - 1.0) * t * pm1 - (l + m - 1.0) * pmm) / (l - m);
        pmm = pm1;
        pm1 = pl;
    }
    return pm1;
}

// A double holds these products exactly up to 22!, where an int would overflow after 12!. Both 0
// and 1 give 1.
double factorial(int n)
{
    double f = 1.0;
    for (int i = 2; i <= n; ++i)
        f *= i;
    return f;
}

// The real SN3D harmonic of order n and degree m from its definition.
double sn3dHarmonic(int n, int m, double azimuth, double elevation)
{
    const int am = std::abs(m);
    // The factor 2 applies to every degree but zero. For n = 1, m = 1 it gives sqrt(2 * 0! / 2!) =
    // 1, so the first-order channels are the plain direction cosines.
    const double norm = std::sqrt((m == 0 ? 1.0 : 2.0) * factorial(n - am) / factorial(n + am));
    // The sine of the elevation is the cosine of the angle from the vertical axis, which the
    // Legendre function expects. Degrees from zero up take the cosine of the azimuth, negative
    // ones the sine.
    return norm * legendre(n, am, std::sin(elevation)) * (m >= 0 ? std::cos(am * azimuth) : std::sin(am * azimuth));
}

// Angles are in degrees, with positive azimuths to the left and positive elevations upwards. The
// harmonics take radians, so callers multiply by `degrees` first.
struct Direction
{
    double azimuthDegrees, elevationDegrees;
};

// The axes and both poles are where many harmonics are exactly zero or one. The oblique directions
// make the other terms count, and azimuths such as 250 and 300 also check that angles beyond half
// a turn wrap properly.
const Direction sampleDirections[] = {
    { 0, 0 },   { 90, 0 },     { -90, 0 },  { 180, 0 }, { 0, 90 },   { 0, -90 },   { 45, 0 },
    { 37, 12 }, { -123, -48 }, { 250, 71 }, { 15, -5 }, { 300, 30 }, { 135, -80 }, { -10, 60 },
};

TEST(SceneHarmonics, MatchTheLegendreDefinitionInEveryChannel)
{
    for (const auto& d : sampleDirections)
    {
        const double azimuth = d.azimuthDegrees * degrees, elevation = d.elevationDegrees * degrees;
        const auto values = SceneHarmonics::evaluateAngles(azimuth, elevation);
        // Channels are numbered n * n + n + m, so order 2 takes channels 4 to 8 and its degree -1
        // is channel 5. A swapped pair of channels or a flipped sign shows up here as a mismatch.
        for (int n = 0; n <= SceneHarmonics::maxOrder; ++n)
            for (int m = -n; m <= n; ++m)
                EXPECT_NEAR(values[(size_t) (n * n + n + m)], sn3dHarmonic(n, m, azimuth, elevation), 1e-12)
                    << "order " << n << " degree " << m << " at " << d.azimuthDegrees << ", " << d.elevationDegrees;
    }
}

// With SN3D scaling the squares of one order add up to 1 in every direction. This needs no
// Legendre reference, so it would still catch a wrong norm if the definition above shared the same
// mistake.
TEST(SceneHarmonics, EachOrdersSquaresSumToOne)
{
    for (const auto& d : sampleDirections)
    {
        const auto values = SceneHarmonics::evaluateAngles(d.azimuthDegrees * degrees, d.elevationDegrees * degrees);
        for (int n = 0; n <= SceneHarmonics::maxOrder; ++n)
        {
            double sum = 0.0;
            // Order n owns the channels from n * n up to, but not including, (n + 1) * (n + 1):
            // one for order 0, three for order 1, five for order 2.
            for (int acn = n * n; acn < (n + 1) * (n + 1); ++acn)
                sum += values[(size_t) acn] * values[(size_t) acn];
            EXPECT_NEAR(sum, 1.0, 1e-12) << "order " << n << " at " << d.azimuthDegrees << ", " << d.elevationDegrees;
        }
    }
}

// Pins the channel order and the signs by hand-written values, because a mirrored azimuth would
// keep every sum of squares intact and only show against known directions.
TEST(SceneHarmonics, FirstOrderIsWYZXWithYToTheLeft)
{
    struct Case
    {
        const char* name;
        Direction direction;
        double w, y, z, x;
    };
    const Case cases[] = {
        { "front", { 0, 0 }, 1, 0, 0, 1 },   { "left", { 90, 0 }, 1, 1, 0, 0 }, { "right", { -90, 0 }, 1, -1, 0, 0 },
        { "back", { 180, 0 }, 1, 0, 0, -1 }, { "up", { 0, 90 }, 1, 0, 1, 0 },   { "down", { 0, -90 }, 1, 0, -1, 0 },
    };
    for (const auto& c : cases)
    {
        // The cosine of 90 degrees in radians comes out near 6e-17 and not as zero, so the zeros
        // in the table are compared with a tolerance.
        const auto v = SceneHarmonics::evaluateAngles(c.direction.azimuthDegrees * degrees, c.direction.elevationDegrees * degrees);
        EXPECT_NEAR(v[0], c.w, 1e-12) << c.name;
        EXPECT_NEAR(v[1], c.y, 1e-12) << c.name;
        EXPECT_NEAR(v[2], c.z, 1e-12) << c.name;
        EXPECT_NEAR(v[3], c.x, 1e-12) << c.name;
    }
}

//==============================================================================
TEST(SceneFft, MatchesADirectFourierSumAndInvertsIt)
{
    SceneSignals::Random random(1);
    // The sizes cover the smallest allowed one, powers of two, and products with the factors 3 and
    // 5: 30 = 2 * 3 * 5 and 1350 = 2 * 27 * 25.
    for (const int size : { 2, 8, 30, 1024, 1350 })
    {
        SceneFft fft(size);
        std::vector<double> input((size_t) size), back((size_t) size);
        for (auto& v : input)
            v = random.gaussian();
        std::vector<SceneFft::Complex> spectrum((size_t) fft.getBins());
        fft.forward(input.data(), size, spectrum.data());
        for (int k = 0; k < fft.getBins(); ++k)
        {
            std::complex<double> sum;
            // The product starts with a double, so k * n is never formed as an int. Bins above
            // size / 2 need no check, since for real input they are the conjugates of the lower
            // ones.
            for (int n = 0; n < size; ++n)
                sum += input[(size_t) n] * std::polar(1.0, -2.0 * pi * k * n / size);
            // The allowed error grows with the size because both sums add up that many terms.
            ASSERT_NEAR(std::abs(spectrum[(size_t) k] - sum), 0.0, 1e-9 * size) << "size " << size << " bin " << k;
        }
        // The spectrum goes back in as forward left it, unscaled. The inverse alone divides by the
        // size, so a second scaling on either side would fail the comparison below.
        fft.inverse(spectrum.data(), back.data());
        for (int n = 0; n < size; ++n)
            ASSERT_NEAR(back[(size_t) n], input[(size_t) n], 1e-12) << "size " << size;
    }
}

TEST(SceneFft, ZeroPadsShortInput)
{
    SceneFft fft(16);
    const double input[3] = { 1.0, 2.0, 3.0 };
    std::vector<SceneFft::Complex> spectrum((size_t) fft.getBins());
    // Only three samples are handed over, so the other 13 must count as zeros. Bin 0 is then the
    // plain sum, 6, and bin 8, the highest of 16 / 2 + 1, is the sum with alternating signs.
    fft.forward(input, 3, spectrum.data());
    EXPECT_NEAR(spectrum[0].real(), 6.0, 1e-12);
    EXPECT_NEAR(std::abs(spectrum[8] - SceneFft::Complex(2.0, 0.0)), 0.0, 1e-12); // 1 - 2 + 3
}

// Divides out every 2, 3 and 5 and looks at what is left: 30 ends at 1 and passes, 14 ends at 7
// and fails. n must be at least 1, since zero is divisible by everything and the loop would never
// end.
bool hasOnlySmallFactors(int n)
{
    for (const int p : { 2, 3, 5 })
        while (n % p == 0)
            n /= p;
    return n == 1;
}

TEST(SceneFft, GoodSizesAreTheNextEvenFiveSmoothNumbers)
{
    for (const int atLeast : { 1, 2, 3, 7, 31, 1000, 1025, 9601, 144128, 180001 })
    {
        const int size = SceneFft::goodSize(atLeast);
        EXPECT_GE(size, atLeast);
        EXPECT_EQ(size % 2, 0) << atLeast;
        EXPECT_TRUE(hasOnlySmallFactors(size)) << atLeast << " gave " << size;
        // Tries every number between the request and the result, so the result is shown to be the
        // smallest and not merely a valid one. For 1025 the answer is 1080, as nothing even from
        // 1026 to 1078 qualifies. The search starts at 2, the smallest size there is.
        for (int smaller = std::max(atLeast, 2); smaller < size; ++smaller)
            ASSERT_FALSE(smaller % 2 == 0 && hasOnlySmallFactors(smaller)) << atLeast << " gave " << size << ", not " << smaller;
    }
}

//==============================================================================
// A small head of four directions with short random responses.
SceneHead makeSmallHead(int taps)
{
    // Each three values are azimuth in degrees, elevation in degrees and distance. The directions'
    // indices, 0 to 3, are what the mix tests pass to addPlaneWave.
    const std::vector<double> positions = { 0, 0, 1, 90, 0, 1, 200, 35, 1, 310, -60, 1 };
    SceneSignals::Random random(2);
    // One response per direction and ear: 12 / 3 * 2 * 9 = 72 values when there are 9 taps.
    std::vector<double> responses(positions.size() / 3 * 2 * (size_t) taps);
    for (auto& v : responses)
        v = random.gaussian();
    return SceneHead(48000.0, taps, positions, responses);
}

std::vector<double> directConvolution(const std::vector<double>& signal, const double* response, int taps, int length)
{
    std::vector<double> out((size_t) length, 0.0);
    // Cuts the result at `length` and treats samples past the end of the signal as zero. The
    // condition k <= n keeps the index n - k from going negative, so the signal is silent before
    // its start.
    for (int n = 0; n < length; ++n)
        for (int k = 0; k < taps && k <= n; ++k)
            if (n - k < (int) signal.size())
                out[(size_t) n] += response[k] * signal[(size_t) (n - k)];
    return out;
}

TEST(SceneMix, EarsAreTheDirectConvolutionAndAmbixTheHarmonicsTimesTheSignals)
{
    constexpr int taps = 9, length = 300;
    const SceneHead head = makeSmallHead(taps);
    struct Wave
    {
        int direction;
        double gain;
        int samples; // longer than the mix: the rest is dropped
    };
    // One wave fills the mix exactly. One ends early, so its response tail, up to sample 257, must
    // still be heard. One runs 120 samples too long. Mixed signs and sizes of gain check that the
    // gain reaches both the ears and the harmonics.
    const Wave waves[] = { { 0, 1.0, 300 }, { 2, -0.5, 250 }, { 3, 2.0, 420 } };

    SceneSignals::Random random(3);
    SceneMix mix(head, length);
    std::vector<double> expectedEars[2] = { std::vector<double>(length, 0.0), std::vector<double>(length, 0.0) };
    std::vector<std::vector<double>> expectedAmbix(SceneHarmonics::numChannels, std::vector<double>(length, 0.0));
    for (const auto& wave : waves)
    {
        std::vector<double> signal((size_t) wave.samples);
        for (auto& v : signal)
            v = random.gaussian();
        mix.addPlaneWave(signal, wave.direction, wave.gain);

        // Cutting the reference signal first changes no sample of the mix, because a response only
        // looks back in time: what comes at sample 300 or later cannot reach an earlier one.
        std::vector<double> cut(signal.begin(), signal.begin() + std::min(wave.samples, length));
        for (int e = 0; e < 2; ++e)
        {
            const auto heard = directConvolution(cut, head.response(wave.direction, e), taps, length);
            for (int n = 0; n < length; ++n)
                expectedEars[e][(size_t) n] += wave.gain * heard[(size_t) n];
        }
        const double azimuth = head.azimuthDegrees(wave.direction) * degrees, elevation = head.elevationDegrees(wave.direction) * degrees;
        // The Ambisonic channels carry the signal without any head response, so each one is just
        // the signal times gain and harmonic. Only the ears go through the head.
        for (int order = 0; order <= SceneHarmonics::maxOrder; ++order)
            for (int m = -order; m <= order; ++m)
                for (size_t n = 0; n < cut.size(); ++n)
                    expectedAmbix[(size_t) (order * order + order + m)][n] +=
                        wave.gain * sn3dHarmonic(order, m, azimuth, elevation) * cut[n];
    }

    for (int e = 0; e < 2; ++e)
    {
        const auto ear = mix.ear(e);
        ASSERT_EQ((int) ear.size(), length);
        for (int n = 0; n < length; ++n)
            ASSERT_NEAR(ear[(size_t) n], expectedEars[e][(size_t) n], 1e-10) << "ear " << e << " sample " << n;
    }
    for (int c = 0; c < SceneHarmonics::numChannels; ++c)
        for (int n = 0; n < length; ++n)
            ASSERT_NEAR(mix.ambix(c)[(size_t) n], expectedAmbix[(size_t) c][(size_t) n], 1e-12) << "channel " << c << " sample " << n;
}

TEST(SceneMix, AddingMixesAddsEverything)
{
    constexpr int taps = 5, length = 128;
    const SceneHead head = makeSmallHead(taps);
    SceneSignals::Random random(4);
    std::vector<double> a(length), b(length);
    for (size_t i = 0; i < a.size(); ++i)
    {
        a[i] = random.gaussian();
        b[i] = random.gaussian();
    }
    // The same two waves go once into a single mix and once into two mixes that are then added.
    // Linearity makes both ways equal up to rounding, whatever the signals are.
    SceneMix together(head, length), first(head, length), second(head, length);
    together.addPlaneWave(a, 1);
    together.addPlaneWave(b, 2, 0.25);
    first.addPlaneWave(a, 1);
    second.addPlaneWave(b, 2, 0.25);
    first.add(second);
    for (int e = 0; e < 2; ++e)
    {
        const auto expected = together.ear(e), actual = first.ear(e);
        for (int n = 0; n < length; ++n)
            ASSERT_NEAR(actual[(size_t) n], expected[(size_t) n], 1e-12);
    }
    for (int c = 0; c < SceneHarmonics::numChannels; ++c)
        for (int n = 0; n < length; ++n)
            ASSERT_NEAR(first.ambix(c)[(size_t) n], together.ambix(c)[(size_t) n], 1e-12);
    // Mixes of different lengths have no common set of samples to add, so the mismatch by one
    // sample has to be refused with an exception.
    EXPECT_THROW(first.add(SceneMix(head, length + 1)), std::logic_error);
}

//==============================================================================
const std::string fhkPath = std::string(SFERAVOX_SOFA_DIR) + "/FHK_HRIR_L2354.sofa";

// Expects unit vectors, whose dot product is the cosine of the angle between them. For equal
// directions rounding can push it just above 1, where acos would return NaN, hence the clamp.
double angleDegrees(const SceneHead::Vector& a, const SceneHead::Vector& b)
{
    return std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0)) / degrees;
}

TEST(SceneHead, ReadsTheMeasuredSetAsItsFileDescribesIt)
{
    const SceneHead head = SceneHead::read(fhkPath);
    EXPECT_EQ(head.getNumDirections(), 2354);
    EXPECT_EQ(head.getLength(), 128);
    EXPECT_EQ(head.getSampleRate(), 48000.0);
    // The file's first measurement is straight above the head.
    EXPECT_NEAR(head.direction(0)[2], 1.0, 1e-9);

    // The ear nearer a lateral source hears it louder and earlier.
    const auto energyAndOnset = [&](int m, int ear)
    {
        double energy = 0.0;
        int peak = 0;
        for (int i = 0; i < head.getLength(); ++i)
        {
            const double v = head.response(m, ear)[i];
            energy += v * v;
            // The time of arrival is taken as the index of the largest absolute sample. The strict
            // comparison keeps the earliest one when two are equal.
            if (std::abs(v) > std::abs(head.response(m, ear)[peak]))
                peak = i;
        }
        return std::make_pair(energy, peak);
    };
    // Ear 0 is the left one and ear 1 the right. The request for -90 degrees is reported back as
    // 270, so azimuths read from the head run from 0 upwards and not to both sides of zero.
    const int left = head.nearestTo(90.0, 0.0), right = head.nearestTo(-90.0, 0.0);
    EXPECT_NEAR(head.azimuthDegrees(left), 90.0, 1.0);
    EXPECT_NEAR(head.azimuthDegrees(right), 270.0, 1.0);
    // A factor of 4 in energy is about 6 dB between the ears. The same pair of checks is repeated
    // mirrored for the right side, so swapped ears fail.
    EXPECT_GT(energyAndOnset(left, 0).first, 4.0 * energyAndOnset(left, 1).first);
    EXPECT_LT(energyAndOnset(left, 0).second, energyAndOnset(left, 1).second);
    EXPECT_GT(energyAndOnset(right, 1).first, 4.0 * energyAndOnset(right, 0).first);
    EXPECT_LT(energyAndOnset(right, 1).second, energyAndOnset(right, 0).second);
}

TEST(SceneHead, RefusesFilesThatAreNoHrirSet)
{
    const std::string paths[] = { std::string(SFERAVOX_SOFA_DIR) + "/no-such-file.sofa",
                                  std::string(SFERAVOX_SOFA_DIR) + "/testfile.sofa" };
    for (const auto& path : paths)
    {
        // Reading must end in a runtime_error: a normal return is reported as a failure, and any
        // other exception type escapes this handler and fails the test as well.
        try
        {
            SceneHead::read(path);
            ADD_FAILURE() << path << " was read";
        }
        catch (const std::runtime_error& e)
        {
            // The message has to contain the path, so that whoever sees the error knows which file
            // was meant.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(SceneHead, SpreadDirectionsCoverTheSphereEvenly)
{
    const SceneHead head = SceneHead::read(fhkPath);
    // The closest pair at least `separation` apart and every measured direction
    // within `coverage` of a chosen one: about what evenly placed points reach
    // (35 and 8.6 degrees here), where random ones would have pairs a degree apart.
    struct Case
    {
        int count;
        double separation, coverage;
    };
    for (const auto& c : { Case{ 24, 32.0, 40.0 }, Case{ 300, 8.0, 10.0 } })
    {
        const auto chosen = head.spread(c.count);
        ASSERT_EQ((int) chosen.size(), c.count);
        // The choice starts at the direction straight ahead, so the front is part of every
        // selection.
        EXPECT_EQ(chosen[0], head.nearestTo(0.0, 0.0));
        // No two directions are more than 180 degrees apart, so this start value gives way to the
        // first pair that is closer.
        double closest = 180.0;
        for (size_t i = 0; i < chosen.size(); ++i)
            for (size_t j = i + 1; j < chosen.size(); ++j)
                closest = std::min(closest, angleDegrees(head.direction(chosen[i]), head.direction(chosen[j])));
        EXPECT_GE(closest, c.separation) << c.count << " directions";
        // The distance from each measured direction to its nearest chosen one, and of these the
        // largest. Separation alone would not do: points crowded to the allowed minimum on one
        // side could leave the other side empty.
        double farthest = 0.0;
        for (int m = 0; m < head.getNumDirections(); ++m)
        {
            double nearest = 180.0;
            for (const int d : chosen)
                nearest = std::min(nearest, angleDegrees(head.direction(m), head.direction(d)));
            farthest = std::max(farthest, nearest);
        }
        EXPECT_LE(farthest, c.coverage) << c.count << " directions";
    }
}

//==============================================================================
TEST(SceneMetricsBands, AreTheNominalThirdOctavesWithTheirOwnBins)
{
    const double nominal[] = { 100,  125,  160,  200,  250,  315,  400,  500,  630,   800,   1000, 1250,
                               1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000 };
    const SceneMetrics::Bands bands(48000.0);
    ASSERT_EQ(bands.size(), (int) std::size(nominal));
    const double binHz = 48000.0 / SceneMetrics::frameSize;
    int previousLast = -1;
    for (int b = 0; b < bands.size(); ++b)
    {
        // Nominal centres are rounded figures, hence the 2 percent. Eleven thirds of an octave
        // above 1000 Hz is 12699 Hz, for instance, 1.6 percent over the nominal 12500.
        EXPECT_NEAR(bands.centres[(size_t) b] / nominal[b], 1.0, 0.02) << b;
        const auto& bins = bands.bins[(size_t) b];
        ASSERT_FALSE(bins.empty()) << nominal[b];
        // A third-octave band reaches a sixth of an octave to each side of its centre: 891 to 1122
        // Hz for the one at 1000 Hz. The 1 percent of slack below absorbs the rounding of the
        // nominal centres.
        const double low = nominal[b] / std::pow(2.0, 1.0 / 6.0), high = nominal[b] * std::pow(2.0, 1.0 / 6.0);
        // Low bands can fall between two bins. With bins 46.875 Hz apart, the band at 160 Hz spans
        // about 143 to 180 Hz, while the bins lie at 140.6 and 187.5 Hz, so it has to borrow the
        // nearer one.
        if (bins.size() == 1 && (bins[0] * binHz < low * 0.99 || bins[0] * binHz > high * 1.01))
        {
            // A band narrower than the bin spacing: the bin nearest to its centre.
            EXPECT_LT(std::abs(bins[0] * binHz - nominal[b]), binHz / 2 + 1.0) << nominal[b];
            previousLast = bins.back();
            continue;
        }
        for (const int bin : bins)
        {
            EXPECT_GE(bin * binHz, low * 0.99) << nominal[b];
            EXPECT_LT(bin * binHz, high * 1.01) << nominal[b];
        }
        // From here on the bands tile the bins without gaps or overlaps.
        if (nominal[b] > 300.0)
        {
            // The first band checked is the one at 315 Hz, against the last bin of the band at 250
            // Hz. Lower bands are left out because they may share a borrowed bin with a neighbour.
            EXPECT_EQ(bins.front(), previousLast + 1) << "the band at " << nominal[b] << " Hz";
        }
        previousLast = bins.back();
    }
}

// One channel per ear, both of the same length. The frame test below fills it with tones as well.
struct StereoNoise
{
    std::vector<double> left, right;
};

// Different ears use up two seeds, `seed` and `seed + 1`. Pairs meant to be independent of each
// other therefore need seeds at least two apart.
StereoNoise makeNoise(int length, uint64_t seed, bool sameInBothEars)
{
    StereoNoise noise{ SceneSignals::pinkNoise(length, 48000.0, seed), {} };
    noise.right = sameInBothEars ? noise.left : SceneSignals::pinkNoise(length, 48000.0, seed + 1);
    return noise;
}

// The length comes from the truth's left channel and the analyses get bare pointers, so all four
// channels must hold at least that many samples. Rendering comes first and truth second, in both
// this call and compare.
SceneMetrics::Figures compareSignals(const StereoNoise& rendered, const StereoNoise& truth)
{
    const SceneMetrics::Bands bands(48000.0);
    const int length = (int) truth.left.size();
    const SceneMetrics::BandAnalysis renderedAnalysis(bands, rendered.left.data(), rendered.right.data(), 0, length);
    const SceneMetrics::BandAnalysis truthAnalysis(bands, truth.left.data(), truth.right.data(), 0, length);
    return SceneMetrics::compare(renderedAnalysis, truthAnalysis);
}

TEST(SceneMetrics, EarGainsGiveTheirLevelAndIldErrors)
{
    struct Case
    {
        double leftGain, rightGain;
        double levelDb, ildDb;
    };
    const double six = 20.0 * std::log10(2.0);
    // The level error averages the size of the two ears' errors, so signs do not cancel: gains 0.5
    // and 2 are off by -6.02 and +6.02 dB and give 6.02. Their ILD error is the difference, 12.04
    // dB. Gains 4 and 1 give (12.04 + 0) / 2 = 6.02 and again 12.04.
    const Case cases[] = {
        { 1.0, 1.0, 0.0, 0.0 },       { 2.0, 2.0, six, 0.0 },       { 0.5, 0.5, six, 0.0 },
        { 1.0, 0.5, six / 2.0, six }, { 0.5, 2.0, six, 2.0 * six }, { 4.0, 1.0, six, 2.0 * six },
    };
    const auto truth = makeNoise(24000, 11, false);
    for (const auto& c : cases)
    {
        auto rendered = truth;
        for (auto& v : rendered.left)
            v *= c.leftGain;
        for (auto& v : rendered.right)
            v *= c.rightGain;
        const auto figures = compareSignals(rendered, truth);
        EXPECT_NEAR(figures.levelDb, c.levelDb, 1e-9) << c.leftGain << ", " << c.rightGain;
        EXPECT_NEAR(figures.ildDb, c.ildDb, 1e-9) << c.leftGain << ", " << c.rightGain;
        EXPECT_NEAR(figures.frameIldDb, c.ildDb, 1e-9) << c.leftGain << ", " << c.rightGain;
        // A constant gain per ear cancels out of the coherence, so none of the cases may show an
        // error here. The gains are powers of two, so scaling the samples adds no rounding of its
        // own.
        EXPECT_NEAR(figures.coherence, 0.0, 1e-9) << c.leftGain << ", " << c.rightGain;
    }
}

TEST(SceneMetrics, CoherenceIsOneForTheSameSignalAndNearZeroForIndependentOnes)
{
    const SceneMetrics::Bands bands(48000.0);
    // The coherence of independent noise only tends to zero as more frames are averaged. Three
    // seconds bring it under 0.1 even in the low bands that have a single bin.
    const int length = 3 * 48000;
    struct Case
    {
        bool same;
        double low, high;
    };
    for (const auto& c : { Case{ true, 1.0 - 1e-12, 1.0 + 1e-12 }, Case{ false, 0.0, 0.1 } })
    {
        const auto noise = makeNoise(length, 21, c.same);
        const SceneMetrics::BandAnalysis analysis(bands, noise.left.data(), noise.right.data(), 0, length);
        for (int b = 0; b < bands.size(); ++b)
        {
            EXPECT_GE(analysis.coherence(b), c.low) << bands.centres[(size_t) b] << (c.same ? " same" : " independent");
            EXPECT_LE(analysis.coherence(b), c.high) << bands.centres[(size_t) b] << (c.same ? " same" : " independent");
        }
    }

    // Rendered as one signal where the truth has two: the error is the whole coherence.
    const auto independent = makeNoise(length, 31, false), same = makeNoise(length, 31, true);
    EXPECT_GT(compareSignals(same, independent).coherence, 0.9);
}

TEST(SceneMetrics, PerFrameIldCountsOnlyFramesWithin30DbOfTheBandsLoudest)
{
    // Cosines on every even bin to 17.8 kHz: a signal that repeats every hop, so
    // every frame holds the same energy in every band, and in phase, so the bands
    // of odd bins alone get their neighbours' leakage whole. From the frame at 24064
    // on, the truth drops by `dropDb` and the rendered right ear by 6 dB more: an
    // ILD error of 6.02 dB in those 45 of the 92 frames, which counts only when
    // the drop is under 30 dB.
    const int length = 48000, change = 47 * SceneMetrics::hopSize;
    std::vector<double> tone((size_t) length, 0.0);
    // A cosine on an even bin completes whole periods in half a frame, which is one hop. Odd bins
    // would change sign from frame to frame.
    for (int bin = 2; bin <= 380; bin += 2)
        for (int n = 0; n < length; ++n)
            tone[(size_t) n] += std::cos(2.0 * pi * bin * n / SceneMetrics::frameSize);
    struct Case
    {
        double dropDb;
        double low, high;
    };
    const double six = 20.0 * std::log10(2.0);
    // With a drop of 29 dB, the 45 frames wholly after the change contribute 45 / 92 * 6.02 = 2.94
    // dB to the mean. The one frame that straddles the change may add up to one more share, hence
    // the upper limit of 46 / 92, or 3.01 dB. At 31 dB the quiet frames must drop out.
    for (const auto& c : { Case{ 200.0, 0.0, 0.1 }, Case{ 31.0, 0.0, 0.1 }, Case{ 29.0, 45.0 / 92.0 * six, 46.0 / 92.0 * six } })
    {
        StereoNoise truth{ tone, tone }, rendered{ tone, tone };
        const double gain = std::pow(10.0, -c.dropDb / 20.0);
        for (int n = change; n < length; ++n)
        {
            // Truth and rendered left ear fall together, so the level drop itself makes no ILD
            // error. Only the extra half on the rendered right ear does.
            truth.left[(size_t) n] = truth.right[(size_t) n] = rendered.left[(size_t) n] = gain * tone[(size_t) n];
            rendered.right[(size_t) n] = 0.5 * gain * tone[(size_t) n];
        }
        const double frameIld = compareSignals(rendered, truth).frameIldDb;
        EXPECT_GE(frameIld, c.low) << "a drop of " << c.dropDb << " dB";
        EXPECT_LE(frameIld, c.high) << "a drop of " << c.dropDb << " dB";
    }
}

TEST(SceneMetrics, TheCorrelationFindsTheLagARenderingIsLate)
{
    const int length = 30000, start = 4000, maxLag = 2000;
    const auto truth = SceneSignals::pinkNoise(length, 48000.0, 51);
    for (const int lag : { -2000, -731, -1, 0, 1, 605, 1999 })
    {
        std::vector<float> rendered((size_t) (length + maxLag), 0.0f);
        // Sample n of the rendering is sample n - lag of the truth: a lag of 605 leaves 605 zeros
        // at the front, while -731 starts with truth sample 731. The factor 0.3 shows that the
        // level does not move the peak.
        for (int n = 0; n < (int) rendered.size(); ++n)
            if (n - lag >= 0 && n - lag < length)
                rendered[(size_t) n] = (float) (0.3 * truth[(size_t) (n - lag)]);
        const SceneMetrics::CorrelationTarget target(truth.data(), start, length - maxLag, maxLag);
        // One sum for each lag from -maxLag to maxLag, 4001 in all, set to zero before
        // accumulating.
        std::vector<double> sums(2 * maxLag + 1, 0.0);
        target.accumulate(rendered.data(), sums);
        EXPECT_EQ(SceneMetrics::bestLag(sums, maxLag), lag);
    }
}

//==============================================================================
// Whole-signal energy per third-octave band, in dB.
std::vector<double> bandLevels(const std::vector<double>& signal)
{
    // The signal stands in for both ears because the analysis wants two, and only ear 0 is read. A
    // band without any energy would give minus infinity.
    const SceneMetrics::Bands bands(48000.0);
    const SceneMetrics::BandAnalysis analysis(bands, signal.data(), signal.data(), 0, (int) signal.size());
    std::vector<double> levels;
    for (int b = 0; b < bands.size(); ++b)
        levels.push_back(10.0 * std::log10(analysis.totalEnergy(0, b)));
    return levels;
}

double rms(const std::vector<double>& signal)
{
    return std::sqrt(SceneSignals::energy(signal) / (double) signal.size());
}

TEST(SceneSignals, PinkNoiseFallsBy3DbPerOctave)
{
    // Each band against what a 1/f power spectrum puts into its bins.
    const auto noise = SceneSignals::pinkNoise(20 * 48000, 48000.0, 61);
    EXPECT_NEAR(rms(noise), 1.0, 1e-12);
    const auto levels = bandLevels(noise);
    const SceneMetrics::Bands bands(48000.0);
    const double binHz = 48000.0 / SceneMetrics::frameSize;
    std::vector<double> offsets;
    for (int b = 0; b < bands.size(); ++b)
    {
        // Sums 1/f over the very bins the band uses. Ideal pink noise has equal power in every
        // third octave, but low bands hold only one or a few bins, so comparing raw levels would
        // show steps that come from the bin grid.
        double ideal = 0.0;
        for (const int bin : bands.bins[(size_t) b])
            ideal += 1.0 / (bin * binHz);
        offsets.push_back(levels[(size_t) b] - 10.0 * std::log10(ideal));
    }
    // The transform's scaling and the noise's overall level shift all bands alike. Taking out the
    // mean offset leaves the shape of the spectrum, which must stay within 1 dB.
    double mean = 0.0;
    for (const double offset : offsets)
        mean += offset / (double) offsets.size();
    for (int b = 0; b < bands.size(); ++b)
        EXPECT_NEAR(offsets[(size_t) b], mean, 1.0) << bands.centres[(size_t) b] << " Hz";
}

TEST(SceneSignals, SeedsGiveTheSameOrIndependentSignals)
{
    const auto a = SceneSignals::pinkNoise(48000, 48000.0, 71), again = SceneSignals::pinkNoise(48000, 48000.0, 71);
    // The speech-like signal deliberately uses the seed of the first noise, so that sharing a seed
    // between two kinds of signal is checked too.
    const auto b = SceneSignals::pinkNoise(48000, 48000.0, 72), speech = SceneSignals::speechLike(48000, 48000.0, 71);
    EXPECT_EQ(a, again);
    // Normalised correlation without any shift: 1 for equal signals, and close to but not exactly
    // 0 for independent ones of finite length, which is why the limits below are 0.05.
    const auto correlation = [](const std::vector<double>& x, const std::vector<double>& y)
    {
        double sum = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
            sum += x[i] * y[i];
        return sum / std::sqrt(SceneSignals::energy(x) * SceneSignals::energy(y));
    };
    EXPECT_LT(std::abs(correlation(a, b)), 0.05);
    EXPECT_LT(std::abs(correlation(a, speech)), 0.05);
}

TEST(SceneSignals, SpeechLikeNoiseComesInSyllablesWithASpeechSpectrum)
{
    const int rate = 48000, length = 20 * rate;
    const auto speech = SceneSignals::speechLike(length, rate, 81);
    EXPECT_NEAR(rms(speech), 1.0, 1e-12);

    // 10 ms windows: quiet ones (30 dB under the mean) are pauses; every start of
    // sound after one is a syllable.
    const int window = rate / 100;
    int quietWindows = 0, onsets = 0;
    // Starting as quiet counts a signal that begins with sound as one syllable.
    bool wasQuiet = true;
    for (int start = 0; start + window <= length; start += window)
    {
        double e = 0.0;
        for (int i = start; i < start + window; ++i)
            e += speech[(size_t) i] * speech[(size_t) i];
        // The mean power is 1, as checked above, so a mean square of 1e-3 in the window is 30 dB
        // under it.
        const bool quiet = e / window < 1e-3;
        quietWindows += quiet ? 1 : 0;
        // Counts only the change from quiet to loud, so a syllable lasting many windows adds one.
        // The windows loud, quiet, quiet, loud make two onsets and two quiet windows.
        onsets += wasQuiet && ! quiet ? 1 : 0;
        wasQuiet = quiet;
    }
    // Twenty seconds hold 2000 windows, so the limits below allow 60 to 100 onsets and between 300
    // and 1000 quiet windows.
    const double syllablesPerSecond = onsets / 20.0, pauseFraction = quietWindows / (double) (length / window);
    EXPECT_GE(syllablesPerSecond, 3.0);
    EXPECT_LE(syllablesPerSecond, 5.0);
    EXPECT_GT(pauseFraction, 0.15);
    EXPECT_LT(pauseFraction, 0.5);

    // Most energy between 150 Hz and 1 kHz; falling steeply above.
    const auto levels = bandLevels(speech);
    const SceneMetrics::Bands bands(48000.0);
    // Picks the band whose centre is nearest in ratio, not in Hz, since the bands are spaced
    // evenly on a logarithmic scale.
    const auto levelAt = [&](double hz)
    {
        int best = 0;
        for (int b = 0; b < bands.size(); ++b)
            if (std::abs(std::log(bands.centres[(size_t) b] / hz)) < std::abs(std::log(bands.centres[(size_t) best] / hz)))
                best = b;
        return levels[(size_t) best];
    };
    EXPECT_GT(levelAt(500.0) - levelAt(4000.0), 10.0);
    EXPECT_GT(levelAt(4000.0) - levelAt(16000.0), 10.0);
    EXPECT_GT(levelAt(400.0), levelAt(100.0));
}
} // namespace
