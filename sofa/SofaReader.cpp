#include "sofa/HrirSet.h"

#include <netcdf.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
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
    if (nc_inq_attlen(file, variable, name, &length) != NC_NOERR || length > HrirSet::maxConventionLength)
        return false;
    if (nc_inq_atttype(file, variable, name, &type) != NC_NOERR || type != NC_CHAR)
        return false;

    char buffer[HrirSet::maxConventionLength + 1];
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

bool isDegree(const std::string& word)
{
    return word == "degree" || word == "degrees";
}

bool isMetre(const std::string& word)
{
    return word == "metre" || word == "meter" || word == "metres" || word == "meters";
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
    if (error == SofaReadError::notSimpleFreeFieldHrir && ! details.convention.empty())
        text += ": its convention is " + shownConvention(details.convention);
    return text;
}

void HrirSet::setReadInChildProcess(bool shouldUseChild) noexcept
{
    useChildProcess.store(shouldUseChild);
}

bool HrirSet::readsInChildProcess() noexcept
{
    return useChildProcess.load();
}

void HrirSet::setReaderHelperPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(helperPathMutex);
    helperPathOverride = path;
}

std::string HrirSet::findReaderHelper()
{
    {
        std::lock_guard<std::mutex> lock(helperPathMutex);
        if (! helperPathOverride.empty())
            return ::access(helperPathOverride.c_str(), X_OK) == 0 ? helperPathOverride : std::string();
    }

    // Beside the binary that holds this code: the plug-in's shared object (in a
    // VST3 bundle's Contents/x86_64-linux or an LV2 bundle), or the program.
    auto besideFile = [](const char* file) -> std::string
    {
        if (file == nullptr || file[0] == '\0')
            return {};
        char* real = ::realpath(file, nullptr);
        if (real == nullptr)
            return {};
        std::string candidate(real);
        std::free(real);
        candidate = candidate.substr(0, candidate.rfind('/') + 1) + readerHelperName;
        return ::access(candidate.c_str(), X_OK) == 0 ? candidate : std::string();
    };
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&HrirSet::findReaderHelper), &info) != 0)
    {
        auto helper = besideFile(info.dli_fname);
        if (! helper.empty())
            return helper;
    }
    return besideFile("/proc/self/exe");
}

void HrirSet::clear() noexcept
{
    delays.reset();
    azimuths.reset();
    elevations.reset();
    distances.reset();
    impulseResponses.reset();
    fileId = 0;
    numSamples = 0;
    sampleRate = 0;
    numMeasurements = 0;
}

int HrirSet::readSofaFile(const std::string& path, SofaReadError* error, SofaReadDetails* details)
{
    clear();

    SofaReadError reason = SofaReadError::fileNotFound;
    SofaReadDetails found;
    int result = -1;
    // netCDF would take a URL for a remote data set and go to the network. A path
    // that names no regular file is refused before any reader is started.
    struct stat status;
    const bool isFile = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (isFile && path.find("://") == std::string::npos)
    {
        result = readsInChildProcess() ? readInChildProcess(path, reason, found) : childUnavailable;
        if (result == childUnavailable)
        {
            std::lock_guard<std::mutex> lock(netcdfMutex());
            found.readInProcess = true;
            result = readWithNetcdf(path, reason, found);
        }
    }
    if (result != 0)
        clear();
    if (error != nullptr)
        *error = result == 0 ? SofaReadError::none : reason;
    if (details != nullptr)
        *details = std::move(found);
    return result == 0 ? 0 : -1;
}

int HrirSet::readWithNetcdf(const std::string& path, SofaReadError& error, SofaReadDetails& details)
{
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
    if (! conventionBeginsWith(file.id, "SOFAConventions", "SimpleFreeFieldHRIR", convention))
    {
        details.convention = convention;
        return fail(SofaReadError::notSimpleFreeFieldHrir);
    }

    int variable = 0;
    unsigned int rate = 0;
    const size_t origin[NC_MAX_VAR_DIMS] = {};
    if (nc_inq_varid(file.id, "Data.SamplingRate", &variable) != NC_NOERR || nc_get_var1_uint(file.id, variable, origin, &rate) != NC_NOERR)
        return fail(SofaReadError::missingSamplingRate);

    // Data.IR: exactly (M, 2, N). Its size is judged from the dimensions, before
    // any memory is asked for: only the first maxKeptSamples of each response are
    // kept, and those may not exceed maxResponseBytes.
    size_t shape[NC_MAX_VAR_DIMS] = {};
    int rank = 0, firstDim = -1, responseVariable = 0;
    if (nc_inq_varid(file.id, "Data.IR", &responseVariable) != NC_NOERR)
        return fail(SofaReadError::missingDataIR);
    if (! variableShape(file.id, responseVariable, shape, NC_MAX_VAR_DIMS, rank, firstDim) || rank != 3 || shape[0] != m || shape[1] != 2 ||
        shape[2] != n)
        return fail(SofaReadError::wrongShapeOfDataIR);
    const size_t kept = std::min(n, (size_t) maxKeptSamples);
    if (m > maxResponseBytes / (sizeof(float) * 2 * kept))
        return fail(SofaReadError::tooLarge);
    const size_t sampleCount = m * 2 * kept;

    auto newAzimuths = allocateArray<float>(m);
    auto newElevations = allocateArray<float>(m);
    auto newDistances = allocateArray<float>(m);
    auto newDelays = allocateArray<int32_t>(2 * m);
    if (! newAzimuths || ! newElevations || ! newDistances || ! newDelays)
        return fail(SofaReadError::outOfMemory);
    std::fill(newDelays.get(), newDelays.get() + 2 * m, 0);

    // SourcePosition: columns 0, 1 and 2 of the first M rows, spherical or cartesian.
    if (nc_inq_varid(file.id, "SourcePosition", &variable) != NC_NOERR)
        return fail(SofaReadError::missingSourcePosition);
    if (nc_inq_varndims(file.id, variable, &rank) != NC_NOERR || rank != 2)
        return fail(SofaReadError::unreadableSourcePosition);
    const PositionKind kind = positionKind(file.id, variable);
    if (kind == PositionKind::unknown)
        return fail(SofaReadError::unknownPositionUnits);
    float* columns[3] = { newAzimuths.get(), newElevations.get(), newDistances.get() };
    for (size_t k = 0; k < 3; ++k)
    {
        const size_t start[2] = { 0, k };
        const size_t count[2] = { m, 1 };
        if (nc_get_vara_float(file.id, variable, start, count, columns[k]) != NC_NOERR)
            return fail(SofaReadError::unreadableSourcePosition);
    }
    if (kind == PositionKind::cartesian)
    {
        // x to the front, y to the left, z up; azimuth counted from the front
        // toward the left.
        constexpr double degreesPerRadian = 180.0 / 3.14159265358979323846;
        for (size_t j = 0; j < m; ++j)
        {
            const double x = newAzimuths[j], y = newElevations[j], z = newDistances[j];
            const double horizontal = std::hypot(x, y);
            newAzimuths[j] = (float) (std::atan2(y, x) * degreesPerRadian);
            newElevations[j] = (float) (std::atan2(z, horizontal) * degreesPerRadian);
            newDistances[j] = (float) std::hypot(horizontal, z);
        }
    }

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
            int pair[2] = {};
            if (nc_get_var_int(file.id, variable, pair) != NC_NOERR)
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
            if (nc_get_var_int(file.id, variable, reinterpret_cast<int*>(newDelays.get())) != NC_NOERR)
                return fail(SofaReadError::unreadableDataDelay);
        }
        else
        {
            return fail(SofaReadError::wrongShapeOfDataDelay);
        }

        // Outside the response means none; beyond the kept part, the kept end
        // (the design then sees only silence, as it would from the whole response).
        for (size_t i = 0; i < 2 * m; ++i)
            if (newDelays[i] < 0 || (size_t) newDelays[i] > n)
                newDelays[i] = 0;
            else if ((size_t) newDelays[i] > kept)
                newDelays[i] = (int32_t) kept;
    }

    // The responses, a few measurements at a time, each part checked as it comes:
    // a value that is not a finite number would poison every filter designed
    // from the set, and one far beyond any measurement (never written, or
    // garbage) would turn the real ones into silence once normalised.
    auto newResponses = allocateArray<float>(sampleCount);
    if (! newResponses)
        return fail(SofaReadError::outOfMemory);
    float* samples = newResponses.get();
    const size_t rowsPerRead = std::max((size_t) 1, ((size_t) 1 << 20) / (2 * kept));
    float peak = 0.0f;
    for (size_t first = 0; first < m; first += rowsPerRead)
    {
        const size_t rows = std::min(rowsPerRead, m - first);
        const size_t start[3] = { first, 0, 0 };
        const size_t count[3] = { rows, 2, kept };
        float* part = samples + first * 2 * kept;
        if (nc_get_vara_float(file.id, responseVariable, start, count, part) != NC_NOERR)
            return fail(SofaReadError::unreadableDataIR);
        for (size_t i = 0; i < rows * 2 * kept; ++i)
        {
            if (! std::isfinite(part[i]))
                return fail(SofaReadError::unreadableDataIR);
            const float magnitude = std::abs(part[i]);
            if (magnitude > maxSampleMagnitude)
                return fail(SofaReadError::sampleValuesOutOfRange);
            peak = std::max(peak, magnitude);
        }
    }

    // Peak normalisation.
    if (peak > 1.0f)
        for (size_t i = 0; i < sampleCount; ++i)
            samples[i] = samples[i] / peak;

    for (size_t j = 0; j < m; ++j)
        if (newAzimuths[j] < 0.0f)
            newAzimuths[j] = (float) (newAzimuths[j] + 360.0);

    fileId = file.id;
    numSamples = (int) kept;
    sampleRate = rate;
    numMeasurements = (int) m;
    azimuths = std::move(newAzimuths);
    elevations = std::move(newElevations);
    distances = std::move(newDistances);
    delays = std::move(newDelays);
    impulseResponses = std::move(newResponses);
    error = SofaReadError::none;
    return 0;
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
pid_t spawnHelper(const std::string& helper, const std::string& path, int outputFd)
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
        std::string helperArgument = helper, pathArgument = path;
        char* arguments[] = { helperArgument.data(), pathArgument.data(), nullptr };
        if (posix_spawn(&child, helper.c_str(), &actions, &attributes, arguments, environ) != 0)
            child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}
} // namespace

int HrirSet::serveRead(const std::string& path, int outputFd)
{
    HrirSet set;
    SofaReadError error = SofaReadError::unreadableFile;
    SofaReadDetails details;
    int result = -1;
    {
        std::lock_guard<std::mutex> lock(netcdfMutex());
        result = set.readWithNetcdf(path, error, details);
    }
    const HelperHeader header{
        result, (int32_t) error, set.fileId, set.numSamples, set.numMeasurements, set.sampleRate, (uint32_t) details.convention.size()
    };
    bool sent = writeAll(outputFd, &header, sizeof(header)) && writeAll(outputFd, details.convention.data(), details.convention.size());
    if (sent && result == 0)
    {
        const size_t m = (size_t) set.numMeasurements;
        sent = writeAll(outputFd, set.azimuths.get(), sizeof(float) * m) && writeAll(outputFd, set.elevations.get(), sizeof(float) * m) &&
               writeAll(outputFd, set.distances.get(), sizeof(float) * m) &&
               writeAll(outputFd, set.delays.get(), sizeof(int32_t) * 2 * m) &&
               writeAll(outputFd, set.impulseResponses.get(), sizeof(float) * m * 2 * (size_t) set.numSamples);
    }
    return sent ? 0 : -1;
}

int HrirSet::readInChildProcess(const std::string& path, SofaReadError& error, SofaReadDetails& details)
{
    const std::string helper = findReaderHelper();
    if (helper.empty())
        return childUnavailable;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) // no other program the host starts inherits them
        return childUnavailable;
    const pid_t child = spawnHelper(helper, path, fds[1]);
    ::close(fds[1]);
    if (child < 0)
    {
        ::close(fds[0]);
        return childUnavailable;
    }

    HelperHeader header{};
    error = SofaReadError::unreadableFile;
    bool complete = readAll(fds[0], &header, sizeof(header)) && header.conventionLength <= maxConventionLength;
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
        complete = header.numMeasurements >= 1 && header.numSamples >= 1 && header.numSamples <= maxKeptSamples &&
                   samples <= maxResponseBytes / sizeof(float);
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
                fileId = header.fileId != 0 ? header.fileId : inMemoryId;
                numSamples = header.numSamples;
                sampleRate = header.sampleRate;
                numMeasurements = header.numMeasurements;
                azimuths = std::move(newAzimuths);
                elevations = std::move(newElevations);
                distances = std::move(newDistances);
                delays = std::move(newDelays);
                impulseResponses = std::move(newResponses);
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
        clear();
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

int HrirSet::assign(uint32_t rate, int measurements, int samples, const float* positions, const int32_t* pairs, const float* responses)
{
    clear();
    if (measurements < 1 || samples < 1 || positions == nullptr || responses == nullptr)
        return -1;
    const size_t m = (size_t) measurements, n = (size_t) samples;
    if ((uint64_t) m * 2 * n > maxResponseBytes / sizeof(float))
        return -1;

    auto newAzimuths = allocateArray<float>(m);
    auto newElevations = allocateArray<float>(m);
    auto newDistances = allocateArray<float>(m);
    auto newDelays = allocateArray<int32_t>(2 * m);
    auto newResponses = allocateArray<float>(m * 2 * n);
    if (! newAzimuths || ! newElevations || ! newDistances || ! newDelays || ! newResponses)
        return -1;

    for (size_t j = 0; j < m; ++j)
    {
        newAzimuths[j] = positions[3 * j];
        newElevations[j] = positions[3 * j + 1];
        newDistances[j] = positions[3 * j + 2];
        newDelays[2 * j] = pairs != nullptr ? pairs[2 * j] : 0;
        newDelays[2 * j + 1] = pairs != nullptr ? pairs[2 * j + 1] : 0;
    }
    std::memcpy(newResponses.get(), responses, sizeof(float) * m * 2 * n);

    fileId = inMemoryId;
    numSamples = samples;
    sampleRate = rate;
    numMeasurements = measurements;
    azimuths = std::move(newAzimuths);
    elevations = std::move(newElevations);
    distances = std::move(newDistances);
    delays = std::move(newDelays);
    impulseResponses = std::move(newResponses);
    return 0;
}
