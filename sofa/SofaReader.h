#pragma once

#include "design/HrirRecord.h"

#include <cstddef>
#include <cstdint>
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
    tooLarge,               // the responses would need more than HrirSet::maxResponseBytes
    outOfMemory,
    missingDataIR,
    wrongShapeOfDataIR, // not (M, 2, N)
    unreadableDataIR,   // read error or values that are not finite numbers
    missingSourcePosition,
    unreadableSourcePosition, // not two-dimensional, or fewer than M rows or 3 columns
    wrongShapeOfDataDelay,    // not (I, 2) or (M, 2)
    unreadableDataDelay,
    fileNotFound,           // no regular file at the path (or an empty path, or a URL)
    sampleValuesOutOfRange, // a sample of unwrittenMagnitude or more: netCDF's default fill value
    unknownPositionUnits,   // SourcePosition of a type or in units other than those known
    unwrittenData,          // positions, delays or a response that hold only the variable's fill value
    notSimpleHeadphoneIr    // read as headphone responses: "SOFAConventions" absent, too long or another convention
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

// Reading HRIR sets from SOFA files of the convention "SimpleFreeFieldHRIR".
//
// Sizes are checked against the dimensions before anything is allocated or read.
//
// netCDF and the HDF5 library under it can crash on a damaged file, so
// readSofaFile runs the netCDF part in the reader helper, a small program of ours
// (readerHelperName) beside the binary that holds this code. It is started with
// posix_spawn (nothing of the host's memory is copied, so the host's audio thread
// takes no copy-on-write faults), default signal handlers and a memory limit, and
// sends the record back through a pipe; a helper that crashes only makes the file
// refused. Without a helper the file is read in this process.
//
// Threads: readSofaFile and readSofaFileAsStored may be called from any thread;
// netCDF is not thread-safe, so reads in this process are serialised. The
// settings may be changed from any thread.
namespace SofaReader
{
// Samples this large are netCDF's default fill value (9.97e36, data declared but
// never written) or garbage; any smaller finite scale is matched by the design.
constexpr float unwrittenMagnitude = 1.0e30f;
// A set whose responses exceed HrirSet::maxResponseBytes keeps only the
// measurements the classic design plays, when it has at most this many.
constexpr size_t maxThinnedMeasurements = size_t{ 1 } << 22;
// The reader helper's file name.
constexpr const char* readerHelperName = "sferavox-sofa-reader";
// Texts of "Conventions" and "SOFAConventions" longer than this are refused.
constexpr size_t maxConventionLength = 500;

// Whether reads use a child process where one can be started (the default).
// Reading in this process lets the sanitizers see the reading code itself.
void setReadInChildProcess(bool shouldUseChild) noexcept;
bool readsInChildProcess() noexcept;

// The reader helper to start instead of the one found beside this code; an
// empty path goes back to looking for it there.
void setReaderHelperPath(const std::string& path);
// The helper's path, or an empty text when there is none.
std::string findReaderHelper();

// What a read expects the file to hold.
enum class Contents
{
    hrirs,             // SimpleFreeFieldHRIR
    headphoneResponses // SimpleHeadphoneIR
};
// The reader helper's argument before the path that asks for headphone responses.
constexpr const char* headphoneArgument = "--headphones";

// The reader helper's work: reads the file in this process and writes the
// outcome to `outputFd`. Returns 0 when all of it was written.
int serveRead(const std::string& path, int outputFd, Contents contents = Contents::hrirs);
} // namespace SofaReader

// Empties `set`, then reads the file at `path` (UTF-8) into it. Returns 0 when
// the record now holds the file's set, -1 when the file was refused; the record
// is then empty. When `error` is given it receives the reason, when `details` is
// given what else the read found out.
int readSofaFile(const std::string& path, HrirSet& set, SofaReadError* error = nullptr, SofaReadDetails* details = nullptr);

// Empties `set`, then reads a file of headphone responses (the convention
// "SimpleHeadphoneIR": Data.IR of M measurements x R = 2 ears x N samples and
// Data.SamplingRate) into it, with the same sandbox, checks and peak
// normalisation as readSofaFile. The record's positions are all 0 (the file's
// are not read), its delays those of Data.Delay when present, and every
// measurement is kept (a set beyond maxResponseBytes is refused as too large).
// Returns 0 when the record holds the file's responses, -1 when the file was
// refused (the record is then empty; notSimpleHeadphoneIr for another convention).
int readHeadphoneSofaFile(const std::string& path, HrirSet& set, SofaReadError* error = nullptr, SofaReadDetails* details = nullptr);

// Empties `stored`, then reads the file at `path` in this process with the same
// checks as readSofaFile (maxResponseBytes then counts double samples), for
// offline tools that must see the measurement unchanged: double samples, whole
// responses (no kept-sample limit), no peak normalisation, delays and rate as
// written, azimuths not wrapped. Returns 0 when `stored` now holds the file's
// set, -1 when the file was refused (`stored` is then empty).
int readSofaFileAsStored(const std::string& path, HrirRecord<double>& stored, SofaReadError* error = nullptr,
                         SofaReadDetails* details = nullptr);
