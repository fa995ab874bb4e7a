#include "sofa/SofaReader.h"
#include "engine/Ambisonics.h"

#include "design/FilterDesign.h"

#include <netcdf.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
// netCDF and the HDF5 library under it keep global state without locks.
std::mutex& netcdfMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<bool> useChildProcess{ true };

std::mutex helperPathMutex;
std::string helperPathOverride; // guarded by helperPathMutex

template <typename T> std::unique_ptr<T[]> allocateArray(size_t count)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// Closes the file however the read ends.
struct OpenFile
{
    int id = 0;
    bool isOpen = false;

    ~OpenFile()
    {
        if (isOpen)
            nc_close(id);
    }
};

// A text attribute of at most maxConventionLength characters; false when it is
// absent, of another type or longer.
bool textAttribute(int file, int variable, const char* name, std::string& text)
{
    nc_type type = NC_NAT;
    size_t length = 0;
    if (nc_inq_attlen(file, variable, name, &length) != NC_NOERR || length > SofaReader::maxConventionLength)
        return false;
    if (nc_inq_atttype(file, variable, name, &type) != NC_NOERR)
        return false;

    // Several netCDF-4 writers store text as one string rather than characters.
    if (type == NC_STRING)
    {
        char* value = nullptr;
        if (length != 1 || nc_get_att_string(file, variable, name, &value) != NC_NOERR)
            return false;
        const bool fits = value != nullptr && std::strlen(value) <= SofaReader::maxConventionLength;
        if (fits)
            text.assign(value);
        nc_free_string(1, &value);
        return fits;
    }
    if (type != NC_CHAR)
        return false;

    char buffer[SofaReader::maxConventionLength + 1];
    if (nc_get_att_text(file, variable, name, buffer) != NC_NOERR)
        return false;
    text.assign(buffer, length);
    while (! text.empty() && text.back() == '\0')
        text.pop_back();
    return true;
}

// A global text attribute that begins with `prefix` (byte for byte); `text`
// receives the attribute.
bool conventionBeginsWith(int file, const char* name, const char* prefix, std::string& text)
{
    text.clear();
    if (! textAttribute(file, NC_GLOBAL, name, text))
        return false;
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The dimension lengths of a variable; false when it has more than `capacity`
// dimensions or cannot be queried.
bool variableShape(int file, int variable, size_t* lengths, int capacity, int& numDims, int& firstDim)
{
    int dims[NC_MAX_VAR_DIMS];
    if (nc_inq_varndims(file, variable, &numDims) != NC_NOERR || numDims < 0 || numDims > capacity)
        return false;
    if (nc_inq_vardimid(file, variable, dims) != NC_NOERR)
        return false;
    for (int d = 0; d < numDims; ++d)
        if (nc_inq_dimlen(file, dims[d], &lengths[d]) != NC_NOERR)
            return false;
    firstDim = numDims > 0 ? dims[0] : -1;
    return true;
}

// Lower-case words of a units text, split at commas and spaces.
std::vector<std::string> unitWords(const std::string& text)
{
    std::vector<std::string> words(1);
    for (char c : text)
    {
        if (c == ',' || std::isspace((unsigned char) c))
        {
            if (! words.back().empty())
                words.emplace_back();
        }
        else
        {
            words.back() += (char) std::tolower((unsigned char) c);
        }
    }
    if (words.back().empty())
        words.pop_back();
    return words;
}

// The words are lower case already.
bool isDegree(const std::string& word)
{
    return word == "degree" || word == "degrees" || word == "deg";
}

bool isMetre(const std::string& word)
{
    return word == "metre" || word == "meter" || word == "metres" || word == "meters" || word == "m";
}

// The value netCDF hands out for data never written: the variable's _FillValue,
// or the default of its type. False when the variable has none (fill mode off,
// or a type whose fill value is no number we compare with).
bool fillValueOf(int file, int variable, double& fill)
{
    if (nc_get_att_double(file, variable, "_FillValue", &fill) == NC_NOERR)
        return true;
    nc_type type = NC_NAT;
    int noFill = 0;
    if (nc_inq_vartype(file, variable, &type) != NC_NOERR || nc_inq_var_fill(file, variable, &noFill, nullptr) != NC_NOERR || noFill != 0)
        return false;
    switch (type)
    {
        case NC_DOUBLE:
            fill = NC_FILL_DOUBLE;
            return true;
        case NC_FLOAT:
            fill = (double) NC_FILL_FLOAT;
            return true;
        case NC_INT:
            fill = NC_FILL_INT;
            return true;
        case NC_UINT:
            fill = NC_FILL_UINT;
            return true;
        case NC_SHORT:
            fill = NC_FILL_SHORT;
            return true;
        case NC_USHORT:
            fill = NC_FILL_USHORT;
            return true;
        case NC_BYTE:
            fill = NC_FILL_BYTE;
            return true;
        case NC_UBYTE:
            fill = NC_FILL_UBYTE;
            return true;
        default:
            return false;
    }
}

// The measurements the classic design plays, in file order: the nearest to each
// of its loudspeaker directions. Azimuths are already within 0..360.
std::vector<size_t> classicMeasurementsOf(const float* azimuths, const float* elevations, const float* distances, size_t m)
{
    std::vector<size_t> chosen;
    for (const auto& direction : FilterDesign::directions)
        chosen.push_back((size_t) FilterDesign::findNearestMeasurement(azimuths, elevations, distances, (int) m, direction.targetAzimuth,
                                                                       direction.targetElevation, FilterDesign::targetDistance));
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

enum class PositionKind
{
    spherical,
    cartesian,
    unknown
};

// SourcePosition's coordinates from its Type and Units. A file that states
// neither is taken as spherical in degrees and metres, as most files are.
PositionKind positionKind(int file, int variable)
{
    std::string type, units;
    const bool hasType = textAttribute(file, variable, "Type", type);
    const bool hasUnits = textAttribute(file, variable, "Units", units);
    if (! hasType && nc_inq_attlen(file, variable, "Type", nullptr) == NC_NOERR)
        return PositionKind::unknown; // present but not a readable text
    if (! hasUnits && nc_inq_attlen(file, variable, "Units", nullptr) == NC_NOERR)
        return PositionKind::unknown;

    for (auto& c : type)
        c = (char) std::tolower((unsigned char) c);
    const auto words = unitWords(units);
    if (! hasType || type == "spherical")
    {
        if (! hasUnits || (words.size() == 3 && isDegree(words[0]) && isDegree(words[1]) && isMetre(words[2])))
            return PositionKind::spherical;
        return PositionKind::unknown;
    }
    if (type == "cartesian")
    {
        if (! hasUnits || (words.size() == 1 && isMetre(words[0])) ||
            (words.size() == 3 && isMetre(words[0]) && isMetre(words[1]) && isMetre(words[2])))
            return PositionKind::cartesian;
    }
    return PositionKind::unknown;
}

// A convention text fit to show: printable characters only, not too long.
std::string shownConvention(const std::string& text)
{
    constexpr size_t longest = 60;
    std::string shown;
    for (char c : text.substr(0, longest))
        shown += std::isprint((unsigned char) c) ? c : '?';
    if (text.size() > longest)
        shown += "...";
    return shown;
}
} // namespace

const char* describeSofaReadError(SofaReadError error) noexcept
{
    switch (error)
    {
        case SofaReadError::none:
            return "";
        case SofaReadError::fileNotFound:
            return "file not found";
        case SofaReadError::unreadableFile:
            return "damaged file";
        case SofaReadError::noDimensions:
        case SofaReadError::noMeasurements:
            return "no measurements in the file";
        case SofaReadError::notSofa:
            return "not a SOFA file";
        case SofaReadError::notSimpleFreeFieldHrir:
            return "not an HRTF set";
        case SofaReadError::notSimpleHeadphoneIr:
            return "not a set of headphone responses";
        case SofaReadError::missingSamplingRate:
            return "no sampling rate in the file";
        case SofaReadError::tooLarge:
            return "file too large";
        case SofaReadError::outOfMemory:
            return "out of memory";
        case SofaReadError::missingDataIR:
            return "no impulse responses in the file";
        case SofaReadError::wrongShapeOfDataIR:
            return "impulse responses not laid out as measurement, ear, sample";
        case SofaReadError::unreadableDataIR:
            return "damaged impulse responses";
        case SofaReadError::sampleValuesOutOfRange:
            return "sample values out of range";
        case SofaReadError::missingSourcePosition:
            return "no source positions in the file";
        case SofaReadError::unreadableSourcePosition:
            return "damaged source positions";
        case SofaReadError::unknownPositionUnits:
            return "positions in unknown units";
        case SofaReadError::unwrittenData:
            return "damaged file";
        case SofaReadError::wrongShapeOfDataDelay:
            return "delays not laid out per ear";
        case SofaReadError::unreadableDataDelay:
            return "damaged delays";
    }
    return "damaged file";
}

std::string describeSofaReadError(SofaReadError error, const SofaReadDetails& details)
{
    std::string text = describeSofaReadError(error);
    if ((error == SofaReadError::notSimpleFreeFieldHrir || error == SofaReadError::notSimpleHeadphoneIr) && ! details.convention.empty())
        text += ": its convention is " + shownConvention(details.convention);
    return text;
}

namespace
{
constexpr int childUnavailable = -2;

// A read's results before they are handed over to a record: float samples
// (converted, normalised and limited as HrirSet documents), or double samples as
// the file stores them.
template <typename Sample> struct ReadParts
{
    using Record = HrirRecord<Sample>;
    static constexpr bool asStored = ! Record::isFloat;
    using Delay = typename Record::Delay;
    using Rate = typename Record::Rate;

    int fileId = 0;
    size_t m = 0, kept = 0;
    Rate rate = 0;
    std::unique_ptr<Sample[]> azimuths, elevations, distances;
    std::unique_ptr<Delay[]> delays;
    std::unique_ptr<Sample[]> responses;

    // Hands the arrays over to `record`.
    void moveInto(Record& record)
    {
        typename Record::Arrays arrays{ std::move(azimuths), std::move(elevations), std::move(distances), std::move(delays),
                                        std::move(responses) };
        record.adopt(fileId, rate, (int) m, (int) kept, std::move(arrays));
    }
};

int getVarOf(int file, int variable, int* out)
{
    return nc_get_var_int(file, variable, out);
}

int getVarOf(int file, int variable, double* out)
{
    return nc_get_var_double(file, variable, out);
}

int getVaraOf(int file, int variable, const size_t* start, const size_t* count, float* out)
{
    return nc_get_vara_float(file, variable, start, count, out);
}

int getVaraOf(int file, int variable, const size_t* start, const size_t* count, double* out)
{
    return nc_get_vara_double(file, variable, start, count, out);
}

// The reading steps proper, in this process; the caller holds the netCDF lock.
template <typename Sample>
int readWithNetcdf(const std::string& path, ReadParts<Sample>& parts, SofaReadError& error, SofaReadDetails& details,
                   SofaReader::Contents contents = SofaReader::Contents::hrirs)
{
    const bool headphones = contents == SofaReader::Contents::headphoneResponses;
    constexpr bool asStored = ReadParts<Sample>::asStored;
    using Delay = typename ReadParts<Sample>::Delay;

    auto fail = [&error](SofaReadError reason)
    {
        error = reason;
        return -1;
    };

    OpenFile file;
    if (nc_open(path.c_str(), NC_NOWRITE, &file.id) != NC_NOERR)
        return fail(SofaReadError::unreadableFile);
    file.isOpen = true;

    // M and N: the last dimension whose name begins with that letter.
    int numDims = 0;
    if (nc_inq(file.id, &numDims, nullptr, nullptr, nullptr) != NC_NOERR)
        return fail(SofaReadError::unreadableFile);

    bool foundM = false, foundN = false;
    size_t m = 0, n = 0;
    for (int d = 0; d < numDims; ++d)
    {
        char name[NC_MAX_NAME + 1] = {};
        size_t length = 0;
        if (nc_inq_dim(file.id, d, name, &length) != NC_NOERR)
            return fail(SofaReadError::unreadableFile);
        if (name[0] == 'M')
        {
            m = length;
            foundM = true;
        }
        else if (name[0] == 'N')
        {
            n = length;
            foundN = true;
        }
    }
    if (! foundM || ! foundN)
        return fail(SofaReadError::noDimensions);
    if (m == 0 || n == 0)
        return fail(SofaReadError::noMeasurements);

    std::string convention;
    if (! conventionBeginsWith(file.id, "Conventions", "SOFA", convention))
        return fail(SofaReadError::notSofa);
    if (! conventionBeginsWith(file.id, "SOFAConventions", headphones ? "SimpleHeadphoneIR" : "SimpleFreeFieldHRIR", convention))
    {
        details.convention = convention;
        return fail(headphones ? SofaReadError::notSimpleHeadphoneIr : SofaReadError::notSimpleFreeFieldHrir);
    }

    // Data.SamplingRate: at least 1 Hz. A rate of 0, one that is no number and
    // the fill value of a rate never written say nothing about the measurement.
    int variable = 0;
    double storedRate = 0.0;
    const size_t origin[NC_MAX_VAR_DIMS] = {};
    if (nc_inq_varid(file.id, "Data.SamplingRate", &variable) != NC_NOERR ||
        nc_get_var1_double(file.id, variable, origin, &storedRate) != NC_NOERR ||
        ! (storedRate >= 1.0 && storedRate <= (double) std::numeric_limits<uint32_t>::max()))
        return fail(SofaReadError::missingSamplingRate);
    const auto rate = (typename ReadParts<Sample>::Rate) storedRate; // whole hertz for the record, as before

    // Data.IR: exactly (M, 2, N). Its size is judged from the dimensions, before
    // any memory is asked for: only the first maxKeptSamples of each response are
    // kept (all of them when read as stored), and those may not exceed
    // maxResponseBytes.
    size_t shape[NC_MAX_VAR_DIMS] = {};
    int rank = 0, firstDim = -1, responseVariable = 0;
    if (nc_inq_varid(file.id, "Data.IR", &responseVariable) != NC_NOERR)
        return fail(SofaReadError::missingDataIR);
    if (! variableShape(file.id, responseVariable, shape, NC_MAX_VAR_DIMS, rank, firstDim) || rank != 3 || shape[0] != m || shape[1] != 2 ||
        shape[2] != n)
        return fail(SofaReadError::wrongShapeOfDataIR);
    const size_t kept = asStored ? n : std::min(n, (size_t) HrirSet::maxKeptSamples);
    // Room responses are long, and a set of many of them exceeds the limit; the
    // classic design they are played with takes only the measurements nearest to
    // its loudspeaker directions, so such a set keeps those (not when read as
    // stored, where a tool must see the whole set).
    const bool keepsAll = m <= HrirSet::maxResponseBytes / (sizeof(Sample) * 2 * kept);
    // Headphone responses are not thinned: each measurement counts alike.
    if (! keepsAll && (asStored || headphones || m > SofaReader::maxThinnedMeasurements))
        return fail(SofaReadError::tooLarge);

    auto newAzimuths = allocateArray<Sample>(m);
    auto newElevations = allocateArray<Sample>(m);
    auto newDistances = allocateArray<Sample>(m);
    auto newDelays = allocateArray<Delay>(2 * m);
    if (! newAzimuths || ! newElevations || ! newDistances || ! newDelays)
        return fail(SofaReadError::outOfMemory);
    std::fill(newDelays.get(), newDelays.get() + 2 * m, 0);

    // SourcePosition: columns 0, 1 and 2 of the first M rows, spherical or
    // cartesian. Headphone responses carry no direction the design uses: there
    // they are not read and stay 0.
    Sample* columns[3] = { newAzimuths.get(), newElevations.get(), newDistances.get() };
    for (auto* column : columns)
        std::fill(column, column + m, Sample(0));
    if (! headphones)
    {
        if (nc_inq_varid(file.id, "SourcePosition", &variable) != NC_NOERR)
            return fail(SofaReadError::missingSourcePosition);
        if (nc_inq_varndims(file.id, variable, &rank) != NC_NOERR || rank != 2)
            return fail(SofaReadError::unreadableSourcePosition);
        const PositionKind kind = positionKind(file.id, variable);
        if (kind == PositionKind::unknown)
            return fail(SofaReadError::unknownPositionUnits);
        for (size_t k = 0; k < 3; ++k)
        {
            const size_t start[2] = { 0, k };
            const size_t count[2] = { m, 1 };
            if (getVaraOf(file.id, variable, start, count, columns[k]) != NC_NOERR)
                return fail(SofaReadError::unreadableSourcePosition);
        }
        // A position that is no number is as damaged as one netCDF cannot convert.
        double fill = 0.0;
        const bool hasFill = fillValueOf(file.id, variable, fill) && fill != 0.0;
        for (size_t j = 0; j < m; ++j)
        {
            for (auto* column : columns)
                if (! std::isfinite(column[j]))
                    return fail(SofaReadError::unreadableSourcePosition);
            if (hasFill && newAzimuths[j] == (Sample) fill && newElevations[j] == (Sample) fill && newDistances[j] == (Sample) fill)
                return fail(SofaReadError::unwrittenData);
        }
        if (kind == PositionKind::cartesian)
        {
            // x to the front, y to the left, z up; azimuth counted from the front
            // toward the left.
            constexpr double degreesPerRadian = 180.0 / Ambisonics::pi;
            for (size_t j = 0; j < m; ++j)
            {
                const double x = newAzimuths[j], y = newElevations[j], z = newDistances[j];
                const double horizontal = std::hypot(x, y);
                newAzimuths[j] = (Sample) (std::atan2(y, x) * degreesPerRadian);
                newElevations[j] = (Sample) (std::atan2(z, horizontal) * degreesPerRadian);
                newDistances[j] = (Sample) std::hypot(horizontal, z);
            }
        }
    }
    if constexpr (! asStored)
        for (size_t j = 0; j < m; ++j)
            if (newAzimuths[j] < 0.0f)
                newAzimuths[j] = (float) (newAzimuths[j] + 360.0);

    // Data.Delay: absent means no delays; otherwise (I, 2) for all measurements
    // or (M, 2) for each.
    char firstDimName[NC_MAX_NAME + 1] = {};
    if (nc_inq_varid(file.id, "Data.Delay", &variable) == NC_NOERR)
    {
        if (! variableShape(file.id, variable, shape, NC_MAX_VAR_DIMS, rank, firstDim) || rank != 2 || shape[1] != 2 ||
            nc_inq_dimname(file.id, firstDim, firstDimName) != NC_NOERR)
            return fail(SofaReadError::wrongShapeOfDataDelay);

        if (std::strcmp(firstDimName, "I") == 0 && shape[0] == 1)
        {
            std::conditional_t<asStored, double, int> pair[2] = {};
            if (getVarOf(file.id, variable, pair) != NC_NOERR)
                return fail(SofaReadError::unreadableDataDelay);
            for (size_t j = 0; j < m; ++j)
            {
                newDelays[2 * j] = pair[0];
                newDelays[2 * j + 1] = pair[1];
            }
        }
        else if (std::strcmp(firstDimName, "M") == 0 && shape[0] == m)
        {
            static_assert(sizeof(int) == sizeof(int32_t), "delays are read as int");
            if constexpr (asStored)
            {
                if (getVarOf(file.id, variable, newDelays.get()) != NC_NOERR)
                    return fail(SofaReadError::unreadableDataDelay);
            }
            else
            {
                if (getVarOf(file.id, variable, reinterpret_cast<int*>(newDelays.get())) != NC_NOERR)
                    return fail(SofaReadError::unreadableDataDelay);
            }
        }
        else
        {
            return fail(SofaReadError::wrongShapeOfDataDelay);
        }

        double delayFill = 0.0;
        if (fillValueOf(file.id, variable, delayFill) && delayFill != 0.0 &&
            std::all_of(newDelays.get(), newDelays.get() + 2 * m, [delayFill](Delay d) { return d == (Delay) delayFill; }))
            return fail(SofaReadError::unwrittenData);

        // The delays belong to the responses whatever their length: short sets
        // often hold only the part after the onset and keep the onsets, and with
        // them the interaural time difference, here. A negative delay means none.
        if constexpr (! asStored)
            for (size_t i = 0; i < 2 * m; ++i)
                newDelays[i] = std::clamp(newDelays[i], 0, HrirSet::maxDelay);
    }

    // The measurements kept: all of them, or those the classic design plays.
    std::vector<size_t> rows;
    if (! keepsAll)
    {
        if constexpr (! asStored)
            rows = classicMeasurementsOf(newAzimuths.get(), newElevations.get(), newDistances.get(), m);
        const size_t thinned = rows.size();
        auto keptAzimuths = allocateArray<Sample>(thinned);
        auto keptElevations = allocateArray<Sample>(thinned);
        auto keptDistances = allocateArray<Sample>(thinned);
        auto keptDelays = allocateArray<Delay>(2 * thinned);
        if (! keptAzimuths || ! keptElevations || ! keptDistances || ! keptDelays)
            return fail(SofaReadError::outOfMemory);
        for (size_t k = 0; k < thinned; ++k)
        {
            keptAzimuths[k] = newAzimuths[rows[k]];
            keptElevations[k] = newElevations[rows[k]];
            keptDistances[k] = newDistances[rows[k]];
            keptDelays[2 * k] = newDelays[2 * rows[k]];
            keptDelays[2 * k + 1] = newDelays[2 * rows[k] + 1];
        }
        newAzimuths = std::move(keptAzimuths);
        newElevations = std::move(keptElevations);
        newDistances = std::move(keptDistances);
        newDelays = std::move(keptDelays);
    }
    const size_t keptRows = keepsAll ? m : rows.size();
    const size_t sampleCount = keptRows * 2 * kept;

    // The responses, a few measurements at a time, each part checked as it comes:
    // a value that is not a finite number would poison every filter designed
    // from the set, and netCDF's fill value stands for data never written. Any
    // finite scale is fine: the design matches the level.
    auto newResponses = allocateArray<Sample>(sampleCount);
    if (! newResponses)
        return fail(SofaReadError::outOfMemory);
    Sample* samples = newResponses.get();
    double responseFill = 0.0;
    const bool responsesHaveFill = fillValueOf(file.id, responseVariable, responseFill) && responseFill != 0.0;
    const size_t rowsPerRead = keepsAll ? std::max((size_t) 1, ((size_t) 1 << 20) / (2 * kept)) : 1;
    Sample peak = 0;
    for (size_t first = 0; first < keptRows; first += rowsPerRead)
    {
        const size_t count = std::min(rowsPerRead, keptRows - first);
        const size_t start[3] = { keepsAll ? first : rows[first], 0, 0 };
        const size_t shapeRead[3] = { count, 2, kept };
        Sample* part = samples + first * 2 * kept;
        if (getVaraOf(file.id, responseVariable, start, shapeRead, part) != NC_NOERR)
            return fail(SofaReadError::unreadableDataIR);
        for (size_t response = 0; response < count * 2; ++response)
        {
            const Sample* values = part + response * kept;
            bool unwritten = responsesHaveFill, outOfRange = false;
            for (size_t i = 0; i < kept; ++i)
            {
                if (! std::isfinite(values[i]))
                    return fail(SofaReadError::unreadableDataIR);
                const Sample magnitude = std::abs(values[i]);
                outOfRange = outOfRange || magnitude >= SofaReader::unwrittenMagnitude;
                unwritten = unwritten && values[i] == (Sample) responseFill;
                peak = std::max(peak, magnitude);
            }
            if (unwritten)
                return fail(SofaReadError::unwrittenData);
            if (outOfRange)
                return fail(SofaReadError::sampleValuesOutOfRange);
        }
    }

    // Peak normalisation.
    if constexpr (! asStored)
        if (peak > 1.0f)
            for (size_t i = 0; i < sampleCount; ++i)
                samples[i] = samples[i] / peak;

    parts.fileId = file.id;
    parts.m = keptRows;
    parts.kept = kept;
    parts.rate = rate;
    parts.azimuths = std::move(newAzimuths);
    parts.elevations = std::move(newElevations);
    parts.distances = std::move(newDistances);
    parts.delays = std::move(newDelays);
    parts.responses = std::move(newResponses);
    error = SofaReadError::none;
    return 0;
}

// The record's read in this process; `set` is left alone unless it succeeds.
int readIntoSet(const std::string& path, HrirSet& set, SofaReadError& error, SofaReadDetails& details, SofaReader::Contents contents)
{
    ReadParts<float> parts;
    if (readWithNetcdf(path, parts, error, details, contents) != 0)
        return -1;
    parts.moveInto(set);
    return 0;
}

// The same in the reader helper; childUnavailable when it could not be started.
int readInChildProcess(const std::string& path, HrirSet& set, SofaReadError& error, SofaReadDetails& details,
                       SofaReader::Contents contents);

// A path that names no regular file, or a URL (netCDF would go to the network
// for a remote data set), is refused before any reader is started.
bool isLocalFile(const std::string& path)
{
    struct stat status;
    const bool isFile = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    return isFile && path.find("://") == std::string::npos;
}
} // namespace

namespace SofaReader
{
void setReadInChildProcess(bool shouldUseChild) noexcept
{
    useChildProcess.store(shouldUseChild);
}

bool readsInChildProcess() noexcept
{
    return useChildProcess.load();
}

void setReaderHelperPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(helperPathMutex);
    helperPathOverride = path;
}

std::string findReaderHelper()
{
    {
        std::lock_guard<std::mutex> lock(helperPathMutex);
        if (! helperPathOverride.empty())
            return ::access(helperPathOverride.c_str(), X_OK) == 0 ? helperPathOverride : std::string();
    }

    // Beside the binary that holds this code: the plug-in's shared object (in a
    // VST3 bundle's Contents/x86_64-linux or an LV2 bundle), or the program in the
    // build tree. `relative` is a folder relative to the binary's own.
    auto nearFile = [](const char* file, const char* relative) -> std::string
    {
        if (file == nullptr || file[0] == '\0')
            return {};
        char* real = ::realpath(file, nullptr);
        if (real == nullptr)
            return {};
        std::string candidate(real);
        std::free(real);
        candidate = candidate.substr(0, candidate.rfind('/') + 1) + relative + readerHelperName;
        // Started by its own path, without the "..".
        char* helper = ::realpath(candidate.c_str(), nullptr);
        if (helper == nullptr)
            return {};
        candidate = helper;
        std::free(helper);
        return ::access(candidate.c_str(), X_OK) == 0 ? candidate : std::string();
    };
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&SofaReader::findReaderHelper), &info) != 0)
    {
        auto helper = nearFile(info.dli_fname, "");
        if (! helper.empty())
            return helper;
    }
    if (auto helper = nearFile("/proc/self/exe", ""); ! helper.empty())
        return helper;
    // An installed program (prefix/bin) has it in prefix/lib/sferavox-hd, off PATH.
    return nearFile("/proc/self/exe", "../lib/sferavox-hd/");
}
} // namespace SofaReader

namespace
{
int readFloatRecord(const std::string& path, HrirSet& set, SofaReadError* error, SofaReadDetails* details, SofaReader::Contents contents)
{
    set.clear();

    SofaReadError reason = SofaReadError::fileNotFound;
    SofaReadDetails found;
    int result = -1;
    if (isLocalFile(path))
    {
        result = SofaReader::readsInChildProcess() ? readInChildProcess(path, set, reason, found, contents) : childUnavailable;
        if (result == childUnavailable)
        {
            std::lock_guard<std::mutex> lock(netcdfMutex());
            found.readInProcess = true;
            result = readIntoSet(path, set, reason, found, contents);
        }
    }
    if (result != 0)
        set.clear();
    if (error != nullptr)
        *error = result == 0 ? SofaReadError::none : reason;
    if (details != nullptr)
        *details = std::move(found);
    return result == 0 ? 0 : -1;
}
} // namespace

int readSofaFile(const std::string& path, HrirSet& set, SofaReadError* error, SofaReadDetails* details)
{
    return readFloatRecord(path, set, error, details, SofaReader::Contents::hrirs);
}

int readHeadphoneSofaFile(const std::string& path, HrirSet& set, SofaReadError* error, SofaReadDetails* details)
{
    return readFloatRecord(path, set, error, details, SofaReader::Contents::headphoneResponses);
}

int readSofaFileAsStored(const std::string& path, HrirRecord<double>& stored, SofaReadError* error, SofaReadDetails* details)
{
    stored.clear();

    SofaReadError reason = SofaReadError::fileNotFound;
    SofaReadDetails found;
    found.readInProcess = true;
    ReadParts<double> parts;
    int result = -1;
    if (isLocalFile(path))
    {
        std::lock_guard<std::mutex> lock(netcdfMutex());
        result = readWithNetcdf(path, parts, reason, found);
    }
    if (result == 0)
        parts.moveInto(stored);
    if (error != nullptr)
        *error = result == 0 ? SofaReadError::none : reason;
    if (details != nullptr)
        *details = std::move(found);
    return result == 0 ? 0 : -1;
}

namespace
{
// What the reader helper sends ahead of the convention text and the arrays.
struct HelperHeader
{
    int32_t result, error, fileId, numSamples, numMeasurements;
    uint32_t sampleRate, conventionLength;
};

bool writeAll(int fd, const void* data, size_t bytes) noexcept
{
    auto* p = static_cast<const char*>(data);
    while (bytes > 0)
    {
        const ssize_t written = ::write(fd, p, std::min(bytes, (size_t) 1 << 20));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        p += written;
        bytes -= (size_t) written;
    }
    return true;
}

// A helper that makes no progress for this long (a library hang) is given up.
constexpr int helperStallMs = 30000;

bool readAll(int fd, void* data, size_t bytes) noexcept
{
    auto* p = static_cast<char*>(data);
    while (bytes > 0)
    {
        pollfd waitFor{ fd, POLLIN, 0 };
        const int ready = ::poll(&waitFor, 1, helperStallMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::read(fd, p, std::min(bytes, (size_t) 1 << 20));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        bytes -= (size_t) got;
    }
    return true;
}

// Starts the helper on `path` with its output into `outputFd`: no copy of this
// process's memory, every signal handled the default way and none blocked, no
// other descriptor of ours (they are all close-on-exec or closed here).
pid_t spawnHelper(const std::string& helper, const std::string& path, int outputFd, SofaReader::Contents contents)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    bool ready = posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                 // A library fault in there is expected now and then and must not
                 // write into the host's log.
                 posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawnattr_setsigdefault(&attributes, &all) == 0 && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                 posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

    pid_t child = -1;
    if (ready)
    {
        std::string helperArgument = helper, pathArgument = path, contentsArgument = SofaReader::headphoneArgument;
        char* arguments[] = { helperArgument.data(), pathArgument.data(), nullptr, nullptr };
        if (contents == SofaReader::Contents::headphoneResponses)
        {
            arguments[1] = contentsArgument.data();
            arguments[2] = pathArgument.data();
        }
        if (posix_spawn(&child, helper.c_str(), &actions, &attributes, arguments, environ) != 0)
            child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}
} // namespace

int SofaReader::serveRead(const std::string& path, int outputFd, Contents contents)
{
    ReadParts<float> set;
    SofaReadError error = SofaReadError::unreadableFile;
    SofaReadDetails details;
    int result = -1;
    {
        std::lock_guard<std::mutex> lock(netcdfMutex());
        result = readWithNetcdf(path, set, error, details, contents);
    }
    const HelperHeader header{
        result, (int32_t) error, set.fileId, (int32_t) set.kept, (int32_t) set.m, set.rate, (uint32_t) details.convention.size()
    };
    bool sent = writeAll(outputFd, &header, sizeof(header)) && writeAll(outputFd, details.convention.data(), details.convention.size());
    if (sent && result == 0)
    {
        const size_t m = set.m;
        sent = writeAll(outputFd, set.azimuths.get(), sizeof(float) * m) && writeAll(outputFd, set.elevations.get(), sizeof(float) * m) &&
               writeAll(outputFd, set.distances.get(), sizeof(float) * m) &&
               writeAll(outputFd, set.delays.get(), sizeof(int32_t) * 2 * m) &&
               writeAll(outputFd, set.responses.get(), sizeof(float) * m * 2 * set.kept);
    }
    return sent ? 0 : -1;
}

namespace
{
int readInChildProcess(const std::string& path, HrirSet& set, SofaReadError& error, SofaReadDetails& details, SofaReader::Contents contents)
{
    const std::string helper = SofaReader::findReaderHelper();
    if (helper.empty())
        return childUnavailable;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) // no other program the host starts inherits them
        return childUnavailable;
    const pid_t child = spawnHelper(helper, path, fds[1], contents);
    ::close(fds[1]);
    if (child < 0)
    {
        ::close(fds[0]);
        return childUnavailable;
    }

    HelperHeader header{};
    error = SofaReadError::unreadableFile;
    bool complete = readAll(fds[0], &header, sizeof(header)) && header.conventionLength <= SofaReader::maxConventionLength;
    if (complete)
    {
        std::string convention(header.conventionLength, '\0');
        complete = readAll(fds[0], convention.data(), convention.size());
        details.convention = std::move(convention);
    }
    if (complete && header.result == 0)
    {
        // The helper checked these; a set that breaks them is refused all the same.
        const uint64_t samples = (uint64_t) (uint32_t) header.numMeasurements * 2 * (uint64_t) (uint32_t) header.numSamples;
        complete = header.numMeasurements >= 1 && header.numSamples >= 1 && header.numSamples <= HrirSet::maxKeptSamples &&
                   samples <= HrirSet::maxResponseBytes / sizeof(float);
        if (complete)
        {
            const size_t m = (size_t) header.numMeasurements;
            auto newAzimuths = allocateArray<float>(m);
            auto newElevations = allocateArray<float>(m);
            auto newDistances = allocateArray<float>(m);
            auto newDelays = allocateArray<int32_t>(2 * m);
            auto newResponses = allocateArray<float>((size_t) samples);
            if (! newAzimuths || ! newElevations || ! newDistances || ! newDelays || ! newResponses)
            {
                header.error = (int32_t) SofaReadError::outOfMemory;
                complete = false;
            }
            else
            {
                complete =
                    readAll(fds[0], newAzimuths.get(), sizeof(float) * m) && readAll(fds[0], newElevations.get(), sizeof(float) * m) &&
                    readAll(fds[0], newDistances.get(), sizeof(float) * m) && readAll(fds[0], newDelays.get(), sizeof(int32_t) * 2 * m) &&
                    readAll(fds[0], newResponses.get(), sizeof(float) * (size_t) samples);
            }
            if (complete)
            {
                HrirSet::Arrays arrays{ std::move(newAzimuths), std::move(newElevations), std::move(newDistances), std::move(newDelays),
                                        std::move(newResponses) };
                set.adopt(header.fileId != 0 ? header.fileId : HrirSet::inMemoryId, header.sampleRate, header.numMeasurements,
                          header.numSamples, std::move(arrays));
            }
            else if (header.error == (int32_t) SofaReadError::outOfMemory)
            {
                error = SofaReadError::outOfMemory;
            }
        }
    }
    ::close(fds[0]);
    if (! complete)
        ::kill(child, SIGKILL); // stalled or broken: make sure it is gone before reaping

    // A helper that crashed inside the library, or was killed, counts as a
    // damaged file. (If the host reaps children itself, waitpid finds none; the
    // complete message decides then.)
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    const bool exitedCleanly = waited == child ? (WIFEXITED(status) && WEXITSTATUS(status) == 0) : (waited < 0 && errno == ECHILD);

    if (! complete || ! exitedCleanly)
    {
        set.clear();
        return -1;
    }
    if (header.result != 0)
    {
        error = (SofaReadError) header.error;
        return -1;
    }
    error = SofaReadError::none;
    return 0;
}
} // namespace
