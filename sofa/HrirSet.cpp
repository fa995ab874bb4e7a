/*
 * Loads a set of head-related impulse responses from a SOFA file, or from arrays in memory, into
 * one object that is either complete or empty. readSofaFile clears the set, refuses paths that are
 * no local regular file, takes the netCDF lock and normally forks a child, which runs
 * readWithNetcdf on its own copy of the object and sends the result through a pipe. When no child
 * can be started, the same reading steps run in this process. Both ways, and assign, build new
 * arrays first and move them into the members only once they are filled.
 */
#include "sofa/HrirSet.h"

#include <netcdf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#define SFERAVOX_SOFA_READ_IN_CHILD 1
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#define SFERAVOX_SOFA_READ_IN_CHILD 0
#endif

namespace
{
// netCDF and the HDF5 library under it keep global state without locks.
std::mutex& netcdfMutex()
{
    // A function-local static is constructed on first use, and the language makes that
    // construction thread-safe, so a read started during static initialisation of another unit
    // still finds a working mutex.
    static std::mutex mutex;
    return mutex;
}

// Atomic because the setting may change while another thread starts a read. readSofaFile loads it
// once per read, so a change affects later reads and not one under way.
std::atomic<bool> useChildProcess{ true };

template <typename T> std::unique_ptr<T[]> allocateArray(size_t count)
{
    // The nothrow form gives a null pointer instead of an exception, which callers turn into a
    // failed read. The elements are not initialised: whoever allocates must fill them before use,
    // as readWithNetcdf does with zeros for the delays.
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// Closes the file however the read ends.
struct OpenFile
{
    int id = 0;
    // Set only after nc_open succeeds, so the destructor does not close an id that was never
    // opened.
    bool isOpen = false;

    ~OpenFile()
    {
        if (isOpen)
            nc_close(id);
    }
};

// A global text attribute of at most maxConventionLength characters that begins
// with `prefix` (byte for byte).
bool conventionBeginsWith(int file, const char* name, const char* prefix)
{
    nc_type type = NC_NAT;
    size_t length = 0;
    // The length is checked before the text is fetched because nc_get_att_text takes no buffer
    // size and writes the whole attribute. A longer one would run past the fixed array below.
    if (nc_inq_attlen(file, NC_GLOBAL, name, &length) != NC_NOERR || length > HrirSet::maxConventionLength)
        return false;
    if (nc_inq_atttype(file, NC_GLOBAL, name, &type) != NC_NOERR || type != NC_CHAR)
        return false;

    char text[HrirSet::maxConventionLength + 1];
    if (nc_get_att_text(file, NC_GLOBAL, name, text) != NC_NOERR)
        return false;
    // netCDF does not terminate character attributes. The length is at most maxConventionLength,
    // so this index is at most the last element of the array.
    text[length] = '\0';

    const size_t prefixLength = std::strlen(prefix);
    // The length test comes first, so a text shorter than the prefix fails without a comparison.
    // With the prefix "SOFA", a three-character "SOF" fails while "SOFA-x" passes.
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

// The dimension lengths of a variable; false when it has more than `capacity`
// dimensions or cannot be queried.
bool variableShape(int file, int variable, size_t* lengths, int capacity, int& numDims, int& firstDim)
{
    // nc_inq_vardimid writes one id per dimension without knowing the array's size, so this has
    // room for netCDF's maximum. The capacity test protects the caller's `lengths` in the same
    // way.
    int dims[NC_MAX_VAR_DIMS];
    if (nc_inq_varndims(file, variable, &numDims) != NC_NOERR || numDims < 0 || numDims > capacity)
        return false;
    if (nc_inq_vardimid(file, variable, dims) != NC_NOERR)
        return false;
    for (int d = 0; d < numDims; ++d)
        if (nc_inq_dimlen(file, dims[d], &lengths[d]) != NC_NOERR)
            return false;
    // A scalar variable has no first dimension and gives -1. The delay reading tests for rank 2
    // before it looks up this dimension's name.
    firstDim = numDims > 0 ? dims[0] : -1;
    return true;
}
} // namespace

const char* describeSofaReadError(SofaReadError error) noexcept
{
    switch (error)
    {
        case SofaReadError::none:
            return "";
        case SofaReadError::unreadableFile:
            return "unreadable file";
        case SofaReadError::noDimensions:
            return "no M or N dimension";
        case SofaReadError::noMeasurements:
            return "no measurements";
        case SofaReadError::notSofa:
            return "not a SOFA file";
        case SofaReadError::notSimpleFreeFieldHrir:
            return "not SimpleFreeFieldHRIR";
        case SofaReadError::missingSamplingRate:
            return "missing Data.SamplingRate";
        case SofaReadError::tooLarge:
            return "too large";
        case SofaReadError::outOfMemory:
            return "out of memory";
        case SofaReadError::missingDataIR:
            return "missing Data.IR";
        case SofaReadError::wrongShapeOfDataIR:
            return "wrong shape of Data.IR";
        case SofaReadError::unreadableDataIR:
            return "unreadable Data.IR";
        case SofaReadError::missingSourcePosition:
            return "missing SourcePosition";
        case SofaReadError::unreadableSourcePosition:
            return "unreadable SourcePosition";
        case SofaReadError::wrongShapeOfDataDelay:
            return "wrong shape of Data.Delay";
        case SofaReadError::unreadableDataDelay:
            return "unreadable Data.Delay";
    }
    // Reached only by a value outside the enumeration, which is possible because the parent casts
    // an integer received from the child back to SofaReadError.
    return "unreadable file";
}

void HrirSet::setReadInChildProcess(bool shouldUseChild) noexcept
{
    useChildProcess.store(shouldUseChild);
}

bool HrirSet::readsInChildProcess() noexcept
{
    return useChildProcess.load();
}

void HrirSet::clear() noexcept
{
    // The counts and the arrays are reset together, so numMeasurements and numSamples never
    // promise elements that are gone. Calling it on an empty set changes nothing.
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

int HrirSet::readSofaFile(const std::string& path, SofaReadError* error)
{
    // Whatever was loaded before is dropped even if the new path is refused. The forked child
    // therefore also starts from an empty set, and its header carries zeros when the read fails.
    clear();

    // This reason stands when the path is refused below without any read.
    SofaReadError reason = SofaReadError::unreadableFile;
    int result = -1;
    // netCDF would take a URL for a remote data set and go to the network. A path
    // that names no regular file is refused before any reader is started.
    struct stat status;
    const bool isFile = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (isFile && path.find("://") == std::string::npos)
    {
        std::unique_lock<std::mutex> lock(netcdfMutex());
        // readInChildProcess receives the lock itself because it releases it in the parent once
        // the fork is done. childUnavailable means that no child ran, which differs from a child
        // that ran and refused the file: only the former leads to a read in this process.
        result = readsInChildProcess() ? readInChildProcess(path, reason, lock) : childUnavailable;
        if (result == childUnavailable)
        {
            // Locking a unique_lock that already owns its mutex throws, so ownership is tested
            // first. The returns before or at a failed fork leave it held.
            if (! lock.owns_lock())
                lock.lock();
            result = readWithNetcdf(path, reason);
        }
    }
    if (result != 0)
        clear();
    if (error != nullptr)
        *error = result == 0 ? SofaReadError::none : reason;
    return result == 0 ? 0 : -1;
}

int HrirSet::readWithNetcdf(const std::string& path, SofaReadError& error)
{
    // Records the reason and yields the failure result in one expression. Each early return also
    // runs the destructor of `file` and frees the arrays allocated so far, while the members stay
    // as clear() left them.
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
        // Only the first letter counts, and a later match overwrites an earlier one. Dimensions M
        // = 700, R = 2, N = 256 give m = 700 and n = 256; a further one named "N2" of length 4
        // would make n = 4.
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

    if (! conventionBeginsWith(file.id, "Conventions", "SOFA"))
        return fail(SofaReadError::notSofa);
    if (! conventionBeginsWith(file.id, "SOFAConventions", "SimpleFreeFieldHRIR"))
        return fail(SofaReadError::notSimpleFreeFieldHrir);

    int variable = 0;
    unsigned int rate = 0;
    // One zero index for each possible dimension, so the first element is read whatever the
    // variable's rank. netCDF converts the stored number to unsigned int, and a failed conversion
    // counts as a missing rate.
    const size_t origin[NC_MAX_VAR_DIMS] = {};
    if (nc_inq_varid(file.id, "Data.SamplingRate", &variable) != NC_NOERR || nc_get_var1_uint(file.id, variable, origin, &rate) != NC_NOERR)
        return fail(SofaReadError::missingSamplingRate);

    // Refuse what cannot be held before asking for the memory.
    const uint64_t maxSamples = maxResponseBytes / sizeof(float);
    // Dividing avoids forming m * 2 * n before it is known to fit. If maxSamples were 1000 and m
    // were 10, n could be at most 1000 / 20 = 50, exactly 1000 samples. The first test keeps 2 * m
    // from overflowing in the second.
    if (m > maxSamples / 2 || n > maxSamples / (2 * m))
        return fail(SofaReadError::tooLarge);
    const size_t sampleCount = m * 2 * n;

    auto newAzimuths = allocateArray<float>(m);
    auto newElevations = allocateArray<float>(m);
    auto newDistances = allocateArray<float>(m);
    auto newDelays = allocateArray<int32_t>(2 * m);
    auto newResponses = allocateArray<float>(sampleCount);
    if (! newAzimuths || ! newElevations || ! newDistances || ! newDelays || ! newResponses)
        return fail(SofaReadError::outOfMemory);
    std::fill(newDelays.get(), newDelays.get() + 2 * m, 0);

    // Data.IR: exactly (M, 2, N), read whole.
    size_t shape[NC_MAX_VAR_DIMS] = {};
    int rank = 0, firstDim = -1;
    if (nc_inq_varid(file.id, "Data.IR", &variable) != NC_NOERR)
        return fail(SofaReadError::missingDataIR);
    // This exact match is what bounds the next read: nc_get_var_float writes the whole variable,
    // and newResponses holds m * 2 * n floats. The rank is tested before the lengths, as only that
    // many entries of `shape` are filled.
    if (! variableShape(file.id, variable, shape, NC_MAX_VAR_DIMS, rank, firstDim) || rank != 3 || shape[0] != m || shape[1] != 2 ||
        shape[2] != n)
        return fail(SofaReadError::wrongShapeOfDataIR);
    if (nc_get_var_float(file.id, variable, newResponses.get()) != NC_NOERR)
        return fail(SofaReadError::unreadableDataIR);

    // SourcePosition: columns 0, 1 and 2 of the first M rows.
    if (nc_inq_varid(file.id, "SourcePosition", &variable) != NC_NOERR)
        return fail(SofaReadError::missingSourcePosition);
    // Rank 2 is required because `start` and `count` below have two entries each. Too few rows or
    // columns make the column read itself fail.
    if (nc_inq_varndims(file.id, variable, &rank) != NC_NOERR || rank != 2)
        return fail(SofaReadError::unreadableSourcePosition);
    float* columns[3] = { newAzimuths.get(), newElevations.get(), newDistances.get() };
    for (size_t k = 0; k < 3; ++k)
    {
        const size_t start[2] = { 0, k };
        const size_t count[2] = { m, 1 };
        if (nc_get_vara_float(file.id, variable, start, count, columns[k]) != NC_NOERR)
            return fail(SofaReadError::unreadableSourcePosition);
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
            // Delays are stored as pairs, one per ear, for each measurement. A single pair 3, 5
            // with m = 2 becomes 3, 5, 3, 5, so users of the set need not know which form the file
            // had.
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

        // A delay outside 0..n becomes 0. With n = 256, a delay of 256 stays while 257 and -1 are
        // replaced. The sign is tested first because the cast would turn a negative value into a
        // huge one.
        for (size_t i = 0; i < 2 * m; ++i)
            if (newDelays[i] < 0 || (size_t) newDelays[i] > n)
                newDelays[i] = 0;
    }

    // Peak normalisation; a value that is not a finite number would poison every
    // filter designed from the set.
    float* samples = newResponses.get();
    float peak = 0.0f;
    for (size_t i = 0; i < sampleCount; ++i)
    {
        if (! std::isfinite(samples[i]))
            return fail(SofaReadError::unreadableDataIR);
        peak = std::max(peak, std::abs(samples[i]));
    }
    // One factor for the whole set keeps the level differences between ears and directions: with a
    // peak of 4, a sample of 2 becomes 0.5. Sets that peak at 1 or less keep their level.
    if (peak > 1.0f)
        for (size_t i = 0; i < sampleCount; ++i)
            samples[i] = samples[i] / peak;

    // Moves negative azimuths up by one turn, so -90 becomes 270. Others stay as the file gives
    // them.
    for (size_t j = 0; j < m; ++j)
        if (newAzimuths[j] < 0.0f)
            newAzimuths[j] = (float) (newAzimuths[j] + 360.0);

    // Nothing can fail from here on, so the members change together. The file is closed on return,
    // which leaves fileId as a mark of origin and not a handle for further netCDF calls.
    fileId = file.id;
    numSamples = (int) n;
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

#if SFERAVOX_SOFA_READ_IN_CHILD
namespace
{
// What the reading child sends ahead of the arrays.
struct ChildHeader
{
    // Sent as raw bytes. Both ends are the same program image after fork, so layout and byte order
    // agree.
    int32_t result, error, fileId, numSamples, numMeasurements;
    uint32_t sampleRate;
};

bool writeAll(int fd, const void* data, size_t bytes) noexcept
{
    auto* p = static_cast<const char*>(data);
    while (bytes > 0)
    {
        // A pipe may accept less than was offered, so the loop advances by what was really
        // written. A signal that interrupts the call is no failure and leads to another try.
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

// A child that makes no progress for this long (a library hang) is given up.
constexpr int childStallMs = 30000;

bool readAll(int fd, void* data, size_t bytes) noexcept
{
    auto* p = static_cast<char*>(data);
    while (bytes > 0)
    {
        // The time limit applies to each wait and not to the whole transfer: a slow child that
        // keeps sending is not cut off. A read of 0 bytes further down means the child closed its
        // end too early, which also fails.
        pollfd waitFor { fd, POLLIN, 0 };
        const int ready = ::poll(&waitFor, 1, childStallMs);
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
} // namespace

int HrirSet::readInChildProcess(const std::string& path, SofaReadError& error, std::unique_lock<std::mutex>& netcdfLock)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return childUnavailable;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC); // no program the host starts inherits them
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);

    // The lock is held across fork, so no other thread of ours is inside netCDF
    // while its state is copied; the child uses netCDF without locking its copy.
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return childUnavailable;
    }
    if (child == 0)
    {
        ::close(fds[0]);
        // A library fault in here is expected now and then and must not write
        // into the host's log; the parent only sees the file refused.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0)
            ::dup2(quiet, STDERR_FILENO);
        SofaReadError childError = SofaReadError::unreadableFile;
        // This fills the child's copy of the object; the parent's members are untouched, hence the
        // transfer through the pipe. The arrays must be sent in the order in which the parent
        // reads them, since nothing in the stream names them.
        const int result = readWithNetcdf(path, childError);
        const ChildHeader header{ result, (int32_t) childError, fileId, numSamples, numMeasurements, sampleRate };
        bool sent = writeAll(fds[1], &header, sizeof(header));
        if (sent && result == 0)
        {
            const size_t m = (size_t) numMeasurements;
            sent = writeAll(fds[1], azimuths.get(), sizeof(float) * m) && writeAll(fds[1], elevations.get(), sizeof(float) * m) &&
                   writeAll(fds[1], distances.get(), sizeof(float) * m) && writeAll(fds[1], delays.get(), sizeof(int32_t) * 2 * m) &&
                   writeAll(fds[1], impulseResponses.get(), sizeof(float) * m * 2 * (size_t) numSamples);
        }
        ::_exit(sent ? 0 : 1); // no exit handlers, no flushing of the parent's streams
    }

    // The parent makes no netCDF call from here on, so other reads may proceed while it waits. Its
    // copy of the write end must be closed too, or the pipe would never report its end after the
    // child dies.
    netcdfLock.unlock();
    ::close(fds[1]);

    ChildHeader header{};
    error = SofaReadError::unreadableFile;
    bool complete = readAll(fds[0], &header, sizeof(header));
    if (complete && header.result == 0)
    {
        // The child checked these; a set that breaks them is refused all the same.
        const uint64_t samples = (uint64_t) (uint32_t) header.numMeasurements * 2 * (uint64_t) (uint32_t) header.numSamples;
        // For two positive 32-bit counts the product, doubled, stays below 2^63 and cannot wrap. A
        // negative count would give a meaningless product, but it fails the first tests.
        complete = header.numMeasurements >= 1 && header.numSamples >= 1 && samples <= maxResponseBytes / sizeof(float);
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
                // The child reported success, so its error field is free to carry this reason to
                // the branch below. Clearing `complete` then has the child killed, as nobody will
                // read the rest of its data.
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
                // clear() uses 0 for an empty set, so a loaded one takes inMemoryId in its place.
                // The members are filled before the child's exit status is known; if that turns
                // out bad, readSofaFile clears them again.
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
    // Without this, the waitpid below would block for as long as a hung child lives.
    if (! complete)
        ::kill(child, SIGKILL); // stalled or broken: make sure it is gone before reaping

    // A child that crashed inside the library, or was killed, counts as an
    // unreadable file. (If the host reaps children itself, waitpid finds none;
    // the complete message decides then.)
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    const bool exitedCleanly = waited == child ? (WIFEXITED(status) && WEXITSTATUS(status) == 0) : (waited < 0 && errno == ECHILD);

    if (! complete || ! exitedCleanly)
        return -1;
    // The child worked properly but refused the file: it sent a complete header, exited with 0 and
    // has a specific reason to pass on.
    if (header.result != 0)
    {
        error = (SofaReadError) header.error;
        return -1;
    }
    error = SofaReadError::none;
    return 0;
}
#else
int HrirSet::readInChildProcess(const std::string&, SofaReadError&, std::unique_lock<std::mutex>&)
{
    // Without fork, readSofaFile takes its in-process branch for each file it accepts.
    return childUnavailable;
}
#endif

// Copies the caller's arrays, which may be freed afterwards. `positions` holds three values per
// measurement, `pairs` two or is null for no delays, and `responses` holds measurements * 2 *
// samples values. Unlike a file read, values are taken as given: no peak normalisation, azimuth
// shift or delay limit. On failure the set is left empty.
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
        // Splits the triples into separate arrays: the elevation of measurement 2 comes from index
        // 3 * 2 + 1 = 7.
        newAzimuths[j] = positions[3 * j];
        newElevations[j] = positions[3 * j + 1];
        newDistances[j] = positions[3 * j + 2];
        newDelays[2 * j] = pairs != nullptr ? pairs[2 * j] : 0;
        newDelays[2 * j + 1] = pairs != nullptr ? pairs[2 * j + 1] : 0;
    }
    // The layout is the one read from Data.IR: measurement, then ear, then sample. With n = 256,
    // the second ear of measurement 1 starts at (2 * 1 + 1) * 256 = 768.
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
