// Recording the head's path: rows from the tracker, the link and MIDI while a fake
// host plays, read back through the renderer's own parser.

#include "link/TrackerMessages.h"
#include "processor/ParameterMapping.h"
#include "tests/support/ProcessorTestUtils.h"
#include "tests/support/WireTestUtils.h"
#include "tools/render/OrientationPath.h"

#include <limits>
#include <thread>

#include <sys/stat.h>

using namespace ProcessorTestUtils;
using namespace WireTestUtils;

namespace
{
constexpr int yawIndex = SferavoxProcessor::yawIndex;
constexpr int pitchIndex = SferavoxProcessor::pitchIndex;
constexpr int rollIndex = SferavoxProcessor::rollIndex;

// Builds one 'f' type tag per value, so the tag string cannot fall out of step with the arguments:
// { 30, 10, -20 } goes out tagged "fff".
std::vector<unsigned char> floats(const char* address, const std::vector<double>& values)
{
    return oscMessage(address, std::string(values.size(), 'f'), values);
}
} // namespace

TEST(HeadPathRecording, RowsTakeTheTransportTimeAndTheOrientationApplied)
{
    juce::DatagramSocket sender{ false };
    sender.setEnablePortReuse(false);
    // Port 0 lets the system choose any free port for the sender.
    ASSERT_TRUE(sender.bindToPort(0));
    const int linkPort = freeUdpPort();
    auto processor = makePrepared(4, 2, 48000.0, 512, linkPort, freeUdpPort());
    const int trackerPort = freeUdpPort();
    processor->setTrackerPort(trackerPort);
    processor->setTrackerEnabled(true);
    FakePlayHead head;
    processor->setPlayHead(&head);

    const juce::TemporaryFile temporary(".csv");
    const auto file = temporary.getFile();
    auto& recorder = processor->getHeadPathRecorder();
    ASSERT_TRUE(recorder.start(file)) << recorder.getLastError();
    EXPECT_TRUE(recorder.isRecording());

    juce::AudioBuffer<float> buffer(4, 512);
    // Runs one block of 512 samples with the transport at the given time. The MIDI buffer is taken
    // by value because processBlock needs one it may modify, and the audio is cleared because the
    // previous block's output is still in it.
    const auto playAt = [&](double seconds, bool playing, juce::MidiBuffer midi = {})
    {
        head.seconds = seconds;
        head.playing = playing;
        buffer.clear();
        processor->processBlock(buffer, midi);
    };
    const auto knobs = [&]
    {
        // Parameter values, not degrees, in the order yaw, pitch, roll. The final comparison
        // indexes them in the same order.
        return std::array<float, 3>{ processor->getParameter(yawIndex), processor->getParameter(pitchIndex),
                                     processor->getParameter(rollIndex) };
    };
    // Polls, since a row may be counted some time after the block or message that caused it. The
    // test is for equality, so a count that has already run past the number does not pass.
    const auto rowsBecome = [&](int rows) { return waitFor([&] { return recorder.getRowsWritten() == rows; }); };
    // That no row comes cannot be waited for, so this gives a late one 40 ms to show up. One that
    // came later still would upset the next exact count.
    const auto staysAt = [&](int rows)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return recorder.getRowsWritten() == rows;
    };

    // The time given to playAt and the parameters read back once the row was counted, one entry
    // per row in file order.
    struct Expected
    {
        double seconds;
        std::array<float, 3> knobs;
    };
    std::vector<Expected> expected;

    // Nothing while the host is stopped, then a row as soon as it plays.
    playAt(0.5, false);
    ASSERT_TRUE(staysAt(0));
    playAt(1.0, true);
    ASSERT_TRUE(rowsBecome(1));
    expected.push_back({ 1.0, knobs() });

    // The tracker.
    playAt(1.25, true);
    const auto ypr = floats("/ypr", { 30, 10, -20 });
    sender.write("127.0.0.1", trackerPort, ypr.data(), (int) ypr.size());
    // No block runs after the message is sent, so this row comes without a new processBlock call
    // and takes the time of the last block, 1.25. It also shows that playAt(1.25) made no row of
    // its own, as the head had not moved since the first.
    ASSERT_TRUE(rowsBecome(2));
    // Yaw rests at 0.5 until something turns the head. Waiting for it to leave that value keeps
    // knobs() from reading the old orientation into the expected row.
    ASSERT_TRUE(waitFor([&] { return knobs()[0] != 0.5f; }));
    expected.push_back({ 1.25, knobs() });

    // The link, within 10 ms of the last row: the row waits until the transport has
    // moved on, and then has the link's value.
    playAt(1.255, true);
    const auto yaw = oscFloat("/yaw", 0.3f);
    sender.write("127.0.0.1", linkPort, yaw.data(), (int) yaw.size());
    // The value must have arrived before the count is checked, or staysAt(2) could pass merely
    // because the datagram was still on its way.
    ASSERT_TRUE(waitFor([&] { return processor->getParameter(yawIndex) == 0.3f; }));
    ASSERT_TRUE(staysAt(2));
    // 250 ms after the last row, so the held-back change may now be written. Its time is 1.5, when
    // the row is taken, not 1.255, when the link's value came in.
    playAt(1.5, true);
    ASSERT_TRUE(rowsBecome(3));
    expected.push_back({ 1.5, knobs() });

    // Stopped: no rows, whatever arrives.
    playAt(2.0, false);
    const auto other = floats("/ypr", { -45, 0, 5 });
    sender.write("127.0.0.1", trackerPort, other.data(), (int) other.size());
    // Roll goes from -20 to 5 degrees, so a roll unlike the last expected one proves that the
    // message was applied while the host stood still. Only then does an unchanged row count mean
    // anything.
    ASSERT_TRUE(waitFor([&] { return processor->getParameter(rollIndex) != expected.back().knobs[2]; }));
    ASSERT_TRUE(staysAt(3));

    // Playing again: a row at once, then MIDI on the audio thread.
    playAt(2.5, true);
    ASSERT_TRUE(rowsBecome(4));
    // The orientation here is the one that arrived while stopped: it was left out of the file
    // then, and the first row after the restart carries it.
    expected.push_back({ 2.5, knobs() });
    // MIDI, on the audio thread.
    juce::MidiBuffer midi;
    // Controllers 17 and 49 are the high and low seven bits of one value, 32 apart as MIDI pairs
    // them. Both fall in the same block, the high part first, and together they make a single row.
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 17, 100), 0);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 49, 5), 1);
    playAt(2.75, true, midi);
    ASSERT_TRUE(rowsBecome(5));
    // 100 * 128 + 5 = 12805 of 16383, about 0.7816. The high part alone would give 12800, so the
    // exact comparison also proves that the low part was used.
    EXPECT_EQ(processor->getParameter(pitchIndex), (float) (100 * 128 + 5) / 16383.0f);
    expected.push_back({ 2.75, knobs() });

    // Stopped before the file is read back, so that what follows sees the finished recording.
    recorder.stop();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(recorder.getLastError().isEmpty());

    const auto text = file.loadFileAsString();
    EXPECT_TRUE(text.startsWith("# ")) << text;
    EXPECT_TRUE(text.contains("Sferavox HD"));

    OrientationPath::Path path;
    // The parser returns an empty string on success and a message otherwise, so a failure prints
    // its reason along with the whole file.
    ASSERT_EQ(OrientationPath::read(file, "recorded", path), juce::String()) << text;
    // Fatal on a mismatch, because the loop below indexes path.rows by the size of expected.
    ASSERT_EQ(path.rows.size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        const auto& row = path.rows[i];
        EXPECT_EQ(row.seconds, expected[i].seconds);
        // The file holds degrees, so they are converted back before comparing. Equality is exact:
        // the written digits must be enough to give the same float again.
        EXPECT_EQ(ParameterMapping::degreesToParameter(row.angles.yaw), expected[i].knobs[0]);
        EXPECT_EQ(ParameterMapping::degreesToParameter(row.angles.pitch), expected[i].knobs[1]);
        EXPECT_EQ(ParameterMapping::degreesToParameter(row.angles.roll), expected[i].knobs[2]);
    }
    // head was declared after the processor and is destroyed before it, so the processor must let
    // go of the pointer first.
    processor->setPlayHead(nullptr);
}

TEST(HeadPathRecording, BadTargetsFailCleanlyAndDestructionClosesTheFile)
{
    auto processor = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    auto& recorder = processor->getHeadPathRecorder();

    const juce::TemporaryFile folder;
    ASSERT_TRUE(folder.getFile().createDirectory());
    // One target is an existing folder, the other a file in a folder that does not exist; start()
    // must not create the missing parents.
    for (const auto& bad : { folder.getFile(), folder.getFile().getChildFile("missing").getChildFile("path.csv") })
    {
        EXPECT_FALSE(recorder.start(bad)) << bad.getFullPathName();
        EXPECT_FALSE(recorder.isRecording());
        EXPECT_TRUE(recorder.getLastError().startsWith("Cannot record to ")) << recorder.getLastError();
    }

    // Destroyed while recording: the file is complete up to the last row.
    const juce::TemporaryFile temporary(".csv");
    FakePlayHead head;
    head.playing = true;
    head.seconds = 3.0;
    processor->setPlayHead(&head);
    ASSERT_TRUE(recorder.start(temporary.getFile()));
    // A successful start clears the message left by the two refused ones.
    EXPECT_TRUE(recorder.getLastError().isEmpty());
    juce::AudioBuffer<float> buffer(4, 512);
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
    // The row must be counted before the processor goes, otherwise the file could rightly hold
    // none.
    ASSERT_TRUE(waitFor([&] { return recorder.getRowsWritten() == 1; }));
    // Destroys the processor with no call to stop(), while head is still alive. The recorder
    // reference dangles from here on and must not be used again.
    processor.reset();

    OrientationPath::Path path;
    ASSERT_EQ(OrientationPath::read(temporary.getFile(), "recorded", path), juce::String());
    ASSERT_EQ(path.rows.size(), 1u);
    EXPECT_EQ(path.rows[0].seconds, 3.0);
    // Nothing has turned the head, so the resting parameter of 0.5 is written as exactly 0
    // degrees.
    EXPECT_EQ(path.rows[0].angles.yaw, 0.0);
}

// Only a regular file is written, and a refused target is left as it was: not
// opened (a pipe without a reader would block), not created through a link.
TEST(HeadPathRecording, OnlyRegularFilesAreWritten)
{
    auto processor = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    auto& recorder = processor->getHeadPathRecorder();

    const juce::TemporaryFile folderHolder;
    const auto folder = folderHolder.getFile();
    ASSERT_TRUE(folder.createDirectory());
    const auto pipe = folder.getChildFile("pipe");
    ASSERT_EQ(::mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto kept = folder.getChildFile("kept.csv");
    ASSERT_TRUE(kept.replaceWithText("precious\n"));
    // The file the call is made on is what the link points to, and the argument is the link that
    // gets created.
    ASSERT_TRUE(pipe.createSymbolicLink(folder.getChildFile("to-pipe.csv"), false));
    ASSERT_TRUE(folder.getChildFile("planted.csv").createSymbolicLink(folder.getChildFile("dangling.csv"), false));
    ASSERT_TRUE(kept.createSymbolicLink(folder.getChildFile("to-kept.csv"), false));

    const struct
    {
        juce::File target;
        const char* why; // nullptr: recorded
    } cases[] = {
        { pipe, "not a regular file" },
        { folder.getChildFile("to-pipe.csv"), "not a regular file" },
        { juce::File("/dev/null"), "not a regular file" },
        { folder.getChildFile("dangling.csv"), "a link to nothing" },
        { folder.getChildFile("to-kept.csv"), nullptr }, // the file the link names
        { folder.getChildFile("new.csv"), nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target.getFullPathName());
        const bool started = recorder.start(c.target);
        EXPECT_EQ(started, c.why == nullptr);
        if (c.why != nullptr)
        {
            // The message names the target as it was asked for, not what a link leads to: "Cannot
            // record to to-pipe.csv: not a regular file".
            EXPECT_EQ(recorder.getLastError(), "Cannot record to " + c.target.getFileName() + ": " + c.why);
        }
        // Also called after a refused start, so the one recorder goes from case to case whatever
        // the outcome was.
        recorder.stop();
        if (started)
        {
            EXPECT_EQ(recorder.getLastError(), juce::String());
        }
    }
    EXPECT_FALSE(folder.getChildFile("planted.csv").exists());
    // Recording through the link replaced the old text in kept.csv instead of adding to it. No
    // play head is set here, so no rows are expected and the header is what counts.
    EXPECT_TRUE(kept.loadFileAsString().startsWith("# Head path recorded by Sferavox HD\nseconds,yaw,pitch,roll\n"));
    EXPECT_TRUE(folder.getChildFile("new.csv").loadFileAsString().startsWith("# Head path"));
    // The keyword struct is needed because the function stat hides the type of the same name.
    struct stat status
    {
    };
    ASSERT_EQ(::stat(pipe.getFullPathName().toRawUTF8(), &status), 0);
    // Still a pipe, so the refusal did not put a regular file in its place.
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    // The name a save dialog returns: ".csv" added only when nothing of that name is there.
    EXPECT_EQ(HeadPathRecorder::fileToWrite(folder.getChildFile("take1")), folder.getChildFile("take1.csv"));
    // Without this exception the name would become pipe.csv, and a new file beside the pipe would
    // be recorded instead of the chosen target being refused.
    EXPECT_EQ(HeadPathRecorder::fileToWrite(pipe), pipe);
    EXPECT_EQ(HeadPathRecorder::fileToWrite(folder.getChildFile("take.txt")), folder.getChildFile("take.txt"));
    EXPECT_EQ(HeadPathRecorder::fileToWrite(juce::File("/dev/full")), juce::File("/dev/full"));
}

// A host whose play position is no number, or none at all, while it says it plays:
// no rows, and the file stays one the renderer reads.
TEST(HeadPathRecording, APlayPositionThatIsNoNumberTakesNoRow)
{
    auto processor = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    auto& recorder = processor->getHeadPathRecorder();
    FakePlayHead head;
    head.playing = true;
    processor->setPlayHead(&head);
    const juce::TemporaryFile temporary(".csv");
    ASSERT_TRUE(recorder.start(temporary.getFile()));

    juce::AudioBuffer<float> buffer(4, 512);
    for (const double seconds : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 1.0 })
    {
        // Absent comes before present, so even the usable time 1.0 is first tried with no
        // position. Of the eight blocks only the last may give a row.
        for (const bool present : { false, true })
        {
            head.present = present;
            head.seconds = seconds;
            juce::MidiBuffer midi;
            midi.addEvent(juce::MidiMessage::controllerEvent(1, 16, 100), 0); // the head turns
            buffer.clear();
            processor->processBlock(buffer, midi);
            // Gives a wrong row time to be written before the next block changes the position.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(waitFor([&] { return recorder.getRowsWritten() == 1; }));
    recorder.stop();

    OrientationPath::Path path;
    ASSERT_EQ(OrientationPath::read(temporary.getFile(), "recorded", path), juce::String());
    ASSERT_EQ(path.rows.size(), 1u);
    EXPECT_EQ(path.rows[0].seconds, 1.0);
}

TEST(HeadPathRecording, RecordingIsNotPartOfTheState)
{
    auto plain = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    auto recording = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    const juce::TemporaryFile temporary(".csv");
    ASSERT_TRUE(recording->getHeadPathRecorder().start(temporary.getFile()));

    juce::MemoryBlock a, b;
    plain->getStateInformation(a);
    recording->getStateInformation(b);
    // Byte for byte the same, so a saved state carries no trace of a recording in progress.
    EXPECT_EQ(a, b);
}
