// sferavox-design-filters: designs the plug-in's 45 built-in decoder tables from a
// measured head and writes resources/filters/builtin-tables.f32 with its checksum
// and a README that carries the accuracy report.
//
// Threads: single-threaded from start to end.

#include "AccuracyReport.h"
#include "FilterTables.h"
#include "HrirMeasurement.h"
#include "Sha256.h"
#include "ToolFiles.h"
#include "design/MagLsDesign.h"
#include "design/Resample.h"
#include "design/SphericalHarmonics.h"
#include "engine/BuiltInFilters.h"

#include <Eigen/Core>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

const char* const tablesFileName = "builtin-tables.f32";
const char* const checksumFileName = "builtin-tables.sha256";
const char* const readmeFileName = "README.md";
const char* const highOrderFileName = "builtin-high-orders.z16";
const char* const highOrderChecksumFileName = "builtin-high-orders.sha256";

// Size of the design's FFT at the measurement's 48 kHz (the responses are 128 taps).
constexpr int designFftSize = 512;

// The quadrature weights integrate harmonics up to this order exactly.
constexpr int quadratureOrder = 20;

const char* const usage = R"(Usage: sferavox-design-filters [--sofa PATH] [--out DIR] [--check] [--no-report] [--accuracy-check]

Designs the 45 built-in binaural decoder tables of Sferavox HD from a measured
head (SOFA, SimpleFreeFieldHRIR, 48 kHz, full-sphere grid that is symmetric
left/right) and writes
  DIR/builtin-tables.f32     45 tables x 16384 little-endian float32
  DIR/builtin-tables.sha256  its checksum, as sha256sum prints it
  DIR/builtin-high-orders.z16     the 20 Stellhorn tables of orders 4..7, compact
  DIR/builtin-high-orders.sha256  its checksum
  DIR/README.md              layout, source, licence and the accuracy report

Options:
  --sofa PATH   measured HRIRs (default: ../shared/sofa/FHK_HRIR_L2354.sofa
                relative to the project root)
  --out DIR     output folder (default: resources/filters in the project root)
  --check       design into a temporary folder and compare with the tables and
                checksum in DIR: exit status 0 when identical, 1 otherwise.
                Writes nothing in DIR.
  --no-report   write the tables and checksum only; skip the accuracy report
                (README.md is left as it is)
  --accuracy-check  design the Stellhorn sets of orders 3..7 only and evaluate
                them at 48 kHz: exit status 0 when every order from 4 to 7 is
                better than the one below (level, ILD and ITD error), from
                fifth order the ITD error is at most 15 µs and the ILD error at
                most 0.5 dB. Writes nothing.
  -h, --help    this text

Tables: index = band * 9 + slot. Bands 0..4 are made for 44100, 48000, 88200,
96000 and 192000 Hz. A table is 2 ears (left first) x 16 ACN channels x 512
taps; channels above its order are zero. The Stellhorn tables of orders 4..7
(slots 9..12) are 2 ears x (order + 1)^2 channels x 512 taps, stored as 16-bit
taps with a float scale per filter (its peak / 32767), deflated per band.

Method (every set). A plane wave from direction d reaches the decoder as
ambi_c = Y_c(d) s (SN3D), so per ear the filters F_c must give
sum_c Y_c(d) F_c(f) ~ H(d, f) over all measured directions, fitted with the
grid's quadrature weights. Design at 48 kHz, FFT of 512:
  - up to 1.5 kHz: complex least squares, which keeps the interaural time
    differences (they matter below about 1.5 kHz);
  - above 1.5 kHz: magnitude least squares. Only |H| is fitted; the phase of the
    target is taken from the fit of the bin below and refined in 10 iterations
    per bin (fixed), so the low order neither smears nor dulls the highs. Each
    direction is weighted by 1 / (|H|^2 + 0.25 mean |H|^2), which fits relative
    level rather than absolute magnitude (the quiet far ear counts), and the
    magnitudes fitted are smoothed over a sixth of an octave.
Then the whole set is delayed so the main peak of W (largest |tap| of channel 0
over both ears) sits on the slot's tap at every rate, converted to the other
rates with soxr (very high quality, linear phase), and cut to its table length:
by a least-squares fit (equal weight per octave) of a filter that ends in a
half-Hann fade of 0.5 ms (at most half the span after the W peak), not by a
plain cut, so short tables keep their low frequencies.

The sets:
  slot 0      StartupSet, third order: the measured head as it is (left and right
              ears differ), 128 taps at 48 kHz with the W peak at 0.67 ms: short
              and early, for the moment before the real selection.
  slots 1-3   Youtube 360, orders 1, 2, 3: a left/right symmetric head (left ear
              as measured; the right ear at azimuth a is the left ear at -a).
              Right filters equal the left ones, negated for the channels odd in
              y (m < 0). Nothing beyond the fit: each direction's levels as close
              as the order allows. W peak at 0.83 ms.
  slots 4-6   Stellhorn, orders 1, 2, 3, the flagship: the measured (slightly
              asymmetric) head. At orders 1 and 2 with the diffuse-field
              covariance constraint: above 1.5 kHz each bin gets the 2x2 ear mix
              closest to no change that gives the set the head's diffuse-field
              energy per ear and interaural coherence; a plain low-order fit is
              too coherent (narrow, in-head in reverberant sound) and loses energy
              at high frequencies. At third order the fit alone is within 0.06 of
              the head's coherence, and the constraint would cost about 0.2 dB of
              interaural level and 0.1 dB of level accuracy per direction, so it
              is left out. W peak at tap 89, 96, 177, 193 in bands 0..3 (2.0 ms)
              and 160 in band 4 (0.83 ms: 512 taps span only 2.67 ms at 192 kHz,
              and the far ear's response needs the room after the peak).
  slots 9-12  Stellhorn, orders 4..7: as its third order, but the complex fit
              reaches 2 kHz and the magnitude fit takes 30 iterations per bin;
              then both ears are refined together towards the head's
              third-octave levels and interaural level differences in dB, from
              1 kHz up (BandLevelRefinement.h): the fit per bin matches each
              ear's linear magnitude alone, the ear hears levels in bands.
  slots 7-8   Facebook 360, second order (also for first-order input) and third
              order: symmetric like Youtube 360, with the covariance constraint,
              and diffuse-field equalised (divided by the head's diffuse-field
              response: third-octave smoothed, minimum phase, limited to +-12 dB;
              for diffuse-field-equalised headphones). Shorter, W peak at 0.67 ms.

Accuracy report: a plane wave from each measured direction, encoded at the
table's order and decoded with the table at its own rate, against the measured
responses converted to that rate with soxr: third-octave level error
(100 Hz..16 kHz, and from 2.5 kHz up), interaural level difference error,
interaural time difference error (cross-correlation maximum below 1.5 kHz) and
diffuse-field interaural coherence error. Symmetric sets are compared with the
symmetric head they are made from (and, at 48 kHz, also with the head as
measured); Facebook 360 with the measurement after its own equalisation. The
band-4 tables are also evaluated at 176.4 kHz (converted to that rate, as the
plug-in plays them there) and set beside the 48 kHz tables of the same slot.
)";

struct Options
{
    std::string sofaPath;
    std::string outputDirectory;
    bool check = false;
    bool report = true;
    bool accuracyCheck = false;
};

std::string formatNumber(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g", value);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::uint8_t> toLittleEndianBytes(const std::vector<float>& values)
{
    std::vector<std::uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b)
            bytes[i * 4 + (size_t) b] = (std::uint8_t)(bits >> (8 * b));
    }
    return bytes;
}

// Writes the tables and their checksum; returns an empty string or the problem.
std::string writeTables(const fs::path& directory, const std::vector<std::uint8_t>& bytes)
{
    std::error_code error;
    fs::create_directories(directory, error);
    const auto checksum = computeSha256Hex(bytes.data(), bytes.size()) + "  " + tablesFileName + "\n";
    if (auto problem = ToolFiles::replaceFile(directory / tablesFileName, bytes.data(), bytes.size()); ! problem.empty())
        return problem;
    return ToolFiles::replaceFile(directory / checksumFileName, checksum.data(), checksum.size());
}

// Returns -1 to go on, otherwise the exit status.
int parseArguments(int argc, char** argv, Options& options)
{
    const fs::path root = SFERAVOX_PROJECT_ROOT;
    options.sofaPath = (root / ".." / "shared" / "sofa" / "FHK_HRIR_L2354.sofa").lexically_normal().string();
    options.outputDirectory = (root / "resources" / "filters").string();

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        auto takeValue = [&](std::string& target)
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "%s needs a value\n", argument.c_str());
                return false;
            }
            target = argv[++i];
            return true;
        };

        if (argument == "-h" || argument == "--help")
        {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--sofa" || argument == "--out")
        {
            if (! takeValue(argument == "--sofa" ? options.sofaPath : options.outputDirectory))
                return 2;
        }
        else if (argument == "--check")
            options.check = true;
        else if (argument == "--no-report")
            options.report = false;
        else if (argument == "--accuracy-check")
            options.accuracyCheck = true;
        else
        {
            std::fprintf(stderr, "unknown option %s (see --help)\n", argument.c_str());
            return 2;
        }
    }
    return -1;
}

// Designed tables of all slots, checked against their fixed shape.
struct Design
{
    std::vector<FilterTables::SlotTables> slots; // index = slot; slots not designed stay empty
    std::vector<float> allTables;                // the float tables of slots 0..8
    bool valid = true;
};

bool isHighOrderSlot(int slot)
{
    return slot >= FilterTables::firstHighOrderSlot;
}

// Designs the slots from firstSlot on (all of them for the files).
Design designAll(const MagLsDesigner& designer, int firstSlot = 0)
{
    Design design;
    design.allTables.assign((size_t) FilterTables::numTables * FilterTables::tableSize, 0.0f);
    design.slots.resize((size_t) FilterTables::numSlots);
    for (int slot = firstSlot; slot < FilterTables::numSlots; ++slot)
    {
        const auto& definition = FilterTables::getSlots()[(size_t) slot];
        design.slots[(size_t) slot] = FilterTables::buildSlot(designer, definition);
        for (int band = 0; band < FilterTables::numBands; ++band)
        {
            const auto& table = design.slots[(size_t) slot].tables[(size_t) band];
            if (! isHighOrderSlot(slot))
                std::copy(table.begin(), table.end(),
                          design.allTables.begin() + (std::ptrdiff_t) FilterTables::getTableIndex(band, slot) * FilterTables::tableSize);
            for (const auto& problem : FilterTables::validateTable(table.data(), definition, band))
            {
                std::fprintf(stderr, "error: slot %d (%s order %d) band %d: %s\n", slot, definition.name, definition.design.order, band,
                             problem.c_str());
                design.valid = false;
            }
        }
    }
    return design;
}

// The compact file of the high-order tables (read by BuiltInFilters::
// unpackHighOrders): "SVZ1", the band count, per band the offset and size of
// its deflated data, then the data. Inflated, a band is per order 4..7, ear and
// channel a float32 scale and 512 int16 taps: tap = scale * value, scale =
// filter peak / 32767, value rounded to the nearest.
std::vector<std::uint8_t> packHighOrders(const Design& design)
{
    auto appendUint32 = [](std::vector<std::uint8_t>& out, std::uint32_t value)
    {
        for (int b = 0; b < 4; ++b)
            out.push_back((std::uint8_t)(value >> (8 * b)));
    };
    std::vector<std::vector<std::uint8_t>> streams;
    for (int band = 0; band < FilterTables::numBands; ++band)
    {
        std::vector<std::uint8_t> raw;
        for (int slot = FilterTables::firstHighOrderSlot; slot < FilterTables::numSlots; ++slot)
        {
            const auto& table = design.slots[(size_t) slot].tables[(size_t) band];
            for (size_t begin = 0; begin < table.size(); begin += FilterTables::tableLength)
            {
                float peak = 0.0f;
                for (int n = 0; n < FilterTables::tableLength; ++n)
                    peak = std::max(peak, std::fabs(table[begin + (size_t) n]));
                const float scale = peak / 32767.0f;
                std::uint32_t bits = 0;
                std::memcpy(&bits, &scale, 4);
                appendUint32(raw, bits);
                for (int n = 0; n < FilterTables::tableLength; ++n)
                {
                    const long value = scale > 0.0f ? std::lround(table[begin + (size_t) n] / scale) : 0;
                    const auto stored = (std::uint16_t)(std::int16_t) std::max(-32767L, std::min(32767L, value));
                    raw.push_back((std::uint8_t)(stored & 0xff));
                    raw.push_back((std::uint8_t)(stored >> 8));
                }
            }
        }
        uLongf size = compressBound((uLong) raw.size());
        std::vector<std::uint8_t> deflated(size);
        if (compress2(deflated.data(), &size, raw.data(), (uLong) raw.size(), 9) != Z_OK)
            return {};
        deflated.resize(size);
        streams.push_back(std::move(deflated));
    }

    std::vector<std::uint8_t> file{ 'S', 'V', 'Z', '1' };
    appendUint32(file, FilterTables::numBands);
    std::uint32_t offset = 8 + 8 * FilterTables::numBands;
    for (const auto& stream : streams)
    {
        appendUint32(file, offset);
        appendUint32(file, (std::uint32_t) stream.size());
        offset += (std::uint32_t) stream.size();
    }
    for (const auto& stream : streams)
        file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

// The tables a compact file holds, as the plug-in decodes them: per band,
// BuiltInFilters::highOrderBandSize floats; empty when the file is no good.
std::vector<std::vector<float>> unpackAll(const std::vector<std::uint8_t>& file)
{
    std::vector<std::vector<float>> bands;
    for (int band = 0; band < FilterTables::numBands; ++band)
    {
        std::vector<float> decoded(BuiltInFilters::highOrderBandSize);
        if (! BuiltInFilters::unpackHighOrders(file.data(), file.size(), band, decoded.data()))
            return {};
        bands.push_back(std::move(decoded));
    }
    return bands;
}

// The decoded table of a high slot in a band, out of unpackAll's result.
std::vector<float> decodedTable(const std::vector<std::vector<float>>& bands, int band, int slot)
{
    const int order = FilterTables::getSlots()[(size_t) slot].design.order;
    const auto begin = bands[(size_t) band].begin() + (std::ptrdiff_t) BuiltInFilters::highOrderOffset(order);
    return std::vector<float>(begin, begin + BuiltInFilters::highOrderTableSize(order));
}

// The largest error of the decoded high-order tables against the designed float
// tables, in dB relative to each filter's peak.
double measureCompactError(const Design& design, const std::vector<std::vector<float>>& bands)
{
    double worst = 0.0;
    for (int band = 0; band < FilterTables::numBands; ++band)
        for (int slot = FilterTables::firstHighOrderSlot; slot < FilterTables::numSlots; ++slot)
        {
            const auto& designed = design.slots[(size_t) slot].tables[(size_t) band];
            const auto decoded = decodedTable(bands, band, slot);
            for (size_t begin = 0; begin < designed.size(); begin += FilterTables::tableLength)
            {
                double peak = 0.0, error = 0.0;
                for (int n = 0; n < FilterTables::tableLength; ++n)
                {
                    peak = std::max(peak, (double) std::fabs(designed[begin + (size_t) n]));
                    error = std::max(error, (double) std::fabs(designed[begin + (size_t) n] - decoded[begin + (size_t) n]));
                }
                if (peak > 0.0)
                    worst = std::max(worst, error / peak);
            }
        }
    return worst > 0.0 ? 20.0 * std::log10(worst) : -300.0;
}

std::string writeHighOrders(const fs::path& directory, const std::vector<std::uint8_t>& bytes)
{
    const auto checksum = computeSha256Hex(bytes.data(), bytes.size()) + "  " + highOrderFileName + "\n";
    if (auto problem = ToolFiles::replaceFile(directory / highOrderFileName, bytes.data(), bytes.size()); ! problem.empty())
        return problem;
    return ToolFiles::replaceFile(directory / highOrderChecksumFileName, checksum.data(), checksum.size());
}

// The committed compact file must decode to exactly what the fresh design
// decodes to (the deflated bytes may differ between zlib versions; the tables
// may not), and its checksum must be its own.
int checkHighOrders(const fs::path& committedDirectory, const std::vector<std::uint8_t>& fresh)
{
    const auto committed = ToolFiles::readFile(committedDirectory / highOrderFileName);
    const auto committedSum = ToolFiles::readFile(committedDirectory / highOrderChecksumFileName);
    const auto path = (committedDirectory / highOrderFileName).string();
    if (! committed || ! committedSum)
    {
        std::fprintf(stderr, "check failed: %s or its checksum is missing\n", path.c_str());
        return 1;
    }
    const auto expectedSum = computeSha256Hex(committed->data(), committed->size()) + "  " + highOrderFileName + "\n";
    if (std::string(committedSum->begin(), committedSum->end()) != expectedSum)
    {
        std::fprintf(stderr, "check failed: %s does not match %s\n", highOrderChecksumFileName, path.c_str());
        return 1;
    }
    const auto freshBands = unpackAll(fresh), committedBands = unpackAll(*committed);
    if (committedBands.empty())
    {
        std::fprintf(stderr, "check failed: %s does not decode\n", path.c_str());
        return 1;
    }
    for (int band = 0; band < FilterTables::numBands; ++band)
        if (std::memcmp(freshBands[(size_t) band].data(), committedBands[(size_t) band].data(),
                        sizeof(float) * BuiltInFilters::highOrderBandSize) != 0)
        {
            std::fprintf(stderr, "check failed: %s band %d is not what the design gives; run sferavox-design-filters to regenerate it\n",
                         path.c_str(), band);
            return 1;
        }
    std::printf("check passed: %s decodes to the design exactly\n", path.c_str());
    return 0;
}

int runCheck(const fs::path& committedDirectory, const std::vector<std::uint8_t>& bytes)
{
    std::error_code error;
    const auto folder = ToolFiles::makeTemporaryFolder("sferavox-design-filters");
    if (! folder)
    {
        std::fprintf(stderr, "check failed: cannot make a temporary folder\n");
        return 1;
    }
    const fs::path temporary = *folder;
    const auto writeProblem = writeTables(temporary, bytes);

    const auto freshTables = ToolFiles::readFile(temporary / tablesFileName), freshSum = ToolFiles::readFile(temporary / checksumFileName);
    const auto committedTables = ToolFiles::readFile(committedDirectory / tablesFileName);
    const auto committedSum = ToolFiles::readFile(committedDirectory / checksumFileName);
    const bool readFresh = writeProblem.empty() && freshTables && freshSum;
    const bool readCommitted = committedTables && committedSum;
    fs::remove_all(temporary, error);

    const auto committedPath = (committedDirectory / tablesFileName).string();
    if (! readFresh)
    {
        std::fprintf(stderr, "check failed: %s\n", writeProblem.empty() ? "cannot read back the fresh tables" : writeProblem.c_str());
        return 1;
    }
    if (! readCommitted)
    {
        std::fprintf(stderr, "check failed: %s or %s is missing\n", committedPath.c_str(), (committedDirectory / checksumFileName).c_str());
        return 1;
    }
    const std::vector<std::uint8_t>& fresh = *freshTables;
    const std::vector<std::uint8_t>& committed = *committedTables;
    if (fresh != committed)
    {
        std::string detail = "the sizes differ";
        if (fresh.size() == committed.size())
        {
            size_t differing = 0, first = 0;
            double largest = 0.0;
            for (size_t i = 0; i + 4 <= fresh.size(); i += 4)
                if (std::memcmp(&fresh[i], &committed[i], 4) != 0)
                {
                    float a = 0.0f, b = 0.0f;
                    std::memcpy(&a, &fresh[i], 4);
                    std::memcpy(&b, &committed[i], 4);
                    first = differing == 0 ? i / 4 : first;
                    ++differing;
                    largest = std::max(largest, (double) std::fabs(a - b));
                }
            detail = std::to_string(differing) + " of " + std::to_string(fresh.size() / 4) + " floats differ, the first in table " +
                     std::to_string(first / FilterTables::tableSize) + ", largest difference " + formatNumber(largest);
        }
        std::fprintf(stderr, "check failed: %s is not what the design gives (%s); run sferavox-design-filters to regenerate it\n",
                     committedPath.c_str(), detail.c_str());
        return 1;
    }
    if (*freshSum != *committedSum)
    {
        std::fprintf(stderr, "check failed: %s does not match the tables\n", (committedDirectory / checksumFileName).c_str());
        return 1;
    }
    std::printf("check passed: %s is reproduced exactly\n", committedPath.c_str());
    return 0;
}

// The band whose tables are compared with the 48 kHz ones (band 1): the highest,
// also played at 176.4 kHz, converted to that rate.
constexpr int highBand = FilterTables::numBands - 1;
constexpr int referenceBand = 1;
constexpr double highBandOtherRate = 176400.0;

// How much worse than its 48 kHz table a high-band table may be.
constexpr double allowedLevelDb = 0.15;
constexpr double allowedItdMicroseconds = 10.0;

std::string getRateLabel(double rate)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%gk", rate / 1000.0);
    return text;
}

// A table converted to another rate as the plug-in converts it there: every
// filter resampled (band-limited, keeping its frequency response) and cut or padded
// to the table length.
std::vector<float> convertTable(const std::vector<float>& table, double fromRate, double toRate)
{
    std::vector<float> converted(table.size(), 0.0f);
    const int numFilters = (int) (table.size() / FilterTables::tableLength);
    for (int f = 0; f < numFilters; ++f)
    {
        const auto begin = table.begin() + (std::ptrdiff_t) f * FilterTables::tableLength;
        const auto out = Resample::resampleFilter(std::vector<double>(begin, begin + FilterTables::tableLength), fromRate, toRate);
        for (int i = 0; i < FilterTables::tableLength && i < (int) out.size(); ++i)
            converted[(size_t) f * FilterTables::tableLength + (size_t) i] = (float) out[(size_t) i];
    }
    return converted;
}

struct ReportRow
{
    int band = 0, slot = 0, length = 0, peak = 0, fade = 0;
    double rate = 0.0; // the rate the table was evaluated at
    AccuracyEvaluator::Result result;
};

bool isWithinAllowance(const AccuracyEvaluator::Result& result, const AccuracyEvaluator::Result& reference)
{
    return result.colorationDb - reference.colorationDb <= allowedLevelDb &&
           result.colorationHighDb - reference.colorationHighDb <= allowedLevelDb &&
           result.ildErrorDb - reference.ildErrorDb <= allowedLevelDb &&
           result.itdErrorMicroseconds - reference.itdErrorMicroseconds <= allowedItdMicroseconds;
}

std::string formatText(const std::vector<ReportRow>& rows)
{
    std::ostringstream text;
    char line[200];
    std::snprintf(line, sizeof(line), "%-6s %-11s %5s %4s %6s %6s %4s %7s %7s %7s %7s %7s %6s\n", "rate", "set", "order", "slot", "length",
                  "W peak", "fade", "level", ">2.5k", "ILD", "ITD", "ITD", "DF");
    text << line;
    std::snprintf(line, sizeof(line), "%-6s %-11s %5s %4s %6s %6s %4s %7s %7s %7s %7s %7s %6s\n", "", "", "", "", "", "", "", "dB", "dB",
                  "dB", "mean us", "max us", "IC");
    text << line;
    int lastBand = rows.empty() ? 0 : rows.front().band;
    for (const auto& row : rows)
    {
        if (row.band != lastBand)
            text << "\n";
        lastBand = row.band;
        const auto& slot = FilterTables::getSlots()[(size_t) row.slot];
        std::snprintf(line, sizeof(line), "%-6s %-11s %5d %4d %6d %6d %4d %7.2f %7.2f %7.2f %7.1f %7.1f %6.3f\n",
                      getRateLabel(row.rate).c_str(), slot.name, slot.design.order, row.slot, row.length, row.peak, row.fade,
                      row.result.colorationDb, row.result.colorationHighDb, row.result.ildErrorDb, row.result.itdErrorMicroseconds,
                      row.result.maxItdErrorMicroseconds, row.result.coherenceError);
        text << line;
    }
    return text.str();
}

std::string formatMarkdown(const std::vector<ReportRow>& rows)
{
    std::ostringstream text;
    char line[240];
    text << "| Rate | Set | Order | Slot | Length | W peak | Fade | Level error (dB) | From 2.5 kHz (dB) | ILD error (dB) "
            "| ITD error mean / max (µs) | DF coherence error |\n";
    text << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& row : rows)
    {
        const auto& slot = FilterTables::getSlots()[(size_t) row.slot];
        std::snprintf(line, sizeof(line), "| %s | %s | %d | %d | %d | %d | %d | %.2f | %.2f | %.2f | %.1f / %.1f | %.3f |\n",
                      getRateLabel(row.rate).c_str(), slot.name, slot.design.order, row.slot, row.length, row.peak, row.fade,
                      row.result.colorationDb, row.result.colorationHighDb, row.result.ildErrorDb, row.result.itdErrorMicroseconds,
                      row.result.maxItdErrorMicroseconds, row.result.coherenceError);
        text << line;
    }
    return text.str();
}

std::string describeResult(const AccuracyEvaluator::Result& result)
{
    char text[200];
    std::snprintf(text, sizeof(text), "level %.2f dB, from 2.5 kHz %.2f dB, ILD %.2f dB, ITD %.1f µs (max %.1f), DF coherence %.3f",
                  result.colorationDb, result.colorationHighDb, result.ildErrorDb, result.itdErrorMicroseconds,
                  result.maxItdErrorMicroseconds, result.coherenceError);
    return text;
}

struct Report
{
    std::vector<ReportRow> rows;                // every table against its reference
    std::vector<ReportRow> symmetricAsMeasured; // symmetric sets at 48 kHz against the head as measured
    std::vector<ReportRow> highBandAtOtherRate; // the high band's tables at 176.4 kHz, index = slot
    AccuracyEvaluator::Result mirroredHead;     // the measured head against its mirror image
    std::string targets;
};

// The high-order targets at 48 kHz, Stellhorn: every order from 4 to 7 better
// than the order below it in level, ILD and mean ITD error, and from fifth order
// on an ILD error of at most 0.5 dB and a mean ITD error of at most 15 µs.
constexpr double highOrderIldTargetDb = 0.5;
constexpr double highOrderItdTargetMicroseconds = 15.0;
constexpr int firstTargetedHighOrder = 5;

// Whether `rows` (the 48 kHz Stellhorn rows of orders 3..7 among others) meet the
// high-order targets; each miss is described in `misses`.
bool meetsHighOrderTargets(const std::vector<ReportRow>& rows, std::string& misses)
{
    std::array<const AccuracyEvaluator::Result*, Ambisonics::maxOrder + 1> byOrder{};
    for (const auto& row : rows)
    {
        const auto& definition = FilterTables::getSlots()[(size_t) row.slot];
        if (row.band == referenceBand && definition.family == FilterTables::Family::stellhorn && row.rate == 48000.0)
            byOrder[(size_t) definition.design.order] = &row.result;
    }
    std::ostringstream text;
    for (int order = Ambisonics::tableOrder + 1; order <= Ambisonics::maxOrder; ++order)
    {
        const auto* result = byOrder[(size_t) order];
        const auto* below = byOrder[(size_t) order - 1];
        if (result == nullptr || below == nullptr)
        {
            text << "order " << order << ": not evaluated; ";
            continue;
        }
        if (! (result->colorationDb < below->colorationDb))
            text << "order " << order << ": level error " << formatNumber(result->colorationDb) << " dB not below "
                 << formatNumber(below->colorationDb) << "; ";
        if (! (result->ildErrorDb < below->ildErrorDb))
            text << "order " << order << ": ILD error " << formatNumber(result->ildErrorDb) << " dB not below "
                 << formatNumber(below->ildErrorDb) << "; ";
        if (! (result->itdErrorMicroseconds < below->itdErrorMicroseconds))
            text << "order " << order << ": ITD error " << formatNumber(result->itdErrorMicroseconds) << " µs not below "
                 << formatNumber(below->itdErrorMicroseconds) << "; ";
        if (order >= firstTargetedHighOrder && ! (result->ildErrorDb <= highOrderIldTargetDb))
            text << "order " << order << ": ILD error " << formatNumber(result->ildErrorDb) << " dB above " << highOrderIldTargetDb << "; ";
        if (order >= firstTargetedHighOrder && ! (result->itdErrorMicroseconds <= highOrderItdTargetMicroseconds))
            text << "order " << order << ": ITD error " << formatNumber(result->itdErrorMicroseconds) << " µs above "
                 << highOrderItdTargetMicroseconds << "; ";
    }
    misses = text.str();
    return misses.empty();
}

// The table a slot plays in a band: the designed floats for slots 0..8, the
// decoded compact form for the high orders.
std::vector<float> playedTable(const Design& design, const std::vector<std::vector<float>>& decodedBands, int band, int slot)
{
    if (isHighOrderSlot(slot) && ! decodedBands.empty())
        return decodedTable(decodedBands, band, slot);
    return design.slots[(size_t) slot].tables[(size_t) band];
}

Report makeReport(const HrirMeasurement& measurement, const std::vector<double>& weights, const MagLsDesigner& designer,
                  const Design& design, const std::vector<std::vector<float>>& decodedBands)
{
    AccuracyEvaluator evaluator(measurement, weights);

    // Facebook 360 is compared with the measurement after the same equalisation.
    std::vector<double> equalisationDb;
    const auto& magnitude = designer.getEqualisationMagnitude();
    for (int band = 0; band < AccuracyEvaluator::getNumBands(); ++band)
    {
        const double position = AccuracyEvaluator::getBandCentre(band) * designer.getFftSize() / designer.getSampleRate();
        const int below = (int) std::floor(position);
        const double fraction = position - below;
        equalisationDb.push_back((1.0 - fraction) * 20.0 * std::log10(magnitude[(size_t) below]) +
                                 fraction * 20.0 * std::log10(magnitude[(size_t) below + 1]));
    }

    auto evaluate = [&](int band, int slot, AccuracyEvaluator::Reference reference, double rate)
    {
        const auto& definition = FilterTables::getSlots()[(size_t) slot];
        const auto& built = design.slots[(size_t) slot];
        const int channels = FilterTables::getTableChannels(definition.design.order);
        const auto played = playedTable(design, decodedBands, band, slot);
        const auto table =
            rate == FilterTables::bandRates[(size_t) band] ? played : convertTable(played, FilterTables::bandRates[(size_t) band], rate);
        ReportRow row;
        row.band = band;
        row.slot = slot;
        row.length = FilterTables::measureLength(table.data(), channels);
        row.peak = FilterTables::findPeakTap(table.data(), channels);
        row.fade = built.fadeLengths[(size_t) band];
        row.rate = rate;
        row.result = evaluator.evaluate(table.data(), definition.design.order, rate, reference,
                                        definition.design.diffuseFieldEqualisation ? &equalisationDb : nullptr, channels);
        return row;
    };

    auto getOwnReference = [](int slot)
    {
        return FilterTables::getSlots()[(size_t) slot].design.symmetric ? AccuracyEvaluator::Reference::mirrored
                                                                        : AccuracyEvaluator::Reference::measured;
    };

    Report report;
    for (int band = 0; band < FilterTables::numBands; ++band)
        for (int slot = 0; slot < FilterTables::numSlots; ++slot)
            report.rows.push_back(evaluate(band, slot, getOwnReference(slot), FilterTables::bandRates[(size_t) band]));
    for (int slot = 0; slot < FilterTables::numSlots; ++slot)
        if (FilterTables::getSlots()[(size_t) slot].design.symmetric)
            report.symmetricAsMeasured.push_back(
                evaluate(referenceBand, slot, AccuracyEvaluator::Reference::measured, FilterTables::bandRates[(size_t) referenceBand]));
    for (int slot = 0; slot < FilterTables::numSlots; ++slot)
        report.highBandAtOtherRate.push_back(evaluate(highBand, slot, getOwnReference(slot), highBandOtherRate));
    report.mirroredHead = evaluator.evaluateMirroredMeasurement();

    std::ostringstream targets;
    auto describeTarget = [&targets](const char* against, const AccuracyEvaluator::Result& result)
    {
        const bool met = result.ildErrorDb <= 1.0 && result.colorationHighDb <= 3.0 && result.itdErrorMicroseconds <= 30.0;
        targets << (met ? "met" : "NOT met") << " against " << against << " (ILD " << formatNumber(result.ildErrorDb)
                << " dB, from 2.5 kHz " << formatNumber(result.colorationHighDb) << " dB, ITD " << formatNumber(result.itdErrorMicroseconds)
                << " µs)";
    };
    for (const auto& row : report.rows)
    {
        const auto& definition = FilterTables::getSlots()[(size_t) row.slot];
        const bool targeted = definition.family == FilterTables::Family::stellhorn || definition.family == FilterTables::Family::youtube360;
        if (row.band != referenceBand || definition.design.order != 3 || ! targeted)
            continue;
        targets << "- " << definition.name << " third order at 48 kHz: ";
        describeTarget(definition.design.symmetric ? "the symmetric head it is made from" : "the head as measured", row.result);
        for (const auto& measuredRow : report.symmetricAsMeasured)
            if (measuredRow.slot == row.slot)
            {
                targets << "; ";
                describeTarget("the head as measured", measuredRow.result);
            }
        targets << "\n";
    }
    std::string misses;
    const bool met = meetsHighOrderTargets(report.rows, misses);
    targets << "- Stellhorn orders 4..7 at 48 kHz (each better than the order below in level, ILD and ITD error; from fifth order "
               "ITD error ≤ 15 µs and ILD error ≤ 0.5 dB): "
            << (met ? "met" : "NOT met: " + misses) << "\n";
    std::ostringstream ildAim;
    for (const auto& row : report.rows)
    {
        const auto& definition = FilterTables::getSlots()[(size_t) row.slot];
        if (row.band == referenceBand && row.rate == 48000.0 && definition.family == FilterTables::Family::stellhorn &&
            definition.design.order >= firstTargetedHighOrder)
            ildAim << (ildAim.tellp() > 0 ? ", " : "") << "order " << definition.design.order << " " << formatNumber(row.result.ildErrorDb)
                   << " dB" << (row.result.ildErrorDb <= highOrderIldTargetDb ? " (reached)" : " (not reached)");
    }
    targets << "- The aim of an ILD error ≤ 0.5 dB from fifth order: " << ildAim.str() << "\n";
    report.targets = targets.str();
    return report;
}

// The high band's rows (at 192 and at 176.4 kHz) beside the 48 kHz row of the
// same slot: [48 kHz, 192 kHz, 176.4 kHz] per slot.
std::vector<std::array<const ReportRow*, 3>> getHighBandComparison(const Report& report)
{
    std::vector<std::array<const ReportRow*, 3>> comparison;
    for (int slot = 0; slot < FilterTables::numSlots; ++slot)
    {
        std::array<const ReportRow*, 3> rows{};
        for (const auto& row : report.rows)
        {
            if (row.slot == slot && row.band == referenceBand)
                rows[0] = &row;
            if (row.slot == slot && row.band == highBand)
                rows[1] = &row;
        }
        rows[2] = &report.highBandAtOtherRate[(size_t) slot];
        comparison.push_back(rows);
    }
    return comparison;
}

// One value, and for a row compared with the 48 kHz one its difference.
std::string formatWithDifference(const char* format, double value, bool compared, double referenceValue)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    std::string result = text;
    if (compared)
    {
        // A difference that rounds to zero is shown as +0, whatever its sign.
        std::snprintf(text, sizeof(text), format, value - referenceValue);
        if (std::atof(text) == 0.0)
            std::snprintf(text, sizeof(text), format, 0.0);
        result += std::string(" (") + (text[0] == '-' ? "" : "+") + text + ")";
    }
    return result;
}

std::string formatComparison(const Report& report, bool markdown)
{
    std::ostringstream text;
    char line[400];
    if (markdown)
        text << "| Set | Order | Slot | Rate | W peak | Level error (dB) | From 2.5 kHz (dB) | ILD error (dB) | ITD error mean / max (µs) "
                "| DF coherence error | Within 0.15 dB / 10 µs of 48k |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n";
    else
    {
        std::snprintf(line, sizeof(line), "%-11s %5s %4s %-6s %6s %-15s %-15s %-15s %-15s %-15s %-17s %s\n", "set", "order", "slot", "rate",
                      "W peak", "level dB", ">2.5k dB", "ILD dB", "ITD mean us", "ITD max us", "DF IC", "within");
        text << line;
    }

    for (const auto& rows : getHighBandComparison(report))
    {
        const auto& base = rows[0]->result;
        for (const auto* row : rows)
        {
            const auto& slot = FilterTables::getSlots()[(size_t) row->slot];
            const bool compared = row != rows[0];
            const auto& result = row->result;
            const auto level = formatWithDifference("%.2f", result.colorationDb, compared, base.colorationDb);
            const auto high = formatWithDifference("%.2f", result.colorationHighDb, compared, base.colorationHighDb);
            const auto ild = formatWithDifference("%.2f", result.ildErrorDb, compared, base.ildErrorDb);
            const auto itd = formatWithDifference("%.1f", result.itdErrorMicroseconds, compared, base.itdErrorMicroseconds);
            const auto itdMax = formatWithDifference("%.1f", result.maxItdErrorMicroseconds, compared, base.maxItdErrorMicroseconds);
            const auto coherence = formatWithDifference("%.3f", result.coherenceError, compared, base.coherenceError);
            const char* within = ! compared ? "-" : isWithinAllowance(result, base) ? "yes" : "NO";
            if (markdown)
                std::snprintf(line, sizeof(line), "| %s | %d | %d | %s | %d | %s | %s | %s | %s / %s | %s | %s |\n", slot.name,
                              slot.design.order, row->slot, getRateLabel(row->rate).c_str(), row->peak, level.c_str(), high.c_str(),
                              ild.c_str(), itd.c_str(), itdMax.c_str(), coherence.c_str(), within);
            else
                std::snprintf(line, sizeof(line), "%-11s %5d %4d %-6s %6d %-15s %-15s %-15s %-15s %-15s %-17s %s\n", slot.name,
                              slot.design.order, row->slot, getRateLabel(row->rate).c_str(), row->peak, level.c_str(), high.c_str(),
                              ild.c_str(), itd.c_str(), itdMax.c_str(), coherence.c_str(), within);
            text << line;
        }
        if (! markdown)
            text << "\n";
    }
    return text.str();
}

// Whether every high-band table, at the 192 kHz it is made for, is within the allowance of its 48 kHz table.
bool isHighBandWithinAllowance(const Report& report)
{
    for (const auto& rows : getHighBandComparison(report))
        if (! isWithinAllowance(rows[1]->result, rows[0]->result) || ! isWithinAllowance(rows[2]->result, rows[0]->result))
            return false;
    return true;
}

std::string makeReadme(const Report& report)
{
    std::ostringstream text;
    text << R"(# Built-in decoder filter tables

`builtin-tables.f32` holds the 45 built-in binaural decoder tables of orders 1..3
that the plug-in embeds as they are: raw little-endian IEEE float32, 45 tables x
16384 floats, no header (2 949 120 bytes). `builtin-high-orders.z16` holds the 20
Stellhorn tables of orders 4..7 in a compact form the plug-in decodes once per band
and process when it is prepared (3 563 520 bytes as float; see "High orders").
`builtin-tables.sha256` and `builtin-high-orders.sha256` are their checksums as
`sha256sum` prints them (`sha256sum -c builtin-tables.sha256` in this folder
verifies one). The files are written by `sferavox-design-filters`
(tools/builtintables); do not edit them by hand.

## Layout

- Table index = band * 9 + slot.
- Bands 0..4 (the plug-in's rate bands 1..5) are made for 44100, 48000, 88200,
  96000 and 192000 Hz.
- Slots: 0 StartupSet (third order), 1/2/3 Youtube 360 orders 1/2/3, 4/5/6
  Stellhorn orders 1/2/3, 7 Facebook 360 second order (also used for first-order
  input), 8 Facebook 360 third order.
- Slots 9..12 (in `builtin-high-orders.z16`): Stellhorn orders 4, 5, 6, 7, with
  (order + 1)^2 = 25, 36, 49, 64 ACN channels per ear.
- Within a table: ear-major (ear 0 = left), then ACN channel 0..15 (SN3D input;
  0..(order + 1)^2 - 1 for slots 9..12),
  then tap 0..511. Channels above the table's order are zero; taps beyond a
  filter's length are zero. A table's length (last non-zero tap + 1 over both
  ears and all channels) is fixed per slot and band.
- Youtube 360 and Facebook 360 are left/right symmetric: the right-ear filter is
  the negated left-ear filter for channels 1, 4, 5, 9, 10, 11 (m < 0) and equal to
  it for all others, bit for bit. Stellhorn and StartupSet keep the measured
  head's own left and right ears.
- The whole of each set is delayed so that the main peak of W (the largest |tap|
  of channel 0 over both ears) lies on a fixed tap: Stellhorn 89, 96, 177, 193
  in bands 0..3 (2.0 ms) and 160 in band 4 (0.83 ms, see "Accuracy");
  StartupSet and Facebook 360 at 0.67 ms, Youtube 360 at 0.83 ms (the "W peak"
  column below).

## Source and licence

Designed from the Neumann KU100 dummy-head HRIR set of FH Köln (now TH Köln),
B. Bernschütz, "A Spherical Far Field HRIR/HRTF Compilation of the Neumann KU 100",
AIA/DAGA 2013: `FHK_HRIR_L2354.sofa`, 2354 directions on a Lebedev grid, 128 taps
at 48 kHz, licensed CC BY-SA 3.0. `builtin-tables.f32` is derived from it and is
shared under the same licence, CC BY-SA 3.0 (see NOTICE at the project root).

## Regenerating

```sh
cmake -S . -B build-design -DSFERAVOX_BUILD_PLUGIN=OFF -DSFERAVOX_BUILD_TESTS=OFF -DSFERAVOX_BUILD_BENCH=OFF
cmake --build build-design --target sferavox-design-filters
build-design/tools/builtintables/sferavox-design-filters           # rewrites this folder
build-design/tools/builtintables/sferavox-design-filters --check   # exit 0 if the committed tables are reproduced exactly
```

The measurement is read from `../shared/sofa/FHK_HRIR_L2354.sofa` relative to
the project root (`--sofa PATH` for another place); `--help` describes the method
and each set. The design is deterministic: fixed iteration counts, one thread,
FFT, resampler and linear algebra on fixed, scalar code paths, no fused
multiply-add. A release build designs the tables in about four minutes, nearly
all of it the band-level refinement of orders 4..7 (`--check` skips the
accuracy report, which takes half a minute more).

## Method

Magnitude least squares per ear, at 48 kHz with an FFT of 512: up to 1.5 kHz a
complex least-squares fit of the measured responses in the SN3D harmonic domain,
weighted with the grid's quadrature weights (this keeps the interaural time
differences); above it a fit of the magnitudes only, with the phase carried over
from the bin below and refined in 10 iterations per bin. Above 1.5 kHz each
direction is weighted by 1 / (|H|^2 + 0.25 mean |H|^2), so relative level is
fitted and the quiet far ear counts, and the magnitudes fitted are smoothed over
a sixth of an octave.

- Youtube 360: that fit alone, of a symmetric head (left ear as measured, right
  ear at azimuth a = left ear at -a).
- Stellhorn: the measured head; at orders 1 and 2 also the diffuse-field
  covariance constraint above 1.5 kHz (per bin the 2x2 ear mix closest to no
  change that gives each ear the head's diffuse-field energy and the head's
  interaural coherence). At third order the fit alone is close to the head's
  coherence and the constraint would cost per-direction level accuracy, so it
  is not applied there.
- Facebook 360: symmetric, with the covariance constraint, and diffuse-field
  equalised (minimum phase, third-octave smoothed, limited to ±12 dB).
- StartupSet: the measured head at third order, 128 taps at 48 kHz.
- Stellhorn orders 4..7: as third order, the fit alone, but the complex fit
  reaches 2 kHz (a decoder of fifth order follows the head's phase well past
  1.5 kHz; the ITD error drops from 10 to 4 µs) and 30 phase iterations per bin,
  then refined towards the head's band levels (below).

### Band-level refinement (Stellhorn orders 4..7)

The magnitude fit matches each ear's linear magnitude bin by bin, one ear at a
time; the ear hears level per band, in dB, and the difference between the ears.
After the fit, both ears' filters of a high-order set are changed together
(tools/builtintables/BandLevelRefinement.h) to minimise, over the measured
directions (quadrature weights) and the third octaves from 1 to 16 kHz,
8 x rho(ILD error) + 0.5 x (left error^2 + right error^2) / 4, errors in dB of
the band levels, rho(e) = e^2 / 2 up to 0.5 dB and growing with |e| beyond
(pseudo-Huber), in 1500 fixed steps of a limited-memory quasi-Newton method
(L-BFGS) from the fit. What the fit got right is held: the bins outside the
fitted bands keep their values, and each direction's interaural cross-spectrum
keeps its value where the time differences are read (weighted by the ITD's
1.5 kHz low-pass). The change is a sum of filters that lie between 0.8 ms
before and 1.8 ms after the W peak (quarter-millisecond Hann ramps), the room
the shortest table (192 kHz: 0.83 ms before, 1.83 ms after) has, so every
band's table keeps it whole. At 48 kHz, against the fit alone (orders 4..7):
ILD error 0.77, 0.65, 0.56, 0.49 dB before, level error 0.50, 0.41, 0.35,
0.31 dB and ITD error 5.9, 4.1, 2.8, 2.4 µs before; the figures after are in
the table below.

Converted to the other rates with soxr (very high quality, linear phase) and cut
to each table's length by a least-squares fit (equal weight per octave) of a
filter that ends in a half-Hann fade of 0.5 ms (at most half the span after the
W peak) rather than by a plain cut.

## High orders

`builtin-high-orders.z16`: the bytes "SVZ1", the band count (5) as a little-endian
uint32, per band the offset and size of its data (uint32 each), then each band's
data deflated with zlib. Inflated, a band holds per order 4..7, ear and channel a
float32 scale and 512 int16 taps (tap = scale x value; scale = the filter's
largest |tap| / 32767). The plug-in decodes a band on first demand into storage
shared by every instance; the largest difference from the designed float taps is
96 dB below the filter's peak (the evaluation below is of the decoded tables).
`--check` compares the decoded tables, not the deflated bytes (zlib versions may
deflate differently).

## Accuracy

A plane wave from each of the 2354 measured directions, encoded at the table's
order and decoded with the table at the table's own rate, against the measured
responses converted to that rate with soxr. Level error: mean absolute difference
of the third-octave band levels, 100 Hz to 16 kHz ("from 2.5 kHz": the bands from
2.5 to 16 kHz), over directions and both ears. ILD error: mean absolute error of
the interaural level difference over the same bands and directions. ITD: lag of
the maximum of the cross-correlation of the two ears below 1.5 kHz, decoded
against measured. DF coherence error: mean over the bands of the absolute error
of the diffuse-field interaural coherence. The symmetric sets (Youtube 360,
Facebook 360) are compared with the symmetric head they are made from; Facebook
360 after its own equalisation.

)";
    text << formatMarkdown(report.rows) << "\n";
    text << R"(A table of 512 taps spans 2.67 ms at 192 kHz, against 5.3 ms and more in the
other bands. The Stellhorn sets carry their W peak at 2.0 ms in bands 0..3; at
192 kHz that would leave 0.67 ms after the peak, too short for the far ear's
response (a source at 90° would keep an ITD of about 120 µs of its 770). Band 4
therefore places their peak at 0.83 ms (tap 160), as Youtube 360 everywhere:
1.83 ms remain after it, and the set's early pre-ringing that falls before tap 0
and the tail beyond the table's end each hold less than 0.1 % of its energy.

### 192 kHz against 48 kHz

The band-4 tables beside the same slot's 48 kHz table, evaluated at 192 kHz and
at 176.4 kHz, where the plug-in plays them converted to that rate (each filter
resampled with soxr, 471 of the 512 taps in use; the reference there is the
measurement converted to 176.4 kHz). In brackets the difference from the 48 kHz
figure; "within" when the level errors (all bands, from 2.5 kHz, ILD) are at most
0.15 dB and the mean ITD error at most 10 µs above it.

)";
    text << formatComparison(report, true) << "\n";
    text << (isHighBandWithinAllowance(report) ? "Every band-4 table is within that allowance at 192 and at 176.4 kHz.\n\n"
                                               : "NOT every band-4 table is within that allowance at 192 and at 176.4 kHz.\n\n");
    text << R"(The measured head against its own mirror image (left ear as measured, right ear =
left ear at -azimuth), 48 kHz: )"
         << describeResult(report.mirroredHead) << R"(. That difference is part of every symmetric set's error against the head as
measured, which is, at 48 kHz:

)";
    text << formatMarkdown(report.symmetricAsMeasured) << "\n";
    text << "Targets (third order, 48 kHz): ILD error ≤ 1.0 dB, level error from 2.5 kHz ≤ 3.0 dB, ITD error ≤ 30 µs.\n\n"
         << report.targets;

    return text.str();
}
// Designs the Stellhorn sets of orders 3..7 alone, decodes the high orders from
// their compact form and evaluates them at 48 kHz: exit status 0 when the
// high-order targets are met.
int runAccuracyCheck(const HrirMeasurement& measurement, const std::vector<double>& weights, const MagLsDesigner& designer)
{
    constexpr int thirdOrderSlot = FilterTables::firstHighOrderSlot - 3;
    auto design = designAll(designer, thirdOrderSlot);
    // Slots 7 and 8 are not needed here.
    design.slots[(size_t) thirdOrderSlot + 1] = {};
    design.slots[(size_t) thirdOrderSlot + 2] = {};
    if (! design.valid)
        return 1;
    const auto decodedBands = unpackAll(packHighOrders(design));
    if (decodedBands.empty())
    {
        std::fprintf(stderr, "error: the compact high-order tables do not decode\n");
        return 1;
    }

    AccuracyEvaluator evaluator(measurement, weights);
    std::vector<ReportRow> rows;
    for (int slot = thirdOrderSlot; slot < FilterTables::numSlots; ++slot)
    {
        if (slot > thirdOrderSlot && slot < FilterTables::firstHighOrderSlot)
            continue;
        const auto& definition = FilterTables::getSlots()[(size_t) slot];
        const auto table = playedTable(design, decodedBands, referenceBand, slot);
        const int channels = FilterTables::getTableChannels(definition.design.order);
        ReportRow row;
        row.band = referenceBand;
        row.slot = slot;
        row.rate = FilterTables::bandRates[(size_t) referenceBand];
        row.length = FilterTables::measureLength(table.data(), channels);
        row.peak = FilterTables::findPeakTap(table.data(), channels);
        row.fade = design.slots[(size_t) slot].fadeLengths[(size_t) referenceBand];
        row.result =
            evaluator.evaluate(table.data(), definition.design.order, row.rate, AccuracyEvaluator::Reference::measured, nullptr, channels);
        rows.push_back(row);
    }
    std::printf("%s\n", formatText(rows).c_str());
    std::string misses;
    if (! meetsHighOrderTargets(rows, misses))
    {
        std::fprintf(stderr, "accuracy check failed: %s\n", misses.c_str());
        return 1;
    }
    std::printf("accuracy check passed: orders 4..7 each better than the one below; from fifth order ILD <= %.1f dB, ITD <= %.0f µs\n",
                highOrderIldTargetDb, highOrderItdTargetMicroseconds);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    const int parsed = parseArguments(argc, argv, options);
    if (parsed >= 0)
        return parsed;

    const auto start = std::chrono::steady_clock::now();

    // Fixed blocking of the matrix products (and so their rounding) on every machine.
    Eigen::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024);
    Resample::useScalarCode();

    const auto harmonicsProblem = SphericalHarmonics::selfCheck();
    if (! harmonicsProblem.empty())
    {
        std::fprintf(stderr, "error: %s\n", harmonicsProblem.c_str());
        return 1;
    }

    HrirMeasurement measurement;
    const auto loadProblem = measurement.load(options.sofaPath);
    if (! loadProblem.empty())
    {
        std::fprintf(stderr, "error: %s: %s\n", options.sofaPath.c_str(), loadProblem.c_str());
        return 1;
    }
    if (measurement.getSampleRate() != 48000.0 || ! measurement.isGridMirrorSymmetric() || measurement.getLength() > designFftSize / 2)
    {
        std::fprintf(stderr, "error: the design needs responses of at most %d taps at 48 kHz on a left/right symmetric grid\n",
                     designFftSize / 2);
        return 1;
    }
    std::printf("Measurement: %s\n  %d directions, %d taps at %.0f Hz, receiver %d is the left ear\n", options.sofaPath.c_str(),
                measurement.getNumDirections(), measurement.getLength(), measurement.getSampleRate(),
                measurement.wereReceiversSwapped() ? 1 : 0);

    std::vector<HrirMeasurement::Direction> directions;
    for (int q = 0; q < measurement.getNumDirections(); ++q)
        directions.push_back(measurement.getDirection(q));
    const auto weights = SphericalHarmonics::computeQuadratureWeights(directions, quadratureOrder);
    if (weights.empty())
    {
        std::fprintf(stderr, "error: the grid has no positive quadrature exact to order %d\n", quadratureOrder);
        return 1;
    }

    const MagLsDesigner designer(measurement, weights, designFftSize);
    if (options.accuracyCheck)
        return runAccuracyCheck(measurement, weights, designer);

    const auto design = designAll(designer);
    const double designSeconds = secondsSince(start);
    std::printf("Designed %d tables in %.1f s (resampler engine %s)\n", FilterTables::numBands * FilterTables::numSlots, designSeconds,
                Resample::getEngineName().c_str());
    if (! design.valid)
        return 1;

    const auto bytes = toLittleEndianBytes(design.allTables);
    const auto highOrders = packHighOrders(design);
    const auto decodedBands = unpackAll(highOrders);
    if (decodedBands.empty())
    {
        std::fprintf(stderr, "error: the compact high-order tables do not decode\n");
        return 1;
    }
    std::printf("High orders: %zu bytes compact (%zu as float), largest error %.1f dB below the filter's peak\n", highOrders.size(),
                sizeof(float) * BuiltInFilters::highOrderBandSize * FilterTables::numBands, measureCompactError(design, decodedBands));
    const fs::path outputDirectory = options.outputDirectory;
    if (options.check)
    {
        const int tablesStatus = runCheck(outputDirectory, bytes);
        const int highStatus = checkHighOrders(outputDirectory, highOrders);
        return tablesStatus != 0 ? tablesStatus : highStatus;
    }

    auto writeProblem = writeTables(outputDirectory, bytes);
    if (writeProblem.empty())
        writeProblem = writeHighOrders(outputDirectory, highOrders);
    if (! writeProblem.empty())
    {
        std::fprintf(stderr, "error: %s\n", writeProblem.c_str());
        return 1;
    }
    std::printf("Wrote %s and %s (sha256 %s), %s and %s\n", (outputDirectory / tablesFileName).c_str(), checksumFileName,
                computeSha256Hex(bytes.data(), bytes.size()).c_str(), highOrderFileName, highOrderChecksumFileName);
    if (! options.report)
        return 0;

    const auto reportStart = std::chrono::steady_clock::now();
    const auto report = makeReport(measurement, weights, designer, design, decodedBands);
    std::printf(
        "\nAccuracy (%d directions; each table at its own rate; symmetric sets against the symmetric head they are made from):\n\n%s\n",
        measurement.getNumDirections(), formatText(report.rows).c_str());
    std::printf("The measured head against its mirror image, 48 kHz: %s\n\n", describeResult(report.mirroredHead).c_str());
    std::printf("Symmetric sets against the head as measured, 48 kHz:\n\n%s\n", formatText(report.symmetricAsMeasured).c_str());
    std::printf("Band 4 against 48 kHz (in brackets the difference; within: levels <= +%.2f dB, mean ITD <= +%.0f µs):\n\n%s",
                allowedLevelDb, allowedItdMicroseconds, formatComparison(report, false).c_str());
    std::printf("%s band-4 table is within that allowance at 192 kHz\n\n", isHighBandWithinAllowance(report) ? "Every" : "NOT every");
    std::printf("Targets (third order, 48 kHz: ILD <= 1.0 dB, from 2.5 kHz <= 3.0 dB, ITD <= 30 µs):\n%s\n", report.targets.c_str());

    const auto readme = makeReadme(report);
    if (const auto problem = ToolFiles::replaceFile(outputDirectory / readmeFileName, readme.data(), readme.size()); ! problem.empty())
    {
        std::fprintf(stderr, "error: %s\n", problem.c_str());
        return 1;
    }
    std::printf("Wrote %s\nDesign %.1f s, accuracy report %.1f s, total %.1f s\n", (outputDirectory / readmeFileName).c_str(),
                designSeconds, secondsSince(reportStart), secondsSince(start));
    return 0;
}
