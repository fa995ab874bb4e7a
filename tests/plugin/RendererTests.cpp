/*
 * Runs the renderer executable as a separate process on WAV files in a temporary directory and
 * judges it by its exit code, its printed text and the audio it writes. A test encodes a signal to
 * first-order ambisonics, writes it, launches the renderer through a shell and reads the result
 * back for level, delay or sample comparisons. The fixture gives each test its own directory,
 * which is also the renderer's working directory, so relative and default file names land there
 * and vanish with it.
 */
#include "engine/BuiltInFilters.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "ProcessorTestUtils.h"
#include "WireTestUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace
{
struct RunResult
{
    // Stays -1 when the shell cannot be started, so a failed launch is mistaken neither for
    // success (0) nor for the refusal code 2 that the number tests expect.
    int exitCode = -1;
    juce::String output;
};

// Blocks until the renderer has ended or the wait runs out. The arguments must contain no single
// quote: quoted() puts quotes around the text but does not escape one inside it.
RunResult runRenderer(const juce::StringArray& args, const juce::File& workingDirectory)
{
    // The renderer resolves relative paths against its working directory, so run it
    // through a shell that changes there first.
    juce::String command =
        "cd " + workingDirectory.getFullPathName().quoted('\'') + " && " + juce::String(SFERAVOX_RENDER_PATH).quoted('\'');
    // Quoting keeps every argument one word for the shell: an empty text arrives as an empty
    // argument and " 5" keeps its leading space, which the tests of refused numbers rely on.
    for (const auto& a : args)
        command << " " << a.quoted('\'');
    // Error messages join the normal output, because the tests look for both in result.output.
    command << " 2>&1";

    juce::ChildProcess process;
    RunResult result;
    if (! process.start(juce::StringArray{ "/bin/sh", "-c", command }))
        return result;
    // Reading comes before waiting: this call drains the pipe until the child closes it, so a
    // child that prints a lot cannot stall on a full pipe. The 60 seconds below therefore limit
    // just the wait after the output has ended.
    result.output = process.readAllProcessOutput();
    process.waitForProcessToFinish(60000);
    result.exitCode = (int) process.getExitCode();
    return result;
}

// At the default 32 bits JUCE writes floating-point samples, so test signals are stored without
// rounding; 24 gives integer samples. The file is complete when the function returns, since
// destroying the writer finishes the header and closes the stream.
void writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate, int bits = 32)
{
    // A FileOutputStream on an existing file starts at its end, so an old file would be appended
    // to instead of replaced.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), rate, (unsigned int) buffer.getNumChannels(), bits, {}, 0));
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()));
}

// Gives an empty buffer, with no channels and no samples, when the file cannot be opened as WAV;
// rate is then left as the caller set it.
juce::AudioBuffer<float> readWav(const juce::File& file, double* rate = nullptr)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    if (rate != nullptr)
        *rate = reader->sampleRate;
    return buffer;
}

// First-order ambiX (SN3D) of a source at an azimuth in the horizontal plane.
juce::AudioBuffer<float> encodeFirstOrder(const std::vector<float>& signal, double azimuthDegrees)
{
    const double a = azimuthDegrees * 3.14159265358979 / 180.0;
    // Channel order is W, Y, Z, X, with positive azimuths to the left: 90 degrees gives gains of
    // about 1, 1, 0, 0 and 0 degrees gives 1, 0, 0, 1. Z stays zero because the source has no
    // elevation.
    const float gains[4] = { 1.0f, (float) std::sin(a), 0.0f, (float) std::cos(a) };
    juce::AudioBuffer<float> buffer(4, (int) signal.size());
    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < (int) signal.size(); ++i)
            buffer.setSample(ch, i, gains[ch] * signal[(size_t) i]);
    return buffer;
}

// The same seed gives the same samples, so a test can be repeated exactly. Values run from -0.2 to
// 0.2, which leaves headroom for the filters.
std::vector<float> noise(int length, unsigned seed)
{
    juce::Random random((juce::int64) seed);
    std::vector<float> v((size_t) length);
    for (auto& s : v)
        s = random.nextFloat() * 0.4f - 0.2f;
    return v;
}

double rms(const juce::AudioBuffer<float>& b, int channel)
{
    return b.getRMSLevel(channel, 0, b.getNumSamples());
}

// The largest difference between two renders; infinite when their shapes differ.
float maxDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // Two empty buffers count as different too: that is what readWav returns for a missing output,
    // and two failed renders must not pass as equal.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples() || a.getNumSamples() == 0)
        return std::numeric_limits<float>::infinity();
    float largest = 0.0f;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max(largest, std::abs(a.getSample(ch, i) - b.getSample(ch, i)));
    return largest;
}

struct Rendered
{
    RunResult run;
    juce::AudioBuffer<float> audio;
};

struct RendererTest : testing::Test
{
    void SetUp() override
    {
        // createTempFile just picks an unused name; the directory has to be created separately.
        dir = juce::File::createTempFile("sferavox-render-test");
        ASSERT_TRUE(dir.createDirectory());
    }
    void TearDown() override { dir.deleteRecursively(); }

    // Renders `input` (in dir) to out.wav with further options.
    Rendered render(const juce::String& input, const juce::StringArray& extra = {})
    {
        juce::StringArray args{ input, "-o", "out.wav", "-q" };
        args.addArray(extra);
        // The exit code is handed back unchecked, so callers assert on run.exitCode before they
        // trust the audio.
        Rendered result{ runRenderer(args, dir), {} };
        result.audio = readWav(dir.getChildFile("out.wav"));
        // Removed after reading, so that a later render that writes nothing cannot be credited
        // with this one's output.
        dir.getChildFile("out.wav").deleteFile();
        return result;
    }

    juce::File dir;
};
} // namespace

TEST_F(RendererTest, RendersTheDemoScene)
{
    // Without an input file the renderer is expected to write the demo scene and its binaural
    // version under the two names read below. The 16 channels are those of third order, (3 + 1)
    // squared.
    const auto result = runRenderer({ "-q" }, dir);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    double rate = 0.0;
    const auto scene = readWav(dir.getChildFile("sferavox-demo-ambix.wav"));
    const auto out = readWav(dir.getChildFile("sferavox-demo-binaural.wav"), &rate);
    EXPECT_EQ(scene.getNumChannels(), 16);
    ASSERT_EQ(out.getNumChannels(), 2);
    EXPECT_EQ(out.getNumSamples(), scene.getNumSamples());
    EXPECT_EQ(rate, 48000.0);
    // The lower bounds rule out a silent ear, and the upper bound a peak at or above full scale.
    EXPECT_GT(rms(out, 0), 0.01);
    EXPECT_GT(rms(out, 1), 0.01);
    EXPECT_LT(out.getMagnitude(0, out.getNumSamples()), 1.0f);
}

TEST_F(RendererTest, OutputIsTimeAlignedWithTheInputAndAsLong)
{
    // An impulse in W at sample 1000 of a 3001-sample file: the plug-in's latency
    // is removed and the tail is flushed.
    juce::AudioBuffer<float> input(4, 3001);
    input.clear();
    input.setSample(0, 1000, 0.5f);
    input.setSample(0, 3000, 0.25f); // the very last sample still comes out
    writeWav(dir.getChildFile("impulse.wav"), input, 44100.0, 24);

    // The expected delay is read from the filter table for this sample rate instead of being
    // written down as a number, so the test follows the table if it changes.
    const float* table = BuiltInFilters::table(BuiltInFilters::bandForRate(44100), BuiltInFilters::stellhornFirstOrder);
    int leftWPeak = 0;
    // The strict comparison keeps the earliest of equal peaks; the search through the output below
    // does the same, so a tie resolves alike in both.
    for (int i = 0; i < DecoderFilters::tableLength; ++i)
        if (std::abs(table[i]) > std::abs(table[leftWPeak]))
            leftWPeak = i;

    // The sizes cover different splits of the 3001 samples: 512 leaves a last block of 441, 1 is
    // the smallest, 100 leaves a single sample over, and 9000 exceeds the whole file.
    for (const auto& block : { "512", "1", "100", "9000" })
    {
        const auto result = runRenderer({ "impulse.wav", "--block", block, "-o", "impulse-out.wav" }, dir);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        double rate = 0.0;
        const auto out = readWav(dir.getChildFile("impulse-out.wav"), &rate);
        ASSERT_EQ(out.getNumSamples(), 3001) << block;
        EXPECT_EQ(rate, 44100.0);
        int loudest = 0;
        for (int i = 0; i < 3001; ++i)
            if (std::abs(out.getSample(0, i)) > std::abs(out.getSample(0, loudest)))
                loudest = i;
        // The input sample itself arrives where the head's response puts it: the
        // main peak of the left W filter of the table in use, after sample 1000.
        EXPECT_EQ(loudest, 1000 + leftWPeak) << block;
        EXPECT_LT(out.getMagnitude(0, 0, 1000), 1e-6f) << "nothing before the impulse";
        EXPECT_NE(out.getSample(0, 3000), 0.0f) << block;
    }
}

TEST_F(RendererTest, RotationOptionsTakeTheKnobDegrees)
{
    const auto signal = noise(24000, 3);
    writeWav(dir.getChildFile("left.wav"), encodeFirstOrder(signal, 90.0), 48000.0);
    writeWav(dir.getChildFile("front.wav"), encodeFirstOrder(signal, 0.0), 48000.0);

    // Hides the fixture's render within this test and checks the exit code itself. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto render = [&](const juce::String& in, const juce::StringArray& extra)
    {
        juce::StringArray args{ in, "-o", "out.wav", "-q" };
        args.addArray(extra);
        const auto result = runRenderer(args, dir);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return readWav(dir.getChildFile("out.wav"));
    };

    // A source on the left is louder in the left ear, and reaches it first.
    const auto left = render("left.wav", {});
    EXPECT_GT(rms(left, 0), 2.0 * rms(left, 1));
    std::vector<float> click(4800, 0.0f);
    click[100] = 0.5f;
    writeWav(dir.getChildFile("left-click.wav"), encodeFirstOrder(click, 90.0), 48000.0);
    const auto leftClick = render("left-click.wav", {});
    auto samplesOf = [](const juce::AudioBuffer<float>& b, int channel)
    { return std::vector<double>(b.getReadPointer(channel), b.getReadPointer(channel) + b.getNumSamples()); };
    // Ten samples at 48 kHz are about 0.2 ms. The click is used here because its arrival in each
    // ear is sharply defined.
    EXPECT_GE(ProcessorTestUtils::lagOf(samplesOf(leftClick, 0), samplesOf(leftClick, 1)), 10) << "the left ear leads";

    // Yaw 90 degrees brings it to the front: both ears alike (with the left/right
    // symmetric filters, so the head's own small asymmetry does not count).
    const auto turned = render("left.wav", { "--yaw", "90", "--filters", "youtube" });
    // The source at 90 degrees minus a yaw of 90 ends at 0, straight ahead, so the level ratio
    // should be 1 to within 2 percent.
    EXPECT_NEAR(rms(turned, 0) / rms(turned, 1), 1.0, 0.02);

    // ...and moves a frontal source to the right ear.
    const auto frontTurned = render("front.wav", { "--yaw", "90" });
    // Here 0 minus 90 puts the source at -90 degrees, fully to the right.
    EXPECT_GT(rms(frontTurned, 1), 2.0 * rms(frontTurned, 0));

    // Gain in decibels.
    const auto quieter = render("front.wav", { "--gain", "-20" });
    const auto unity = render("front.wav", {});
    // -20 dB is a factor of 10^(-20/20) = 0.1 in amplitude.
    EXPECT_NEAR(rms(quieter, 0) / rms(unity, 0), 0.1, 0.002);
}

TEST_F(RendererTest, RefusesBadInputWithAClearError)
{
    juce::AudioBuffer<float> five(5, 100);
    five.clear();
    writeWav(dir.getChildFile("five.wav"), five, 48000.0);
    dir.getChildFile("text.wav").replaceWithText("not audio");
    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    // Remembered so that the end of the test can tell whether a refused overwrite has changed the
    // input file.
    const auto fourBytes = dir.getChildFile("four.wav").getSize();

    // The "./four.wav" case names the input by another spelling, so comparing the two path texts
    // would not catch it. Order 3 needs 16 channels where the file has 4.
    const struct
    {
        juce::StringArray args;
        const char* message;
    } cases[] = {
        { { "missing.wav" }, "no such file" },
        { { "five.wav" }, "5 channels" },
        { { "text.wav" }, "cannot read" },
        { { "four.wav", "-o", "four.wav" }, "overwrite the input" },
        { { "four.wav", "-o", "./four.wav" }, "overwrite the input" },
        { { "four.wav", "--order", "3" }, "needs 16 channels" },
        { { "four.wav", "--bass", "12" }, "--bass" },
        { { "four.wav", "--width", "abc" }, "--width" },
        { { "--frobnicate" }, "unknown option" },
    };
    for (const auto& c : cases)
    {
        const auto result = runRenderer(c.args, dir);
        EXPECT_NE(result.exitCode, 0) << c.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(c.message)) << c.args.joinIntoString(" ") << ": " << result.output;
    }
    EXPECT_EQ(dir.getChildFile("four.wav").getSize(), fourBytes);
    EXPECT_FALSE(dir.getChildFile("five-binaural.wav").exists());

    const auto help = runRenderer({ "--help" }, dir);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.contains("--yaw"));
}

TEST_F(RendererTest, NumbersMustBeWholeAndInRange)
{
    juce::AudioBuffer<float> four = encodeFirstOrder(noise(2000, 9), 40.0);
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);

    // The texts fail in different ways: trailing characters ("50%", "512k"), values that are not
    // finite or overflow ("nan", "1e999"), values just past a limit ("180.5", "65537"), one beyond
    // 32 bits ("99999999999"), and for whole numbers a fraction or an exponent ("1.7", "1e0").
    const struct
    {
        const char* option;
        const char* text;
        const char* range;
    } refused[] = {
        { "--yaw", "9-0", "a number from -180 to 180" },         { "--yaw", "1e", "a number from -180 to 180" },
        { "--yaw", "nan", "a number from -180 to 180" },         { "--yaw", "", "a number from -180 to 180" },
        { "--pitch", "inf", "a number from -180 to 180" },       { "--pitch", "180.5", "a number from -180 to 180" },
        { "--roll", "-infinity", "a number from -180 to 180" },  { "--roll", " 5", "a number from -180 to 180" },
        { "--width", "100.01", "a number from 0 to 100" },       { "--width", "50%", "a number from 0 to 100" },
        { "--gain", "1,5", "a number from -90 to 10" },          { "--gain", "+-3", "a number from -90 to 10" },
        { "--gain", "1e999", "a number from -90 to 10" },        { "--order", "1.7", "a whole number from 1 to 3" },
        { "--order", "4", "a whole number from 1 to 3" },        { "--order", "1e0", "a whole number from 1 to 3" },
        { "--block", "0", "a whole number from 1 to 65536" },    { "--block", "65537", "a whole number from 1 to 65536" },
        { "--block", "512k", "a whole number from 1 to 65536" }, { "--block", "99999999999", "a whole number from 1 to 65536" },
    };
    for (const auto& c : refused)
    {
        const auto result = runRenderer({ "four.wav", c.option, c.text }, dir);
        EXPECT_EQ(result.exitCode, 2) << c.option << " " << c.text;
        // The whole sentence is compared, for example: --yaw expects a number from -180 to 180,
        // got "9-0".
        const auto expected = juce::String(c.option) + " expects " + c.range + ", got \"" + c.text + "\"";
        EXPECT_TRUE(result.output.contains(expected)) << result.output;
    }
    // No case names an output, so a render that went ahead would show up under this default name.
    EXPECT_FALSE(dir.getChildFile("four-binaural.wav").exists());

    // Other spellings of a number render as the plain one does.
    const struct
    {
        const char* option;
        const char* text;
        const char* plain;
    } spellings[] = {
        { "--yaw", "-1.5e2", "-150" }, { "--gain", "+6", "6" },      { "--width", "5E1", "50" },
        { "--pitch", ".5", "0.5" },    { "--block", "+100", "100" },
    };
    // Both spellings go through the full renderer, so -1.5e2 must sound like -150 and not merely
    // be accepted.
    for (const auto& c : spellings)
    {
        const auto spelt = render("four.wav", { c.option, c.text });
        const auto plain = render("four.wav", { c.option, c.plain });
        ASSERT_EQ(spelt.run.exitCode, 0) << spelt.run.output;
        ASSERT_EQ(plain.run.exitCode, 0) << plain.run.output;
        EXPECT_LE(maxDifference(spelt.audio, plain.audio), 1e-6f) << c.option << " " << c.text;
    }
}

TEST_F(RendererTest, DoesNotListenToTheCompanionPlayer)
{
    writeWav(dir.getChildFile("in.wav"), encodeFirstOrder(noise(48000, 5), 30.0), 48000.0);
    const auto undisturbed = render("in.wav");
    ASSERT_EQ(undisturbed.run.exitCode, 0) << undisturbed.run.output;

    // Datagrams on the player's port for as long as the render runs.
    std::atomic<bool> sending{ true };
    // Started before the second render so that datagrams are under way while it runs. UDP needs no
    // receiver, so the loop works whether or not anything is bound to the port.
    std::thread player(
        [&]
        {
            juce::DatagramSocket socket(false);
            const auto yaw = WireTestUtils::oscFloat("/yaw", 0.25f);
            while (sending)
            {
                socket.write("127.0.0.1", VelvaneAudioProcessor::defaultLinkLocalPort, yaw.data(), (int) yaw.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const auto sent = render("in.wav");
    // The thread is stopped and joined before the assertion below: a failed ASSERT returns from
    // the test, and destroying a thread that is still joinable ends the whole program.
    sending = false;
    player.join();
    ASSERT_EQ(sent.run.exitCode, 0) << sent.run.output;
    EXPECT_LE(maxDifference(sent.audio, undisturbed.audio), 1e-6f);
}
