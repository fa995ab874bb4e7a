#include "processor/HeadPathRecorder.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

HeadPathRecorder::HeadPathRecorder(std::function<Degrees()> currentOrientationToUse)
    : juce::Thread("Head path recorder"), currentOrientation(std::move(currentOrientationToUse))
{
}

HeadPathRecorder::~HeadPathRecorder()
{
    stop();
}

namespace
{
juce::String describeError(int error)
{
    return juce::String(std::strerror(error));
}

// Writes all of it, through interruptions; 0 or the errno of the failure.
int writeAll(int descriptor, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto written = ::write(descriptor, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        size -= (size_t) written;
    }
    return 0;
}
} // namespace

bool HeadPathRecorder::start(const juce::File& file)
{
    stop();
    std::lock_guard<std::mutex> lock(controlMutex);
    target = file;

    const auto fail = [this, &file](const juce::String& why)
    {
        if (descriptor >= 0)
        {
            ::close(descriptor);
            ::unlink(temporaryPath.c_str());
        }
        descriptor = -1;
        lastError = TRANS("Cannot record to <file>: <why>").replace("<file>", file.getFileName()).replace("<why>", why);
        return false;
    };
    if (file == juce::File() || file.isDirectory())
        return fail(TRANS("not a file"));
    if (! file.getParentDirectory().isDirectory())
        return fail(TRANS("no such folder"));

    // A device, pipe or socket is refused before it is opened (opening some has
    // effects of its own), a link to nothing before it could create its target.
    const auto path = file.getFullPathName().toStdString();
    struct stat named
    {
    };
    const bool exists = ::stat(path.c_str(), &named) == 0;
    struct stat link
    {
    };
    if (! exists && ::lstat(path.c_str(), &link) == 0)
        return fail(TRANS("a link to nothing"));
    if (exists && ! S_ISREG(named.st_mode))
        return fail(TRANS("not a regular file"));

    // Through a link, the file it names is the one replaced; the link stays.
    finalPath = path;
    if (exists)
    {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return fail(describeError(errno));
        finalPath = real;
        std::free(real);
    }
    // The temporary file: beside the target, so that the rename stays within one
    // file system, under a name nobody can guess, made here and never through a
    // link planted since. Its name is cut to fit the 255 bytes a name may have.
    const auto slash = finalPath.rfind('/');
    const std::string folder = finalPath.substr(0, slash + 1);
    const std::string suffix = "." + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()).toStdString() + ".partial";
    std::string name = finalPath.substr(slash + 1);
    name = "." + name.substr(0, std::min(name.size(), (size_t) 255 - 1 - suffix.size()));
    temporaryPath = folder + name + suffix;
    do
        descriptor = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return fail(describeError(errno));
    if (exists)
        ::fchmod(descriptor, named.st_mode & 07777); // the replaced file's permissions
    static constexpr char header[] = "# Head path recorded by Sferavox HD\nseconds,yaw,pitch,roll\n";
    if (const int error = writeAll(descriptor, header, sizeof(header) - 1); error != 0)
        return fail(describeError(error));

    lastError.clear();
    writeError = 0;
    lastRowSeconds = 0.0;
    rowsWritten = 0;
    // The audio thread tells the transport again at its next block.
    playing = false;
    wasPlaying = false;
    arrived = false;
    recording.store(true, std::memory_order_release);
    startThread();
    return true;
}

juce::File HeadPathRecorder::fileToWrite(const juce::File& chosen)
{
    if (chosen == juce::File() || chosen.getFileExtension().isNotEmpty())
        return chosen;
    // An existing file (or device, or link) is what the user named and was asked
    // about; a ".csv" beside it would be a file nobody asked for.
    struct stat status
    {
    };
    if (::lstat(chosen.getFullPathName().toRawUTF8(), &status) == 0)
        return chosen;
    return chosen.withFileExtension("csv");
}

bool HeadPathRecorder::wouldReplace(const juce::File& file)
{
    struct stat status
    {
    };
    return file != juce::File() && ::stat(file.getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG(status.st_mode);
}

void HeadPathRecorder::stop()
{
    std::lock_guard<std::mutex> lock(controlMutex);
    if (! recording.load())
        return;
    signalThreadShouldExit();
    notify();
    stopThread(-1);
    takeRow(); // an orientation that arrived since the last pass
    recording.store(false, std::memory_order_release);
    int error = writeError;
    if (error == 0 && ::fsync(descriptor) != 0)
        error = errno;
    if (::close(descriptor) != 0 && error == 0 && errno != EINTR)
        error = errno;
    descriptor = -1;
    if (error == 0 && ::rename(temporaryPath.c_str(), finalPath.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporaryPath.c_str());
    if (error != 0)
        lastError = TRANS("Writing <file> failed: <why>").replace("<file>", target.getFileName()).replace("<why>", describeError(error));
}

juce::String HeadPathRecorder::getLastError() const
{
    std::lock_guard<std::mutex> lock(controlMutex);
    return lastError;
}

juce::File HeadPathRecorder::getTarget() const
{
    std::lock_guard<std::mutex> lock(controlMutex);
    return target;
}

void HeadPathRecorder::setTransport(double seconds, bool isPlaying) noexcept
{
    transportSeconds.store(seconds, std::memory_order_relaxed);
    playing.store(isPlaying, std::memory_order_release);
}

void HeadPathRecorder::orientationArrived() noexcept
{
    if (recording.load(std::memory_order_relaxed))
        arrived.store(true, std::memory_order_release);
}

void HeadPathRecorder::run()
{
    // Polled rather than woken: producers include the audio thread, which may not
    // signal an event.
    while (! threadShouldExit())
    {
        takeRow();
        wait(2);
    }
}

void HeadPathRecorder::takeRow()
{
    if (! playing.load(std::memory_order_acquire))
    {
        // What arrives while the host stands still is in the row taken when it plays.
        wasPlaying = false;
        arrived.store(false, std::memory_order_relaxed);
        return;
    }
    const bool starting = ! wasPlaying;
    wasPlaying = true;
    if (! starting && ! arrived.load(std::memory_order_acquire))
        return;

    const double seconds = transportSeconds.load(std::memory_order_relaxed);
    // Times never go back in the file: after a jump back the rows wait until the
    // transport passes the last one again.
    if (rowsWritten.load(std::memory_order_relaxed) > 0 && seconds < lastRowSeconds + minimumRowSpacing)
    {
        if (starting)
            arrived.store(true, std::memory_order_relaxed);
        return;
    }

    arrived.store(false, std::memory_order_relaxed);
    const auto degrees = currentOrientation();
    // Shortest text that reads back as the same double, whatever the locale.
    char line[128];
    char* end = line;
    const double fields[] = { seconds, degrees.yaw, degrees.pitch, degrees.roll };
    for (const double value : fields)
    {
        if (end != line)
            *end++ = ',';
        end = std::to_chars(end, line + sizeof(line) - 1, value).ptr;
    }
    *end++ = '\n';
    if (const int error = writeAll(descriptor, line, (size_t) (end - line)); error != 0 && writeError == 0)
        writeError = error;
    lastRowSeconds = seconds;
    rowsWritten.fetch_add(1, std::memory_order_release);
}
