#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Records the head's orientation while the host plays, as a CSV file of
// seconds,yaw,pitch,roll rows (knob degrees, times from the host's transport) that
// the renderer's --orientation reads back.
//
// Producers only raise flags and store numbers: the audio thread stores the
// transport position (setTransport) and says when MIDI turned the head
// (orientationArrived), as do the link's and the tracker's receive threads. The
// recorder's own thread takes the rows: when an orientation arrived while the host
// plays, it reads the present orientation and writes a row, at most one per
// minimumRowSpacing of transport time (a later arrival within it waits for the
// next), and one whenever the host is seen starting to play. Only that thread touches the
// file while recording.
//
// Threads: start, stop and getLastError on any thread but the audio thread
// (serialised by controlMutex, which the audio thread never takes); setTransport,
// orientationArrived, isRecording and getRowsWritten on any thread, lock-free and
// without allocation.
class HeadPathRecorder : private juce::Thread
{
public:
    struct Degrees
    {
        double yaw = 0.0, pitch = 0.0, roll = 0.0;
    };

    // Reads the present orientation in knob degrees; called on the recorder's thread.
    explicit HeadPathRecorder(std::function<Degrees()> currentOrientation);
    ~HeadPathRecorder() override;

    static constexpr double minimumRowSpacing = 0.01; // seconds of transport time

    // Records into a new temporary file beside the target (a header and a comment
    // first), which replaces the target when stop has written and closed all of it;
    // the target is untouched until then, and a failed recording leaves it as it
    // was. Only a regular file is replaced (through a link, the file it names): a
    // folder, device, pipe, socket or a link to nothing is refused before anything
    // is opened. False when it cannot be written;
    // getLastError says why. A recording in progress is stopped first.
    bool start(const juce::File& target);
    // The file a name chosen in a save dialog stands for: the name itself when
    // something of that name exists or it has an extension, else the name with
    // ".csv" added. Whatever asks before replacing a file asks about this one.
    static juce::File fileToWrite(const juce::File& chosen);
    // True when `file` is a regular file (through links), which start would replace.
    static bool wouldReplace(const juce::File& file);
    // Writes what is pending, closes and puts the file in place. Nothing when not
    // recording.
    void stop();
    bool isRecording() const noexcept { return recording.load(std::memory_order_acquire); }
    juce::String getLastError() const;
    juce::File getTarget() const;
    int getRowsWritten() const noexcept { return rowsWritten.load(std::memory_order_acquire); }

    void setTransport(double seconds, bool isPlaying) noexcept;
    void orientationArrived() noexcept;

private:
    void run() override;
    // The recorder's thread: one row if one is due.
    void takeRow();

    std::function<Degrees()> currentOrientation;
    std::atomic<bool> recording{ false };
    std::atomic<bool> arrived{ false };
    std::atomic<double> transportSeconds{ 0.0 };
    std::atomic<bool> playing{ false };
    std::atomic<int> rowsWritten{ 0 };

    // The temporary file, created exclusively and never through a link. The
    // recorder's thread while recording; start and stop otherwise.
    int descriptor = -1;
    std::string temporaryPath, finalPath;
    int writeError = 0; // errno of the first write that failed
    double lastRowSeconds = 0.0;
    bool wasPlaying = false;

    mutable std::mutex controlMutex; // start, stop and the texts below
    juce::String lastError;
    juce::File target;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HeadPathRecorder)
};
