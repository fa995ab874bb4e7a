/*
 * Reads headphone corrections from text files, WAV files or sample arrays and hands out a
 * HeadphoneCorrection. importFile() picks the reader by extension: WAV data is decoded and passed
 * to importImpulseResponse(), other files go to importText(), which chooses between the graphic
 * and the parametric reader. importMeasurementMean() instead averages measurements and inverts
 * them. Each importer fills a local correction and ends in finish(), which validates it before it
 * replaces the caller's object, so a failed import leaves that object alone. The importers return
 * an empty string on success and otherwise the reason.
 */
#include "design/HeadphoneImport.h"

#include "design/DesignFft.h"
#include "design/HeadphoneDesign.h"
#include "engine/HeadphoneEqualisation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <string_view>

#include <sys/stat.h>

namespace HeadphoneImport
{
namespace
{
using C = HeadphoneCorrection;

std::string atLine(const std::string& what, int line)
{
    return what + " (line " + std::to_string(line) + ")";
}

bool isValidUtf8(std::string_view text)
{
    return HeadphoneCorrectionText::isValidUtf8(std::string(text));
}

// The text's lines without line ends, BOM and trailing spaces; an empty text
// when it is no UTF-8 text.
std::string linesOf(const std::string& bytes, std::vector<std::string_view>& lines)
{
    // The views put into the list point into bytes, so bytes has to outlive them.
    if (bytes.size() > maxTextFileBytes)
        return "file larger than 1 MiB";
    std::string_view text(bytes);
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // A zero byte is valid UTF-8, so it needs its own test.
    if (text.find('\0') != std::string_view::npos || ! isValidUtf8(text))
        return "not a text file";
    size_t start = 0;
    // Empty lines are kept, so that index + 1 is the line number shown in messages. The <= lets a
    // text that ends in a newline produce one last empty line, which isSkipped() passes over. A
    // carriage return counts as white space, so CRLF files are trimmed by the same loops.
    while (start <= text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        while (! line.empty() && std::isspace((unsigned char) line.back()))
            line.remove_suffix(1);
        while (! line.empty() && std::isspace((unsigned char) line.front()))
            line.remove_prefix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return {};
}

bool isSkipped(std::string_view line)
{
    return line.empty() || line[0] == '#';
}

// The words are views into the line and share its lifetime. Runs of spaces or tabs separate words
// and don't produce empty ones.
std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && std::isspace((unsigned char) line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && ! std::isspace((unsigned char) line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal takes the length from the first range and
    // would otherwise read past a shorter second one. The casts keep bytes above 127 from reaching
    // tolower() as negative values.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return std::tolower((unsigned char) x) == std::tolower((unsigned char) y); });
}

// A whole word as a decimal number (a leading '+' allowed); false for anything
// else, including "inf" and "nan" (which then count as not finite).
enum class NumberRead
{
    // Malformed and not finite are kept apart so that callers can tell a typing error from a
    // number that is out of range.
    ok,
    malformed,
    notFinite
};

NumberRead readNumber(std::string_view word, double& value)
{
    // std::from_chars doesn't accept a leading plus. It also ignores the locale, so the decimal
    // separator is a point on every system and "1,5" is malformed.
    if (! word.empty() && word[0] == '+')
        word.remove_prefix(1);
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    // Tests for leftovers before looking at the error code: "12abc" stops at the a and is
    // malformed, whereas "1e999" is read to its end and then reported as out of range. The empty
    // test is needed because an empty word would also end where it starts.
    if (result.ptr != word.data() + word.size() || word.empty())
        return NumberRead::malformed;
    if (result.ec == std::errc::result_out_of_range)
        return NumberRead::notFinite;
    if (result.ec != std::errc())
        return NumberRead::malformed;
    return std::isfinite(value) ? NumberRead::ok : NumberRead::notFinite;
}

// "Preamp: <gain> [dB]" or "Preamp: <gain>dB".
std::string readPreamp(std::string_view line, int lineNumber, double& preampDb)
{
    // Callers have already matched the prefix, so cutting off its length is within the line.
    auto words = wordsOf(line.substr(std::strlen("Preamp:")));
    // Splits a unit written against the number, as in "-6.5dB". The size test leaves a bare "dB"
    // as it is, to be refused as malformed.
    if (words.size() == 1 && words[0].size() > 2 && equalsIgnoringCase(words[0].substr(words[0].size() - 2), "dB"))
        words = { words[0].substr(0, words[0].size() - 2) };
    if (words.empty() || words.size() > 2 || (words.size() == 2 && ! equalsIgnoringCase(words[1], "dB")))
        return atLine("malformed preamp", lineNumber);
    const auto read = readNumber(words[0], preampDb);
    if (read != NumberRead::ok)
        return atLine(read == NumberRead::notFinite ? "preamp not finite" : "malformed preamp", lineNumber);
    if (preampDb < C::minPreampDb || preampDb > C::maxPreampDb)
        return atLine("preamp out of range", lineNumber);
    return {};
}

bool startsWithIgnoringCase(std::string_view line, std::string_view prefix)
{
    return line.size() >= prefix.size() && equalsIgnoringCase(line.substr(0, prefix.size()), prefix);
}

// One "Filter [n]: ON|OFF <type> Fc <f> Hz Gain <g> dB Q <q>" line; `skipped`
// for an OFF filter.
std::string readFilter(std::string_view line, int lineNumber, C::Filter& filter, bool& skipped)
{
    // The caller matches just the start of the line, so the word itself is checked here: "Filter
    // 3" and "Filter" are accepted, "Filters" isn't.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return atLine("malformed filter line", lineNumber);
    // "Filter" and an optional number before the colon.
    const auto head = wordsOf(line.substr(0, colon));
    if (head.empty() || head.size() > 2 || ! equalsIgnoringCase(head[0], "Filter"))
        return atLine("malformed filter line", lineNumber);
    if (head.size() == 2 && ! std::all_of(head[1].begin(), head[1].end(), [](char c) { return std::isdigit((unsigned char) c) != 0; }))
        return atLine("malformed filter line", lineNumber);

    const auto words = wordsOf(line.substr(colon + 1));
    if (words.size() < 2)
        return atLine("malformed filter line", lineNumber);
    // The rest of a switched-off filter isn't read, so an unknown type or missing values there
    // cause no error. At least one word must still follow OFF.
    if (equalsIgnoringCase(words[0], "OFF"))
    {
        skipped = true;
        return {};
    }
    skipped = false;
    if (! equalsIgnoringCase(words[0], "ON"))
        return atLine("malformed filter line", lineNumber);

    const auto type = words[1];
    if (equalsIgnoringCase(type, "PK") || equalsIgnoringCase(type, "PEQ"))
        filter.type = C::FilterType::peaking;
    else if (equalsIgnoringCase(type, "LS") || equalsIgnoringCase(type, "LSC"))
        filter.type = C::FilterType::lowShelf;
    else if (equalsIgnoringCase(type, "HS") || equalsIgnoringCase(type, "HSC"))
        filter.type = C::FilterType::highShelf;
    else
        return atLine("unknown filter type " + std::string(type.substr(0, 16)), lineNumber);

    // Keyword, value and unit, in any order.
    bool hasFrequency = false, hasGain = false, hasQ = false;
    // The value a shelf gets when its line has no Q. A peaking filter must name one, which the
    // check after the loop enforces.
    filter.q = 0.70710678118654752;
    // Each pass takes a keyword and its value, then an optional unit, so the index advances inside
    // the body. In "Fc 105 Hz Gain -3.2 dB Q 0.7" the passes take three, three and two words.
    for (size_t i = 2; i < words.size();)
    {
        const auto key = words[i];
        if (i + 1 >= words.size())
            return atLine("malformed filter line", lineNumber);
        double value = 0.0;
        const auto read = readNumber(words[i + 1], value);
        if (read == NumberRead::malformed)
            return atLine("malformed filter line", lineNumber);
        // A number that isn't finite is not refused yet, so that the branch for its keyword can
        // give the more precise message.
        const bool finite = read == NumberRead::ok;
        i += 2;
        // The has... flags are part of the conditions, so a repeated keyword falls through to the
        // last branch and is refused instead of overwriting the first value.
        if (equalsIgnoringCase(key, "Fc") && ! hasFrequency)
        {
            if (i < words.size() && equalsIgnoringCase(words[i], "Hz"))
                ++i;
            if (! finite || ! (value > 0.0 && value <= C::maxFrequency))
                return atLine("filter frequency out of range", lineNumber);
            filter.frequency = value;
            hasFrequency = true;
        }
        else if (equalsIgnoringCase(key, "Gain") && ! hasGain)
        {
            if (i < words.size() && equalsIgnoringCase(words[i], "dB"))
                ++i;
            if (! finite || std::abs(value) > C::maxGainDb)
                return atLine("filter gain beyond +-30 dB", lineNumber);
            filter.gainDb = value;
            hasGain = true;
        }
        else if (equalsIgnoringCase(key, "Q") && ! hasQ)
        {
            if (! finite || ! (value > 0.0) || value > C::maxQ)
                return atLine("filter Q not a positive number", lineNumber);
            filter.q = value;
            hasQ = true;
        }
        else
        {
            return atLine("malformed filter line", lineNumber);
        }
    }
    if (! hasFrequency || ! hasGain || (filter.type == C::FilterType::peaking && ! hasQ))
        return atLine("filter without frequency, gain or Q", lineNumber);
    return {};
}

// The points of a "GraphicEQ:" line: "f g; f g; ...", a last ';' allowed.
std::string readPoints(std::string_view line, int lineNumber, std::vector<C::Point>& points)
{
    // As with the preamp, the caller has matched the prefix.
    auto list = line.substr(std::strlen("GraphicEQ:"));
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(';', start);
        if (end == std::string_view::npos)
            end = list.size();
        const auto pair = wordsOf(list.substr(start, end - start));
        const bool last = end == list.size();
        start = end + 1;
        // "20 0; 30 1;" ends in an empty piece after the last semicolon, which is accepted once
        // there are points. An empty piece in the middle, or a line without points, fails the
        // check for two words below.
        if (pair.empty() && last && ! points.empty())
            break;
        if (pair.size() != 2)
            return atLine("malformed graphic point", lineNumber);
        C::Point point;
        const auto f = readNumber(pair[0], point.frequency), g = readNumber(pair[1], point.gainDb);
        if (f == NumberRead::malformed || g == NumberRead::malformed)
            return atLine("malformed graphic point", lineNumber);
        if (f != NumberRead::ok || ! (point.frequency > 0.0 && point.frequency <= C::maxFrequency))
            return atLine("graphic frequency out of range", lineNumber);
        if (g != NumberRead::ok || std::abs(point.gainDb) > C::maxGainDb)
            return atLine("graphic gain beyond +-30 dB", lineNumber);
        // Equal frequencies are refused too. The design looks points up with a binary search and
        // divides by the logarithm of their ratio, so it depends on this order.
        if (! points.empty() && ! (point.frequency > points.back().frequency))
            return atLine("graphic frequencies not increasing", lineNumber);
        // Checked before the point is added, so the list can't grow past the limit however long
        // the line is.
        if (points.size() >= (size_t) C::maxPoints)
            return atLine("more than " + std::to_string(C::maxPoints) + " graphic points", lineNumber);
        points.push_back(point);
    }
    return {};
}

// Repairs a name instead of refusing it, so a strange file name doesn't stop an import. The result
// may be empty.
std::string validName(const std::string& name)
{
    std::string kept;
    for (char c : name)
        if ((unsigned char) c >= 0x20 && c != 0x7f)
            kept += c;
    if (kept.size() > C::maxNameBytes || ! isValidUtf8(kept))
    {
        // A name of 255 ASCII bytes followed by a two-byte character is cut to 256 bytes, which
        // splits the character; one more byte is then dropped. With an invalid byte in the middle,
        // the loop shortens the name to what stands before it.
        kept.resize(std::min(kept.size(), C::maxNameBytes));
        // Drops a character cut in half.
        while (! kept.empty() && ! isValidUtf8(kept))
            kept.pop_back();
    }
    return kept;
}

// Common end of the importers. The correction is moved, so c must not be used after a success.
std::string finish(HeadphoneCorrection& c, HeadphoneCorrection& out)
{
    auto problem = HeadphoneCorrectionText::validate(c);
    if (! problem.empty())
        return problem;
    out = std::move(c);
    return {};
}

// Assembled byte by byte, so the result depends neither on the alignment of p nor on the byte
// order of the machine. Each byte is widened first, because shifting a promoted int by 24 could
// reach the sign bit.
uint32_t readLe32(const unsigned char* p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

uint16_t readLe16(const unsigned char* p)
{
    return (uint16_t) (p[0] | p[1] << 8);
}

std::string lowerExtension(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot in a directory name doesn't count: "/a.b/file" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string extension = path.substr(dot + 1);
    for (auto& c : extension)
        c = (char) std::tolower((unsigned char) c);
    return extension;
}
} // namespace

std::string importParametric(const std::string& bytes, const std::string& name, HeadphoneCorrection& out)
{
    std::vector<std::string_view> lines;
    auto problem = linesOf(bytes, lines);
    if (! problem.empty())
        return problem;

    HeadphoneCorrection c;
    c.name = validName(name);
    c.form = C::Form::parametric;
    bool hasPreamp = false, hasFilterLine = false;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const auto line = lines[i];
        const int number = (int) i + 1;
        if (isSkipped(line))
            continue;
        // The preamp may stand before, between or after the filters. Without one it stays at 0 dB.
        if (startsWithIgnoringCase(line, "Preamp:"))
        {
            if (hasPreamp)
                return atLine("second preamp line", number);
            problem = readPreamp(line, number, c.preampDb);
            hasPreamp = true;
        }
        else if (startsWithIgnoringCase(line, "Filter"))
        {
            C::Filter filter;
            bool skipped = false;
            problem = readFilter(line, number, filter, skipped);
            // Set for switched-off filters too, so a file whose filters are all OFF isn't mistaken
            // for one without content.
            hasFilterLine = true;
            if (problem.empty() && ! skipped)
            {
                // Filters that are switched off don't count towards the limit, since they take no
                // biquad.
                if (c.filters.size() >= (size_t) HeadphoneEqualisation::maxBiquads)
                    return atLine("more than " + std::to_string(HeadphoneEqualisation::maxBiquads) + " filters", number);
                c.filters.push_back(filter);
            }
        }
        else
        {
            problem = atLine("malformed line", number);
        }
        if (! problem.empty())
            return problem;
    }
    if (! hasPreamp && ! hasFilterLine)
        return "no preamp or filters in the file";
    return finish(c, out);
}

std::string importGraphic(const std::string& bytes, const std::string& name, HeadphoneCorrection& out)
{
    std::vector<std::string_view> lines;
    auto problem = linesOf(bytes, lines);
    if (! problem.empty())
        return problem;

    HeadphoneCorrection c;
    c.name = validName(name);
    c.form = C::Form::graphic;
    bool hasPreamp = false, hasPoints = false;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const auto line = lines[i];
        const int number = (int) i + 1;
        if (isSkipped(line))
            continue;
        // With the flag in the condition, a second preamp or GraphicEQ line ends up in the last
        // branch as malformed. Filter lines do as well, so the two text formats can't be mixed in
        // one file.
        if (startsWithIgnoringCase(line, "Preamp:") && ! hasPreamp)
        {
            problem = readPreamp(line, number, c.preampDb);
            hasPreamp = true;
        }
        else if (startsWithIgnoringCase(line, "GraphicEQ:") && ! hasPoints)
        {
            problem = readPoints(line, number, c.points);
            hasPoints = true;
        }
        else
        {
            problem = atLine("malformed line", number);
        }
        if (! problem.empty())
            return problem;
    }
    if (! hasPoints)
        return "no GraphicEQ line in the file";
    return finish(c, out);
}

std::string importText(const std::string& bytes, const std::string& name, HeadphoneCorrection& out)
{
    std::vector<std::string_view> lines;
    auto problem = linesOf(bytes, lines);
    if (! problem.empty())
        return problem;
    // One GraphicEQ line anywhere decides the format. The chosen importer splits the bytes again,
    // because it can also be called directly.
    const bool graphic =
        std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return startsWithIgnoringCase(line, "GraphicEQ:"); });
    return graphic ? importGraphic(bytes, name, out) : importParametric(bytes, name, out);
}

std::string importImpulseResponse(const std::vector<std::vector<double>>& responses, double sampleRate, const std::string& name,
                                  HeadphoneCorrection& out)
{
    if (responses.empty() || responses.size() > 2)
        return "more than 2 channels";
    if (! (sampleRate >= C::minImpulseRate && sampleRate <= C::maxImpulseRate))
        return "sample rate out of range (8 to 384 kHz)";
    // These tests come before the transform, where a single NaN or infinite sample would spread to
    // the whole spectrum.
    for (const auto& response : responses)
    {
        if (response.empty())
            return "no samples";
        if ((double) response.size() > maxImpulseSeconds * sampleRate)
            return "longer than 1 s";
        if (! std::all_of(response.begin(), response.end(), [](double v) { return std::isfinite(v); }))
            return "samples not finite";
        // Samples beyond this are no impulse response (or decode as infinite floats).
        if (std::any_of(response.begin(), response.end(), [](double v) { return std::abs(v) > 1.0e6; }))
            return "sample values out of range";
        if (std::all_of(response.begin(), response.end(), [](double v) { return v == 0.0; }))
            return "silent";
    }

    HeadphoneCorrection c;
    c.name = validName(name);
    c.form = C::Form::impulseResponse;
    c.impulseRate = sampleRate;
    try
    {
        for (size_t ear = 0; ear < 2; ++ear)
        {
            // A single channel serves both ears: for ear 1 the index is min(1, 0) = 0. Each
            // channel becomes minimum phase on its own, so their levels are kept but a delay
            // between them is lost.
            const auto taps = HeadphoneDesign::minimumPhaseOf(responses[std::min(ear, responses.size() - 1)], C::maxImpulseTaps);
            if (taps.empty())
                return "silent";
            c.impulse[ear].assign(taps.begin(), taps.end());
        }
    }
    catch (const std::bad_alloc&)
    {
        return "out of memory";
    }
    return finish(c, out);
}

namespace
{
// Where a measured headphone response is inverted, and how far: full inside
// 50 Hz..16 kHz, fading (on a log axis) to no change at 25 Hz and 20 kHz, where
// measurements are unreliable and an inverse would only boost what the
// headphones cannot play; at most +12 dB of boost (a deep roll-off or a notch is
// not chased) and -20 dB of cut.
constexpr double inverseLowFull = 50.0, inverseLowNone = 25.0;
constexpr double inverseHighFull = 16000.0, inverseHighNone = 20000.0;
constexpr double maxInverseBoostDb = 12.0, maxInverseCutDb = -20.0;
// Smoothing before inversion: a sixth of an octave, so that the narrow notches
// that move with every placement of the headphones are not filled.
constexpr double inverseSmoothingOctaves = 1.0 / 6.0;
// The level the correction leaves alone: the mean power of both ears here.
constexpr double referenceLow = 200.0, referenceHigh = 2000.0;

// The factor applied to the correction in dB. With 25 and 50 Hz as limits, 35.4 Hz is half an
// octave up and gives 0.5; at the top, about 17.9 kHz gives 0.5. The first test also keeps 0 Hz
// away from the logarithm.
double inverseWeight(double f)
{
    if (f <= inverseLowNone || f >= inverseHighNone)
        return 0.0;
    if (f < inverseLowFull)
        return std::log2(f / inverseLowNone) / std::log2(inverseLowFull / inverseLowNone);
    if (f > inverseHighFull)
        return std::log2(inverseHighNone / f) / std::log2(inverseHighNone / inverseHighFull);
    return 1.0;
}

// Turns the measured magnitudes of both ears (bins 0..size/2 at `rate`) into
// those of their correction, in place: the inverse of each ear's smoothed power
// relative to the common reference level, so the ears' balance is corrected too.
// False when there is no level to refer to (nothing in the reference band).
bool invertMeasured(std::array<std::vector<double>, 2>& magnitude, double rate, int size)
{
    const size_t bins = magnitude[0].size();
    const double binHz = rate / size;
    std::array<std::vector<double>, 2> smoothed;
    double referencePower = 0.0;
    int referenceBins = 0;
    for (size_t ear = 0; ear < 2; ++ear)
    {
        // Prefix sums of power for the band averages.
        std::vector<double> sums(bins + 1, 0.0);
        // With running sums the mean over a band costs one subtraction, however wide the band is.
        // sums[k] holds the power of the bins below k, hence the extra entry.
        for (size_t k = 0; k < bins; ++k)
            sums[k + 1] = sums[k] + magnitude[ear][k] * magnitude[ear][k];
        smoothed[ear].resize(bins);
        const double half = std::pow(2.0, inverseSmoothingOctaves / 2.0);
        for (size_t k = 0; k < bins; ++k)
        {
            const double f = (double) k * binHz;
            // The band reaches a twelfth of an octave to either side, so it widens with frequency:
            // bin 1000 averages bins 943 to 1060, bin 1 averages 0 to 2. The comparisons with k
            // make sure that rounding can't leave the bin out of its own band or make the band
            // empty.
            const auto low = std::min((size_t) std::floor(f / half / binHz), k);
            const auto high = std::max(std::min((size_t) std::ceil(f * half / binHz), bins - 1), k);
            smoothed[ear][k] = (sums[high + 1] - sums[low]) / (double) (high + 1 - low);
        }
        for (size_t k = 0; k < bins; ++k)
        {
            const double f = (double) k * binHz;
            if (f >= referenceLow && f <= referenceHigh)
            {
                // Summed over both ears, not per ear. If the left has a flat power of 4 and the
                // right of 1, the reference is 2.5 and the corrections are about -2.0 and +4.0 dB,
                // which brings both to the same level.
                referencePower += smoothed[ear][k];
                ++referenceBins;
            }
        }
    }
    referencePower = referenceBins > 0 ? referencePower / referenceBins : 0.0;
    if (! (referencePower > 0.0 && std::isfinite(referencePower)))
        return false;
    // Keeps an empty bin from dividing by zero; the clamp below then limits the boost.
    const double floorPower = referencePower * 1e-12;
    for (size_t ear = 0; ear < 2; ++ear)
        for (size_t k = 0; k < bins; ++k)
        {
            const double inverseDb = 10.0 * std::log10(referencePower / std::max(smoothed[ear][k], floorPower));
            // The limit comes before the weight. A dip 30 dB below the reference asks for +30 dB,
            // is held to +12, and at 35.4 Hz is halved to +6. Where the weight is 0 the result is
            // 0 dB, a magnitude of 1.
            const double db = inverseWeight((double) k * binHz) * std::clamp(inverseDb, maxInverseCutDb, maxInverseBoostDb);
            // Overwriting is possible here because the smoothed power of both ears is complete by
            // now. The ratio above was one of powers, hence 10, while the result is an amplitude,
            // hence 20.
            magnitude[ear][k] = std::pow(10.0, db / 20.0);
        }
    return true;
}
} // namespace

std::string importMeasurementMean(const float* responses, int measurements, int samples, double sampleRate, const std::string& name,
                                  HeadphoneCorrection& out)
{
    if (responses == nullptr || measurements < 1 || samples < 1)
        return "no samples";
    if (! (sampleRate >= C::minImpulseRate && sampleRate <= C::maxImpulseRate))
        return "sample rate out of range (8 to 384 kHz)";
    if ((double) samples > maxImpulseSeconds * sampleRate)
        return "longer than 1 s";
    // The caller has to provide this many floats. Widening the first factor makes the whole
    // product size_t arithmetic, so it doesn't overflow int.
    const size_t count = (size_t) measurements * 2 * (size_t) samples;
    if (! std::all_of(responses, responses + count, [](float v) { return std::isfinite(v); }))
        return "samples not finite";

    HeadphoneCorrection c;
    c.name = validName(name);
    c.form = C::Form::impulseResponse;
    c.impulseRate = sampleRate;
    try
    {
        // The same size is used for the transform, the inversion and the minimum phase step, which
        // all need to agree on the frequency of a bin.
        const int size = HeadphoneDesign::fineGridSizeFor((size_t) samples);
        DesignFft fft(size);
        std::vector<double> response((size_t) samples);
        std::vector<std::complex<double>> spectrum((size_t) fft.getNumBins());
        std::array<std::vector<double>, 2> magnitude;
        for (size_t ear = 0; ear < 2; ++ear)
        {
            auto& power = magnitude[ear];
            power.assign(spectrum.size(), 0.0);
            for (size_t m = 0; m < (size_t) measurements; ++m)
            {
                // The samples of one ear lie together, left before right, measurement after
                // measurement. With 512 samples, measurement 3 and ear 1 start at 7 * 512 = 3584.
                const float* taps = responses + (m * 2 + ear) * (size_t) samples;
                std::copy(taps, taps + samples, response.begin());
                fft.forward(response.data(), samples, spectrum.data());
                // Adds powers rather than complex values, so differing delays between measurements
                // can't cancel each other out.
                for (size_t k = 0; k < spectrum.size(); ++k)
                    power[k] += std::norm(spectrum[k]);
            }
            // From here on the vector holds the root mean square magnitude, which is what
            // invertMeasured() expects.
            for (auto& bin : power)
                bin = std::sqrt(bin / measurements);
            if (std::all_of(power.begin(), power.end(), [](double v) { return v < 1e-9; }))
                return "silent";
        }
        // A measurement of the headphones: the correction is its inverse.
        if (! invertMeasured(magnitude, sampleRate, size))
            return "silent from 200 Hz to 2 kHz";
        for (size_t ear = 0; ear < 2; ++ear)
        {
            // Starts from the inverted magnitude, so no phase of the measurement enters the
            // correction.
            const auto taps = HeadphoneDesign::minimumPhaseFromMagnitude(magnitude[ear], size, C::maxImpulseTaps);
            if (taps.empty())
                return "silent";
            c.impulse[ear].assign(taps.begin(), taps.end());
        }
    }
    catch (const std::bad_alloc&)
    {
        return "out of memory";
    }
    return finish(c, out);
}

std::string importWav(const std::string& bytes, const std::string& name, HeadphoneCorrection& out)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return "not a WAV file";
    if (size > maxWavFileBytes)
        return "file too large";

    uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
    uint32_t rate = 0;
    bool hasFormat = false;
    const unsigned char* samples = nullptr;
    size_t sampleBytes = 0;
    size_t position = 12;
    // Walks the chunks and remembers where the samples are; decoding waits until after the loop,
    // so the format chunk may also follow the data. Unknown chunks are skipped.
    while (position + 8 <= size)
    {
        const unsigned char* chunk = data + position;
        const size_t chunkSize = readLe32(chunk + 4);
        const size_t body = position + 8;
        // body is at most size here, so the subtraction can't wrap, whereas body + chunkSize might
        // on a system with a 32-bit size_t.
        if (chunkSize > size - body)
            return "truncated WAV file";
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (chunkSize < 16)
                return "damaged WAV format";
            format = readLe16(data + body);
            channels = readLe16(data + body + 2);
            rate = readLe32(data + body + 4);
            blockAlign = readLe16(data + body + 12);
            bits = readLe16(data + body + 14);
            if (format == 0xfffe)
            {
                if (chunkSize < 40)
                    return "damaged WAV format";
                format = readLe16(data + body + 24); // the sub-format GUID's first two bytes
            }
            hasFormat = true;
        }
        else if (std::memcmp(chunk, "data", 4) == 0 && samples == nullptr)
        {
            samples = data + body;
            sampleBytes = chunkSize;
        }
        // Chunks are padded to an even length, and the padding byte isn't part of the stored size:
        // after 9 bytes of data the next chunk starts 10 bytes on.
        position = body + chunkSize + (chunkSize & 1);
    }
    if (! hasFormat || samples == nullptr)
        return "damaged WAV file";
    if (channels == 0)
        return "damaged WAV format";
    if (channels > 2)
        return "more than 2 channels";
    const bool isFloat = format == 3 && (bits == 32 || bits == 64);
    const bool isInteger = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (! isFloat && ! isInteger)
        return "unsupported WAV sample format";
    const size_t bytesPerSample = bits / 8u;
    // The loop below steps by blockAlign and reads bytesPerSample per channel, so the two must
    // agree for its reads to stay inside the data. The check also rules out a zero divisor, as
    // channels and bits are known to be positive by now.
    if (blockAlign != bytesPerSample * channels)
        return "damaged WAV format";
    if (rate < C::minImpulseRate || rate > C::maxImpulseRate)
        return "sample rate out of range (8 to 384 kHz)";
    // An incomplete frame at the end is dropped by the division. The length is limited before
    // memory is taken for the samples.
    const size_t frames = sampleBytes / blockAlign;
    if (frames == 0)
        return "no samples";
    if ((double) frames > maxImpulseSeconds * rate)
        return "longer than 1 s";

    std::vector<std::vector<double>> responses(channels, std::vector<double>(frames));
    for (size_t frame = 0; frame < frames; ++frame)
    {
        for (size_t channel = 0; channel < channels; ++channel)
        {
            const unsigned char* p = samples + frame * blockAlign + channel * bytesPerSample;
            double value = 0.0;
            if (isFloat && bits == 32)
            {
                // The bits are copied, not converted. NaN or infinite values pass here and are
                // refused by importImpulseResponse().
                const uint32_t word = readLe32(p);
                float f;
                std::memcpy(&f, &word, sizeof(f));
                value = f;
            }
            else if (isFloat)
            {
                const uint64_t word = (uint64_t) readLe32(p) | (uint64_t) readLe32(p + 4) << 32;
                std::memcpy(&value, &word, sizeof(value));
            }
            else if (bits == 8)
            {
                // 8-bit samples are unsigned with their zero at 128; the wider integer formats are
                // signed.
                value = ((int) p[0] - 128) / 128.0;
            }
            else if (bits == 16)
            {
                value = (int16_t) readLe16(p) / 32768.0;
            }
            else if (bits == 24)
            {
                // Places the three bytes at the top of the word, so that the shift back by 8
                // carries the sign down: FF FF FF becomes -1, and 00 00 80 becomes -8388608, which
                // scales to -1.0.
                const int32_t word = (int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24) >> 8;
                value = word / 8388608.0;
            }
            else
            {
                value = (int32_t) readLe32(p) / 2147483648.0;
            }
            responses[channel][frame] = value;
        }
    }
    return importImpulseResponse(responses, rate, name, out);
}

std::string nameFromPath(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    // Cuts at the last dot, so "a.v2.txt" becomes "a.v2". A name that merely starts with a dot is
    // kept whole.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return validName(name);
}

bool readWholeFile(const std::string& path, size_t limit, std::string& bytes, std::string& error)
{
    struct stat status;
    // Insisting on a regular file rules out directories and pipes, for which the size used below
    // wouldn't describe what can be read.
    if (::stat(path.c_str(), &status) != 0 || ! S_ISREG(status.st_mode))
    {
        error = "file not found";
        return false;
    }
    if ((uint64_t) status.st_size > limit)
    {
        error = "file too large";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (! file)
    {
        error = "file not readable";
        return false;
    }
    std::string content((size_t) status.st_size, '\0');
    file.read(content.data(), (std::streamsize) content.size());
    // A file that grew meanwhile is read up to the limit and then judged by that.
    if ((size_t) file.gcount() != content.size() || file.peek() != std::char_traits<char>::eof())
    {
        error = "file changed while read";
        return false;
    }
    // Handed over after the last check, so bytes is unchanged when the result is false.
    bytes = std::move(content);
    return true;
}

std::string importFile(const std::string& path, HeadphoneCorrection& out)
{
    const bool wav = lowerExtension(path) == "wav";
    std::string bytes, error;
    // For text files the general message is replaced by the one linesOf() gives, so the limit
    // reads the same whichever check catches it.
    if (! readWholeFile(path, wav ? maxWavFileBytes : maxTextFileBytes, bytes, error))
        return error == "file too large" && ! wav ? "file larger than 1 MiB" : error;
    if (wav)
        return importWav(bytes, nameFromPath(path), out);
    return importText(bytes, nameFromPath(path), out);
}
} // namespace HeadphoneImport
