#include "processor/HeadPathRecorder.h"

#include <charconv>

HeadPathRecorder::HeadPathRecorder(std::function<Degrees()> currentOrientationToUse)
    : juce::Thread("Head path recorder"), currentOrientation(std::move(currentOrientationToUse))
{
}

HeadPathRecorder::~HeadPathRecorder()
{
    stop();
}

bool HeadPathRecorder::start(const juce::File& file)
{
    stop();
    std::lock_guard<std::mutex> lock(controlMutex);
    target = file;

    const auto fail = [this, &file](const juce::String& why)
    {
        stream.reset();
        lastError = TRANS("Cannot record to <file>: <why>").replace("<file>", file.getFileName()).replace("<why>", why);
        return false;
    };
    if (file == juce::File() || file.isDirectory())
        return fail(TRANS("not a file"));
    if (! file.getParentDirectory().isDirectory())
        return fail(TRANS("no such folder"));

    stream = std::make_unique<juce::FileOutputStream>(file);
    if (stream->failedToOpen())
        return fail(stream->getStatus().getErrorMessage().isNotEmpty() ? stream->getStatus().getErrorMessage() : TRANS("cannot open it"));
    stream->setPosition(0);
    stream->truncate();
    stream->writeText("# Head path recorded by Sferavox HD\nseconds,yaw,pitch,roll\n", false, false, "\n");
    if (stream->getStatus().failed())
        return fail(stream->getStatus().getErrorMessage());

    lastError.clear();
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
    stream->flush();
    if (stream->getStatus().failed())
        lastError = TRANS("Writing <file> failed: <why>")
                        .replace("<file>", target.getFileName())
                        .replace("<why>", stream->getStatus().getErrorMessage());
    stream.reset();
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
    stream->write(line, (size_t) (end - line));
    lastRowSeconds = seconds;
    rowsWritten.fetch_add(1, std::memory_order_release);
}
