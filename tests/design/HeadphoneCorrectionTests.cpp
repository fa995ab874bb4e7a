// Headphone corrections: the designed responses against independent references
// (the cookbook's analog prototypes through the bilinear map, the graphic points
// interpolated here, an impulse response's own DFT), the minimum phase, the level
// guard, the exact text form and its hostile texts, and the refusal of every
// kind of bad file. Every fixture is written here.

#include "design/HeadphoneCorrection.h"
#include "design/HeadphoneDesign.h"
#include "design/HeadphoneImport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
constexpr double pi = 3.14159265358979323846;
using C = HeadphoneCorrection;

// The points are evenly spaced in octaves: 20 to 40 at 1 per octave gives 20 and 40. Both `from`
// and `perOctave` must be above zero, since a start of 0 would never grow past `to` and the loop
// would not end.
std::vector<double> logGrid(double from, double to, double perOctave)
{
    std::vector<double> grid;
    // The step is multiplied up, so rounding can land the last point a hair above `to`. The slack
    // of one millionth keeps that point.
    for (double f = from; f <= to * 1.000001; f *= std::pow(2.0, 1.0 / perOctave))
        grid.push_back(f);
    return grid;
}

// The cookbook filters' analog prototypes, evaluated where the bilinear map
// with prewarping at the centre frequency takes the digital frequency.
double cookbookDb(const C::Filter& filter, double f, double rate)
{
    // `a` is the square root of the linear gain, since the prototypes apply it once above and once
    // below the fraction line. For +6 dB it is 10^0.15 = 1.4125, and a peak's gain at its centre
    // is a * a = 1.995.
    const double a = std::pow(10.0, filter.gainDb / 40.0), q = filter.q;
    // Dividing by the tangent at the centre frequency normalises s, so that f equal to the centre
    // gives exactly s = j. Both f and the centre must lie below half the rate, where the tangent
    // is still positive and finite.
    const std::complex<double> s(0.0, std::tan(pi * f / rate) / std::tan(pi * filter.frequency / rate));
    std::complex<double> h;
    switch (filter.type)
    {
        // At s = j the terms s * s + 1 cancel and leave (a / q) / (1 / (a * q)) = a * a, the full
        // gain. Far from the centre the fraction goes to 1, which is 0 dB.
        case C::FilterType::peaking:
            h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
            break;
        // Towards s = 0 this goes to a * a, the full gain, and towards high frequencies to a / a =
        // 1.
        case C::FilterType::lowShelf:
            h = a * (s * s + s * (std::sqrt(a) / q) + a) / (a * s * s + s * (std::sqrt(a) / q) + 1.0);
            break;
        // The mirror of the low shelf: 1 towards s = 0, a * a towards high frequencies.
        case C::FilterType::highShelf:
            h = a * (a * s * s + s * (std::sqrt(a) / q) + 1.0) / (s * s + s * (std::sqrt(a) / q) + a);
            break;
    }
    return 20.0 * std::log10(std::abs(h));
}

// A plain sum over the taps rather than an FFT, so f may be any frequency and not just a bin.
// `rate` is the rate the response was sampled at, not the one a design runs at.
double dftMagnitudeDb(const std::vector<double>& response, double f, double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < response.size(); ++n)
        sum += response[n] * std::polar(1.0, -2.0 * pi * f * (double) n / rate);
    return 20.0 * std::log10(std::abs(sum));
}

// Amplitude decibels: 0.5 gives about -6.02. A gain of zero gives minus infinity, so callers need
// a positive gain.
double toDb(float gain)
{
    return 20.0 * std::log10((double) gain);
}

// A mixed-phase response: 40 samples of pre-delay, a direct peak with a small
// precursor and a decaying pseudo-random tail.
std::vector<double> mixedPhaseResponse(int length, uint32_t seed, double scale)
{
    // `length` must be above 50, because taps 40, 44 and 50 are written below without a check.
    std::vector<double> response((size_t) length, 0.0);
    uint32_t state = seed;
    for (int n = 45; n < length; ++n)
    {
        // Unsigned arithmetic wraps at 2^32, so a seed gives the same sequence on every platform
        // and a failure can be repeated.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^23, less 1, give a value from -1 up to just under 1. The
        // tail therefore stays within 0.08 of `scale` and falls by a factor of e every 150
        // samples.
        response[(size_t) n] = scale * 0.08 * ((double) (state >> 8) / 8388608.0 - 1.0) * std::exp(-(n - 45) / 150.0);
    }
    // The smaller tap ahead of the main one at 44, together with the 40 zeros before it, is what
    // keeps the response from being minimum phase. Without them the tests of the conversion would
    // have little to convert.
    response[40] += 0.3 * scale;
    response[44] += scale;
    response[50] -= 0.25 * scale;
    return response;
}

// A WAV file: format 1 (integer, 8 to 32 bits) or 3 (float, 32 or 64 bits),
// in a plain or an extensible format chunk.
std::string wavBytes(int channels, uint32_t rate, int format, int bits, const std::vector<double>& interleaved, bool extensible = false)
{
    // Writes the lowest `bytes` bytes of v, lowest first, by shifting. The result does not depend
    // on the byte order of the machine that runs the test.
    auto le = [](std::string& out, uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out += (char) ((v >> (8 * i)) & 0xff);
    };
    std::string data;
    for (double v : interleaved)
    {
        if (format == 3 && bits == 32)
        {
            // Infinity and NaN survive the narrowing to float, which the refusal cases for samples
            // that are not finite depend on.
            const float f = (float) v;
            uint32_t word;
            std::memcpy(&word, &f, 4);
            le(data, word, 4);
        }
        else if (format == 3)
        {
            uint64_t word;
            std::memcpy(&word, &v, 8);
            le(data, word, 8);
        }
        else
        {
            // Full scale is 2^(bits - 1), for example 32768 at 16 bits.
            const double full = std::ldexp(1.0, bits - 1);
            // The upper clamp is one step below full scale: at 16 bits, 1.0 becomes 32767.
            // Rounding it to 32768 would wrap to -32768 once cut to two bytes. The lower end,
            // -1.0, fits as -32768.
            const auto q = (int64_t) std::lround(std::max(-1.0, std::min(v, (full - 1.0) / full)) * full);
            // 8-bit WAV samples are unsigned around 128, so -1.0 is stored as 0, silence as 128
            // and the largest value as 255. Wider samples are two's complement, and the cast keeps
            // their low bytes right: -1 at 16 bits is written as ff ff.
            le(data, bits == 8 ? (uint64_t) (q + 128) : (uint64_t) q, bits / 8);
        }
    }
    // The extensible chunk is the plain 16 bytes, a 2-byte extension size and 22 bytes of
    // extension, 40 in all. The writes below must add up to this number, or a reader would look
    // for the data chunk in the wrong place.
    const int formatSize = extensible ? 40 : 16;
    std::string out = "RIFF";
    // The RIFF size counts what follows the field itself: "WAVE", the format chunk with its
    // header, and the data chunk with its header. Two mono 32-bit samples give 4 + 8 + 16 + 8 + 8
    // = 44, in a file of 52 bytes.
    le(out, (uint32_t) (4 + 8 + (size_t) formatSize + 8 + data.size()), 4);
    out += "WAVEfmt ";
    le(out, (uint32_t) formatSize, 4);
    // In the extensible form this tag only says to look further. The real format number then
    // stands at the start of the sub-format below.
    le(out, extensible ? 0xfffeu : (uint32_t) format, 2);
    le(out, (uint32_t) channels, 2);
    le(out, rate, 4);
    // Bytes per second, then bytes per frame. For 24-bit stereo at 96000 Hz a frame is 2 * 24 / 8
    // = 6 bytes and a second 576000.
    le(out, rate * (uint32_t) (channels * bits / 8), 4);
    le(out, (uint32_t) (channels * bits / 8), 2);
    le(out, (uint32_t) bits, 2);
    if (extensible)
    {
        le(out, 22, 2);                      // extension size
        le(out, (uint32_t) bits, 2);         // valid bits
        le(out, channels == 1 ? 4u : 3u, 4); // channel mask
        le(out, (uint32_t) format, 2);       // the sub-format's first two bytes
        // The length is given because the literal holds zero bytes; without it the string would
        // end at the first one and come out empty. With the two bytes before them these 14 make
        // the 16-byte sub-format.
        out += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    out += "data";
    le(out, (uint32_t) data.size(), 4);
    return out + data;
}

// Ties a scratch folder to a scope: the constructor creates it and the destructor removes it with
// all it holds, also when a failed ASSERT returns early from the test. A copy would remove the
// folder while the first object still uses it, so keep one object per folder.
struct TempFolder
{
    std::string path;
    TempFolder()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the unique name over the
        // X characters in place.
        char pattern[] = "/tmp/sferavox-hp-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder()
    {
        std::string command = "rm -rf '" + path + "'";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string file = path + "/" + name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the caller opens it. An existing file of that name is replaced, which
        // lets the refusal cases reuse their names.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

// Shared by the design and the text tests. The centre frequencies all lie below 22050 Hz, so no
// filter is left out at 44.1 kHz, and the peak at 19000 Hz lies where the bilinear map bends the
// response most. The name holds non-ASCII letters for the text round trip.
C parametricFixture()
{
    C c;
    c.name = "Fixture ÄÖ";
    c.preampDb = -6.2;
    c.form = C::Form::parametric;
    c.filters = { { C::FilterType::lowShelf, 105.0, 5.5, 0.7 },     { C::FilterType::peaking, 190.0, -3.2, 0.55 },
                  { C::FilterType::peaking, 2900.0, 4.1, 2.4 },     { C::FilterType::peaking, 6200.0, -7.8, 5.1 },
                  { C::FilterType::highShelf, 10000.0, -2.5, 0.7 }, { C::FilterType::peaking, 19000.0, 3.0, 1.5 } };
    return c;
}
} // namespace

// Filters in a cascade multiply, so their decibels add up: the expected curve is the preamp plus
// one cookbook term per filter.
TEST(HeadphoneDesign, ParametricPresetMatchesTheCookbookResponseAtEveryRate)
{
    const auto c = parametricFixture();
    // The top of the grid stays below 22050 Hz, half the lowest rate used, as the reference
    // formula needs.
    const auto grid = logGrid(20.0, 20000.0, 48.0);
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const auto result = HeadphoneDesign::design(c, rate);
        ASSERT_TRUE(result.error.empty()) << result.error;
        EXPECT_TRUE(result.filtersLeftOut.empty());
        // A parametric correction runs as biquads alone, with one section per filter and no FIR
        // beside them.
        EXPECT_TRUE(result.equalisation.fir[0].empty());
        ASSERT_EQ(result.equalisation.biquads[0].size(), c.filters.size());
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto designed = HeadphoneDesign::responseDb(result.equalisation, ear, grid);
            for (size_t i = 0; i < grid.size(); ++i)
            {
                double expected = c.preampDb;
                for (const auto& f : c.filters)
                    expected += cookbookDb(f, grid[i], rate);
                // The designed response includes the level guard's gain, so that is taken off
                // before comparing with the correction as written.
                ASSERT_NEAR(designed[i] - toDb(result.equalisation.outputGain), expected, 0.1) << grid[i] << " Hz";
            }
        }
    }
}

// The second filter sits at exactly half of 44100 Hz, so the limit itself counts as too high and
// not just what lies above it.
TEST(HeadphoneDesign, FilterAtOrAboveNyquistIsLeftOutAndNamed)
{
    C c;
    c.form = C::Form::parametric;
    c.filters = { { C::FilterType::peaking, 1000.0, -3.0, 1.0 },
                  { C::FilterType::highShelf, 22050.0, -6.0, 0.7 },
                  { C::FilterType::peaking, 30000.0, -6.0, 1.0 } };
    const auto at44 = HeadphoneDesign::design(c, 44100.0);
    // The entries are zero-based positions in c.filters: 1 is the shelf at 22050 Hz and 2 the peak
    // at 30000 Hz.
    EXPECT_EQ(at44.filtersLeftOut, (std::vector<int>{ 1, 2 }));
    EXPECT_EQ(at44.equalisation.biquads[0].size(), 1u);
    // Half of 96000 is 48000 Hz, so the same correction keeps all three filters. What is left out
    // depends on the rate, and the correction itself is not changed.
    const auto at96 = HeadphoneDesign::design(c, 96000.0);
    EXPECT_TRUE(at96.filtersLeftOut.empty());
    EXPECT_EQ(at96.equalisation.biquads[1].size(), 3u);
    // Nothing left out is a source of numbers that are not finite.
    for (double db : HeadphoneDesign::responseDb(at44.equalisation, 0, logGrid(20.0, 22000.0, 12.0)))
        EXPECT_TRUE(std::isfinite(db));
}

TEST(HeadphoneDesign, GraphicPresetIsReproducedOnATwelfthOctaveGrid)
{
    C c;
    c.form = C::Form::graphic;
    c.preampDb = -4.0;
    // Uneven points, as the databases' files have them, with steep steps.
    const double fs[] = { 20, 35, 60, 100, 180, 300, 520, 900, 1500, 2500, 3400, 4200, 5600, 7000, 9000, 12000, 15000, 19000 };
    const double gs[] = { 4.0, 3.5, 2.0, 0.0, -1.0, -0.5, 0.0, 1.0, -2.0, 3.0, 5.5, -4.0, -6.0, 2.0, 4.0, -3.0, -8.0, -10.0 };
    for (size_t i = 0; i < std::size(fs); ++i)
        c.points.push_back({ fs[i], gs[i] });

    // The reference curve is linear in dB over the logarithm of frequency and flat beyond the end
    // points. Halfway in octaves between 1500 Hz at -2 dB and 2500 Hz at 3 dB, near 1936 Hz, it
    // gives 0.5 dB, and -3.5 dB with the preamp.
    auto expectedDb = [&c](double f)
    {
        if (f <= c.points.front().frequency)
            return c.points.front().gainDb + c.preampDb;
        // The first point at or above f closes the segment, so p and q are its two neighbours. The
        // points must be in rising order for this to hold.
        for (size_t i = 1; i < c.points.size(); ++i)
            if (f <= c.points[i].frequency)
            {
                const auto &p = c.points[i - 1], &q = c.points[i];
                return c.preampDb + p.gainDb + (q.gainDb - p.gainDb) * std::log2(f / p.frequency) / std::log2(q.frequency / p.frequency);
            }
        return c.points.back().gainDb + c.preampDb;
    };
    // The grid stays inside the points' own range of 20 to 19000 Hz, so it tests the interpolation
    // and not the flat ends.
    const auto grid = logGrid(30.0, 16000.0, 12.0);
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const auto result = HeadphoneDesign::design(c, rate);
        ASSERT_TRUE(result.error.empty()) << result.error;
        ASSERT_FALSE(result.equalisation.fir[0].empty());
        EXPECT_LE(result.equalisation.fir[0].size(), (size_t) HeadphoneEqualisation::maxFirTaps);
        // A graphic preset has one curve for both ears, so the taps must be identical and not just
        // close.
        EXPECT_EQ(result.equalisation.fir[0], result.equalisation.fir[1]);
        // The largest boost is the 3.4 kHz point's, as designed.
        EXPECT_NEAR(toDb(result.equalisation.outputGain), -(5.5 - 4.0), 0.05);
        const auto designed = HeadphoneDesign::responseDb(result.equalisation, 0, grid);
        // The tolerance is wider than for the parametric presets: the target has corners at its
        // points, and a finite FIR can only round them.
        for (size_t i = 0; i < grid.size(); ++i)
            EXPECT_NEAR(designed[i] - toDb(result.equalisation.outputGain), expectedDb(grid[i]), 0.5) << grid[i] << " Hz";
    }
}

TEST(HeadphoneDesign, ImpulseResponseIsReproducedAtOtherRatesAndMadeMinimumPhase)
{
    const double fileRate = 44100.0;
    // Different seeds and scales for the two ears, so that swapping or mixing them would show.
    const auto left = mixedPhaseResponse(2048, 1, 0.8), right = mixedPhaseResponse(2048, 7, 0.6);
    C c;
    // An empty string means success here, as it does for the other import and parse calls in these
    // tests.
    ASSERT_EQ(HeadphoneImport::importImpulseResponse({ left, right }, fileRate, "ir", c), "");
    ASSERT_EQ(c.form, C::Form::impulseResponse);

    const auto grid = logGrid(30.0, 16000.0, 12.0);
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const auto result = HeadphoneDesign::design(c, rate);
        ASSERT_TRUE(result.error.empty()) << result.error;
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto& original = ear == 0 ? left : right;
            const auto& fir = result.equalisation.fir[(size_t) ear];
            ASSERT_FALSE(fir.empty());
            // The original has zeros in its first 40 taps, so a design that merely copied or
            // resampled it would fail here.
            EXPECT_GT(std::abs(fir[0]),
                      0.3 * *std::max_element(fir.begin(), fir.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }))
                << "no delay before the first tap";
            // The reference is the original's DFT at the file's rate while the design runs at
            // `rate`. Both are compared at the same frequencies in Hz, so a resampling that
            // shifted the response or changed its level would show.
            const auto designed = HeadphoneDesign::responseDb(result.equalisation, ear, grid);
            for (size_t i = 0; i < grid.size(); ++i)
                EXPECT_NEAR(designed[i] - toDb(result.equalisation.outputGain), dftMagnitudeDb(original, grid[i], fileRate), 0.5)
                    << "ear " << ear << ", " << grid[i] << " Hz";
        }
    }

    // At the file's own rate: the same energy, none of it delayed, and at every
    // tap at least as much of it arrived as in the original.
    const auto same = HeadphoneDesign::design(c, fileRate);
    for (int ear = 0; ear < 2; ++ear)
    {
        const auto& original = ear == 0 ? left : right;
        const auto& fir = same.equalisation.fir[(size_t) ear];
        double totalOriginal = 0.0, totalFir = 0.0, peak = 0.0;
        for (double v : original)
            totalOriginal += v * v;
        for (float v : fir)
        {
            totalFir += (double) v * v;
            peak = std::max(peak, (double) std::abs(v));
        }
        // Equal magnitude means equal energy, by Parseval's theorem, whatever the phase. The 2 %
        // leaves room for the ends of the band and for a tail cut short.
        EXPECT_NEAR(totalFir, totalOriginal, 0.02 * totalOriginal);
        EXPECT_GT(std::abs(fir[0]), 0.3 * peak) << "the response starts at its first tap";
        // Of all responses with the same magnitude, the minimum-phase one has the most energy in
        // its first n taps, for any n. Running sums over both responses test exactly that.
        double partialOriginal = 0.0, partialFir = 0.0;
        // The two lengths may differ, so the loop runs to the longer one and the shorter adds
        // nothing past its end.
        for (size_t n = 0; n < std::max(original.size(), fir.size()); ++n)
        {
            partialOriginal += n < original.size() ? original[n] * original[n] : 0.0;
            partialFir += n < fir.size() ? (double) fir[n] * fir[n] : 0.0;
            // Each sum is divided by its own total, so a small difference in level does not count.
            // The 1.0e-3 absorbs rounding near the end, where both fractions approach 1.
            ASSERT_GE(partialFir / totalFir + 1.0e-3, partialOriginal / totalOriginal) << "tap " << n;
        }
    }
}

// The guard turns a positive net boost into an equal cut and leaves a correction that never boosts
// alone. The largest boost is taken with the preamp included.
TEST(HeadphoneDesign, LevelGuardUndoesTheLargestNetBoost)
{
    struct Case
    {
        const char* what;
        C correction;
        double expectedBoostDb;
    };
    C peak;
    peak.form = C::Form::parametric;
    peak.filters = { { C::FilterType::peaking, 3000.0, 6.0, 4.0 } };
    C peakWithPreamp = peak;
    // The preamp already cancels the peak, 6 - 6 = 0, so the guard has nothing left to do.
    peakWithPreamp.preampDb = -6.0;
    C shelf;
    shelf.form = C::Form::parametric;
    // The preamp adds to the shelf's plateau: 2 + 4 = 6 dB at the lowest frequencies.
    shelf.preampDb = 2.0;
    shelf.filters = { { C::FilterType::lowShelf, 200.0, 4.0, 0.7 } };
    C graphic;
    graphic.form = C::Form::graphic;
    graphic.points = { { 100.0, 0.0 }, { 1000.0, 6.0 }, { 10000.0, 0.0 } };
    C cut;
    cut.form = C::Form::parametric;
    // The filter only cuts, so the highest point is away from 1000 Hz, where the preamp's -3 dB
    // remains.
    cut.preampDb = -3.0;
    cut.filters = { { C::FilterType::peaking, 1000.0, -6.0, 1.0 } };
    const Case cases[] = { { "a +6 dB peak", peak, 6.0 },
                           { "the peak under a -6 dB preamp", peakWithPreamp, 0.0 },
                           { "a shelf over a +2 dB preamp", shelf, 6.0 },
                           { "a graphic +6 dB point", graphic, 6.0 },
                           { "a cut", cut, -3.0 } };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        for (double rate : { 44100.0, 96000.0 })
        {
            const auto result = HeadphoneDesign::design(k.correction, rate);
            ASSERT_TRUE(result.error.empty()) << result.error;
            EXPECT_NEAR(result.largestBoostDb, k.expectedBoostDb, 0.05);
            // The min keeps the guard from adding gain: for the cut the boost is -3 dB, and the
            // output gain stays at 0 dB instead of rising to +3.
            EXPECT_NEAR(toDb(result.equalisation.outputGain), std::min(0.0, -k.expectedBoostDb), 0.05);
            // Net of the guard, nothing boosts.
            for (double db : HeadphoneDesign::responseDb(result.equalisation, 0, logGrid(20.0, 20000.0, 96.0)))
                EXPECT_LE(db, 1.0e-6);
        }
    }
}

// Corrections must come back equal to the last bit, and writing them again must give the same
// text. The values are picked so that a fixed or too small number of digits would lose something.
TEST(HeadphoneCorrectionText, RoundTripIsExactForEveryForm)
{
    C graphic;
    // An empty name, and below one with double and trailing spaces, must survive as they are.
    graphic.name = "";
    graphic.form = C::Form::graphic;
    graphic.preampDb = 1.0 / 3.0;
    // 0.1 + 0.2 is not the double nearest to 0.3, and 21.000000000000004 is the next double after
    // 21. The last gain lies just inside the 30 dB bound, so rounding it up would lose the
    // difference.
    graphic.points = { { 20.0, -1.2 }, { 21.000000000000004, 0.1 + 0.2 }, { 19999.99, -29.999999999999996 } };
    C impulse;
    impulse.name = "ir  with  spaces ";
    impulse.form = C::Form::impulseResponse;
    impulse.impulseRate = 44100.0;
    // Covers a subnormal float, the smallest normal one and one close to the largest. The ears
    // have 5 taps and 1, so their lengths must be stored separately.
    impulse.impulse[0] = { 1.0f, -0.333333343f, 1.0e-40f, std::numeric_limits<float>::min(), 3.4e38f };
    impulse.impulse[1] = { 0.5f };
    C none;
    none.name = "flat";
    // No form is set, so this is a preamp alone, with a value small enough to vanish at a fixed
    // number of decimals.
    none.preampDb = -1.5e-9;
    // The longest text: every tap of both ears as long as a float's shortest form gets.
    C largest;
    largest.name = std::string(C::maxNameBytes, 'n');
    largest.form = C::Form::impulseResponse;
    largest.impulseRate = 384000.0;
    largest.preampDb = -0.1234567890123456;
    largest.impulse[0].assign(C::maxImpulseTaps, -1.17549435e-38f);
    largest.impulse[1].assign(C::maxImpulseTaps, -1.23456791e-10f);
    // The parser refuses texts above this limit, as the hostile cases check. If the name or tap
    // limits grow, the text limit must grow with them, or a valid correction could be saved but
    // not read back.
    EXPECT_LE(HeadphoneCorrectionText::serialise(largest).size(), HeadphoneCorrectionText::maxTextBytes);
    for (const C& c : { parametricFixture(), graphic, impulse, none, largest })
    {
        const auto text = HeadphoneCorrectionText::serialise(c);
        C back;
        ASSERT_EQ(HeadphoneCorrectionText::parse(text, back), "") << text;
        EXPECT_TRUE(back == c) << text;
        EXPECT_EQ(HeadphoneCorrectionText::serialise(back), text);
    }
}

TEST(HeadphoneCorrectionText, HostileTextIsRefusedAndLeavesTheCorrectionAlone)
{
    const auto good = HeadphoneCorrectionText::serialise(parametricFixture());
    C untouched;
    untouched.name = "mine";
    untouched.preampDb = -1.0;

    // Every cut of a valid text.
    for (size_t length = 0; length < good.size(); ++length)
    {
        C c = untouched;
        // The comparison after it checks the other half of the rule: a refused text must not have
        // changed any part of the target, not even fields read before the error.
        ASSERT_NE(HeadphoneCorrectionText::parse(good.substr(0, length), c), "") << length;
        ASSERT_TRUE(c == untouched);
    }

    // Valid as far as it goes, so a refusal in the cases built on it comes from what follows.
    const std::string head = "Sferavox headphone correction 1\nname x\npreamp 0\n";
    // Covers counts out of bounds or at odds with the data, numbers that are not finite or out of
    // range, spellings a lenient number reader would take (0x1p10, +1000), stray spaces, carriage
    // returns and trailing lines, bad names, another version and a missing last newline. The two
    // counts of 2147483647 would overflow a 32-bit int if added.
    const std::string cases[] = {
        head + "form parametric\nfilters 99999999999\n",
        head + "form parametric\nfilters 33\n",
        head + "form parametric\nfilters -1\n",
        head + "form graphic\npoints 4097\n",
        head + "form graphic\npoints 0\n",
        head + "form impulse\nimpulse 48000 16385 1\n",
        head + "form impulse\nimpulse 48000 2147483647 2147483647\n",
        head + "form impulse\nimpulse 48000 2 1\n0.5\n0.5\n",
        head + "form impulse\nimpulse 48000 1 1\n0.5 0.25\n0.5\n",
        head + "form impulse\nimpulse 48000 1 1\nnan\n0.5\n",
        head + "form impulse\nimpulse 48000 1 1\n0\n0.5\n",
        head + "form impulse\nimpulse 1e999 1 1\n1\n1\n",
        head + "form impulse\nimpulse 4000 1 1\n1\n1\n",
        head + "form parametric\nfilters 1\nPK inf 1 1\n",
        head + "form parametric\nfilters 1\nPK 1000 nan 1\n",
        head + "form parametric\nfilters 1\nPK 1000 1 0\n",
        head + "form parametric\nfilters 1\nPK 1000 31 1\n",
        head + "form parametric\nfilters 1\nPK 0x1p10 1 1\n",
        head + "form parametric\nfilters 1\nPK +1000 1 1\n",
        head + "form parametric\nfilters 1\nPK 1000  1 1\n",
        head + "form parametric\nfilters 1\nPK 1000 1 1 \n",
        head + "form parametric\nfilters 1\nBP 1000 1 1\n",
        head + "form parametric\nfilters 1\nPK 1000 1 1\r\n",
        head + "form parametric\nfilters 0\nextra\n",
        head + "form graphic\npoints 2\n100 1\n100 2\n",
        head + "form wavelet\n",
        "Sferavox headphone correction 1\nname x\npreamp -inf\nform none\n",
        "Sferavox headphone correction 1\nname x\npreamp 1e400\nform none\n",
        "Sferavox headphone correction 1\nname x\x01y\npreamp 0\nform none\n",
        "Sferavox headphone correction 1\nname x\xC3\x28\npreamp 0\nform none\n",
        "Sferavox headphone correction 1\nname \xED\xA0\x80\npreamp 0\nform none\n",
        "Sferavox headphone correction 2\nname x\npreamp 0\nform none\n",
        "Sferavox headphone correction 1\nname x\npreamp 0\nform none",
        std::string(HeadphoneCorrectionText::maxTextBytes + 1, 'x'),
    };
    for (const auto& text : cases)
    {
        C c = untouched;
        EXPECT_NE(HeadphoneCorrectionText::parse(text, c), "") << text.substr(0, 200);
        EXPECT_TRUE(c == untouched);
    }
    C c;
    // Reads the shared head with a valid body. If the head itself became invalid, the cases above
    // would all still pass, and only this line would tell.
    EXPECT_EQ(HeadphoneCorrectionText::parse(head + "form graphic\npoints 1\n100 1\n", c), "") << "the control case reads";
}

// Random small edits of valid texts. Refusal is a fine outcome; what must not happen is that a
// text is accepted and then fails validation or design.
TEST(HeadphoneCorrectionText, MutatedTextsEitherReadAsValidCorrectionsOrAreRefused)
{
    C impulse;
    impulse.form = C::Form::impulseResponse;
    impulse.impulseRate = 48000.0;
    impulse.impulse = { std::vector<float>{ 0.9f, -0.2f, 0.05f }, std::vector<float>{ 0.7f, 0.1f } };
    C graphic;
    graphic.form = C::Form::graphic;
    graphic.points = { { 20.0, 1.0 }, { 2000.0, -2.0 }, { 20000.0, 3.0 } };
    uint32_t state = 12345;
    // A fixed seed, and a state that runs on across the trials and the three corrections, so a
    // failure comes back in the next run with the same text.
    auto next = [&state]
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // Mostly characters the format uses itself, so that many edits still look plausible and get
    // past the first checks. The last two are a control character and a byte that never occurs in
    // UTF-8.
    const char alphabet[] = "0123456789.-+e ;\nPKLSHinfa\x01\xff";
    for (const C& c : { parametricFixture(), impulse, graphic })
    {
        const auto text = HeadphoneCorrectionText::serialise(c);
        for (int trial = 0; trial < 3000; ++trial)
        {
            std::string bent = text;
            // The number of edits, 1 to 3, is drawn once when the loop starts and not again for
            // each pass.
            for (uint32_t k = 0, edits = 1 + next() % 3; k < edits; ++k)
            {
                const size_t at = next() % bent.size();
                switch (next() % 3)
                {
                    case 0:
                        // The - 1 leaves out the literal's terminating zero, which sizeof counts.
                        bent[at] = alphabet[next() % (sizeof(alphabet) - 1)];
                        break;
                    case 1:
                        // Erasing up to 4 characters near the end is fine, because erase stops at
                        // the end of the string.
                        bent.erase(at, 1 + next() % 4);
                        break;
                    default:
                        bent.insert(at, 1, alphabet[next() % (sizeof(alphabet) - 1)]);
                        break;
                }
                // The next pass takes a remainder by bent.size(), which must not be zero.
                if (bent.empty())
                    bent = "x";
            }
            C read;
            if (HeadphoneCorrectionText::parse(bent, read).empty())
            {
                ASSERT_EQ(HeadphoneCorrectionText::validate(read), "") << bent;
                EXPECT_TRUE(HeadphoneDesign::design(read, 48000.0).error.empty()) << bent;
            }
        }
    }
}

// These corrections are built in memory and never pass the text parser, so the design has to check
// the bounds itself.
TEST(HeadphoneDesign, CorrectionsThatBreakTheBoundsAreNotDesigned)
{
    C nanQ;
    nanQ.form = C::Form::parametric;
    nanQ.filters = { { C::FilterType::peaking, 1000.0, 3.0, std::nan("") } };
    C tooMany = nanQ;
    // Replaces the filter with the NaN by 33 valid ones, so the count is the only thing wrong.
    tooMany.filters.assign(33, { C::FilterType::peaking, 1000.0, 3.0, 1.0 });
    C unordered;
    unordered.form = C::Form::graphic;
    unordered.points = { { 100.0, 0.0 }, { 50.0, 1.0 } };
    C silentIr;
    silentIr.form = C::Form::impulseResponse;
    silentIr.impulseRate = 48000.0;
    // One silent ear is enough for a refusal, even though the other has a valid response.
    silentIr.impulse = { std::vector<float>(8, 0.0f), std::vector<float>{ 1.0f } };
    C hugePreamp;
    // No form is set, so the preamp has to be checked here too. As a linear gain this value would
    // overflow to infinity.
    hugePreamp.preampDb = 1.0e300;
    for (const C& c : { nanQ, tooMany, unordered, silentIr, hugePreamp })
    {
        const auto result = HeadphoneDesign::design(c, 48000.0);
        EXPECT_FALSE(result.error.empty());
        // A refused design is neutral: no filters and a gain of 1, so a caller that uses it anyway
        // changes nothing.
        EXPECT_TRUE(result.equalisation.isEmpty());
        EXPECT_EQ(result.equalisation.outputGain, 1.0f);
        // What the window plots of it: flat.
        for (double db : HeadphoneDesign::responseDb(result.equalisation, 1, { 20.0, 1000.0, 20000.0 }))
            EXPECT_EQ(db, 0.0);
    }
    // Ears are 0 and 1. An index outside them gives an empty result, while a valid ear of an empty
    // equalisation gives 0 dB per frequency.
    EXPECT_TRUE(HeadphoneDesign::responseDb(HeadphoneEqualisation{}, 2, { 1000.0 }).empty());
    for (double db : HeadphoneDesign::responseDb(HeadphoneEqualisation{}, 0, { 1000.0 }))
        EXPECT_EQ(db, 0.0);
    // NaN compares false with everything, so a check of the form "below the minimum or above the
    // maximum" would let it through.
    for (double rate : { 0.0, -48000.0, 4000.0, 1.0e9, std::nan(""), HUGE_VAL })
        EXPECT_FALSE(HeadphoneDesign::design(parametricFixture(), rate).error.empty()) << rate;
}

TEST(HeadphoneImport, ParametricAndGraphicPresetsReadAsWritten)
{
    // Mixes what such files may contain: a byte order mark, a comment, a blank line, both kinds of
    // line end, a filter without a number and a gain with a plus sign. Corrections' own text form
    // refuses that plus sign, but here it must be read.
    const std::string parametric = "\xEF\xBB\xBF# made by hand\r\n"
                                   "Preamp: -6.2 dB\r\n"
                                   "\r\n"
                                   "Filter 1: ON PK Fc 105 Hz Gain -3.2 dB Q 0.70\r\n"
                                   "Filter 2: ON LSC Fc 80 Hz Gain 4.5 dB Q 0.71\r\n"
                                   "Filter 3: OFF PK Fc 500 Hz Gain 9 dB Q 1\r\n"
                                   "Filter 4: ON HS Fc 9000 Hz Gain -2 dB\r\n"
                                   "Filter: ON HSC Fc 12000 Hz Gain +1.5 dB Q 0.5\r\n"
                                   "Filter 6: ON LS Fc 40 Hz Gain 1 dB Q 2\n";
    C c;
    ASSERT_EQ(HeadphoneImport::importText(parametric, "Model X", c), "");
    EXPECT_EQ(c.name, "Model X");
    EXPECT_EQ(c.form, C::Form::parametric);
    EXPECT_DOUBLE_EQ(c.preampDb, -6.2);
    // Six filter lines give five filters, because the one marked OFF is skipped. The indices below
    // therefore run one behind from there on: filters[2] is the line "Filter 4".
    ASSERT_EQ(c.filters.size(), 5u);
    EXPECT_EQ(c.filters[0].type, C::FilterType::peaking);
    EXPECT_DOUBLE_EQ(c.filters[0].frequency, 105.0);
    EXPECT_DOUBLE_EQ(c.filters[0].gainDb, -3.2);
    EXPECT_DOUBLE_EQ(c.filters[0].q, 0.70);
    EXPECT_EQ(c.filters[1].type, C::FilterType::lowShelf);
    EXPECT_EQ(c.filters[2].type, C::FilterType::highShelf);
    // That line gives no Q, and a shelf then gets 1 / sqrt(2). A peak without Q is refused, as the
    // bad files show.
    EXPECT_NEAR(c.filters[2].q, 1.0 / std::sqrt(2.0), 1e-12);
    EXPECT_EQ(c.filters[3].type, C::FilterType::highShelf);
    EXPECT_DOUBLE_EQ(c.filters[3].gainDb, 1.5);
    EXPECT_EQ(c.filters[4].type, C::FilterType::lowShelf);

    const std::string graphic = "GraphicEQ: 20 -1.2; 21 -1.3; 1000 0; 19000 4.5;\n";
    // Reads into the same c on purpose: the filters of the parametric preset must be gone
    // afterwards, not left beside the points. The semicolon after the last point is allowed.
    ASSERT_EQ(HeadphoneImport::importText(graphic, "g", c), "");
    EXPECT_EQ(c.form, C::Form::graphic);
    EXPECT_TRUE(c.filters.empty());
    ASSERT_EQ(c.points.size(), 4u);
    EXPECT_DOUBLE_EQ(c.points[1].frequency, 21.0);
    EXPECT_DOUBLE_EQ(c.points[1].gainDb, -1.3);
    EXPECT_DOUBLE_EQ(c.points[3].gainDb, 4.5);
}

// The reasons are compared word for word, line numbers included, so changing a message means
// changing it here too.
TEST(HeadphoneImport, EveryBadFileIsRefusedWithItsReason)
{
    TempFolder folder;
    std::string filters33;
    for (int i = 1; i <= 33; ++i)
        filters33 += "Filter " + std::to_string(i) + ": ON PK Fc 1000 Hz Gain 1 dB Q 1\n";
    std::string stereo3;
    // 48001 samples at 48000 Hz are one more than a second. The 1.0 set at the start keeps that
    // response from being refused as silent instead. The 300 samples make 100 frames of three
    // channels.
    std::vector<double> silent(480, 0.0), longIr(48001, 0.0), tripleChannels(300, 0.1);
    longIr[0] = 1.0;
    std::vector<double> nonFinite = { 1.0, std::numeric_limits<double>::infinity(), 0.5 };
    // Serves three times: under a text name it is not text, without its last byte it is truncated,
    // and whole it is the control case at the end.
    const std::string good = wavBytes(1, 48000, 3, 32, { 1.0, 0.5 });

    struct Case
    {
        const char* file;
        std::string bytes;
        const char* reason;
    };
    // The extension picks the reader, in either case, so a text named .wav is judged as a WAV file
    // and WAV bytes named .txt as text. Line numbers count blank lines too. The length 17 is given
    // since the literal holds a zero byte: 14 characters of text and 3 more.
    const Case cases[] = {
        { "p.txt", "Preamp: -6 dB\nFilter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\nFilter 2 ON PK Fc 100 Hz\n", "malformed filter line (line 3)" },
        { "p.txt", "Preamp: -6 dB\nhello\n", "malformed line (line 2)" },
        { "p.txt", "Preamp: six dB\n", "malformed preamp (line 1)" },
        { "p.txt", "Filter 1: ON BP Fc 100 Hz Gain 1 dB Q 1\n", "unknown filter type BP (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 100 Hz Gain 30.5 dB Q 1\n", "filter gain beyond +-30 dB (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 100 Hz Gain -31 dB Q 1\n", "filter gain beyond +-30 dB (line 1)" },
        { "p.txt", "\n\nFilter 1: ON PK Fc 100 Hz Gain 1 dB Q 0\n", "filter Q not a positive number (line 3)" },
        { "p.txt", "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q -0.7\n", "filter Q not a positive number (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q nan\n", "filter Q not a positive number (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 0 Hz Gain 1 dB Q 1\n", "filter frequency out of range (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 100001 Hz Gain 1 dB Q 1\n", "filter frequency out of range (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc inf Hz Gain 1 dB Q 1\n", "filter frequency out of range (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 1e999 Hz Gain 1 dB Q 1\n", "filter frequency out of range (line 1)" },
        { "p.txt", "Filter 1: ON PK Fc 100 Hz Gain 1 dB\n", "filter without frequency, gain or Q (line 1)" },
        { "p.txt", filters33, "more than 32 filters (line 33)" },
        { "p.txt", "# nothing\n\n", "no preamp or filters in the file" },
        { "g.txt", "GraphicEQ: 20 1; 20 2\n", "graphic frequencies not increasing (line 1)" },
        { "g.txt", "GraphicEQ: 20 1; 19 2\n", "graphic frequencies not increasing (line 1)" },
        { "g.txt", "GraphicEQ: 0 1; 19 2\n", "graphic frequency out of range (line 1)" },
        { "g.txt", "GraphicEQ: 20 1; 40 -30.1\n", "graphic gain beyond +-30 dB (line 1)" },
        { "g.txt", "GraphicEQ: 20 1; 40\n", "malformed graphic point (line 1)" },
        { "g.txt", "GraphicEQ: 20 1;; 40 1\n", "malformed graphic point (line 1)" },
        { "g.txt", "GraphicEQ: 20 1\nGraphicEQ: 30 1\n", "malformed line (line 2)" },
        { "b.txt", std::string("Preamp: -6 dB\n\0\x01\x02", 17), "not a text file" },
        { "b.txt", "Preamp: -6 dB \xC3\x28\n", "not a text file" },
        { "b.txt", good, "not a text file" },
        { "big.txt", std::string(HeadphoneImport::maxTextFileBytes + 1, '#'), "file larger than 1 MiB" },
        { "w.wav", "Preamp: -6 dB\n", "not a WAV file" },
        { "w.WAV", std::string(64, '\x7f'), "not a WAV file" },
        { "w.wav", wavBytes(1, 48000, 3, 32, silent), "silent" },
        { "w.wav", wavBytes(1, 48000, 3, 32, nonFinite), "samples not finite" },
        { "w.wav", wavBytes(1, 48000, 3, 32, { 1.0, std::nan(""), 0.5 }), "samples not finite" },
        { "w.wav", wavBytes(1, 48000, 3, 32, { 1.0, 1.0e30, 0.5 }), "sample values out of range" },
        { "w.wav", wavBytes(1, 48000, 1, 16, longIr), "longer than 1 s" },
        { "w.wav", wavBytes(3, 48000, 1, 16, tripleChannels), "more than 2 channels" },
        { "w.wav", wavBytes(1, 4000, 1, 16, { 1.0 }), "sample rate out of range (8 to 384 kHz)" },
        { "w.wav", wavBytes(1, 400000, 1, 16, { 1.0 }), "sample rate out of range (8 to 384 kHz)" },
        { "w.wav", good.substr(0, good.size() - 1), "truncated WAV file" },
        { "w.wav", wavBytes(1, 48000, 2, 16, { 1.0 }), "unsupported WAV sample format" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(std::string(k.file) + ": " + k.reason);
        const auto path = folder.write(k.file, k.bytes);
        C c;
        c.name = "kept";
        EXPECT_EQ(HeadphoneImport::importFile(path, c), k.reason);
        // A refused file must leave the correction as it was, with its name kept and no form set.
        EXPECT_EQ(c.name, "kept");
        EXPECT_EQ(c.form, C::Form::none);
    }
    C c;
    EXPECT_EQ(HeadphoneImport::importFile(folder.path + "/missing.txt", c), "file not found");
    // A folder is reported like a missing file.
    EXPECT_EQ(HeadphoneImport::importFile(folder.path, c), "file not found");
    ASSERT_EQ(HeadphoneImport::importFile(folder.write("Good One.wav", good), c), "") << "the control case reads";
    // The name is taken from the file name without its extension.
    EXPECT_EQ(c.name, "Good One");
}

// One stereo response is written in eight sample layouts and must read back as the reference,
// which was imported from the doubles directly. A wrong scale, offset or channel order in one of
// the readers would show as a difference in the taps.
TEST(HeadphoneImport, WavSampleFormatsAndChannelsReadAlike)
{
    const auto left = mixedPhaseResponse(600, 3, 0.7), right = mixedPhaseResponse(600, 9, 0.4);
    std::vector<double> stereo;
    for (size_t i = 0; i < left.size(); ++i)
    {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    C reference;
    ASSERT_EQ(HeadphoneImport::importImpulseResponse({ left, right }, 96000.0, "s", reference), "");

    const struct
    {
        int format, bits;
        bool extensible;
        double tolerance; // of a tap, from the samples' quantisation
    } cases[] = { { 1, 8, false, -1.0 },    { 1, 16, false, 2.0e-4 }, { 1, 24, false, 1.0e-6 }, { 1, 32, false, 1.0e-6 },
                  { 3, 32, false, 1.0e-6 }, { 3, 64, false, 1.0e-6 }, { 1, 24, true, 1.0e-6 },  { 3, 32, true, 1.0e-6 } };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.format) + "/" + std::to_string(k.bits) + (k.extensible ? " extensible" : ""));
        C read;
        ASSERT_EQ(HeadphoneImport::importWav(wavBytes(2, 96000, k.format, k.bits, stereo, k.extensible), "s", read), "");
        // The rate is a whole number in the file, so it must come back exactly.
        EXPECT_EQ(read.impulseRate, 96000.0);
        // A negative tolerance marks the 8-bit case. Half a step there is 1/256, about 0.004, and
        // only the successful read and the rate are checked.
        if (k.tolerance < 0.0)
            continue; // 8 bits: read, but too coarse to compare tap by tap
        for (size_t ear = 0; ear < 2; ++ear)
        {
            // The lengths must agree first, and ASSERT stops the test otherwise, because the loop
            // indexes both responses by the same i.
            ASSERT_EQ(read.impulse[ear].size(), reference.impulse[ear].size());
            for (size_t i = 0; i < read.impulse[ear].size(); ++i)
                ASSERT_NEAR(read.impulse[ear][i], reference.impulse[ear][i], k.tolerance) << "ear " << ear << ", tap " << i;
        }
    }

    // A single channel serves both ears. It is compared with the left ear of the stereo reference,
    // so the right channel must have had no influence on the left one there.
    C mono;
    ASSERT_EQ(HeadphoneImport::importWav(wavBytes(1, 96000, 3, 32, left), "m", mono), "");
    EXPECT_EQ(mono.impulse[0], mono.impulse[1]);
    for (size_t i = 0; i < mono.impulse[0].size(); ++i)
        ASSERT_NEAR(mono.impulse[0][i], reference.impulse[0][i], 1.0e-6);
}
