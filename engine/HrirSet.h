#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Why a SOFA file could not be read. Short enough to follow the drop zone's
// "Could not load <path>" line.
enum class SofaReadError : int
{
    none = 0,
    unreadableFile,         // not netCDF, or damaged
    noDimensions,           // no dimension named M... or N...
    noMeasurements,         // M or N has length 0
    notSofa,                // "Conventions" absent, too long or not "SOFA..."
    notSimpleFreeFieldHrir, // "SOFAConventions" absent, too long or another convention
    missingSamplingRate,    // "Data.SamplingRate" absent or unreadable
    tooLarge,               // the responses would need more than maxResponseBytes
    outOfMemory,
    missingDataIR,
    wrongShapeOfDataIR, // not (M, 2, N)
    unreadableDataIR,   // read error or values that are not finite numbers
    missingSourcePosition,
    unreadableSourcePosition, // not two-dimensional, or fewer than M rows or 3 columns
    wrongShapeOfDataDelay,    // not (I, 2) or (M, 2)
    unreadableDataDelay,
    fileNotFound,           // no regular file at the path (or an empty path, or a URL)
    sampleValuesOutOfRange, // a sample beyond +-maxSampleMagnitude, e.g. responses never written
    unknownPositionUnits    // SourcePosition of a type or in units other than those known
};

// What a read found out beyond its outcome.
struct SofaReadDetails
{
    std::string convention;     // the file's SOFAConventions when it named another one
    bool readInProcess = false; // no reader helper ran: the file was read in this process
};

// A short text for a user; the second form names the file's convention.
const char* describeSofaReadError(SofaReadError error) noexcept;
std::string describeSofaReadError(SofaReadError error, const SofaReadDetails& details);

// Head-related impulse responses read from a SOFA file of the convention
// "SimpleFreeFieldHRIR": per measurement its direction, the onset delays of both
// ears and both responses.
//
// Either the record holds a set (fileId != 0, M >= 1, N >= 1, every array sized
// as documented) or it is empty (no arrays, all numbers 0). It owns its arrays.
//
// Only what the filter design can use is kept: the first maxKeptSamples samples
// of each response. Sizes are checked against the dimensions before anything is
// allocated or read.
//
// Reading: netCDF and the HDF5 library under it can crash on a damaged file, so
// readSofaFile runs the netCDF part in the reader helper, a small program of ours
// (readerHelperName) beside the binary that holds this code. It is started with
// posix_spawn (nothing of the host's memory is copied, so the host's audio thread
// takes no copy-on-write faults), default signal handlers and a memory limit, and
// sends the record back through a pipe; a helper that crashes only makes the file
// refused. Without a helper the file is read in this process.
//
// Threads: none of its own. A reader fills a record that nobody else sees yet and
// then hands it over whole; the const accessors may be used from any number of
// threads while nobody modifies the record. readSofaFile may be called from any
// thread; netCDF is not thread-safe, so reads in this process are serialised.
// The static settings may be changed from any thread.
class HrirSet
{
public:
    // Samples kept per response: the design takes at most 51200 at the host's rate,
    // which from a file at up to 4 times that rate needs 4 x 51200.
    static constexpr int maxKeptSamples = 51200 * 4;
    // The kept responses (M * 2 * min(N, maxKeptSamples) floats) may take at most
    // 256 MiB; a file that claims more is refused before it is read.
    static constexpr uint64_t maxResponseBytes = uint64_t{ 1 } << 28;
    // No measured response comes near this before normalisation; netCDF's fill
    // value (9.97e36, responses declared but never written) is far beyond it.
    static constexpr float maxSampleMagnitude = 1000.0f;
    // The reader helper's file name.
    static constexpr const char* readerHelperName = "sferavox-sofa-reader";
    // Texts of "Conventions" and "SOFAConventions" longer than this are refused.
    static constexpr size_t maxConventionLength = 500;
    // fileId of a set made in memory rather than read from a file.
    static constexpr int inMemoryId = -1;

    HrirSet() = default;
    ~HrirSet() = default;
    HrirSet(const HrirSet&) = delete;
    HrirSet& operator=(const HrirSet&) = delete;

    // Empties the record, then reads the file at `path` (UTF-8). Returns 0 when
    // the record now holds the file's set, -1 when the file was refused; the
    // record is then empty. When `error` is given it receives the reason, when
    // `details` is given what else the read found out.
    int readSofaFile(const std::string& path, SofaReadError* error = nullptr, SofaReadDetails* details = nullptr);

    // Empties the record, then takes a set made in memory: `positions` holds
    // (azimuth, elevation, distance) per measurement, `delays` (left, right) per
    // measurement or nullptr for none, `responses` M x 2 x N samples. The values
    // are taken as given (no clamping or normalisation). Returns -1, leaving the
    // record empty, when M or N is below 1 or memory runs out.
    int assign(uint32_t sampleRate, int numMeasurements, int numSamples, const float* positions, const int32_t* delays,
               const float* responses);

    // Releases the arrays and sets every number to 0.
    void clear() noexcept;

    // Whether reads use a child process where one can be started (the default).
    // Reading in this process lets the sanitizers see the reading code itself.
    static void setReadInChildProcess(bool shouldUseChild) noexcept;
    static bool readsInChildProcess() noexcept;

    // The reader helper to start instead of the one found beside this code; an
    // empty path goes back to looking for it there.
    static void setReaderHelperPath(const std::string& path);
    // The helper's path, or an empty text when there is none.
    static std::string findReaderHelper();

    // The reader helper's work: reads the file in this process and writes the
    // outcome to `outputFd`. Returns 0 when all of it was written.
    static int serveRead(const std::string& path, int outputFd);

    bool holdsSet() const noexcept { return fileId != 0; }
    int getFileId() const noexcept { return fileId; }
    int getNumSamples() const noexcept { return numSamples; }
    uint32_t getSampleRate() const noexcept { return sampleRate; }
    int getNumMeasurements() const noexcept { return numMeasurements; }

    // Per measurement; degrees, degrees, metres. A negative azimuth in the file
    // has had 360 added once.
    const float* getAzimuths() const noexcept { return azimuths.get(); }
    const float* getElevations() const noexcept { return elevations.get(); }
    const float* getDistances() const noexcept { return distances.get(); }

    // 2 x M onset delays in samples (left of measurement m at 2m, right at
    // 2m + 1), each within 0..N.
    const int32_t* getDelays() const noexcept { return delays.get(); }

    // M x 2 x N samples: measurement, then ear (0 left, 1 right), then sample;
    // the largest magnitude is at most 1.
    const float* getImpulseResponses() const noexcept { return impulseResponses.get(); }
    const float* getResponse(int measurement, int ear) const noexcept
    {
        return impulseResponses.get() + ((size_t) measurement * 2 + (size_t) ear) * (size_t) numSamples;
    }

private:
    static constexpr int childUnavailable = -2;

    // The reading steps proper, in this process; the caller holds the netCDF lock.
    int readWithNetcdf(const std::string& path, SofaReadError& error, SofaReadDetails& details);
    // The same in the reader helper; childUnavailable when it could not be started.
    int readInChildProcess(const std::string& path, SofaReadError& error, SofaReadDetails& details);

    int fileId = 0;
    int numSamples = 0;
    uint32_t sampleRate = 0;
    int numMeasurements = 0;
    std::unique_ptr<int32_t[]> delays;
    std::unique_ptr<float[]> azimuths;
    std::unique_ptr<float[]> elevations;
    std::unique_ptr<float[]> distances;
    std::unique_ptr<float[]> impulseResponses;
};
