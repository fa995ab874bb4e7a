/*
 * Runs the command-line renderer as a child process and judges it by its exit code, its printed
 * text and the files it leaves behind. A test writes its fixtures into a fresh temporary folder,
 * starts the program with that folder as working directory, and reads the result back to compare
 * it with a second render, with a value computed here, or with an expected message. Fixtures come
 * from JUCE's writers or from byte-level WAV and AIFF builders, which let a header disagree with
 * the samples behind it. In these tests exit code 1 goes with a file the renderer cannot use or
 * write, and 2 with a command line it does not accept. Checks that two renders agree are often
 * paired with a check that another pair differs, so that an option without effect is noticed.
 */
#include "engine/Ambisonics.h"
#include "engine/BuiltInFilters.h"
#include "processor/SferavoxProcessor.h"
#include "processor/StateChunk.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "tests/support/ProcessorTestUtils.h"
#include "tests/support/Sn3dReference.h"
#include "tests/support/SofaTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// The outcome of one shell command: the exit code, and standard output and error merged into one
// text, so that a test can search for warnings and errors without knowing which stream carried
// them.
struct RunResult
{
    // Stays -1 when the process could not be started. No test expects that value, so a missing
    // shell shows up as a failed comparison with 0, 1 or 2.
    int exitCode = -1;
    juce::String output;
};

// Runs a shell command in `workingDirectory`, with its output and errors.
RunResult runShell(const juce::String& command, const juce::File& workingDirectory)
{
    // The child must be drained before it is waited for: the read below lasts until the output
    // ends, whereas a wait in front of it could stall once the pipe is full and the child blocks
    // on its next write.
    juce::ChildProcess process;
    RunResult result;
    // The directory change and the command share one shell, joined by `&&`, so the command does
    // not run in the wrong place when the folder is missing. The trailing redirection binds to the
    // last command of the line, which matters when a caller passes a compound command.
    if (! process.start(
            juce::StringArray{ "/bin/sh", "-c", "cd " + workingDirectory.getFullPathName().quoted('\'') + " && " + command + " 2>&1" }))
        return result;
    result.output = process.readAllProcessOutput();
    // By now the output has ended, so this wait covers just the moment between closing the pipe
    // and exiting. The exit code is read after it, because a process still running has none to
    // give.
    process.waitForProcessToFinish(60000);
    result.exitCode = (int) process.getExitCode();
    return result;
}

// The renderer with these arguments, as a shell command line.
juce::String rendererCommand(const juce::StringArray& args)
{
    // Quoting is what lets a test pass an empty argument, a leading space or a percent sign
    // unchanged: an empty string becomes '' and reaches the program as an empty argument. A single
    // quote inside an argument is not escaped, so test arguments must not contain one.
    juce::String command = juce::String(SFERAVOX_RENDER_PATH).quoted('\'');
    for (const auto& a : args)
        command << " " << a.quoted('\'');
    return command;
}

// The renderer resolves relative paths against its working directory.
RunResult runRenderer(const juce::StringArray& args, const juce::File& workingDirectory)
{
    // Both steps are kept apart because the test of a full disk needs the command line by itself,
    // to embed it in a longer shell script.
    return runShell(rendererCommand(args), workingDirectory);
}

// Writes a fixture through JUCE's WAV writer; with the default of 32 bits the samples are stored
// as floats, so no rounding enters a comparison. A failed assertion in here leaves this helper and
// marks the test as failed, but the test body itself goes on.
void writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate, int bits = 32)
{
    // A JUCE file output stream appends to a file that exists, so a fixture written twice under
    // one name would otherwise start with the old bytes.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the stream, and its destructor at the end of this function completes
    // the header and closes the file. The renderer may therefore read the fixture as soon as
    // writeWav has returned.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), rate, (unsigned int) buffer.getNumChannels(), bits, {}, 0));
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()));
}

// Reads a whole file into memory as floats. A file that is missing or unreadable gives an empty
// buffer with no channels and no samples, and leaves `rate` as the caller set it; tests of refused
// runs rely on getNumSamples() being 0.
juce::AudioBuffer<float> readWav(const juce::File& file, double* rate = nullptr)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
        return {};
    // The sample count is narrowed to int, which is ample for the fixtures here, the longest of
    // which lasts a minute.
    juce::AudioBuffer<float> buffer((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    if (rate != nullptr)
        *rate = reader->sampleRate;
    return buffer;
}

// First-order ambiX (SN3D) of a source at an azimuth in the horizontal plane.
juce::AudioBuffer<float> encodeFirstOrder(const std::vector<float>& signal, double azimuthDegrees)
{
    // The channels come in the order W, Y, Z, X, with azimuth counted to the left. At 90 degrees
    // the gains are 1, 1, 0 and 0, a source on the left; at 0 degrees they are 1, 0, 0 and 1, a
    // source in front. Z stays 0 because the source is in the horizontal plane.
    const double a = azimuthDegrees * Ambisonics::pi / 180.0;
    const float gains[4] = { 1.0f, (float) std::sin(a), 0.0f, (float) std::cos(a) };
    juce::AudioBuffer<float> buffer(4, (int) signal.size());
    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < (int) signal.size(); ++i)
            buffer.setSample(ch, i, gains[ch] * signal[(size_t) i]);
    return buffer;
}

// ambiX (SN3D) of order `order` of a source at an azimuth and elevation (degrees).
juce::AudioBuffer<float> encodeAtOrder(const std::vector<float>& signal, int order, double azimuthDegrees, double elevationDegrees)
{
    // The angles become a unit vector with x to the front, y to the left and z up, which the
    // reference encoder takes. Azimuth 90 and elevation 20 give about (0, 0.94, 0.34).
    const double a = azimuthDegrees * Ambisonics::pi / 180.0, e = elevationDegrees * Ambisonics::pi / 180.0;
    const auto gains = Sn3dReference::encode(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e), order);
    // A field of order n has (n + 1) squared channels: 25 at order 4 and 64 at order 7.
    const int channels = (order + 1) * (order + 1);
    juce::AudioBuffer<float> buffer(channels, (int) signal.size());
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < (int) signal.size(); ++i)
            buffer.setSample(ch, i, (float) gains[(size_t) ch] * signal[(size_t) i]);
    return buffer;
}

// The first `channels` channels of `buffer`.
juce::AudioBuffer<float> firstChannels(const juce::AudioBuffer<float>& buffer, int channels)
{
    // The source must have at least `channels` channels. The samples are copied, so the result can
    // be changed without touching the original, as the test of `--order` does when it puts the
    // pair into the last two channels.
    juce::AudioBuffer<float> out(channels, buffer.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
        out.copyFrom(ch, 0, buffer, ch, 0, buffer.getNumSamples());
    return out;
}

// Uniform noise in [-0.2, 0.2), reproducible from its seed: the same length and seed give the same
// samples in any run. The small range leaves headroom for the gains the tests apply and keeps the
// integer conversions in `interleaved` far from their limits.
std::vector<float> noise(int length, unsigned seed)
{
    juce::Random random((juce::int64) seed);
    std::vector<float> v((size_t) length);
    for (auto& s : v)
        s = random.nextFloat() * 0.4f - 0.2f;
    return v;
}

// The level over the whole length, leading and trailing silence included, so two results are
// comparable when the buffers have the same length and content in the same place.
double rms(const juce::AudioBuffer<float>& b, int channel)
{
    return b.getRMSLevel(channel, 0, b.getNumSamples());
}

// A WAV file built byte by byte, so that a test can state any header value.
struct WavHeader
{
    // The defaults describe a valid file of four channels of 32-bit float at 48 kHz, so a test
    // changes just the field it is about and the rest of the header stays plausible.
    int formatTag = 3; // 1 PCM, 3 float, 0xfffe extensible (then subFormat)
    // Written for an extensible header alone; with the other format tags this field has no effect
    // on the file.
    int subFormat = 3;
    int channels = 4;
    juce::uint32 sampleRate = 48000;
    int bits = 32;
    // For the size fields, -1 means "derive it". With the defaults the block align comes to 4 * 32
    // / 8 = 16 bytes. A value of 0 or more is written as given, even if it contradicts the
    // samples.
    int blockAlign = -1;         // channels * bits / 8 unless set
    juce::int64 formatSize = -1; // 16, or 40 when extensible, unless set
    juce::int64 dataSize = -1;   // the samples' length unless set
    bool withData = true;
    // Moves the format chunk behind the samples. A reader then meets the data before it knows how
    // to interpret it and has to walk the whole chunk list first.
    bool formatAfterData = false;
};

// Lays out the RIFF header, the format chunk and the data chunk from `h`, then patches the RIFF
// size in at the end. The stated sizes are written without a check against the real ones, which is
// how the tests make headers that promise more than the file holds.
void writeWavBytes(const juce::File& file, const WavHeader& h, const juce::MemoryBlock& samples)
{
    const bool extensible = h.formatTag == 0xfffe;
    const int blockAlign = h.blockAlign >= 0 ? h.blockAlign : h.channels * h.bits / 8;
    juce::MemoryOutputStream out;
    // The length is given explicitly because the literal contains zero bytes; the four of them
    // hold the place of the RIFF size filled in below.
    out.write("RIFF\0\0\0\0WAVE", 12);
    const auto writeData = [&]
    {
        out.write("data", 4);
        // The cast keeps the low 32 bits, so a stated size of 0xfffffff0 arrives in the file
        // unchanged. No pad byte follows the samples, so a payload in front of another chunk must
        // have an even length.
        out.writeInt((int) (h.dataSize >= 0 ? h.dataSize : (juce::int64) samples.getSize()));
        out << samples;
    };
    if (h.withData && h.formatAfterData)
        writeData();
    out.write("fmt ", 4);
    // This states the size of the chunk and does not change what is written after it. An
    // extensible header with a stated size of 18 still has its full 40 bytes, but a reader that
    // goes by the size sees the extension cut off.
    out.writeInt((int) (h.formatSize >= 0 ? h.formatSize : extensible ? 40 : 16));
    out.writeShort((short) h.formatTag);
    out.writeShort((short) h.channels);
    out.writeInt((int) h.sampleRate);
    // The product is taken in unsigned 32-bit arithmetic, where an overflow wraps in a defined
    // way. The case with a sample rate of 0xffffffff depends on that: times 16 it becomes
    // 0xfffffff0.
    out.writeInt((int) (h.sampleRate * (juce::uint32) blockAlign));
    out.writeShort((short) blockAlign);
    out.writeShort((short) h.bits);
    if (extensible)
    {
        const unsigned char guidTail[12] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        // 22 is the length of what follows in this block: 2 bytes of bits, 4 of zero, 4 of
        // sub-format and the 12 of the table. With the 16 bytes before and the 2 of this field
        // itself that makes the 40 stated above.
        out.writeShort(22);
        out.writeShort((short) h.bits);
        out.writeInt(0);
        out.writeInt(h.subFormat);
        out.write(guidTail, 12);
    }
    if (h.withData && ! h.formatAfterData)
        writeData();
    auto bytes = out.getMemoryBlock();
    // The size counts the bytes after its own field, hence the 8 taken off, and it comes from the
    // real length of the file. A wrong `dataSize` therefore stays the one wrong number in the
    // header. The loop stores it little-endian in bytes 4 to 7.
    const auto riffSize = (juce::uint32)(bytes.getSize() - 8);
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = (char) (riffSize >> (8 * i));
    ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
}

// Interleaved samples: 16 or 24-bit PCM, or 32 or 64-bit float; little-endian
// unless `bigEndian`.
template <typename Sample> juce::MemoryBlock interleaved(const juce::AudioBuffer<Sample>& buffer, int bits, bool bigEndian = false)
{
    // Frames follow one another, with one sample of each channel per frame. The four sample sizes
    // are told apart by `bits`; a value other than 16, 24 or 32 is written as a 64-bit float.
    juce::MemoryOutputStream out;
    // Writes the low `bytes` bytes of `value`. A negative sample was sign-extended to 64 bits
    // before, so its low bytes are already the two's complement of the shorter width: -0.5 at 16
    // bits is -16384, or C0 00 with the high byte first.
    const auto put = [&](juce::uint64 value, int bytes)
    {
        for (int b = 0; b < bytes; ++b)
            out.writeByte((char) (value >> (8 * (bigEndian ? bytes - 1 - b : b))));
    };
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            const auto v = buffer.getSample(ch, i);
            // The integer forms scale by 32768 or 8388608 and do not clamp, so the input must stay
            // below 1.0, where the scaled value would no longer fit. The noise fixtures stay
            // within 0.2.
            if (bits == 16)
                put((juce::uint64)(juce::int64) std::lround(v * 32768.0), 2);
            else if (bits == 24)
                put((juce::uint64)(juce::int64) std::lround(v * 8388608.0), 3);
            else if (bits == 32)
            {
                // The bit pattern is copied rather than the value converted, which carries NaN and
                // infinities into the file as they are. A double beyond the float range turns into
                // an infinity in the cast above the copy.
                const float f = (float) v;
                juce::uint32 raw;
                std::memcpy(&raw, &f, 4);
                put(raw, 4);
            }
            else
            {
                const double d = (double) v;
                juce::uint64 raw;
                std::memcpy(&raw, &d, 8);
                put(raw, 8);
            }
        }
    return out.getMemoryBlock();
}

// An AIFF (or, with a compression type, AIFF-C) file built byte by byte.
struct AiffHeader
{
    // A null pointer selects plain AIFF. Otherwise the string must have at least four characters,
    // since four bytes of it are written without looking at its length.
    const char* compression = nullptr; // "sowt", "fl32", ...: AIFF-C
    int channels = 4;
    int bits = 16;
    double sampleRate = 48000.0; // an infinity is stored as one
    // As in WavHeader, -1 stands for a value derived from the samples, and a value of 0 or more is
    // written whether or not it is true.
    juce::int64 frames = -1;     // as many as the samples hold unless set
    juce::int64 soundSize = -1;  // of the sound data chunk, unless set
    bool withSound = true;
};

// Writes the FORM header, the common chunk and the sound data chunk. Numbers in AIFF are
// big-endian; the sample bytes are copied as they come, so the caller has to build them in the
// byte order that the compression type calls for.
void writeAiffBytes(const juce::File& file, const AiffHeader& h, const juce::MemoryBlock& samples)
{
    juce::MemoryOutputStream out;
    const auto be32 = [&](juce::int64 v) { out.writeIntBigEndian((int) (juce::uint32) v); };
    out.write("FORM\0\0\0\0", 8);
    out.write(h.compression != nullptr ? "AIFC" : "AIFF", 4);
    out.write("COMM", 4);
    // The common chunk holds 2 bytes of channels, 4 of frames, 2 of bits and 10 of sample rate, 18
    // in all. AIFF-C adds the 4-byte type and a 2-byte empty name, which gives 24.
    be32(h.compression != nullptr ? 24 : 18);
    out.writeShortBigEndian((short) h.channels);
    // Sample sizes are rounded up to whole bytes: 16 bits give (16 + 7) / 8 = 2 bytes, and four
    // channels of them 8 bytes per frame. The std::max on the next line keeps a header with no
    // channels from dividing by zero.
    const int bytesPerFrame = h.channels * ((h.bits + 7) / 8);
    be32(h.frames >= 0 ? h.frames : (juce::int64) samples.getSize() / std::max(bytesPerFrame, 1));
    out.writeShortBigEndian((short) h.bits);
    // The rate as an 80-bit extended number: a 15-bit exponent, a 64-bit mantissa.
    if (std::isinf(h.sampleRate))
    {
        // Handled apart because std::frexp leaves the exponent unspecified for an infinity. The
        // largest exponent with just the top mantissa bit set is how the 80-bit format writes an
        // infinite value.
        out.writeShortBigEndian(0x7fff);
        out.writeInt64BigEndian((juce::int64) 0x8000000000000000ull);
    }
    else
    {
        int exponent = 0;
        // For 48000 this gives 0.732421875 and an exponent of 16, so the stored exponent is 16383
        // + 15 = 16398. The format keeps its leading one explicitly, and a mantissa of at least
        // 0.5 times 2 to the 64th has that top bit set.
        const double mantissa = std::frexp(h.sampleRate, &exponent); // in [0.5, 1)
        out.writeShortBigEndian((short) (16383 + exponent - 1));
        out.writeInt64BigEndian((juce::int64)(juce::uint64) std::ldexp(mantissa, 64));
    }
    if (h.compression != nullptr)
    {
        out.write(h.compression, 4);
        out.writeShort(0); // an empty name, padded
    }
    if (h.withSound)
    {
        out.write("SSND", 4);
        // The chunk size includes the two 32-bit zeros written next, hence the 8 added to the
        // length of the samples.
        be32(h.soundSize >= 0 ? h.soundSize : (juce::int64) samples.getSize() + 8);
        be32(0);
        be32(0);
        out << samples;
    }
    // The outer size is patched in last, from the real length and most significant byte first, so
    // that it stays right when the inner sizes have been falsified.
    auto bytes = out.getMemoryBlock();
    const auto formSize = (juce::uint32)(bytes.getSize() - 8);
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = (char) (formSize >> (8 * (3 - i)));
    ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
}

// Noise whose every value is a 16-bit step, so that 16, 24 and 32-bit forms of it
// hold the same numbers.
juce::AudioBuffer<float> sixteenBitNoise(int channels, int length, unsigned seed)
{
    // Every value is k / 32768 with a whole k, which a float holds exactly. A sample of 0.1
    // becomes 3277 / 32768; stored as 24 bits it is 3277 * 256 = 838912, and it reads back as the
    // same number. Files of different widths can then be compared without an allowance for
    // rounding.
    juce::AudioBuffer<float> buffer(channels, length);
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto signal = noise(length, seed + (unsigned) ch);
        for (int i = 0; i < length; ++i)
            buffer.setSample(ch, i, (float) std::lround(signal[(size_t) i] * 32768.0) / 32768.0f);
    }
    return buffer;
}

// A different seed per channel makes the channels independent of each other, so a mix-up of
// channels or a wrong rotation changes the result. With `double` the values are floats widened
// without loss, and the 32-bit and 64-bit files made from them agree exactly.
template <typename Sample> juce::AudioBuffer<Sample> noiseBuffer(int channels, int length, unsigned seed)
{
    juce::AudioBuffer<Sample> buffer(channels, length);
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto signal = noise(length, seed + (unsigned) ch);
        for (int i = 0; i < length; ++i)
            buffer.setSample(ch, i, (Sample) signal[(size_t) i]);
    }
    return buffer;
}

// The largest difference between two renders; infinite when their shapes differ.
float maxDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // Two empty buffers count as different too. Without that, two runs that both failed to write a
    // file would compare as a perfect match.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples() || a.getNumSamples() == 0)
        return std::numeric_limits<float>::infinity();
    float largest = 0.0f;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max(largest, std::abs(a.getSample(ch, i) - b.getSample(ch, i)));
    return largest;
}

// Needed beside maxDifference: std::max(largest, NaN) returns `largest`, so a NaN sample would not
// raise the difference of two renders.
bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite(buffer.getSample(ch, i)))
                return false;
    return true;
}

// Every file below `folder`, as paths relative to it.
juce::StringArray filesBelow(const juce::File& folder)
{
    // Folders are listed as well as files, at any depth and with hidden names included, so a
    // temporary file with a leading dot is seen too. Sorting makes the lists of two moments
    // comparable as joined strings.
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator(folder, true, "*", juce::File::findFilesAndDirectories))
        names.add(entry.getFile().getRelativePathFrom(folder));
    names.sort(false);
    return names;
}

// One run of the renderer and the audio it wrote. `audio` is empty when there was no readable
// output, so a test normally checks the exit code first.
struct Rendered
{
    RunResult run;
    juce::AudioBuffer<float> audio;
};

// Gives each test a folder of its own, which serves as the renderer's working directory and holds
// the fixtures and outputs. Relative names in the command lines below resolve inside it, so tests
// cannot see each other's files.
struct RendererTest : testing::Test
{
    void SetUp() override
    {
        // createTempFile returns an unused path without creating anything, and the next line turns
        // that path into a folder.
        dir = juce::File::createTempFile("sferavox-render-test");
        ASSERT_TRUE(dir.createDirectory());
    }
    void TearDown() override { dir.deleteRecursively(); }

    // Renders `input` (in dir) to out.wav with further options.
    Rendered render(const juce::String& input, const juce::StringArray& extra = {})
    {
        // The arguments in `extra` come after the fixed ones, so a test adds options without
        // repeating the output name. The output name itself must stay out.wav, because that is the
        // file read back below.
        juce::StringArray args{ input, "-o", "out.wav", "-q" };
        args.addArray(extra);
        Rendered result{ runRenderer(args, dir), {} };
        result.audio = readWav(dir.getChildFile("out.wav"));
        // Removing the output after each run keeps a later run that fails from being judged by the
        // samples of an earlier one: readWav then finds no file and returns an empty buffer.
        dir.getChildFile("out.wav").deleteFile();
        return result;
    }

    juce::File dir;
};
} // namespace

// Without an input name the renderer makes a scene of its own. It writes the scene as ambiX next
// to the binaural render, both under default names in the working directory.
TEST_F(RendererTest, RendersTheDemoScene)
{
    const auto result = runRenderer({ "-q" }, dir);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    double rate = 0.0;
    const auto scene = readWav(dir.getChildFile("sferavox-demo-ambix.wav"));
    const auto out = readWav(dir.getChildFile("sferavox-demo-binaural.wav"), &rate);
    EXPECT_EQ(scene.getNumChannels(), 16);
    ASSERT_EQ(out.getNumChannels(), 2);
    EXPECT_EQ(out.getNumSamples(), scene.getNumSamples());
    EXPECT_EQ(rate, 48000.0);
    // Both ears must carry real signal, and the peak must stay below full scale, so a render that
    // is silent, one-sided or too loud does not pass on its shape alone.
    EXPECT_GT(rms(out, 0), 0.01);
    EXPECT_GT(rms(out, 1), 0.01);
    EXPECT_LT(out.getMagnitude(0, out.getNumSamples()), 1.0f);
}

// The output must have the length of the input and no shift against it, whatever the block size.
// The position of the loudest sample shows the shift, and the silence before it shows that nothing
// comes early.
TEST_F(RendererTest, OutputIsTimeAlignedWithTheInputAndAsLong)
{
    // An impulse in W at sample 1000 of a 3001-sample file: the plug-in's latency
    // is removed and the tail is flushed.
    juce::AudioBuffer<float> input(4, 3001);
    input.clear();
    input.setSample(0, 1000, 0.5f);
    input.setSample(0, 3000, 0.25f); // the very last sample still comes out
    writeWav(dir.getChildFile("impulse.wav"), input, 44100.0, 24);

    // The expected delay is taken from the filter table itself: the first tableLength values are
    // searched for the largest magnitude. The renderer should show the filter's own peak position
    // and nothing added for processing latency.
    const float* table = BuiltInFilters::table(BuiltInFilters::bandForRate(44100), BuiltInFilters::stellhornFirstOrder);
    int leftWPeak = 0;
    for (int i = 0; i < DecoderFilters::tableLength; ++i)
        if (std::abs(table[i]) > std::abs(table[leftWPeak]))
            leftWPeak = i;

    // The sizes cover one sample at a time and a block longer than the whole file. The other two
    // do not divide 3001 evenly: 512 leaves a last block of 441 samples, and 100 leaves one of a
    // single sample.
    for (const auto& block : { "512", "1", "100", "9000" })
    {
        const auto result = runRenderer({ "impulse.wav", "--block", block, "-o", "impulse-out.wav" }, dir);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        double rate = 0.0;
        const auto out = readWav(dir.getChildFile("impulse-out.wav"), &rate);
        ASSERT_EQ(out.getNumSamples(), 3001) << block;
        EXPECT_EQ(rate, 44100.0);
        // The search starts from sample 0 and takes a strictly larger magnitude, so the first of
        // equal peaks wins, as it does in the table search above.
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

// Checks the directions of the head angles by ear levels rather than by numbers from the engine: a
// source on the left, a source in front, and what a yaw of 90 degrees makes of each.
TEST_F(RendererTest, RotationOptionsTakeTheKnobDegrees)
{
    const auto signal = noise(24000, 3);
    writeWav(dir.getChildFile("left.wav"), encodeFirstOrder(signal, 90.0), 48000.0);
    writeWav(dir.getChildFile("front.wav"), encodeFirstOrder(signal, 0.0), 48000.0);

    // This local version hides the fixture's member and returns the samples alone. It uses EXPECT
    // because gtest's ASSERT macros return without a value and so do not compile in a function
    // that returns one. The output file stays behind and is replaced by the next call.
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
    // A factor of 2 in level is about 6 dB between the ears.
    EXPECT_GT(rms(left, 0), 2.0 * rms(left, 1));
    // A single click is used for the timing, because its position in each ear is unambiguous,
    // where steady noise would give a broad correlation. Ten samples at 48 kHz are about 0.21 ms.
    std::vector<float> click(4800, 0.0f);
    click[100] = 0.5f;
    writeWav(dir.getChildFile("left-click.wav"), encodeFirstOrder(click, 90.0), 48000.0);
    const auto leftClick = render("left-click.wav", {});
    auto samplesOf = [](const juce::AudioBuffer<float>& b, int channel)
    { return std::vector<double>(b.getReadPointer(channel), b.getReadPointer(channel) + b.getNumSamples()); };
    EXPECT_GE(ProcessorTestUtils::lagOf(samplesOf(leftClick, 0), samplesOf(leftClick, 1)), 10) << "the left ear leads";

    // Yaw 90 degrees brings it to the front: both ears alike (with the left/right
    // symmetric filters, so the head's own small asymmetry does not count).
    const auto turned = render("left.wav", { "--yaw", "90", "--filters", "youtube" });
    EXPECT_NEAR(rms(turned, 0) / rms(turned, 1), 1.0, 0.02);

    // ...and moves a frontal source to the right ear.
    const auto frontTurned = render("front.wav", { "--yaw", "90" });
    // The head turns to the left, so what was in front is now on its right. A yaw applied with the
    // opposite sign would pass neither this check nor the one before it.
    EXPECT_GT(rms(frontTurned, 1), 2.0 * rms(frontTurned, 0));

    // Gain in decibels.
    const auto quieter = render("front.wav", { "--gain", "-20" });
    const auto unity = render("front.wav", {});
    // -20 dB is a factor of 10 to the power -20/20 = 0.1. The ratio of two renders of the same
    // input leaves the filters' own level out of it.
    EXPECT_NEAR(rms(quieter, 0) / rms(unity, 0), 0.1, 0.002);
}

// Goes through the inputs the renderer must turn down, with the message that each should give, and
// then makes sure that the input is untouched and no output or temporary file was left.
TEST_F(RendererTest, RefusesBadInputWithAClearError)
{
    juce::AudioBuffer<float> five(5, 100);
    five.clear();
    writeWav(dir.getChildFile("five.wav"), five, 48000.0);
    dir.getChildFile("text.wav").replaceWithText("not audio");
    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    // Remembered because two cases below name the input as the output; the size is compared again
    // at the end to show that the file was not replaced.
    const auto fourBytes = dir.getChildFile("four.wav").getSize();
    ASSERT_TRUE(dir.getChildFile("folder.wav").createDirectory());
    dir.getChildFile("nothing.wav").create();
    dir.getChildFile("riff-only.wav").replaceWithText("RIFF");

    // Headers that state what the file cannot be, each refused before a sample is read.
    const auto samples = interleaved(noiseBuffer<float>(4, 64, 1), 32);
    // Each entry changes a valid header in one respect through a lambda that is called on the
    // spot, so the message can be traced to that one field. The samples are the same 64 frames,
    // except in the two entries that are meant to be empty.
    const struct
    {
        const char* name;
        WavHeader header;
        juce::MemoryBlock data;
    } headers[] = {
        { "rate-0.wav",
          []
          {
              WavHeader h;
              h.sampleRate = 0;
              return h;
          }(),
          samples },
        { "rate-1.wav",
          []
          {
              WavHeader h;
              h.sampleRate = 1;
              return h;
          }(),
          samples },
        { "rate-4k.wav",
          []
          {
              WavHeader h;
              h.sampleRate = 4000;
              return h;
          }(),
          samples },
        { "rate-768k.wav",
          []
          {
              WavHeader h;
              h.sampleRate = 768000;
              return h;
          }(),
          samples },
        { "rate-huge.wav",
          []
          {
              WavHeader h;
              h.sampleRate = 0xffffffffu;
              return h;
          }(),
          samples },
        { "no-channels.wav",
          []
          {
              WavHeader h;
              h.channels = 0;
              return h;
          }(),
          samples },
        { "odd-align.wav",
          []
          {
              WavHeader h;
              h.blockAlign = 15;
              return h;
          }(),
          samples },
        { "12-bit.wav",
          []
          {
              WavHeader h;
              h.formatTag = 1;
              h.bits = 12;
              // Without this line the block align would be 4 * 12 / 8 = 6. With 8, two bytes for
              // each of four channels, the layout is consistent and the 12-bit depth alone is what
              // the file is refused for.
              h.blockAlign = 8;
              return h;
          }(),
          samples },
        { "adpcm.wav",
          []
          {
              WavHeader h;
              h.formatTag = 2;
              return h;
          }(),
          samples },
        { "short-extensible.wav",
          []
          {
              WavHeader h;
              h.formatTag = 0xfffe;
              // The header still writes its 40 bytes, but it states 18, too few for the extension
              // that the format tag announces.
              h.formatSize = 18;
              return h;
          }(),
          samples },
        { "huge-format.wav",
          []
          {
              WavHeader h;
              // Skipping a chunk of this stated size leads past the end of the file, so the data
              // chunk behind it is not found. That is why the message expected below speaks of a
              // missing data chunk.
              h.formatSize = 0xfffffff0;
              return h;
          }(),
          samples },
        { "no-data.wav",
          []
          {
              WavHeader h;
              h.withData = false;
              return h;
          }(),
          samples },
        { "empty.wav", WavHeader{}, juce::MemoryBlock{} },
        { "empty-64.wav",
          []
          {
              WavHeader h;
              // 64-bit input gets an empty case of its own beside the 32-bit one, since both must
              // end in the same message.
              h.bits = 64;
              return h;
          }(),
          juce::MemoryBlock{} },
    };
    for (const auto& h : headers)
        writeWavBytes(dir.getChildFile(h.name), h.header, h.data);

    const struct
    {
        // The messages are compared as parts of the output, so they may leave out a prefix or a
        // tail. They contain the file name as it was typed, which shows that the error names the
        // user's spelling and not a resolved path.
        juce::StringArray args;
        const char* message;
    } cases[] = {
        { { "missing.wav" }, "no such file: missing.wav" },
        { { "five.wav" }, "five.wav has 5 channels" },
        { { "text.wav" }, "cannot read text.wav" },
        { { "nothing.wav" }, "cannot read nothing.wav" },
        { { "riff-only.wav" }, "cannot read riff-only.wav" },
        { { "folder.wav" }, "folder.wav is a folder" },
        { { "four.wav", "-o", "four.wav" }, "overwrite the input" },
        { { "four.wav", "-o", "./four.wav" }, "overwrite the input" },
        { { "four.wav", "--order", "3" }, "needs 16 channels" },
        { { "rate-0.wav" }, "rate-0.wav: the WAV file states a sample rate of 0" },
        { { "rate-1.wav" }, "rate-1.wav has a sample rate of 1 Hz" },
        { { "rate-4k.wav" }, "rate-4k.wav has a sample rate of 4000 Hz; the renderer takes 8000 to 384000 Hz" },
        { { "rate-768k.wav" }, "rate-768k.wav has a sample rate of 768000 Hz; the renderer takes 8000 to 384000 Hz" },
        { { "rate-huge.wav" }, "rate-huge.wav has a sample rate of 4294967295 Hz" },
        { { "no-channels.wav" }, "no-channels.wav: the WAV file states no channels" },
        { { "odd-align.wav" }, "odd-align.wav: the WAV file states 15 bytes per frame" },
        { { "12-bit.wav" }, "12-bit.wav: the WAV file holds 12-bit PCM samples" },
        { { "adpcm.wav" }, "adpcm.wav: the WAV file holds neither PCM nor floating-point samples" },
        { { "short-extensible.wav" }, "short-extensible.wav: the WAV file has a damaged format chunk" },
        { { "huge-format.wav" }, "huge-format.wav: the WAV file has no data chunk" },
        { { "no-data.wav" }, "no-data.wav: the WAV file has no data chunk" },
        { { "empty.wav" }, "empty.wav holds no samples" },
        { { "empty-64.wav" }, "empty-64.wav holds no samples" },
    };
    for (const auto& c : cases)
    {
        // The run must end with 1 and not 2: the command line was well formed, and it is the file
        // or the combination with it that cannot be used.
        const auto result = runRenderer(c.args, dir);
        EXPECT_EQ(result.exitCode, 1) << c.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(c.message)) << c.args.joinIntoString(" ") << ": " << result.output;
    }

    // These are faults of the command line itself and must end with exit code 2. That includes an
    // empty file name, which could otherwise resolve to the working directory.
    const struct
    {
        juce::StringArray args;
        const char* message;
    } usageCases[] = {
        { { "four.wav", "--bass", "12" }, "--bass" }, { { "four.wav", "--width", "abc" }, "--width" },
        { { "--frobnicate" }, "unknown option" },     { { "four.wav", "-o", "" }, "-o needs a file name" },
        { { "" }, "an input file name is empty" },    { { "four.wav", "--sofa", "" }, "--sofa needs a file name" },
    };
    for (const auto& c : usageCases)
    {
        const auto result = runRenderer(c.args, dir);
        EXPECT_EQ(result.exitCode, 2) << c.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(c.message)) << c.args.joinIntoString(" ") << ": " << result.output;
    }

    EXPECT_EQ(dir.getChildFile("four.wav").getSize(), fourBytes);
    // The default output name is the input's with "-binaural" added, and temporary files have
    // ".partial" in theirs. Neither may remain after any of the runs above.
    const auto left = filesBelow(dir);
    EXPECT_FALSE(left.joinIntoString(" ").contains("binaural")) << left.joinIntoString(" ");
    EXPECT_FALSE(left.joinIntoString(" ").contains(".partial")) << left.joinIntoString(" ");

    const auto help = runRenderer({ "--help" }, dir);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.contains("--yaw"));
}

// The version must be printed wherever the option stands on the line, also in front of options
// that would be refused and after a valid input.
TEST_F(RendererTest, VersionPrintsTheProjectVersionAndStops)
{
    // Whatever follows --version is not looked at: no input is read and nothing
    // is written, even where the rest of the line would be refused or render.
    writeWav(dir.getChildFile("in.wav"), encodeFirstOrder(noise(4800, 3), 0.0), 48000.0);
    const juce::StringArray cases[] = {
        { "--version" },
        { "--version", "--yaw", "999" },
        { "--version", "--no-such-option" },
        { "in.wav", "--version", "-o", "out.wav" },
    };
    for (const auto& args : cases)
    {
        const auto result = runRenderer(args, dir);
        EXPECT_EQ(result.exitCode, 0) << args.joinIntoString(" ");
        // The whole output is compared, not a part of it, so an extra warning or an error after
        // the version line makes the test fail.
        EXPECT_EQ(result.output, juce::String("sferavox-render ") + SFERAVOX_PROJECT_VERSION + "\n") << args.joinIntoString(" ");
    }
    EXPECT_FALSE(dir.getChildFile("out.wav").exists());

    // --help names the option.
    EXPECT_TRUE(runRenderer({ "--help" }, dir).output.contains("--version"));
}

// Renders with two measured sets and checks three things: the set is really used, it keeps left
// and right apart, and the length of the output does not depend on it.
TEST_F(RendererTest, DesignsFromASofaFileAsThePluginDoes)
{
    // A source on the left: the measured head must hear it louder on the left.
    writeWav(dir.getChildFile("left.wav"), encodeFirstOrder(noise(48000, 11), 90.0), 48000.0);
    const auto builtIn = render("left.wav");
    ASSERT_EQ(builtIn.run.exitCode, 0) << builtIn.run.output;

    for (const char* name : { "FHK_HRIR_L2354.sofa", "MIT_KEMAR_normal_pinna.sofa" })
    {
        SCOPED_TRACE(name);
        const auto custom = render("left.wav", { "--sofa", juce::String(SFERAVOX_SOFA_DIR) + "/" + name });
        ASSERT_EQ(custom.run.exitCode, 0) << custom.run.output;
        ASSERT_EQ(custom.audio.getNumSamples(), builtIn.audio.getNumSamples());
        // If `--sofa` had no effect, the level check below could still pass with the built-in
        // filters; this difference rules that out.
        EXPECT_GT(maxDifference(custom.audio, builtIn.audio), 0.01f);
        EXPECT_GT(rms(custom.audio, 0), 2.0 * rms(custom.audio, 1)); // more than 6 dB
        EXPECT_TRUE(allFinite(custom.audio));
    }
}

// A set that cannot be used must stop the run. Falling back to the built-in filters would hand the
// user a file made with other filters than the ones asked for.
TEST_F(RendererTest, ASofaFileThePluginWouldRefuseEndsTheRunWithItsReason)
{
    writeWav(dir.getChildFile("in.wav"), encodeFirstOrder(noise(4800, 3), 0.0), 48000.0);
    SofaTestUtils::TempDir folder;
    SofaTestUtils::SofaCdl gigahertz;
    // The set is well formed apart from a sampling rate of 1 GHz. Its responses are then so short
    // in time that the design comes out silent, which is a refusal of its own beside a missing,
    // unsuitable or damaged file.
    gigahertz.samplingRate = "1000000000";
    const auto silent = folder.makeSofa("gigahertz", gigahertz.text());
    ASSERT_FALSE(silent.empty());

    const struct
    {
        juce::String sofa;
        juce::String reason;
    } cases[] = {
        { "missing.sofa", "file not found" },
        { juce::String(SFERAVOX_SOFA_DIR) + "/testfile.sofa", "not an HRTF set: its convention is GeneralFIR-E" },
        { juce::String(SFERAVOX_SOFA_DIR) + "/bad/fail-issue-130.sofa", "damaged file" },
        { juce::String(silent), "designs to silence" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sofa);
        const auto result = render("in.wav", { "--sofa", c.sofa });
        EXPECT_EQ(result.run.exitCode, 1);
        // The message repeats the path exactly as given, followed by the reason; the sets in the
        // data folder are named by their full path on the command line and so in the message too.
        EXPECT_TRUE(result.run.output.contains("sferavox-render: cannot use " + c.sofa + ": " + c.reason)) << result.run.output;
        EXPECT_EQ(result.audio.getNumSamples(), 0);
    }
    EXPECT_FALSE(filesBelow(dir).joinIntoString(" ").contains(".partial"));
}

// Read permissions bind only a user who is not the superuser.
TEST_F(RendererTest, RefusesFilesItMayNotReadOrWrite)
{
    // Read and write permissions do not hold back the superuser, so under that account the runs
    // below would succeed and the test would say nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "the superuser may read and write anything";

    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    writeWav(dir.getChildFile("locked.wav"), four, 48000.0);
    // Mode 0 takes reading away from the owner as well, and 0555 below leaves the folder readable
    // but lets no file be created in it.
    ASSERT_EQ(chmod(dir.getChildFile("locked.wav").getFullPathName().toRawUTF8(), 0), 0);
    const auto readOnly = dir.getChildFile("read-only");
    ASSERT_TRUE(readOnly.createDirectory());
    ASSERT_EQ(chmod(readOnly.getFullPathName().toRawUTF8(), 0555), 0);

    const struct
    {
        juce::StringArray args;
        const char* message;
    } cases[] = {
        { { "locked.wav" }, "cannot read locked.wav: Permission denied" },
        { { "four.wav", "-o", "read-only/out.wav" }, "cannot write read-only/out.wav: Permission denied" },
    };
    for (const auto& c : cases)
    {
        const auto result = runRenderer(c.args, dir);
        EXPECT_EQ(result.exitCode, 1) << c.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(c.message)) << c.args.joinIntoString(" ") << ": " << result.output;
    }
    EXPECT_EQ(filesBelow(readOnly).size(), 0);
    // An input that cannot be read must not lead to an output under the default name either.
    EXPECT_FALSE(dir.getChildFile("locked-binaural.wav").exists());
    // The folder gets its write permission back before TearDown deletes the tree, since files
    // inside a read-only folder could not be removed.
    chmod(readOnly.getFullPathName().toRawUTF8(), 0755);
}

// Covers outputs that are folders, lie in a missing folder or lie "inside" a regular file, both
// with an input and with the demo scene. The folder tree must be the same afterwards as before.
TEST_F(RendererTest, RefusesOutputsItCannotWriteAndRemovesNothing)
{
    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    ASSERT_TRUE(dir.getChildFile("folder").createDirectory());
    // A file inside the folder shows that an output name which is a folder does not cost its
    // contents; the empty folder beside it is the one a careless replacement could remove without
    // an error.
    ASSERT_TRUE(dir.getChildFile("folder/keep.txt").replaceWithText("keep"));
    ASSERT_TRUE(dir.getChildFile("empty").createDirectory());
    const auto before = filesBelow(dir);

    const struct
    {
        juce::StringArray args;
        const char* message;
    } cases[] = {
        { { "four.wav", "-o", "folder" }, "folder is a folder" },
        { { "four.wav", "-o", "empty" }, "empty is a folder" },
        { { "four.wav", "-o", "empty/" }, "empty/ is a folder" },
        { { "-o", "folder" }, "folder is a folder" }, // the demo scene
        { { "four.wav", "-o", "missing/out.wav" }, "cannot write missing/out.wav: the folder" },
        { { "-o", "missing/demo.wav" }, "cannot write missing/demo.wav: the folder" },
        { { "four.wav", "-o", "four.wav/out.wav" }, "cannot write four.wav/out.wav:" },
    };
    for (const auto& c : cases)
    {
        const auto result = runRenderer(c.args, dir);
        EXPECT_EQ(result.exitCode, 1) << c.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(c.message)) << c.args.joinIntoString(" ") << ": " << result.output;
        // The user asked for one name, so the message must speak of that one and not of the
        // temporary file behind it.
        EXPECT_FALSE(result.output.contains(".partial")) << result.output;
    }
    // The list of names is compared as a whole, which catches additions and removals alike. The
    // content of keep.txt is checked on its own in the next line.
    EXPECT_EQ(filesBelow(dir).joinIntoString(" "), before.joinIntoString(" "));
    EXPECT_EQ(dir.getChildFile("folder/keep.txt").loadFileAsString(), "keep");
}

// A number must be read to its last character and lie within its range. The first half gives texts
// that fail in either respect, the second gives unusual spellings that are valid and must act like
// the plain number.
TEST_F(RendererTest, NumbersMustBeWholeAndInRange)
{
    juce::AudioBuffer<float> four = encodeFirstOrder(noise(2000, 9), 40.0);
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);

    // The texts cover a valid beginning with a stray tail ("9-0", "512k", "50%"), a decimal comma,
    // a leading space, nothing at all, values that are not finite, and numbers just past a limit,
    // such as 180.5, 100.01, 8 and 65537.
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
        { "--gain", "1e999", "a number from -90 to 10" },        { "--order", "1.7", "a whole number from 1 to 7" },
        { "--order", "8", "a whole number from 1 to 7" },        { "--order", "1e0", "a whole number from 1 to 7" },
        { "--order", "0", "a whole number from 1 to 7" },        { "--order", "-4", "a whole number from 1 to 7" },
        { "--block", "0", "a whole number from 1 to 65536" },    { "--block", "65537", "a whole number from 1 to 65536" },
        { "--block", "512k", "a whole number from 1 to 65536" }, { "--block", "99999999999", "a whole number from 1 to 65536" },
    };
    for (const auto& c : refused)
    {
        const auto result = runRenderer({ "four.wav", c.option, c.text }, dir);
        EXPECT_EQ(result.exitCode, 2) << c.option << " " << c.text;
        // The expected sentence is put together from the table, with the rejected text in quotes.
        // An empty or space-led value is then visible in the message.
        const auto expected = juce::String(c.option) + " expects " + c.range + ", got \"" + c.text + "\"";
        EXPECT_TRUE(result.output.contains(expected)) << result.output;
    }
    EXPECT_FALSE(dir.getChildFile("four-binaural.wav").exists());

    // Other spellings of a number render as the plain one does.
    const struct
    {
        // "-1.5e2" is -150 and "5E1" is 50. "1e-400" is too small for a double and counts as 0,
        // unlike "1e999" above, which is too large and is refused.
        const char* option;
        const char* text;
        const char* plain;
    } spellings[] = {
        { "--yaw", "-1.5e2", "-150" }, { "--gain", "+6", "6" },      { "--width", "5E1", "50" },
        { "--pitch", ".5", "0.5" },    { "--block", "+100", "100" }, { "--yaw", "1e-400", "0" },
    };
    for (const auto& c : spellings)
    {
        const auto spelt = render("four.wav", { c.option, c.text });
        const auto plain = render("four.wav", { c.option, c.plain });
        ASSERT_EQ(spelt.run.exitCode, 0) << spelt.run.output;
        ASSERT_EQ(plain.run.exitCode, 0) << plain.run.output;
        // Both runs must succeed before they are compared; the small tolerance then asks for the
        // same render and not merely a similar one.
        EXPECT_LE(maxDifference(spelt.audio, plain.audio), 1e-6f) << c.option << " " << c.text;
    }
}

// --decoder names the processor's decoder choice, linear unless given; anything
// else, or nothing after it, is a usage error that writes nothing. Third-order
// input keeps the linear decoder, which a parametric render warns of.
TEST_F(RendererTest, DecoderOptionTakesLinearOrParametricAndRefusesAnythingElse)
{
    // The two inputs have the same first-order content, but the second has 16 channels with the
    // last twelve silent. The difference in behaviour between them therefore comes from the order
    // of the file and not from what it holds.
    const auto four = encodeFirstOrder(noise(4000, 5), 30.0);
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    juce::AudioBuffer<float> sixteen(16, 4000);
    sixteen.clear();
    for (int ch = 0; ch < 4; ++ch)
        sixteen.copyFrom(ch, 0, four, ch, 0, 4000);
    writeWav(dir.getChildFile("sixteen.wav"), sixteen, 48000.0);

    const auto unset = render("four.wav");
    ASSERT_EQ(unset.run.exitCode, 0) << unset.run.output;
    const auto linear = render("four.wav", { "--decoder", "linear" });
    ASSERT_EQ(linear.run.exitCode, 0) << linear.run.output;
    // Leaving the option out must give the linear decoder, which makes the later comparison with
    // `linear` valid for the default as well.
    EXPECT_LE(maxDifference(linear.audio, unset.audio), 1e-6f);

    // The entries cover upper and lower case and repeated options. `warned` says whether the
    // notice about third-order input is due: it appears for 16 channels with the parametric
    // decoder, and goes away when `--order 2` lowers the order that is played.
    const struct
    {
        const char* input;
        juce::StringArray extra;
        bool warned;
    } accepted[] = {
        { "four.wav", { "--decoder", "parametric" }, false },
        { "four.wav", { "--decoder", "Parametric" }, false },
        { "four.wav", { "--decoder", "LINEAR" }, false },
        { "sixteen.wav", { "--decoder", "parametric" }, true },
        { "sixteen.wav", { "--decoder", "parametric", "--order", "2" }, false },
        { "sixteen.wav", { "--decoder", "linear" }, false },
        { "sixteen.wav", { "--decoder", "linear", "--decoder", "parametric" }, true }, // the last one counts
    };
    for (const auto& c : accepted)
    {
        SCOPED_TRACE(c.input + juce::String(" ") + c.extra.joinIntoString(" "));
        const auto result = render(c.input, c.extra);
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_EQ(result.audio.getNumChannels(), 2);
        EXPECT_EQ(result.audio.getNumSamples(), 4000);
        EXPECT_EQ(result.run.output.contains("warning: third-order input plays the linear decoder"), c.warned) << result.run.output;
    }

    // The parametric decoder really plays, with the linear decoder's latency
    // removed just the same: its output lines up with the linear one.
    {
        const auto parametric = render("four.wav", { "--decoder", "parametric" });
        ASSERT_EQ(parametric.run.exitCode, 0) << parametric.run.output;
        // The two decoders must differ audibly, otherwise the option would be accepted without
        // reaching the processor, and the alignment check below would compare a render with
        // itself.
        EXPECT_GT(maxDifference(parametric.audio, linear.audio), 1e-3f);
        int bestLag = 0;
        double best = -1.0;
        // Tries every shift within 64 samples and keeps the one with the largest correlation. The
        // sum runs over samples 2000 to 3799, so i + lag stays between 1936 and 3863 and inside
        // the 4000 samples of the file.
        for (int lag = -64; lag <= 64; ++lag)
        {
            double sum = 0.0;
            for (int i = 2000; i < 3800; ++i)
                sum += (double) linear.audio.getSample(0, i) * parametric.audio.getSample(0, i + lag);
            if (sum > best)
            {
                best = sum;
                bestLag = lag;
            }
        }
        // One sample of tolerance is left because the two decoders filter differently and their
        // best match need not fall on the same sample.
        EXPECT_LE(std::abs(bestLag), 1);
    }

    // A value of 10000 characters must come back whole in the message, which would show a buffer
    // of limited length in the way it is printed. The trace and the failure text are shortened, to
    // keep a failing log readable.
    const std::string huge(10000, 'p');
    const struct
    {
        juce::StringArray args;
        juce::String message;
    } refused[] = {
        { { "four.wav", "--decoder", "nonlinear" }, "--decoder expects linear or parametric, got \"nonlinear\"" },
        { { "four.wav", "--decoder", "" }, "--decoder expects linear or parametric, got \"\"" },
        { { "four.wav", "--decoder", "1" }, "--decoder expects linear or parametric, got \"1\"" },
        { { "four.wav", "--decoder", " linear" }, "--decoder expects linear or parametric, got \" linear\"" },
        { { "four.wav", "--decoder", "linear,parametric" }, "--decoder expects linear or parametric, got \"linear,parametric\"" },
        { { "four.wav", "--decoder", huge.c_str() }, "--decoder expects linear or parametric, got \"" + juce::String(huge) + "\"" },
        { { "four.wav", "--decoder", "parametric", "--decoder", "x" }, "--decoder expects linear or parametric, got \"x\"" },
        { { "four.wav", "--decoder" }, "--decoder needs a value" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.args.joinIntoString(" ").substring(0, 80));
        const auto result = runRenderer(c.args, dir);
        // In the case where a valid choice is followed by a bad one, the run must still be
        // refused: the last value counts, and it is checked even though an earlier one was good.
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.output.contains(c.message)) << result.output.substring(0, 200);
    }
    EXPECT_FALSE(dir.getChildFile("four-binaural.wav").exists());

    const auto help = runRenderer({ "--help" }, dir);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.contains("--decoder NAME      linear (default) or parametric")) << help.output;
}

// Renders the same numbers once from 32-bit and once from 64-bit float files, with the head
// turned, and expects the same output. The 64-bit file is tried with the short format chunk and
// with the extensible one.
TEST_F(RendererTest, ReadsSixtyFourBitFloatAsItsThirtyTwoBitForm)
{
    // Float values, so that both files hold exactly the same numbers.
    const auto content = noiseBuffer<float>(4, 6000, 21);
    writeWavBytes(dir.getChildFile("float32.wav"), WavHeader{}, interleaved(content, 32));
    const auto reference = render("float32.wav", { "--yaw", "30" });
    ASSERT_EQ(reference.run.exitCode, 0) << reference.run.output;
    ASSERT_EQ(reference.audio.getNumSamples(), 6000);

    WavHeader plain;
    plain.bits = 64;
    WavHeader extensible = plain;
    // The sub-format keeps its default of 3, so the extensible header says "float" in its
    // extension while the format tag itself no longer does.
    extensible.formatTag = 0xfffe;
    for (const auto& header : { plain, extensible })
    {
        writeWavBytes(dir.getChildFile("float64.wav"), header, interleaved(content, 64));
        const auto result = render("float64.wav", { "--yaw", "30" });
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_LE(maxDifference(result.audio, reference.audio), 1e-6f) << header.formatTag;
    }
}

// Each width is rendered twice, from an intact file and from one that claims more than it holds,
// and the two outputs must agree in length and in samples.
TEST_F(RendererTest, RendersTheSamplesOfAFileShorterThanItsHeaderSays)
{
    // A data chunk that claims far more than the file holds (as a writer that never
    // finished leaves it), cut in the middle of a frame: the whole frames there are
    // rendered, with a warning, and nothing is invented after them.
    const auto content = noiseBuffer<float>(4, 3000, 33);
    // The two widths have frames of 8 and 32 bytes, so the 3 surplus bytes added below are less
    // than a frame in both.
    for (const int bits : { 16, 64 })
    {
        WavHeader header;
        header.formatTag = bits == 16 ? 1 : 3;
        header.bits = bits;
        writeWavBytes(dir.getChildFile("whole.wav"), header, interleaved(content, bits));
        const auto whole = render("whole.wav");
        ASSERT_EQ(whole.run.exitCode, 0) << whole.run.output;

        auto cut = interleaved(content, bits);
        // The added bytes are zeros. If the incomplete frame were played, the output would be one
        // sample longer than the reference, and maxDifference would return infinity.
        cut.setSize(cut.getSize() + 3, true);
        header.dataSize = 0xfffffff0;
        writeWavBytes(dir.getChildFile("cut.wav"), header, cut);
        const auto result = render("cut.wav");
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        // The text stops before the stated total, because that number depends on the frame size:
        // 0xfffffff0 bytes are 536870910 frames of 8 bytes, but about a quarter of that at 32
        // bytes.
        EXPECT_TRUE(result.run.output.contains("warning: cut.wav ends before its header says (3000 samples of")) << result.run.output;
        EXPECT_LE(maxDifference(result.audio, whole.audio), 1e-6f) << bits;
    }
}

// The reference is the same noise with a plain zero in each place where the other file has a bad
// value. Equal renders then prove that a bad sample is replaced on its own, without disturbing the
// samples around it or the ones that follow.
TEST_F(RendererTest, NonFiniteSamplesBecomeSilenceWithAWarning)
{
    // NaN and infinities at the first frame of every channel, in the middle and at
    // the end; the 64-bit file also holds a value beyond the float range.
    const int length = 20000;
    const auto content = noiseBuffer<double>(4, length, 41);
    auto broken = content;
    auto zeroed = content;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        // Eight entries, the number that the warning below must state. The first frame is bad in
        // all four channels, and the last entry hits the final frame, so both ends of the file are
        // covered.
        int channel, frame;
        double value;
    } bad[] = { { 0, 0, nan },    { 1, 0, inf },    { 2, 0, -inf },     { 3, 0, nan },
                { 1, 9000, inf }, { 3, 9001, nan }, { 2, 9002, 1e300 }, { 0, length - 1, -inf } };
    for (const auto& b : bad)
    {
        // The two buffers must be changed at the same places, or the comparison would measure the
        // noise left in one of them.
        broken.setSample(b.channel, b.frame, b.value);
        zeroed.setSample(b.channel, b.frame, 0.0);
    }

    for (const int bits : { 32, 64 })
    {
        // At 32 bits the value 1e300 is already an infinity in the file. At 64 bits it is stored
        // as the finite number it is and passes the float range when the samples are read as
        // floats. It counts as non-finite in both files.
        WavHeader header;
        header.bits = bits;
        writeWavBytes(dir.getChildFile("broken.wav"), header, interleaved(broken, bits));
        writeWavBytes(dir.getChildFile("zeroed.wav"), header, interleaved(zeroed, bits));
        // The bass boost is tried as well, since any stage that keeps past samples would carry a
        // NaN on into the output long after the frame it came in.
        for (const auto& bass : { juce::StringArray{}, juce::StringArray{ "--bass", "6" } })
        {
            const auto context = juce::String(bits) + " bits " + bass.joinIntoString(" ");
            const auto expected = render("zeroed.wav", bass);
            ASSERT_EQ(expected.run.exitCode, 0) << expected.run.output;
            // Zeros are ordinary input, so the reference must render without a warning. This also
            // shows that the warning of the other file comes from its bad samples.
            EXPECT_FALSE(expected.run.output.contains("warning")) << expected.run.output;

            const auto result = render("broken.wav", bass);
            ASSERT_EQ(result.run.exitCode, 0) << context << ": " << result.run.output;
            EXPECT_TRUE(allFinite(result.audio)) << context;
            EXPECT_LE(maxDifference(result.audio, expected.audio), 1e-6f) << context;
            EXPECT_TRUE(result.run.output.contains("warning: 8 non-finite input samples (NaN or infinity) were replaced by silence"))
                << context << ": " << result.run.output;
        }
    }

    // Finite input that overflows after the gain: those blocks come out silent.
    juce::AudioBuffer<float> loud(4, 4000);
    loud.clear();
    // 3.0e38 is just inside the float range, which ends near 3.4e38. The gain of 10 dB is a factor
    // of about 3.16 and leads beyond it, so the overflow arises during processing and not in the
    // file.
    for (int i = 1000; i < 1100; ++i)
        loud.setSample(0, i, i % 2 == 0 ? 3.0e38f : -3.0e38f);
    writeWavBytes(dir.getChildFile("loud.wav"), WavHeader{}, interleaved(loud, 32));
    const auto result = render("loud.wav", { "--gain", "10" });
    ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
    EXPECT_TRUE(allFinite(result.audio));
    EXPECT_TRUE(result.run.output.contains("output block")) << result.run.output;
    EXPECT_TRUE(result.run.output.contains("not finite and")) << result.run.output;
    // The input was finite, so the report must speak of output blocks and not of replaced input
    // samples.
    EXPECT_FALSE(result.run.output.contains("input sample")) << result.run.output;
}

// The plug-in can take head angles from a companion player over UDP. A render from a file must
// not, or its result would depend on what else runs on the machine.
TEST_F(RendererTest, DoesNotListenToTheCompanionPlayer)
{
    writeWav(dir.getChildFile("in.wav"), encodeFirstOrder(noise(48000, 5), 30.0), 48000.0);
    const auto undisturbed = render("in.wav");
    ASSERT_EQ(undisturbed.run.exitCode, 0) << undisturbed.run.output;

    // Datagrams on the player's port for as long as the render runs.
    std::atomic<bool> sending{ true };
    std::thread player(
        [&]
        {
            juce::DatagramSocket socket(false);
            // A yaw away from the centre position: if the render listened, the field would turn
            // and differ from the undisturbed one.
            const auto yaw = WireTestUtils::oscFloat("/yaw", 0.25f);
            while (sending)
            {
                socket.write("127.0.0.1", SferavoxProcessor::defaultLinkLocalPort, yaw.data(), (int) yaw.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const auto sent = render("in.wav");
    // The thread is stopped and joined before the first ASSERT, because an early return with a
    // thread still running would end the whole test program in the thread's destructor.
    sending = false;
    player.join();
    ASSERT_EQ(sent.run.exitCode, 0) << sent.run.output;
    EXPECT_LE(maxDifference(sent.audio, undisturbed.audio), 1e-6f);
}

namespace
{
// The largest difference between two renders over samples [start, end).
float maxDifferenceIn(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int start, int end)
{
    // Buffers that are too short or not stereo give infinity, so a failed render does not pass an
    // upper limit. The range is half open: with start 0 and end 48000, sample 48000 itself is not
    // compared.
    if (a.getNumChannels() != 2 || b.getNumChannels() != 2 || a.getNumSamples() < end || b.getNumSamples() < end)
        return std::numeric_limits<float>::infinity();
    float largest = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = start; i < end; ++i)
            largest = std::max(largest, std::abs(a.getSample(ch, i) - b.getSample(ch, i)));
    return largest;
}

// The RMS of the difference of two renders over samples [start, end), both ears.
double rmsDifferenceIn(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int start, int end)
{
    // The same precautions as in maxDifferenceIn. `end` must be greater than `start`, since the
    // sum is divided by the number of samples in the range.
    if (a.getNumChannels() != 2 || b.getNumChannels() != 2 || a.getNumSamples() < end || b.getNumSamples() < end)
        return std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = start; i < end; ++i)
        {
            const double d = (double) a.getSample(ch, i) - (double) b.getSample(ch, i);
            sum += d * d;
        }
    // The factor 2 is for the two ears, which makes the result an average per sample and
    // comparable between windows of different length.
    return std::sqrt(sum / (2.0 * (end - start)));
}

// Long enough after a change of orientation for the rotator's glide to end and the
// decoder filters to forget the samples turned before it.
constexpr int settleSamples = 9600;
} // namespace

// Two rows with the same time describe a jump. The render along the path must equal the one at 0
// degrees before the jump and, once the change has settled, the one at 90 degrees after it.
TEST_F(RendererTest, AHeadPathJumpMatchesTheFixedRendersOnEitherSide)
{
    // Independent noise in every ambiX channel, so that any turn about any axis
    // changes both ears.
    constexpr int rate = 48000, jump = rate, length = 2 * rate;
    writeWav(dir.getChildFile("in.wav"), noiseBuffer<float>(4, length, 51), rate);

    const struct
    {
        // Each path is centred until 1 s and then stands at 90 degrees on one axis. Trying the
        // axes singly shows a column assigned to the wrong angle, since the comparison is with the
        // option of the same name.
        const char* option;
        const char* rows; // each axis in its own column
    } axes[] = {
        { "--yaw", "0,0,0,0\n1,0,0,0\n1,90,0,0\n" },
        { "--pitch", "0,0,0,0\n1,0,0,0\n1,0,90,0\n" },
        { "--roll", "0,0,0,0\n1,0,0,0\n1,0,0,90\n" },
    };
    for (const auto& axis : axes)
    {
        SCOPED_TRACE(axis.option);
        ASSERT_TRUE(dir.getChildFile("path.csv").replaceWithText(juce::String("seconds,yaw,pitch,roll\n") + axis.rows));
        const auto before = render("in.wav", { axis.option, "0" });
        const auto after = render("in.wav", { axis.option, "90" });
        ASSERT_EQ(before.run.exitCode, 0) << before.run.output;
        ASSERT_EQ(after.run.exitCode, 0) << after.run.output;

        // Sample 48000 lies 384 samples into a block of 512, since 93 * 512 = 47616, but exactly
        // on the border of a block of 100. The turn must come at the same sample either way.
        for (const char* block : { "512", "100" })
        {
            SCOPED_TRACE(block);
            const auto path = render("in.wav", { "--orientation", "path.csv", "--block", block });
            ASSERT_EQ(path.run.exitCode, 0) << path.run.output;
            ASSERT_EQ(path.audio.getNumSamples(), length);
            // Output and input are time-aligned, so the head turns at the output's
            // sample for one second: not a sample earlier, and at once.
            EXPECT_LE(maxDifferenceIn(path.audio, before.audio, 0, jump), 1e-5f);
            // The change must show within 256 samples of the jump, though it need not be complete.
            // After `settleSamples` the next line asks for the full agreement.
            EXPECT_GT(maxDifferenceIn(path.audio, before.audio, jump, jump + 256), 1e-3f);
            EXPECT_LE(maxDifferenceIn(path.audio, after.audio, jump + settleSamples, length), 1e-5f);
        }
    }
}

// Two properties of a path are checked: angles between rows follow the shorter arc, across the
// seam at 180 degrees, and outside the rows the first and the last position hold.
TEST_F(RendererTest, AHeadPathTurnsTheShortWayRoundAndHoldsItsEnds)
{
    // From 170 to -170 degrees of yaw between 0.5 and 1.5 s: 20 degrees through 180.
    constexpr int rate = 48000, length = 5 * rate / 2;
    writeWav(dir.getChildFile("in.wav"), noiseBuffer<float>(4, length, 52), rate);
    ASSERT_TRUE(dir.getChildFile("turn.csv").replaceWithText("0.5,170,0,0\n1.5,-170,0,0\n"));
    const auto path = render("in.wav", { "--orientation", "turn.csv" });
    ASSERT_EQ(path.run.exitCode, 0) << path.run.output;
    ASSERT_EQ(path.audio.getNumSamples(), length);

    std::map<int, juce::AudioBuffer<float>> fixed;
    // Fixed renders at the angles the path passes, plus 0, the direction that the long way round
    // would pass at half time.
    for (const int yaw : { 165, 170, 175, 180, -175, -170, 0 })
    {
        const auto result = render("in.wav", { "--yaw", juce::String(yaw) });
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        fixed[yaw] = result.audio;
    }

    // Before the first row and after the last the head stays at their angles.
    EXPECT_LE(maxDifferenceIn(path.audio, fixed[170], 0, rate / 2), 1e-5f);
    // The last row is at 1.5 s, or sample 72000, and the comparison starts 9600 samples later,
    // when the glide to the final angle is over.
    EXPECT_LE(maxDifferenceIn(path.audio, fixed[-170], 3 * rate / 2 + settleSamples, length), 1e-5f);

    // On the way it is where the even turn puts it, to a small part of 5 degrees
    // (the glide trails the path by about 200 samples, a tenth of a degree here).
    const struct
    {
        // At 0.75 s a quarter of the 20 degrees is done, which gives 175. At 1.0 s it is 180, and
        // at 1.25 s it is 185, written as -175. `fiveAway` names a fixed render 5 degrees from
        // that, used as a yardstick.
        double seconds;
        int yaw, fiveAway;
    } along[] = { { 0.75, 175, 170 }, { 1.0, 180, 175 }, { 1.25, -175, -170 } };
    for (const auto& a : along)
    {
        SCOPED_TRACE(a.seconds);
        // A window of 960 samples, or 20 ms, around the moment. At 20 degrees a second the head
        // moves 0.4 degrees in it, little enough to compare with a render at one fixed angle.
        const int start = (int) (a.seconds * rate) - 480, end = start + 960;
        // Measures how much 5 degrees change this very stretch of noise. The path may deviate by a
        // tenth of that, so the limit follows the signal and is not an absolute level.
        const double scale = rmsDifferenceIn(fixed[a.yaw], fixed[a.fiveAway], start, end);
        EXPECT_LT(rmsDifferenceIn(path.audio, fixed[a.yaw], start, end), 0.1 * scale);
    }
    // Half way the long way round would have faced the other way.
    EXPECT_GT(rmsDifferenceIn(path.audio, fixed[0], rate - 480, rate + 480),
              10.0 * rmsDifferenceIn(fixed[180], fixed[175], rate - 480, rate + 480));
}

// One reference render made with fixed angles is compared with many spellings of the same head
// position. The files have one or more rows at that position, so the time values must not matter.
TEST_F(RendererTest, AHeadPathFileReadsAsWrittenInEveryUsualSpelling)
{
    // Every file below holds the head at yaw 90, pitch -30, roll 45 throughout.
    writeWav(dir.getChildFile("in.wav"), noiseBuffer<float>(4, 24000, 53), 48000.0);
    const auto reference = render("in.wav", { "--yaw", "90", "--pitch", "-30", "--roll", "45" });
    ASSERT_EQ(reference.run.exitCode, 0) << reference.run.output;

    const struct
    {
        // The angles beyond a turn name the same position: 450 is 90 + 360, 330 is -30 + 360 and
        // -315 is 45 - 360. In the line of 4096 bytes, 9 characters, 4085 zeros and "45" add up to
        // the limit; its line end is not counted.
        const char* what;
        std::string bytes;
    } files[] = {
        { "plain", "0,90,-30,45\n" },
        { "header and CRLF", "seconds,yaw,pitch,roll\r\n0,90,-30,45\r\n10,90,-30,45\r\n" },
        { "comments, blanks, spaces, no final newline, angles beyond a turn",
          "# a head\n\n  # indented\n \t \nt, yaw, pitch, roll\n 0 , 450 , 330 , -315 \n\n5,-270,-390,405" },
        { "byte-order mark", "\xef\xbb\xbf"
                             "0,90,-30,45\n" },
        { "header not UTF-8", "t\xff\xfe,y\n0,90,-30,45\n" },
        { "other spellings", "+0,+9e1,-3E1,45.000\n" },
        { "values too small for a double read as 0", "1e-400,90,-30,45\n-1e-400,90,-30,45\n2,90.0000000000000000000000000000001,-30,45\n" },
        { "a line of 4096 bytes of text and CRLF", "0,90,-30," + std::string(4085, '0') + "45\r\n" },
        { "one row before the start", "-5,90,-30,45\n" },
        { "one row after the end", "100,90,-30,45\n" },
        { "a time twice", "0,90,-30,45\n0,90,-30,45\n" },
    };
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.what);
        // The bytes are written as data and not as text, because one of the files is deliberately
        // not valid UTF-8.
        ASSERT_TRUE(dir.getChildFile("path.csv").replaceWithData(f.bytes.data(), f.bytes.size()));
        const auto result = render("in.wav", { "--orientation", "path.csv" });
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_LE(maxDifference(result.audio, reference.audio), 1e-5f);
    }
}

// A path file must be read and checked in full before any output is opened. Apart from the error
// itself, the test therefore looks for out.wav after each run and for the demo scene's files at
// the end.
TEST_F(RendererTest, RefusesABadHeadPathBeforeWritingAnything)
{
    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    ASSERT_TRUE(dir.getChildFile("folder.csv").createDirectory());
    ASSERT_TRUE(dir.getChildFile("huge.csv").create());
    // The file has a size of 257 MiB but takes up hardly any room on disk. Just its size puts it
    // over the limit, and the message expected below is about the size and not about its content.
    ASSERT_EQ(truncate(dir.getChildFile("huge.csv").getFullPathName().toRawUTF8(), (off_t) 257 * 1024 * 1024), 0); // sparse

    // Random bytes stand for a file of a wholly different kind. Just the start of the message is
    // expected, since the line and field that stop the reader depend on the bytes; the fixed seed
    // makes them the same in each run.
    juce::Random random(54);
    std::string noiseBytes(20000, '\0');
    for (auto& c : noiseBytes)
        c = (char) random.nextInt(256);

    const struct
    {
        const char* name;
        std::string bytes;
        const char* message;
    } files[] = {
        { "empty.csv", "", "empty.csv holds no orientation rows" },
        { "comments.csv", "# nothing\n\n", "comments.csv holds no orientation rows" },
        { "header.csv", "seconds,yaw,pitch,roll\r\n", "header.csv holds no orientation rows" },
        { "three.csv", "0,0,0\n", "three.csv line 1: expected 4 numbers (seconds,yaw,pitch,roll), found 3 fields" },
        { "five.csv", "0,0,0,0,\n", "five.csv line 1: expected 4 numbers (seconds,yaw,pitch,roll), found 5 fields" },
        { "nan.csv", "0,0,0,0\n1,nan,0,0\n", "nan.csv line 2: the yaw field \"nan\" is not a finite number" },
        { "inf.csv", "0,0,0,0\n1,0,-inf,0\n", "inf.csv line 2: the pitch field \"-inf\" is not a finite number" },
        { "overflow.csv", "0,0,0,0\n1,0,0,1e999\n", "overflow.csv line 2: the roll field \"1e999\" is not a finite number" },
        { "infinite-time.csv", "0,0,0,0\nInfinity,0,0,0\n",
          "infinite-time.csv line 2: the seconds field \"Infinity\" is not a finite number" },
        { "stray.csv", "0,9-0,0,0\n", "stray.csv line 1: the yaw field \"9-0\" is not a finite number" },
        { "hex.csv", "0,0x10,0,0\n", "hex.csv line 1: the yaw field \"0x10\" is not a finite number" },
        { "decimal-comma.csv", "0;1,5;0;0\n", "decimal-comma.csv line 1: expected 4 numbers (seconds,yaw,pitch,roll), found 2 fields" },
        { "unit.csv", "1s,90,0,0\n", "unit.csv line 1: the seconds field \"1s\" is not a finite number" },
        { "backwards.csv", "1,0,0,0\n0.5,0,0,0\n", "backwards.csv line 2: the time \"0.5\" comes before the previous row's" },
        { "second-header.csv", "seconds,yaw,pitch,roll\n0,0,0,0\nseconds,yaw,pitch,roll\n",
          "second-header.csv line 3: the seconds field \"seconds\" is not a finite number" },
        { "crlf-count.csv", "seconds,yaw,pitch,roll\r\n0,0,0,0\r\n\r\n# turn\r\n2,0,x,0\r\n",
          "crlf-count.csv line 5: the pitch field \"x\" is not a finite number" },
        { "not-utf8.csv", "0,0,0,0\n1,\xff\xfe,0,0\n", "not-utf8.csv line 2: the yaw field \"??\" is not a finite number" },
        { "nul.csv", std::string("0,0,0,0\n1,0\0,0,0\n", 18), "nul.csv line 2: the yaw field \"0?\" is not a finite number" },
        { "bare-cr.csv", "0,0,0,0\r\r\n", "bare-cr.csv line 1: the roll field \"0?\" is not a finite number" },
        { "long.csv", "0,0,0,0\n" + std::string(100000, '1') + ",0,0,0\n", "long.csv line 2 is longer than 4096 bytes" },
        { "long-crlf.csv", "0,0,0," + std::string(4091, '0') + "\r\n", "long-crlf.csv line 1 is longer than 4096 bytes" },
        { "long-cr-cr.csv", "0,0,0," + std::string(4090, '0') + "\r\r\n", "long-cr-cr.csv line 1 is longer than 4096 bytes" },
        { "noise.csv", noiseBytes, "noise.csv line " },
    };
    // An empty file has to be made with create(), because JUCE's replaceWithData deletes the file
    // when it is given no bytes. The case would then test a missing file.
    for (const auto& f : files)
        ASSERT_TRUE(f.bytes.empty() ? dir.getChildFile(f.name).create().wasOk()
                                    : dir.getChildFile(f.name).replaceWithData(f.bytes.data(), f.bytes.size()));

    const struct
    {
        // These are refused for what they are and not for a line in them, so they need no content
        // and are kept in a table of their own; both tables are merged below.
        juce::String name;
        juce::String message;
    } others[] = {
        { "missing.csv", "no such file: missing.csv" },
        { "folder.csv", "folder.csv is a folder, not an orientation file" },
        { "/dev/null", "/dev/null is not a regular file" },
        { "huge.csv", "huge.csv is larger than 256 MiB" },
    };
    std::vector<std::pair<juce::String, juce::String>> cases;
    for (const auto& f : files)
        cases.emplace_back(f.name, f.message);
    for (const auto& o : others)
        cases.emplace_back(o.name, o.message);

    for (const auto& [name, message] : cases)
    {
        SCOPED_TRACE(name);
        const auto result = runRenderer({ "four.wav", "--orientation", name, "-o", "out.wav" }, dir);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.output.contains("sferavox-render: " + message)) << result.output;
        EXPECT_FALSE(dir.getChildFile("out.wav").exists());
    }

    // Not even the demo scene's ambiX file is written.
    const auto demo = runRenderer({ "--orientation", "nan.csv" }, dir);
    EXPECT_EQ(demo.exitCode, 1);
    EXPECT_TRUE(demo.output.contains("nan.csv line 2")) << demo.output;
    EXPECT_FALSE(dir.getChildFile("sferavox-demo-ambix.wav").exists());
    EXPECT_FALSE(filesBelow(dir).joinIntoString(" ").contains(".partial"));

    // The file gives every angle, so a fixed one beside it is a usage error.
    ASSERT_TRUE(dir.getChildFile("path.csv").replaceWithText("0,0,0,0\n"));
    // A fixed angle is refused beside a path even if it is 0, the default, and wherever it stands
    // on the line. These are faults of the command line, hence exit code 2.
    const struct
    {
        juce::StringArray args;
        const char* message;
    } usage[] = {
        { { "four.wav", "--orientation", "path.csv", "--yaw", "0" }, "--orientation and --yaw cannot be used together" },
        { { "four.wav", "--pitch", "10", "--roll", "5", "--orientation", "path.csv" },
          "--orientation and --pitch cannot be used together" },
        { { "four.wav", "--orientation", "" }, "--orientation needs a file name" },
        { { "four.wav", "--orientation" }, "--orientation needs a value" },
    };
    for (const auto& u : usage)
    {
        const auto result = runRenderer(u.args, dir);
        EXPECT_EQ(result.exitCode, 2) << u.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(u.message)) << result.output;
    }
    EXPECT_FALSE(dir.getChildFile("four-binaural.wav").exists());

    const auto help = runRenderer({ "--help" }, dir);
    EXPECT_TRUE(help.output.contains("--orientation FILE"));
    EXPECT_TRUE(help.output.contains("seconds,yaw,pitch,roll"));
}

// Ties the recorder in the plug-in to the reader in the renderer: a path recorded from a processor
// here is rendered, and must match a path with the same angles written as text by the test.
TEST_F(RendererTest, RendersAHeadPathThePluginRecorded)
{
    ProcessorTestUtils::FakePlayHead head;
    head.playing = true;

    // The plug-in records while MIDI turns the head at 1 s: 7 bits of yaw, 14 of pitch.
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    processor->setPlayHead(&head);
    auto& recorder = processor->getHeadPathRecorder();
    ASSERT_TRUE(recorder.start(dir.getChildFile("recorded.csv")));
    juce::AudioBuffer<float> buffer(4, 512);
    juce::MidiBuffer none;
    processor->processBlock(buffer, none);
    // The row is awaited before the clock moves on, so that the first position is on record before
    // the turn arrives. The same wait follows the second block, ahead of stop().
    ASSERT_TRUE(ProcessorTestUtils::waitFor([&] { return recorder.getRowsWritten() == 1; }));
    head.seconds = 1.0;
    juce::MidiBuffer turn;
    // Controller 16 alone gives yaw in 7 bits. Controllers 17 and 49 are a coarse and fine pair,
    // 49 being 17 + 32, and give pitch as 40 * 128 + 77 = 5197 of 16383. The sample offsets keep
    // the three events in order.
    turn.addEvent(juce::MidiMessage::controllerEvent(1, 16, 96), 0);
    turn.addEvent(juce::MidiMessage::controllerEvent(1, 17, 40), 1);
    turn.addEvent(juce::MidiMessage::controllerEvent(1, 49, 77), 2);
    processor->processBlock(buffer, turn);
    ASSERT_TRUE(ProcessorTestUtils::waitFor([&] { return recorder.getRowsWritten() == 2; }));
    recorder.stop();
    // Parameters run from 0 to 1 with the centre at 0.5, so 0.75 is (0.75 - 0.5) * 360 = 90
    // degrees. The angles are read back from the processor rather than computed from the MIDI
    // values, so the test does not repeat that conversion.
    const auto degrees = [&](int index) { return ((double) processor->getParameter(index) - 0.5) * 360.0; };
    const double yaw = degrees(SferavoxProcessor::yawIndex), pitch = degrees(SferavoxProcessor::pitchIndex);
    // The play head is a local object of this test, so the processor lets go of it before it is
    // destroyed.
    processor->setPlayHead(nullptr);
    processor.reset();

    // The same path written by hand renders the same.
    char rows[160];
    // 17 significant digits are enough to bring a double back exactly, so the file written by hand
    // adds no rounding of its own.
    std::snprintf(rows, sizeof(rows), "0,0,0,0\n1,%.17g,%.17g,0\n", yaw, pitch);
    ASSERT_TRUE(dir.getChildFile("by-hand.csv").replaceWithText(rows));

    constexpr int rate = 48000, length = 2 * rate;
    writeWav(dir.getChildFile("in.wav"), noiseBuffer<float>(4, length, 54), rate);
    const auto recorded = render("in.wav", { "--orientation", "recorded.csv" });
    const auto byHand = render("in.wav", { "--orientation", "by-hand.csv" });
    const auto centred = render("in.wav");
    ASSERT_EQ(recorded.run.exitCode, 0) << recorded.run.output << dir.getChildFile("recorded.csv").loadFileAsString();
    ASSERT_EQ(byHand.run.exitCode, 0) << byHand.run.output;
    ASSERT_EQ(recorded.audio.getNumSamples(), length);
    EXPECT_LE(maxDifferenceIn(recorded.audio, byHand.audio, 0, length), 1e-5f) << dir.getChildFile("recorded.csv").loadFileAsString();
    // The recorded path must differ from a centred head after the turn; otherwise two files that
    // both hold no motion would pass the comparison above.
    EXPECT_GT(maxDifferenceIn(recorded.audio, centred.audio, rate, length), 1e-3f);
}

// Stores one set of samples as PCM and float, in WAV, AIFF and AIFF-C, and with the format chunk
// last, then expects the same render from each of them without a warning.
TEST_F(RendererTest, ReadsEveryStoredFormOfTheSameSamples)
{
    // The same 16-bit-step values in each form: every file renders as the float WAV.
    const auto content = sixteenBitNoise(4, 6000, 61);
    writeWavBytes(dir.getChildFile("reference.wav"), WavHeader{}, interleaved(content, 32));
    const auto reference = render("reference.wav", { "--yaw", "30" });
    ASSERT_EQ(reference.run.exitCode, 0) << reference.run.output;
    ASSERT_EQ(reference.audio.getNumSamples(), 6000);

    WavHeader pcm16;
    pcm16.formatTag = 1;
    pcm16.bits = 16;
    WavHeader pcm24 = pcm16;
    pcm24.bits = 24;
    WavHeader formatLast;
    // The samples are the same as in the reference file; just the order of the two chunks is
    // different.
    formatLast.formatAfterData = true;
    writeWavBytes(dir.getChildFile("pcm16.wav"), pcm16, interleaved(content, 16));
    writeWavBytes(dir.getChildFile("pcm24.wav"), pcm24, interleaved(content, 24));
    writeWavBytes(dir.getChildFile("format-last.wav"), formatLast, interleaved(content, 32));

    // The byte order goes with the type: "sowt" takes its samples little-endian, the other AIFF
    // forms here big-endian, as the last argument of `interleaved` shows in the calls below.
    AiffHeader plain, sowt, fl32, fl64, in24;
    sowt.compression = "sowt";
    fl32.compression = "fl32";
    fl32.bits = 32;
    fl64.compression = "fl64";
    fl64.bits = 64;
    in24.bits = 24;
    writeAiffBytes(dir.getChildFile("plain.aiff"), plain, interleaved(content, 16, true));
    writeAiffBytes(dir.getChildFile("sowt.aifc"), sowt, interleaved(content, 16, false));
    writeAiffBytes(dir.getChildFile("fl32.aifc"), fl32, interleaved(content, 32, true));
    writeAiffBytes(dir.getChildFile("fl64.aifc"), fl64, interleaved(content, 64, true));
    writeAiffBytes(dir.getChildFile("pcm24.aiff"), in24, interleaved(content, 24, true));

    for (const char* name :
         { "pcm16.wav", "pcm24.wav", "format-last.wav", "plain.aiff", "sowt.aifc", "fl32.aifc", "fl64.aifc", "pcm24.aiff" })
    {
        SCOPED_TRACE(name);
        const auto result = render(name, { "--yaw", "30" });
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_FALSE(result.run.output.contains("warning")) << result.run.output;
        EXPECT_LE(maxDifference(result.audio, reference.audio), 1e-6f);
    }
}

namespace
{
// A FLAC file of `content` as the framework writes it, then with the total number
// of samples in its stream information set to `statedFrames` (36 bits).
void writeFlac(const juce::File& file, const juce::AudioBuffer<float>& content, juce::int64 statedFrames)
{
    // Needed for the same reason as in writeWav: the output stream would append to an existing
    // file.
    file.deleteFile();
    {
        // The inner block ends the life of the writer, which finishes the stream and its header.
        // Loaded any earlier, the file would be incomplete.
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(new juce::FileOutputStream(file), 48000.0, (unsigned int) content.getNumChannels(), 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->writeFromAudioSampleBuffer(content, 0, content.getNumSamples()));
    }
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file.loadFileAsData(bytes));
    auto* b = static_cast<unsigned char*>(bytes.getData());
    // "fLaC", a block header, then the stream information: the total is the low 4
    // bits of its byte 13 and its bytes 14 to 17.
    ASSERT_EQ(std::memcmp(b, "fLaC", 4), 0);
    // The stream information starts at byte 8, after 4 bytes of signature and 4 of block header,
    // so its byte 13 is b[21]. The total is read back and compared before it is changed, to be
    // certain that the right bits are replaced.
    const auto total = ((juce::int64)(b[21] & 0x0f) << 32) | ((juce::int64) b[22] << 24) | (b[23] << 16) | (b[24] << 8) | b[25];
    ASSERT_EQ(total, content.getNumSamples());
    // The high four bits of this byte belong to another field and are kept. The low four take bits
    // 32 to 35 of the total, and the loop stores the other 32 bits most significant byte first.
    b[21] = (unsigned char) ((b[21] & 0xf0) | ((statedFrames >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i)
        b[22 + i] = (unsigned char) (statedFrames >> (8 * (3 - i)));
    ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
}
} // namespace

// Each file with a false header is compared with the render of an honest one holding the same
// samples, in the same format. Length, samples and the two numbers in the warning must all be
// right.
TEST_F(RendererTest, RendersOnlyWhatAnAiffOrFlacFileHolds)
{
    // Headers that claim far more than the file holds: the samples there are
    // rendered, with a warning, and nothing is invented after them.
    constexpr int length = 4800;
    const auto content = sixteenBitNoise(4, length, 62);
    const auto samples = interleaved(content, 16, true);
    writeAiffBytes(dir.getChildFile("honest.aiff"), AiffHeader{}, samples);
    writeFlac(dir.getChildFile("honest.flac"), content, length);

    // The three AIFF files build on each other: the first overstates just the frames, the second
    // also the size of the sound chunk, and the third ends with 3 bytes that do not make up a
    // frame of 8.
    AiffHeader frames;
    frames.frames = 2'000'000;
    AiffHeader chunk = frames;
    chunk.soundSize = 0xfffffff0;
    auto cutSamples = samples;
    cutSamples.setSize(cutSamples.getSize() + 3, true);
    writeAiffBytes(dir.getChildFile("frames.aiff"), frames, samples);
    writeAiffBytes(dir.getChildFile("chunk.aiff"), chunk, samples);
    writeAiffBytes(dir.getChildFile("cut.aiff"), chunk, cutSamples);
    writeFlac(dir.getChildFile("frames.flac"), content, 2'000'000);
    // The largest total that 36 bits hold, 68719476735. It does not fit into 32 bits, so the
    // warning gives the right number only if the count is carried in a wider type throughout.
    writeFlac(dir.getChildFile("beyond-32-bits.flac"), content, ((juce::int64) 1 << 36) - 1);

    const struct
    {
        const char* name;
        const char* honest;
        const char* stated;
    } cases[] = {
        { "frames.aiff", "honest.aiff", "2000000" },
        { "chunk.aiff", "honest.aiff", "2000000" },
        { "cut.aiff", "honest.aiff", "2000000" },
        { "frames.flac", "honest.flac", "2000000" },
        { "beyond-32-bits.flac", "honest.flac", "68719476735" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto honest = render(c.honest);
        ASSERT_EQ(honest.run.exitCode, 0) << honest.run.output;
        ASSERT_EQ(honest.audio.getNumSamples(), length);

        const auto result = render(c.name);
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_TRUE(result.run.output.contains(juce::String("warning: ") + c.name + " ends before its header says (4800 samples of " +
                                               c.stated + ")"))
            << result.run.output;
        EXPECT_LE(maxDifference(result.audio, honest.audio), 1e-6f);
    }
}

// Refusals specific to AIFF, together with the largest channel count that the 16-bit header fields
// can state, in AIFF and in WAV.
TEST_F(RendererTest, RefusesDamagedAiffFilesAndCountsEveryChannel)
{
    const auto samples = interleaved(sixteenBitNoise(4, 64, 63), 16, true);
    AiffHeader wide, none, compressed, infinite, noSound;
    // Taken as a signed 16-bit number this would be -1. The message must say 65535, which shows
    // that the field is read as unsigned.
    wide.channels = 65535;
    none.channels = 0;
    compressed.compression = "ulaw";
    infinite.sampleRate = std::numeric_limits<double>::infinity();
    noSound.withSound = false;
    // Two full frames of 16-bit samples, so the file is consistent and the number of channels is
    // the one thing wrong with it. The WAV file below has two frames of 8-bit samples for the same
    // reason.
    writeAiffBytes(dir.getChildFile("wide.aiff"), wide, juce::MemoryBlock(65535 * 2 * 2, true));
    writeAiffBytes(dir.getChildFile("none.aiff"), none, samples);
    writeAiffBytes(dir.getChildFile("ulaw.aifc"), compressed, samples);
    writeAiffBytes(dir.getChildFile("infinite.aiff"), infinite, samples);
    writeAiffBytes(dir.getChildFile("no-sound.aiff"), noSound, samples);
    WavHeader wideWav;
    wideWav.formatTag = 1;
    wideWav.bits = 8;
    wideWav.channels = 65535;
    writeWavBytes(dir.getChildFile("wide.wav"), wideWav, juce::MemoryBlock(65535 * 2, true));

    const struct
    {
        const char* name;
        const char* message;
    } cases[] = {
        { "wide.aiff", "wide.aiff has 65535 channels; ambiX needs 4, 9, 16, 25, 36, 49 or 64" },
        { "wide.wav", "wide.wav has 65535 channels; ambiX needs 4, 9, 16, 25, 36, 49 or 64" },
        { "none.aiff", "none.aiff: the AIFF file states no channels" },
        { "ulaw.aifc", "ulaw.aifc: the AIFF file holds compressed samples" },
        { "infinite.aiff", "infinite.aiff: the AIFF file states no usable sample rate" },
        { "no-sound.aiff", "no-sound.aiff: the AIFF file has no sound data chunk" },
    };
    for (const auto& c : cases)
    {
        const auto result = runRenderer({ c.name, "-o", "out.wav" }, dir);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_TRUE(result.output.contains(c.message)) << c.name << ": " << result.output;
        EXPECT_FALSE(dir.getChildFile("out.wav").exists());
    }
}

namespace
{
// The names in `folder` that none of `known` is: what a run left behind.
juce::StringArray leftovers(const juce::File& folder, const juce::StringArray& known)
{
    // The caller names what may be there, and whatever else is found is returned. Known names that
    // do not exist are not reported, so a list may contain optional files.
    juce::StringArray left;
    for (const auto& name : filesBelow(folder))
        if (! known.contains(name))
            left.add(name);
    return left;
}
} // namespace

// Lets the render run out of room in two ways, through a limit on the file size and on a full file
// system. In both the earlier output must survive, which requires that the new one is written
// elsewhere and put in place when it is complete.
TEST_F(RendererTest, AFailedWriteLeavesTheOldOutputAndSaysWhy)
{
    // 48000 frames: an output of 384 KB, on a file system or under a file size
    // limit that holds about 368 KB of it. The old output stays as it was, no
    // temporary file is left, and the message names the cause.
    writeWav(dir.getChildFile("in.wav"), encodeFirstOrder(noise(48000, 71), 30.0), 48000.0);
    const auto render = rendererCommand({ "in.wav", "-q", "-o", "full/out.wav" });
    ASSERT_TRUE(dir.getChildFile("full").createDirectory());

    // Under a file size limit, which any user can set.
    {
        ASSERT_TRUE(dir.getChildFile("full/out.wav").replaceWithText("old"));
        rlimit before{};
        // The limit is inherited by child processes, so it is set here, around the run. Just the
        // soft limit is lowered: the hard one stays, which is what allows an ordinary user to
        // raise it again afterwards.
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit limited = before;
        // 376832 is 368 * 1024. The samples alone need 48000 * 2 * 4 = 384000 bytes, so the write
        // fails near its end, when most of the file is already there.
        limited.rlim_cur = 376832;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const auto result = runShell(render, dir);
        // The old limit comes back before any check of the result, since a failing ASSERT in
        // between would leave the limit in force for the tests that follow in this process.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        // Writing past the limit also raises a signal whose default action ends the process. An
        // exit code of 1 with a message shows that the renderer gets through to its own error
        // handling.
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(result.output.contains("sferavox-render: cannot write full/out.wav: File too large")) << result.output;
        EXPECT_EQ(dir.getChildFile("full/out.wav").loadFileAsString(), "old");
        EXPECT_EQ(leftovers(dir.getChildFile("full"), { "out.wav" }).joinIntoString(" "), "");
    }

    // On a full file system: a small one mounted for this run alone, which takes
    // the superuser and a mount namespace.
    const auto full = runShell("unshare -m sh -c 'mount -t tmpfs -o size=368k sferavox-test full || exit 99; echo old > full/out.wav; " +
                                   render.replace("'", "'\\''") + "; echo \"exit $?\"; echo \"left: $(ls -A full)\"; cat full/out.wav'",
                               dir);
    // 99 is the script's own code for a failed mount, and 127 is the shell's for a command it does
    // not find. In these cases nothing was tested, so the test is skipped rather than passed.
    if (full.exitCode == 99 || full.exitCode == 127 || full.output.contains("unshare failed"))
        GTEST_SKIP() << "no private mount for the full file system: " << full.output;
    EXPECT_TRUE(full.output.contains("sferavox-render: cannot write full/out.wav: No space left on device")) << full.output;
    EXPECT_TRUE(full.output.contains("exit 1\n")) << full.output;
    // The script prints the folder's list and the content of the output file, since the mounted
    // file system is gone once the command ends and cannot be inspected from here.
    EXPECT_TRUE(full.output.contains("left: out.wav\nold")) << full.output;
}

// A pipe, a link to one and a device node must be refused and left as they are. Opening a pipe for
// writing usually waits for a reader, so a renderer that opened its output before looking at it
// would hang here.
TEST_F(RendererTest, RefusesOutputsThatAreNotRegularFiles)
{
    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    const auto at = [&](const char* name) { return dir.getChildFile(name).getFullPathName().toStdString(); };
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", at("link-to-fifo").c_str()), 0);
    std::vector<const char*> names{ "fifo", "link-to-fifo" };
    // A device node takes the superuser; a copy of /dev/null, not the real one.
    if (mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        names.push_back("null");

    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        struct stat before;
        // lstat looks at the link itself and not at its target, so the check after the run would
        // notice if the link had been replaced by a file.
        ASSERT_EQ(lstat(at(name).c_str(), &before), 0);
        // The second form has no input and renders the demo scene, which has an output path of its
        // own to check.
        for (const auto& args : { juce::StringArray{ "four.wav", "-o", name }, juce::StringArray{ "-q", "-o", name } })
        {
            const auto result = runRenderer(args, dir);
            EXPECT_EQ(result.exitCode, 1) << result.output;
            EXPECT_TRUE(result.output.contains(juce::String("sferavox-render: ") + name + " is not a regular file")) << result.output;
            struct stat after;
            ASSERT_EQ(lstat(at(name).c_str(), &after), 0);
            // Type, permissions and inode must be unchanged. A new file put under the old name
            // would have another inode.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
    // "null" is on the list even where the node could not be made. The demo scene's ambiX file is
    // not on it, so that file must not have been written either.
    EXPECT_EQ(leftovers(dir, { "four.wav", "fifo", "link-to-fifo", "null" }).joinIntoString(" "), "");
}

// The output is compared with the inputs by identity and not by name. Audio, head path and SOFA
// set are each tried under another name that leads to the same file.
TEST_F(RendererTest, NoOutputReplacesAFileTheRunReads)
{
    juce::AudioBuffer<float> four(4, 100);
    four.clear();
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    ASSERT_TRUE(dir.getChildFile("head.csv").replaceWithText("0,0,0,0\n"));
    const auto sofa = juce::File(juce::String(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa");
    ASSERT_TRUE(sofa.copyFileTo(dir.getChildFile("my.sofa")));
    const auto at = [&](const char* name) { return dir.getChildFile(name).getFullPathName().toStdString(); };
    // A hard link is a second name for the same file, with nothing in the path that gives it away.
    // A symbolic link has its own entry and points to the set.
    ASSERT_EQ(link(at("head.csv").c_str(), at("hard.csv").c_str()), 0);
    ASSERT_EQ(symlink("my.sofa", at("soft.sofa").c_str()), 0);
    ASSERT_EQ(link(at("four.wav").c_str(), at("hard.wav").c_str()), 0);
    const auto headBytes = dir.getChildFile("head.csv").loadFileAsString();
    const auto sofaBytes = dir.getChildFile("my.sofa").getSize();
    const auto audioBytes = dir.getChildFile("four.wav").getSize();

    const struct
    {
        juce::StringArray args;
        // The message gives both names as they were typed, so the user can see which of the inputs
        // is meant even if the two names differ.
        const char* message;
    } cases[] = {
        { { "four.wav", "--orientation", "head.csv", "-o", "head.csv" }, "the output head.csv would overwrite the input head.csv" },
        { { "four.wav", "--orientation", "head.csv", "-o", "./hard.csv" }, "the output ./hard.csv would overwrite the input head.csv" },
        { { "four.wav", "--sofa", "my.sofa", "-o", "my.sofa" }, "the output my.sofa would overwrite the input my.sofa" },
        { { "four.wav", "--sofa", "my.sofa", "-o", "soft.sofa" }, "the output soft.sofa would overwrite the input my.sofa" },
        { { "four.wav", "-o", "hard.wav" }, "the output hard.wav would overwrite the input four.wav" },
        { { "--orientation", "head.csv", "-o", "hard.csv" }, "the output hard.csv would overwrite the input head.csv" },
    };
    for (const auto& c : cases)
    {
        const auto result = runRenderer(c.args, dir);
        EXPECT_EQ(result.exitCode, 1) << c.args.joinIntoString(" ");
        EXPECT_TRUE(result.output.contains(c.message)) << c.args.joinIntoString(" ") << ": " << result.output;
    }
    EXPECT_EQ(dir.getChildFile("head.csv").loadFileAsString(), headBytes);
    EXPECT_EQ(dir.getChildFile("hard.csv").loadFileAsString(), headBytes);
    EXPECT_EQ(dir.getChildFile("my.sofa").getSize(), sofaBytes);
    EXPECT_EQ(dir.getChildFile("four.wav").getSize(), audioBytes);
    // The link must still be a link: neither it nor the set behind it may be replaced by the
    // output.
    EXPECT_TRUE(dir.getChildFile("soft.sofa").isSymbolicLink());
    EXPECT_EQ(leftovers(dir, { "four.wav", "head.csv", "my.sofa", "hard.csv", "soft.sofa", "hard.wav" }).joinIntoString(" "), "");
}

// Two things about the temporary file: it must not be written through a link that lies in wait
// under a likely name, and it must not make the run fail when the output's name is already as long
// as a name may be.
TEST_F(RendererTest, TheTemporaryFileCannotBePlantedAndAnyValidNameWorks)
{
    juce::AudioBuffer<float> four = encodeFirstOrder(noise(1000, 72), 0.0);
    writeWav(dir.getChildFile("four.wav"), four, 48000.0);
    const auto at = [&](const juce::String& name) { return dir.getChildFile(name).getFullPathName().toStdString(); };

    // Links planted where a temporary file might go lead nowhere; they must stay so.
    const char* const planted[] = { "out.wav.partial", ".out.wav.partial", "out.wav.tmp" };
    for (const char* name : planted)
        ASSERT_EQ(symlink(at("victim").c_str(), at(name).c_str()), 0);

    // umask can be read only by setting it, so it is set to some value and put back at once.
    const mode_t mask = umask(022);
    umask(mask);
    const juce::String longName = juce::String::repeatedString("n", 250) + ".wav";                    // 254 bytes
    // 255 bytes is the usual limit for a file name. A temporary name made by adding to the
    // output's own name would exceed it, and the file could not be created.
    const juce::String longest = juce::String::repeatedString("n", 251) + ".wav";                     // 255 bytes
    const auto wide = juce::String::repeatedString(juce::String::fromUTF8("\xc3\xbc"), 125) + ".wav"; // 254 bytes of 2-byte characters
    for (const auto& name : { juce::String("out.wav"), longName, longest, wide })
    {
        SCOPED_TRACE(name.length());
        const auto result = runRenderer({ "four.wav", "-q", "-o", name }, dir);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        struct stat info;
        ASSERT_EQ(lstat(at(name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // With a mask of 022 this is 0644. A temporary file that was created for its owner alone,
        // with 0600, would keep that mode after a rename and be noticed here.
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "as any new file";
        EXPECT_EQ(readWav(dir.getChildFile(name)).getNumSamples(), 1000);
    }
    // The planted links point to this name, which does not exist. Had the renderer opened one of
    // them for writing, the file would have been created.
    EXPECT_FALSE(juce::File(at("victim")).exists());
    for (const char* name : planted)
        EXPECT_TRUE(juce::File(at(name)).isSymbolicLink()) << name;
    EXPECT_EQ(leftovers(dir, { "four.wav", "out.wav", "out.wav.partial", ".out.wav.partial", "out.wav.tmp", longName, longest, wide })
                  .joinIntoString(" "),
              "");
}

TEST_F(RendererTest, AnInterruptedRenderLeavesNothingBehind)
{
    // Long enough, one sample a block, that the render is still running when the
    // signal comes; it must end as the signal ends a program, its file removed.
    writeWav(dir.getChildFile("long.wav"), encodeFirstOrder(noise(48000 * 60, 73), 0.0), 48000.0);
    ASSERT_TRUE(dir.getChildFile("out.wav").replaceWithText("old"));
    // These strings are made before the fork, so the child has only to use them between fork and
    // exec.
    const auto renderer = std::string(SFERAVOX_RENDER_PATH);
    const auto folder = dir.getFullPathName().toStdString();

    // Started by `input`; with `ignored`, as nohup starts a program for SIGHUP.
    const auto interrupt = [&](const char* input, int signal, bool ignored)
    {
        // The child replaces itself with the renderer directly, without a shell in between, so
        // that the signal sent later reaches the renderer and the status collected is its own.
        const pid_t child = fork();
        if (child == 0)
        {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // An ignored signal stays ignored across exec, whereas a handler would be reset. This
            // is how a program finds SIGHUP ignored when it is started by nohup.
            if (ignored)
                std::signal(signal, SIG_IGN);
            if (chdir(folder.c_str()) == 0)
                execl(renderer.c_str(), renderer.c_str(), input, "--block", "1", "-q", "-o", "out.wav", (char*) nullptr);
            // Reached if the folder or the program could not be opened. _exit leaves without
            // running the cleanup of the test program, of which this child is a copy.
            _exit(127);
        }
        // The render has begun once a name appears that is none of the known ones, namely its
        // temporary file. Sent any earlier, the signal would hit a program that has nothing to
        // clean up yet.
        const bool started = ProcessorTestUtils::waitFor(
            [&] {
                return leftovers(dir, { "long.wav", "short.wav", "out.wav" }).size() > 0;
            },
            60000);
        // The signal is sent even when the wait ran out, so waitpid does not have to sit through a
        // whole render. `started` is checked after the child has been collected, so a failure
        // leaves no process behind.
        kill(child, signal);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(started) << "no temporary file appeared";
        return status;
    };

    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE(signal);
        const int status = interrupt("long.wav", signal, false);
        // WIFSIGNALED is true just for a process that a signal ended. A renderer that cleans up
        // and then exits with a code of its own would not pass, and its caller could not tell that
        // it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(leftovers(dir, { "long.wav", "out.wav" }).joinIntoString(" "), "");
        EXPECT_EQ(dir.getChildFile("out.wav").loadFileAsString(), "old");
    }

    // A signal the renderer was started to ignore stays ignored: the render completes.
    writeWav(dir.getChildFile("short.wav"), encodeFirstOrder(noise(48000, 74), 0.0), 48000.0);
    // A shorter file is used because this render has to run to its end. Its output replaces the
    // "old" text that the three runs before had to leave alone.
    const int status = interrupt("short.wav", SIGHUP, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readWav(dir.getChildFile("out.wav")).getNumSamples(), 48000);
    EXPECT_EQ(leftovers(dir, { "long.wav", "short.wav", "out.wav" }).joinIntoString(" "), "");
}

//==============================================================================
// Saved states, the custom design, levels, loudness targets and the WAV files'
// headers.
namespace
{
// A state chunk as the plug-in hands it to a host, from a processor set up by `configure`.
juce::MemoryBlock stateOf(const std::function<void(SferavoxProcessor&)>& configure)
{
    // The link is disabled, so a processor made for a fixture opens no port and takes no angles
    // from outside.
    SferavoxProcessor processor(SferavoxProcessor::linkDisabled);
    configure(processor);
    juce::MemoryBlock chunk;
    processor.getStateInformation(chunk);
    return chunk;
}

// Takes the value in the unit a user sees, such as degrees, decibels or percent, and converts it
// through the parameter table, so fixtures can be written with the same numbers as the command
// line.
void setKnob(SferavoxProcessor& processor, int index, double unitValue)
{
    processor.setParameter(index, ParameterTable::toParameter(ParameterTable::entries[(size_t) index].unit, unitValue));
}

// The XML text inside a chunk (after magic and length, up to its zero byte).
juce::String chunkText(const juce::MemoryBlock& chunk)
{
    // Four bytes of magic and four of length come before the text, and one zero byte after it: 8
    // skipped at the front, and 9 fewer bytes in all. The chunk must be at least 9 bytes long.
    return juce::String::fromUTF8(static_cast<const char*>(chunk.getData()) + 8, (int) chunk.getSize() - 9);
}

// EBU R 128 figures of a 2-channel buffer, measured here with libebur128.
struct Loudness
{
    // Silence has no finite loudness, and a peak of 0 gives minus infinity in decibels as well, so
    // tests with silent output look at the text instead.
    double integrated = 0.0; // LUFS, -inf for silence
    double truePeakDb = 0.0; // dBTP
};

// A measurement independent of the renderer's own report. The buffer must have two channels, which
// are interleaved first because the library takes whole frames.
Loudness measureLoudness(const juce::AudioBuffer<float>& buffer, double rate)
{
    auto* state = ebur128_init(2, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> frames((size_t) buffer.getNumSamples() * 2);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            frames[(size_t) (2 * i + ch)] = buffer.getSample(ch, i);
    ebur128_add_frames_float(state, frames.data(), (size_t) buffer.getNumSamples());
    Loudness result;
    ebur128_loudness_global(state, &result.integrated);
    double left = 0.0, right = 0.0;
    ebur128_true_peak(state, 0, &left);
    ebur128_true_peak(state, 1, &right);
    // The true peak of the louder ear counts, converted from a linear factor: 0.5 is about -6.02
    // dBTP.
    result.truePeakDb = 20.0 * std::log10(std::max(left, right));
    ebur128_destroy(&state);
    return result;
}

// The number printed after `label` in the renderer's output, e.g. "true peak ".
double numberAfter(const juce::String& output, const juce::String& label)
{
    // Uses the first occurrence of the label and reads the number directly behind it. If the label
    // is missing the result is NaN, which fails any EXPECT_NEAR, so a report that was not printed
    // cannot pass as 0.
    const auto rest = output.fromFirstOccurrenceOf(label, false, false);
    return rest.isEmpty() ? std::numeric_limits<double>::quiet_NaN() : rest.getDoubleValue();
}

// Counts samples in all channels whose magnitude is above 1.0; a sample of exactly 1.0 is not
// counted.
int countBeyondFullScale(const juce::AudioBuffer<float>& buffer)
{
    int count = 0;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            count += std::abs(buffer.getSample(ch, i)) > 1.0f ? 1 : 0;
    return count;
}

// A RIFF file's chunks, walked from the bytes alone: id, offset of the payload and
// its size. `problem` tells why the walk stopped early.
struct RiffChunk
{
    // `offset` points to the payload, 8 bytes after the start of the chunk, and `size` is the
    // stated length without a pad byte.
    std::string id;
    size_t offset = 0;
    juce::uint32 size = 0;
};

struct RiffWalk
{
    juce::uint32 riffSize = 0;
    std::vector<RiffChunk> chunks;
    // Stays empty if the chunks fill the file exactly. The chunks found before a problem are kept,
    // so a failing test can still show them.
    std::string problem;
    // Returns the first chunk with this id, or a null pointer. The pointer leads into `chunks` and
    // is valid as long as the walk lives and the list is not changed.
    const RiffChunk* find(const char* id) const
    {
        for (const auto& c : chunks)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

// Puts the bytes together one at a time, so the result does not depend on the machine's byte order
// or on alignment. The caller must make sure that four bytes are there.
juce::uint32 le32(const juce::MemoryBlock& b, size_t at)
{
    const auto* p = static_cast<const unsigned char*>(b.getData()) + at;
    return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
}

int le16(const juce::MemoryBlock& b, size_t at)
{
    const auto* p = static_cast<const unsigned char*>(b.getData()) + at;
    return p[0] | (p[1] << 8);
}

// Follows the sizes from one chunk header to the next and expects to land exactly on the end of
// the file. It is kept free of JUCE's WAV reader, which could be more forgiving than other
// programs.
RiffWalk walkRiff(const juce::MemoryBlock& bytes)
{
    RiffWalk walk;
    const auto* text = static_cast<const char*>(bytes.getData());
    if (bytes.getSize() < 12 || std::memcmp(text, "RIFF", 4) != 0 || std::memcmp(text + 8, "WAVE", 4) != 0)
    {
        walk.problem = "no RIFF/WAVE header";
        return walk;
    }
    walk.riffSize = le32(bytes, 4);
    size_t at = 12;
    while (at + 8 <= bytes.getSize())
    {
        RiffChunk chunk{ std::string(text + at, 4), at + 8, le32(bytes, at + 4) };
        if (chunk.offset + chunk.size > bytes.getSize())
        {
            walk.problem = "chunk " + chunk.id + " runs past the end";
            return walk;
        }
        walk.chunks.push_back(chunk);
        // A chunk of 5 bytes with its payload at 20 is followed by a pad byte, so the next header
        // is at 26.
        at = chunk.offset + chunk.size + (chunk.size & 1); // chunks are padded to even sizes
    }
    // This catches a rest too short for a header, and also an odd last chunk without its pad byte,
    // where `at` ends up one past the end.
    if (at != bytes.getSize())
        walk.problem = "bytes left after the last chunk";
    return walk;
}

// Asks the shell to look the name up in its path without starting the program, and throws the
// answer away; the exit status is enough.
bool programInstalled(const char* name)
{
    return std::system((juce::String("command -v ") + name + " >/dev/null 2>&1").toRawUTF8()) == 0;
}
} // namespace

// The custom design names the processor's choice for SOFA sets: magnitude least
// squares by default, classic on request, and nothing without a set to design.
TEST_F(RendererTest, DesignOptionChoosesHowCustomSetsAreDesigned)
{
    // Sixty degrees to the side is a direction in which the two designs differ clearly, so the
    // comparison between them is not left to small effects.
    writeWav(dir.getChildFile("left.wav"), encodeFirstOrder(noise(12000, 21), 60.0), 48000.0);
    const auto sofa = juce::String(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa";
    const auto plain = render("left.wav", { "--sofa", sofa });
    const auto magls = render("left.wav", { "--sofa", sofa, "--design", "MagLS" });
    const auto classic = render("left.wav", { "--sofa", sofa, "--design", "classic" });
    // All three runs are checked before the comparisons, so a failed one shows its own message
    // rather than an infinite difference.
    for (const auto* r : { &plain, &magls, &classic })
        ASSERT_EQ(r->run.exitCode, 0) << r->run.output;
    EXPECT_LE(maxDifference(plain.audio, magls.audio), 1e-6f) << "magnitude least squares is the default";
    EXPECT_GT(maxDifference(classic.audio, magls.audio), 1e-3f);

    // Without a set it changes nothing, and says so.
    const auto builtIn = render("left.wav");
    // The option is accepted without a set, since it does no harm, but the warning tells the user
    // that it had no effect. The render must then equal the one without the option.
    const auto ignored = render("left.wav", { "--design", "classic" });
    ASSERT_EQ(ignored.run.exitCode, 0) << ignored.run.output;
    EXPECT_TRUE(ignored.run.output.contains("warning: --design applies to custom SOFA sets only (--sofa)")) << ignored.run.output;
    EXPECT_LE(maxDifference(ignored.audio, builtIn.audio), 1e-6f);

    for (const char* bad : { "", "ls", "classic2" })
    {
        const auto refused = runRenderer({ "left.wav", "--design", bad }, dir);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_TRUE(refused.output.contains("--design expects magls or classic, got \"" + juce::String(bad) + "\"")) << refused.output;
    }
    EXPECT_EQ(runRenderer({ "left.wav", "--design" }, dir).exitCode, 2);
    EXPECT_FALSE(dir.getChildFile("left-binaural.wav").exists());
}

// A state renders as the same settings given as options would, in either of its
// forms; options given beside it win over what it holds.
TEST_F(RendererTest, AStateRendersItsSettingsAndOptionsOverrideThem)
{
    writeWav(dir.getChildFile("left.wav"), encodeFirstOrder(noise(12000, 22), 90.0), 48000.0);
    // The channels carry independent noise, apart from those with ch % 4 == 2, which take the
    // silent Z channel. Some of the channels above the ninth are not silent, so a render at order
    // 2 differs from one at order 3.
    juce::AudioBuffer<float> sixteen(16, 12000);
    sixteen.clear();
    for (int ch = 0; ch < 16; ++ch)
        sixteen.copyFrom(ch, 0, encodeFirstOrder(noise(12000, 23 + (unsigned) ch), 10.0 * ch), ch % 4, 0, 12000);
    writeWav(dir.getChildFile("third.wav"), sixteen, 48000.0);

    const auto chunk = stateOf(
        [](SferavoxProcessor& p)
        {
            // Angles whose knob values the state's six digits hold exactly.
            setKnob(p, SferavoxProcessor::yawIndex, 90.0);
            // On the scale from 0 to 1 the three angles are 0.75, 0.45 and 0.6, short decimals
            // that survive being written as text. An angle such as 10 degrees would be rounded
            // there and render slightly differently from the option.
            setKnob(p, SferavoxProcessor::pitchIndex, -18.0);
            setKnob(p, SferavoxProcessor::rollIndex, 36.0);
            setKnob(p, SferavoxProcessor::widthIndex, 40.0);
            setKnob(p, SferavoxProcessor::gainIndex, -6.0);
            // The steps of the bass boost are chosen by index here; the list of options below
            // gives the same step in decibels, as 6.
            p.setBassBoost(2);
            p.chooseFilterFamily(Youtube360);
            p.chooseDecoder(DecoderMode::parametric);
            p.chooseInputFormat(1); // order 2
        });
    ASSERT_TRUE(dir.getChildFile("song.state").replaceWithData(chunk.getData(), chunk.getSize()));
    // The bare text of the state is accepted as well as the binary chunk. Both come from one
    // processor, so they hold the same settings.
    ASSERT_TRUE(dir.getChildFile("song.xml").replaceWithText(chunkText(chunk)));
    ASSERT_TRUE(chunkText(chunk).startsWith("<Root>"));
    // The text as editors save it: a byte order mark, a declaration, CRLF line ends.
    {
        const std::string edited = "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" +
                                   chunkText(chunk).replace("><", ">\r\n  <").toStdString() + "\r\n";
        ASSERT_TRUE(dir.getChildFile("edited.xml").replaceWithData(edited.data(), edited.size()));
    }

    // Names and values alternate, so values have odd positions: 1 is the yaw, 9 the gain, 11 the
    // bass, 13 the filters and 15 the decoder. The cases below replace values by these positions,
    // which must be kept if an option is added in front.
    const juce::StringArray same{ "--yaw",  "90", "--pitch", "-18", "--roll",    "36",      "--width",   "40",
                                  "--gain", "-6", "--bass",  "6",   "--filters", "youtube", "--decoder", "parametric" };
    const struct
    {
        // Each case renders one input twice, from the state with its extra options and from
        // options alone, and the two must agree.
        const char* input;
        juce::StringArray withState;
        juce::StringArray options;
    } cases[] = {
        { "left.wav", { "--state", "song.state" }, same },
        { "left.wav", { "--state", "song.xml" }, same },
        { "left.wav", { "--state", "edited.xml" }, same },
        // The state's order 2 plays only the first nine channels of a third-order file.
        { "third.wav",
          { "--state", "song.state" },
          [&]
          {
              auto a = same;
              a.addArray({ "--order", "2" });
              return a;
          }() },
        // Each option replaces its own setting only.
        { "left.wav",
          { "--state", "song.state", "--yaw", "0", "--bass", "off" },
          [&]
          {
              auto a = same;
              a.set(1, "0");
              a.set(11, "off");
              return a;
          }() },
        { "left.wav",
          { "--state", "song.state", "--filters", "facebook", "--decoder", "linear", "--gain", "3" },
          [&]
          {
              auto a = same;
              a.set(13, "facebook");
              a.set(15, "linear");
              a.set(9, "3");
              return a;
          }() },
        { "third.wav",
          { "--state", "song.state", "--order", "3" },
          [&]
          {
              // An order on the command line wins over the state's order 2, so all sixteen
              // channels are played.
              auto a = same;
              a.addArray({ "--order", "3" });
              return a;
          }() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.withState.joinIntoString(" "));
        const auto fromState = render(c.input, c.withState);
        const auto fromOptions = render(c.input, c.options);
        // Both runs must have succeeded, and the output must not be empty, before the difference
        // means anything.
        ASSERT_EQ(fromState.run.exitCode, 0) << fromState.run.output;
        ASSERT_EQ(fromOptions.run.exitCode, 0) << fromOptions.run.output;
        ASSERT_GT(fromState.audio.getNumSamples(), 0);
        EXPECT_LE(maxDifference(fromState.audio, fromOptions.audio), 1e-6f);
    }
    // The state differs from the defaults, so the comparison above has teeth.
    EXPECT_GT(maxDifference(render("left.wav").audio, render("left.wav", { "--state", "song.state" }).audio), 1e-3f);

    // A head path replaces the state's angles, and the state's order 2 is too high
    // for a first-order file: that file's own order plays.
    ASSERT_TRUE(dir.getChildFile("head.csv").replaceWithText("0,30,0,0\n1,-30,0,0\n"));
    // The yaw of 90 in the state must give way to the path, unlike a fixed angle typed beside a
    // path, which is a usage error. Angles in a state are therefore not treated as options.
    const auto pathed = render("left.wav", { "--state", "song.state", "--orientation", "head.csv" });
    ASSERT_EQ(pathed.run.exitCode, 0) << pathed.run.output;
    EXPECT_TRUE(pathed.run.output.contains("the state's input order 2 needs more channels than left.wav has; order 1 plays"))
        << pathed.run.output;
    const auto pathedOptions = render("left.wav", { "--orientation", "head.csv", "--width", "40", "--gain", "-6", "--bass", "6",
                                                    "--filters", "youtube", "--decoder", "parametric" });
    EXPECT_LE(maxDifference(pathed.audio, pathedOptions.audio), 1e-6f);
}

// What an offline render cannot do as the plug-in does is named, and the render
// goes on; a SOFA set the state names is read from where it was loaded.
TEST_F(RendererTest, AStateSaysWhatTheRenderCannotHonour)
{
    // The state's settings are of three kinds here: some have no meaning for a file, such as the
    // tracker and the link, some need a file that may be gone, and some can be honoured in full.
    writeWav(dir.getChildFile("left.wav"), encodeFirstOrder(noise(12000, 24), 90.0), 48000.0);
    const auto sofa = juce::String(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa";
    // The folder does not exist either, so the set cannot be found. The full path is needed again
    // below, because the warning quotes it.
    const auto missing = dir.getChildFile("gone/head.sofa").getFullPathName();

    const struct
    {
        // An entry may set limits in three ways: texts that must appear, texts that must not, and
        // options whose render without a state has to be the same. Lists left empty are not
        // checked.
        const char* name;
        std::function<void(SferavoxProcessor&)> configure;
        juce::StringArray extra;
        juce::StringArray warnings; // each must appear
        juce::StringArray absent;   // none may appear
        juce::StringArray sameAs;   // the render equals this one without --state
    } cases[] = {
        { "defaults",
          [](SferavoxProcessor&) {},
          {},
          { "the state's automatic input order is not followed: the renderer takes order 1 from the file's channels" },
          { "tracker", "companion", "SOFA" },
          {} },
        { "fixed order, tracker and link",
          [](SferavoxProcessor& p)
          {
              p.chooseInputFormat(0);
              p.setTrackerEnabled(true);
              p.setCompanionAddress("192.168.1.20");
              p.setCompanionOffsetMs(40);
          },
          {},
          { "the state's head tracker has no effect", "the state's companion-player link settings have no effect" },
          { "automatic input order" },
          {} },
        { "a set that is gone",
          [&](SferavoxProcessor& p) { p.loadSofaAndChooseSource(missing, HrirSource::CustomSofa); },
          {},
          { "the state's SOFA set \"" + missing + "\" cannot be used (", "the built-in filters play. Give the set with --sofa" },
          {},
          {} },
        { "a set that is gone, replaced by --sofa",
          [&](SferavoxProcessor& p) { p.loadSofaAndChooseSource(missing, HrirSource::CustomSofa); },
          { "--sofa", sofa },
          {},
          { "SOFA set" },
          { "--sofa", sofa } },
        { "a set that is there",
          [&](SferavoxProcessor& p)
          {
              p.loadSofaAndChooseSource(sofa, HrirSource::CustomSofa);
              p.chooseCustomDesign(0);
          },
          {},
          {},
          { "SOFA set", "--design" },
          { "--sofa", sofa } },
        { "a set that is there, designed the classic way",
          [&](SferavoxProcessor& p)
          {
              p.loadSofaAndChooseSource(sofa, HrirSource::CustomSofa);
              p.chooseCustomDesign(1);
          },
          {},
          {},
          {},
          { "--sofa", sofa, "--design", "classic" } },
        { "a set that is there, with --design",
          [&](SferavoxProcessor& p)
          {
              p.loadSofaAndChooseSource(sofa, HrirSource::CustomSofa);
              p.chooseCustomDesign(1);
          },
          { "--design", "magls" },
          {},
          { "--design applies" },
          { "--sofa", sofa } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto chunk = stateOf(c.configure);
        ASSERT_TRUE(dir.getChildFile("s.state").replaceWithData(chunk.getData(), chunk.getSize()));
        auto args = juce::StringArray{ "--state", "s.state" };
        args.addArray(c.extra);
        const auto result = render("left.wav", args);
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        for (const auto& w : c.warnings)
            EXPECT_TRUE(result.run.output.contains(w)) << w << "\n" << result.run.output;
        for (const auto& a : c.absent)
            EXPECT_FALSE(result.run.output.contains(a)) << a << "\n" << result.run.output;
        // An empty list here means that the case is about its messages alone; it does not ask for
        // a comparison with a default render.
        if (! c.sameAs.isEmpty())
        {
            const auto reference = render("left.wav", c.sameAs);
            ASSERT_EQ(reference.run.exitCode, 0) << reference.run.output;
            EXPECT_LE(maxDifference(result.audio, reference.audio), 1e-6f);
        }
    }
}

// A state file that is no usable state ends the run before anything is written.
TEST_F(RendererTest, RefusesAStateFileThatIsNoState)
{
    // The cases go from files that are no state at all to chunks with one damaged part, and each
    // must give its reason. The state is read before the output is opened, so nothing may have
    // been written.
    writeWav(dir.getChildFile("four.wav"), encodeFirstOrder(noise(2000, 25), 0.0), 48000.0);
    const auto chunk = stateOf([](SferavoxProcessor&) {});
    const auto writeBytes = [&](const char* name, const void* data, size_t size)
    { ASSERT_TRUE(dir.getChildFile(name).replaceWithData(data, size)); };
    // Replaces just the four length bytes behind the magic, little-endian, and leaves the text as
    // it is.
    const auto withLength = [&](juce::uint32 stated)
    {
        auto damaged = chunk;
        for (int i = 0; i < 4; ++i)
            damaged[4 + i] = (char) (stated >> (8 * i));
        return damaged;
    };
    dir.getChildFile("empty.state").create();
    ASSERT_TRUE(dir.getChildFile("folder.state").createDirectory());
    const auto zeroLength = withLength(0);
    writeBytes("zero-length.state", zeroLength.getData(), zeroLength.getSize());
    // The length in the header still speaks of the whole text, which is how a reader can tell that
    // the second half is missing.
    auto cut = chunk;
    cut.setSize(chunk.getSize() / 2);
    writeBytes("cut.state", cut.getData(), cut.getSize());
    auto broken = chunk;
    // Byte 20 is the thirteenth byte of the text, after the 8 of the envelope. The value 0xff does
    // not occur in valid UTF-8 at any place.
    broken[20] = (char) 0xff; // not UTF-8
    writeBytes("broken.state", broken.getData(), broken.getSize());
    ASSERT_TRUE(dir.getChildFile("unclosed.xml").replaceWithText("<Root><Width>0.5</Width>"));
    ASSERT_TRUE(dir.getChildFile("other.xml").replaceWithText("<Root><Colour>red</Colour></Root>"));
    ASSERT_TRUE(dir.getChildFile("text.state").replaceWithText("Width=0.5\n"));
    // The elements are 200 deep and not closed, and a setting stands behind them. Neither the
    // nesting nor the missing ends may be worked around to get at it.
    ASSERT_TRUE(dir.getChildFile("deep.xml").replaceWithText(juce::String::repeatedString("<a>", 200) + "<Width>1</Width>"));
    ASSERT_TRUE(dir.getChildFile("entity.xml").replaceWithText("<!DOCTYPE r [<!ENTITY a \"aaaa\">]><Root><Width>&a;</Width></Root>"));
    {
        // A valid chunk followed by padding, larger than any chunk may be.
        juce::MemoryBlock huge(chunk);
        // The added bytes are zeros. The file begins with a chunk that is valid by itself, so it
        // is refused for its size and not for its content.
        huge.setSize(StateChunk::maxChunkSize + 1, true);
        writeBytes("huge.state", huge.getData(), huge.getSize());
    }
    // Reading this device would not come to an end. The link shows that what it points to is
    // looked at, and that this happens before the reading starts.
    ASSERT_EQ(symlink("/dev/zero", dir.getChildFile("device.state").getFullPathName().toRawUTF8()), 0);

    const struct
    {
        // The reason is the part of the message after the file's name, so each kind of damage must
        // be told apart and not reported as one general error.
        const char* name;
        const char* reason;
    } cases[] = {
        { "missing.state", "no such file" },
        { "folder.state", "it is a folder" },
        { "device.state", "not a regular file" },
        { "empty.state", "the file is empty" },
        { "huge.state", "larger than 1024 KiB" },
        { "zero-length.state", "the chunk is damaged" },
        { "cut.state", "the chunk is cut short" },
        { "broken.state", "the chunk is damaged" },
        { "unclosed.xml", "damaged or not a state of the plug-in" },
        { "text.state", "damaged or not a state of the plug-in" },
        { "deep.xml", "damaged or not a state of the plug-in" },
        { "entity.xml", "damaged or not a state of the plug-in" },
        { "other.xml", "it holds no setting of the plug-in" },
    };
    for (const auto& c : cases)
    {
        const auto result = runRenderer({ "four.wav", "--state", c.name, "-o", "out.wav" }, dir);
        EXPECT_EQ(result.exitCode, 1) << c.name << ": " << result.output;
        EXPECT_TRUE(result.output.contains("cannot use the state " + juce::String(c.name) + ": " + c.reason)) << result.output;
        EXPECT_FALSE(dir.getChildFile("out.wav").exists()) << c.name;
        // Has no effect when the run was refused as it should be; if one was not, its output is
        // taken away so that the following cases are judged on their own.
        dir.getChildFile("out.wav").deleteFile();
    }
    const juce::StringArray fixtures{ "four.wav",     "empty.state",  "zero-length.state", "cut.state", "broken.state",
                                      "unclosed.xml", "other.xml",    "text.state",        "deep.xml",  "entity.xml",
                                      "huge.state",   "device.state", "folder.state" };
    EXPECT_EQ(leftovers(dir, fixtures).joinIntoString(" "), "");
    EXPECT_EQ(runRenderer({ "four.wav", "--state" }, dir).exitCode, 2);
    EXPECT_EQ(runRenderer({ "four.wav", "--state", "" }, dir).exitCode, 2);

    // The state is an input the output may not replace.
    writeBytes("keep.state", chunk.getData(), chunk.getSize());
    const auto overwrite = runRenderer({ "four.wav", "--state", "keep.state", "-o", "keep.state" }, dir);
    EXPECT_EQ(overwrite.exitCode, 1);
    EXPECT_TRUE(overwrite.output.contains("the output keep.state would overwrite the input keep.state")) << overwrite.output;
    EXPECT_EQ(dir.getChildFile("keep.state").getSize(), (juce::int64) chunk.getSize());

    // So is the SOFA set it names.
    const auto sofa = dir.getChildFile("mine.sofa");
    ASSERT_TRUE(juce::File(juce::String(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa").copyFileTo(sofa));
    // The set is not on the command line; its path is found in the state. It has to be protected
    // like an input that was typed, and the message gives the full path that the state holds.
    const auto named = stateOf([&](SferavoxProcessor& p) { p.loadSofaAndChooseSource(sofa.getFullPathName(), HrirSource::CustomSofa); });
    writeBytes("sofa.state", named.getData(), named.getSize());
    const auto sofaBytes = sofa.getSize();
    const auto overSofa = runRenderer({ "four.wav", "--state", "sofa.state", "-o", "mine.sofa" }, dir);
    EXPECT_EQ(overSofa.exitCode, 1);
    EXPECT_TRUE(overSofa.output.contains("the output mine.sofa would overwrite the input " + sofa.getFullPathName())) << overSofa.output;
    EXPECT_EQ(sofa.getSize(), sofaBytes);
}

// Fixed-point output clips beyond full scale, and the renderer counts every sample
// it clips; float output keeps them. Both print the peaks.
TEST_F(RendererTest, FixedPointOutputNeverClipsWithoutAWord)
{
    // Noise up to 0.8 with 10 dB of gain and a bass boost goes far beyond full scale, which the
    // float output keeps and the fixed-point outputs cannot.
    juce::Random random(26);
    std::vector<float> loud(24000);
    for (auto& s : loud)
        s = random.nextFloat() * 1.6f - 0.8f;
    writeWav(dir.getChildFile("loud.wav"), encodeFirstOrder(loud, 30.0), 48000.0);
    const juce::StringArray hot{ "--gain", "10", "--bass", "9" };

    const auto reference = render("loud.wav",
                                  [&]
                                  {
                                      auto a = hot;
                                      a.addArray({ "--bits", "float" });
                                      return a;
                                  }());
    ASSERT_EQ(reference.run.exitCode, 0) << reference.run.output;
    // The float render serves as the truth: it holds the values above 1.0, so the number that the
    // fixed-point runs must report can be counted in it.
    const int beyond = countBeyondFullScale(reference.audio);
    ASSERT_GT(beyond, 1000) << "the fixture must clip";
    // The peak is above 0 dBFS here, and the same number is by how much the gain has to come down,
    // which the checks on the fixed-point runs use again.
    const double peakDb = 20.0 * std::log10((double) reference.audio.getMagnitude(0, reference.audio.getNumSamples()));
    const auto measured = measureLoudness(reference.audio, 48000.0);
    // Float output loses nothing, so it must not speak of clipping, but it still prints the sample
    // peak, true peak and loudness, which are compared with the measurements made here.
    EXPECT_FALSE(reference.run.output.contains("clipped")) << reference.run.output;
    EXPECT_NEAR(numberAfter(reference.run.output, "sample peak "), peakDb, 0.01);
    EXPECT_NEAR(numberAfter(reference.run.output, "true peak "), measured.truePeakDb, 0.01);
    // The renderer gates every block exactly, as the direct measurement does.
    EXPECT_NEAR(numberAfter(reference.run.output, "loudness: "), measured.integrated, 0.01);

    for (const char* bits : { "16", "24" })
    {
        SCOPED_TRACE(bits);
        auto args = hot;
        args.addArray({ "--bits", bits });
        const auto clipped = render("loud.wav", args);
        ASSERT_EQ(clipped.run.exitCode, 0) << clipped.run.output;
        const auto& out = clipped.run.output;
        EXPECT_TRUE(out.contains("warning: " + juce::String(beyond) + " samples clipped in the " + bits + "-bit output (sample peak "))
            << out;
        // The label includes the bit depth and the words before it, so that the number is taken
        // from the warning about clipping and not from another line with a peak in it.
        EXPECT_NEAR(numberAfter(out, "clipped in the " + juce::String(bits) + "-bit output (sample peak "), peakDb, 0.01) << out;
        EXPECT_NEAR(numberAfter(out, "dBFS, true peak "), measured.truePeakDb, 0.01) << out;
        EXPECT_NEAR(numberAfter(out, "lowering the gain by "), peakDb, 0.01) << out;

        // The gain it names keeps every sample inside full scale.
        const auto suggested = out.fromFirstOccurrenceOf("(--gain ", false, false).upToFirstOccurrenceOf(")", false, false);
        ASSERT_TRUE(suggested.isNotEmpty()) << out;
        // The gain in use was 10 dB, so the advice is 10 less the excess. The tolerance leaves one
        // hundredth for the rounding of the printed value.
        EXPECT_NEAR(suggested.getDoubleValue(), 10.0 - peakDb, 0.011);
        const auto fitted = render("loud.wav", { "--gain", suggested, "--bass", "9", "--bits", bits });
        ASSERT_EQ(fitted.run.exitCode, 0) << fitted.run.output;
        EXPECT_FALSE(fitted.run.output.contains("clipped")) << fitted.run.output;
        // Strictly below 1.0, and without a warning: following the advice once must be enough.
        EXPECT_LT(fitted.audio.getMagnitude(0, fitted.audio.getNumSamples()), 1.0f);
    }
}

// What JUCE, sox and ffprobe read: a plain RIFF file whose chunks add up, PCM with
// a 16-byte format, float with cbSize and a fact chunk.
TEST_F(RendererTest, OutputWavFilesAreReadWithoutAWarning)
{
    const auto signal = encodeFirstOrder(noise(4801, 27), 45.0); // an odd length
    writeWav(dir.getChildFile("in.wav"), signal, 44100.0);
    const bool haveSox = programInstalled("sox"), haveFfprobe = programInstalled("ffprobe");
    // Each output, and the demo's ambiX file, which the renderer writes too.
    const struct
    {
        // The table gives the format tag (3 for float and 1 for PCM), the bits, the size of the
        // format chunk, the channels, the rate and the frames to be found. The last entry has no
        // input, so the renderer makes its demo scene: 16 channels and 12 seconds at 48 kHz.
        juce::StringArray args;
        const char* file;
        int tag, bitsPerSample, formatSize, channels;
        juce::uint32 rate, frames;
    } cases[] = {
        { { "in.wav", "--bits", "float" }, "out.wav", 3, 32, 18, 2, 44100, 4801 },
        { { "in.wav", "--bits", "16" }, "out.wav", 1, 16, 16, 2, 44100, 4801 },
        { { "in.wav", "--bits", "24" }, "out.wav", 1, 24, 16, 2, 44100, 4801 },
        { {}, "sferavox-demo-ambix.wav", 3, 32, 18, 16, 48000, 12 * 48000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args.joinIntoString(" ") + " " + c.file);
        auto args = c.args;
        // The output name is the same in each case. For the demo scene it is the ambiX file beside
        // it that gets examined.
        args.addArray({ "-q", "-o", "out.wav" });
        const auto result = runRenderer(args, dir);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        juce::MemoryBlock bytes;
        ASSERT_TRUE(dir.getChildFile(c.file).loadFileAsData(bytes));
        const auto walk = walkRiff(bytes);
        ASSERT_EQ(walk.problem, "");
        // The RIFF size counts what follows its own field, hence 8 less than the file. Together
        // with the walk this shows that inner and outer sizes agree.
        EXPECT_EQ(walk.riffSize, bytes.getSize() - 8);
        const auto* fmt = walk.find("fmt ");
        const auto* data = walk.find("data");
        ASSERT_NE(fmt, nullptr);
        ASSERT_NE(data, nullptr);
        // Programs that read a stream from front to back need the format before the samples.
        EXPECT_LT(fmt->offset, data->offset);
        EXPECT_EQ((int) fmt->size, c.formatSize);
        const int blockAlign = c.channels * c.bitsPerSample / 8;
        EXPECT_EQ(le16(bytes, fmt->offset), c.tag);
        EXPECT_EQ(le16(bytes, fmt->offset + 2), c.channels);
        EXPECT_EQ(le32(bytes, fmt->offset + 4), c.rate);
        // Bytes per second and block align can be derived from the other fields, but they are
        // stored too, and some readers rely on them. For 16-bit stereo they are 176400 and 4.
        EXPECT_EQ(le32(bytes, fmt->offset + 8), c.rate * (juce::uint32) blockAlign);
        EXPECT_EQ(le16(bytes, fmt->offset + 12), blockAlign);
        EXPECT_EQ(le16(bytes, fmt->offset + 14), c.bitsPerSample);
        EXPECT_EQ(data->size, c.frames * (juce::uint32) blockAlign);
        const auto* fact = walk.find("fact");
        if (c.tag == 3)
        {
            // The size field of the extension is what makes the float format chunk 18 bytes rather
            // than 16; it is 0 because no extension follows.
            EXPECT_EQ(le16(bytes, fmt->offset + 16), 0) << "cbSize";
            ASSERT_NE(fact, nullptr);
            EXPECT_EQ(fact->size, 4u);
            // The fact chunk gives the length in frames, not in single samples, so it does not
            // depend on the number of channels.
            EXPECT_EQ(le32(bytes, fact->offset), c.frames);
        }
        // A chunk of any other kind might draw a remark from some reader, so the list of permitted
        // ids is closed.
        for (const auto& chunk : walk.chunks)
            EXPECT_TRUE(chunk.id == "fmt " || chunk.id == "data" || chunk.id == "fact" || chunk.id == "JUNK") << chunk.id;

        // JUCE reads the samples as they were rendered.
        const auto out = readWav(dir.getChildFile(c.file));
        ASSERT_EQ(out.getNumSamples(), (int) c.frames);
        ASSERT_EQ(out.getNumChannels(), c.channels);
        EXPECT_GT(rms(out, 0), 1e-3);

        // What each reader says on its error stream: nothing but the statistics.
        const struct
        {
            bool installed;
            const char* command;
        } readers[] = { { haveSox, "sox --i FILE" }, { haveSox, "sox FILE -n stat" }, { haveFfprobe, "ffprobe -v warning FILE" } };
        for (const auto& reader : readers)
        {
            if (! reader.installed)
                continue;
            const auto command = juce::String(reader.command).replace("FILE", c.file);
            const auto said = runShell(command + " 2>&1 >/dev/null", dir).output;
            for (const char* word : { "warn", "fail", "error", "invalid", "clipped" })
                EXPECT_FALSE(said.containsIgnoreCase(word)) << reader.command << ": " << said;
            if (! juce::String(reader.command).contains("stat"))
            {
                EXPECT_EQ(said.trim(), "") << reader.command;
            }
        }
    }
    // The skip comes at the very end, after the header checks have run; a failure they recorded
    // still counts as one.
    if (! haveSox || ! haveFfprobe)
        GTEST_SKIP() << "sox or ffprobe is not installed: only the header was checked";
}

namespace
{
// The factor `scaled` is of `plain`, by least squares, and the largest departure
// from it relative to the peak.
std::pair<double, double> fitScale(const juce::AudioBuffer<float>& scaled, const juce::AudioBuffer<float>& plain)
{
    // The best factor is the sum of scaled * plain divided by the sum of plain squared. If
    // `scaled` is exactly half of `plain`, that is 0.5 and the departure is 0. The plain render
    // must not be silent, and the other must be at least as long.
    double cross = 0.0, energy = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < plain.getNumSamples(); ++i)
        {
            cross += (double) scaled.getSample(ch, i) * plain.getSample(ch, i);
            energy += (double) plain.getSample(ch, i) * plain.getSample(ch, i);
        }
    const double k = cross / energy;
    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < plain.getNumSamples(); ++i)
            worst = std::max(worst, std::abs(scaled.getSample(ch, i) - k * plain.getSample(ch, i)));
    // The departure is given in relation to the scaled peak, so one limit serves for quiet and
    // loud targets alike.
    return { k, worst / (k * plain.getMagnitude(0, plain.getNumSamples())) };
}
} // namespace

// --normalise and --true-peak-ceiling scale the written samples by one factor that
// a measuring render found: the loudness and true peak come out as asked, or the
// ceiling holds them back and the renderer says by how much.
TEST_F(RendererTest, LoudnessTargetsScaleTheWrittenSamples)
{
    // Three seconds of steady noise give the loudness measurement several complete blocks, and its
    // level hardly varies over time, so the target can be met closely.
    writeWav(dir.getChildFile("field.wav"), encodeFirstOrder(noise(3 * 48000, 28), 50.0), 48000.0);
    const auto plain = render("field.wav");
    ASSERT_EQ(plain.run.exitCode, 0) << plain.run.output;
    const auto before = measureLoudness(plain.audio, 48000.0);
    EXPECT_NEAR(numberAfter(plain.run.output, "loudness: "), before.integrated, 0.1);
    EXPECT_FALSE(plain.run.output.contains("scaled by"));

    const struct
    {
        // An expected value of NaN is not checked. With `--normalise` alone a ceiling of -1 dBTP
        // is in force; a target of -3 LUFS would break it, so there the true peak is the value to
        // expect and not the loudness.
        juce::StringArray options;
        double loudness; // the integrated loudness to expect, NaN: the ceiling's
        double truePeak; // the true peak to expect, NaN: below the ceiling
        double ceiling;  // dBTP
        bool held;       // the ceiling lowers the loudness asked for
    } cases[] = {
        { { "--normalise", "-16" }, -16.0, NAN, -1.0, false },
        { { "--normalise", "-30" }, -30.0, NAN, -1.0, false },
        { { "--normalise", "-3" }, NAN, -1.0, -1.0, true },
        { { "--normalise", "-3", "--true-peak-ceiling", "-6" }, NAN, -6.0, -6.0, true },
        { { "--true-peak-ceiling", "-12" }, NAN, -12.0, -12.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options.joinIntoString(" "));
        const auto scaled = render("field.wav", c.options);
        ASSERT_EQ(scaled.run.exitCode, 0) << scaled.run.output;
        ASSERT_EQ(scaled.audio.getNumSamples(), plain.audio.getNumSamples());
        const auto after = measureLoudness(scaled.audio, 48000.0);
        if (! std::isnan(c.loudness))
        {
            EXPECT_NEAR(after.integrated, c.loudness, 0.1);
        }
        if (! std::isnan(c.truePeak))
        {
            EXPECT_NEAR(after.truePeakDb, c.truePeak, 0.05);
        }
        // Checked in every case, also where the ceiling was not what decided the gain.
        EXPECT_LE(after.truePeakDb, c.ceiling + 0.05);

        // One factor for every sample: the written render is the plain one, scaled.
        const auto [k, departure] = fitScale(scaled.audio, plain.audio);
        EXPECT_LT(departure, 1e-5);
        // The factor found from the samples must be the one the renderer reports, in decibels. The
        // next line compares it with the change in loudness: one factor moves the loudness by the
        // same number of decibels.
        EXPECT_NEAR(numberAfter(scaled.run.output, "scaled by "), 20.0 * std::log10(k), 0.01);
        EXPECT_NEAR(after.integrated - before.integrated, 20.0 * std::log10(k), 0.01);

        const auto& out = scaled.run.output;
        // The notice about a ceiling belongs just to runs where it lowered a loudness that was
        // asked for. A ceiling given alone lowers the gain too, but there is no target that it
        // misses.
        EXPECT_EQ(out.contains("holds the output at "), c.held) << out;
        if (c.held)
        {
            EXPECT_NEAR(numberAfter(out, "holds the output at "), after.integrated, 0.1) << out;
            EXPECT_TRUE(out.contains("LUFS instead of the -3.00 LUFS asked for")) << out;
        }
    }

    // A ceiling the output stays under changes nothing.
    const auto under = render("field.wav", { "--true-peak-ceiling", "0" });
    ASSERT_EQ(under.run.exitCode, 0) << under.run.output;
    ASSERT_LT(before.truePeakDb, 0.0) << "the fixture must peak below 0 dBTP";
    // The ceiling lowers the gain when it must but does not raise it to meet the limit, so a
    // quieter render stays as it was.
    EXPECT_LE(maxDifference(under.audio, plain.audio), 1e-6f);
    EXPECT_FALSE(under.run.output.contains("scaled by")) << under.run.output;
}

// With fixed-point output a loudness target never clips: the gain goes down
// instead, even under a ceiling above full scale.
TEST_F(RendererTest, ALoudnessTargetLowersTheGainRatherThanClip)
{
    // The target of 0 LUFS is far louder than noise can be without clipping, and the ceiling of 3
    // dBTP would allow peaks above full scale. What remains to hold the gain back is the range of
    // the output format.
    writeWav(dir.getChildFile("field.wav"), encodeFirstOrder(noise(2 * 48000, 29), -70.0), 48000.0);
    for (const char* bits : { "16", "24" })
    {
        SCOPED_TRACE(bits);
        const auto result = render("field.wav", { "--normalise", "0", "--true-peak-ceiling", "3", "--bits", bits });
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_TRUE(result.run.output.contains("-bit output does not clip")) << result.run.output;
        EXPECT_FALSE(result.run.output.contains("clipped")) << result.run.output;
        // A clipped render holds runs of full-scale samples; this one reaches it at its peak at most.
        int atFullScale = 0;
        // The largest positive value of the format: 1 - 1/32768 at 16 bits. Samples at or above it
        // in magnitude are counted.
        const float top = 1.0f - 1.0f / (float) (1 << (juce::String(bits).getIntValue() - 1));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < result.audio.getNumSamples(); ++i)
                atFullScale += std::abs(result.audio.getSample(ch, i)) >= top ? 1 : 0;
        EXPECT_LE(atFullScale, 2);
        // The other side of the check: the gain must not come down further than needed, so the
        // loudest sample lies within 0.001 of the top.
        EXPECT_GE(result.audio.getMagnitude(0, result.audio.getNumSamples()), top - 1e-3f);
    }
}

TEST_F(RendererTest, LoudnessOptionsRefuseSilenceToScaleAndBadValues)
{
    // Silence has no loudness that a factor could change. The run must warn and still write its
    // silent output, rather than end with an error or write NaN samples.
    juce::AudioBuffer<float> silence(4, 48000);
    silence.clear();
    writeWav(dir.getChildFile("silence.wav"), silence, 48000.0);
    const auto quiet = render("silence.wav", { "--normalise", "-16" });
    ASSERT_EQ(quiet.run.exitCode, 0) << quiet.run.output;
    EXPECT_TRUE(quiet.run.output.contains("warning: the output's integrated loudness is undefined")) << quiet.run.output;
    EXPECT_TRUE(quiet.run.output.contains("loudness: integrated undefined")) << quiet.run.output;
    EXPECT_EQ(quiet.audio.getNumSamples(), 48000);
    EXPECT_EQ(quiet.audio.getMagnitude(0, 48000), 0.0f);

    // Finite samples near 1e30 are measured and scaled like any others.
    {
        juce::Random random(36);
        std::vector<float> enormous(48000);
        // The samples reach 1e30 in magnitude, whose square of 1e60 does not fit into a float.
        // Measuring them therefore takes double arithmetic, and the factor that brings them down
        // is tiny.
        for (auto& v : enormous)
            v = (random.nextFloat() - 0.5f) * 2e30f;
        writeWav(dir.getChildFile("enormous.wav"), encodeFirstOrder(enormous, 10.0), 48000.0);
        const auto tamed = render("enormous.wav", { "--normalise", "-16" });
        ASSERT_EQ(tamed.run.exitCode, 0) << tamed.run.output;
        ASSERT_TRUE(allFinite(tamed.audio));
        const auto measured = measureLoudness(tamed.audio, 48000.0);
        // Either the loudness or the ceiling decides the gain, depending on how the peaks lie, and
        // the renderer's own notice tells which. The value that decided is then checked closely,
        // and the ceiling in either case.
        if (tamed.run.output.contains("instead of the"))
            EXPECT_NEAR(measured.truePeakDb, -1.0, 0.05) << tamed.run.output;
        else
            EXPECT_NEAR(measured.integrated, -16.0, 0.1) << tamed.run.output;
        EXPECT_LE(measured.truePeakDb, -1.0 + 0.05);
    }

    const struct
    {
        // Both spellings of the option are accepted, and the message repeats the one that was
        // typed. The limits themselves are valid elsewhere in these tests: 0 as a target and 3 as
        // a ceiling are accepted.
        const char* option;
        const char* text;
        const char* range;
    } refused[] = {
        { "--normalise", "abc", "-70 to 0" },         { "--normalise", "nan", "-70 to 0" },
        { "--normalise", "-71", "-70 to 0" },         { "--normalise", "0.5", "-70 to 0" },
        { "--normalise", "-16dB", "-70 to 0" },       { "--normalise", "", "-70 to 0" },
        { "--normalize", "-inf", "-70 to 0" },        { "--true-peak-ceiling", "-21", "-20 to 3" },
        { "--true-peak-ceiling", "3.5", "-20 to 3" }, { "--true-peak-ceiling", "x", "-20 to 3" },
        { "--true-peak-ceiling", "inf", "-20 to 3" }, { "--true-peak-ceiling", "1e999", "-20 to 3" },
    };
    for (const auto& c : refused)
    {
        const auto result = runRenderer({ "silence.wav", c.option, c.text }, dir);
        EXPECT_EQ(result.exitCode, 2) << c.option << " " << c.text;
        EXPECT_TRUE(result.output.contains(juce::String(c.option) + " expects a number from " + c.range + ", got \"" + c.text + "\""))
            << result.output;
    }
    EXPECT_EQ(runRenderer({ "silence.wav", "--normalise" }, dir).exitCode, 2);
    EXPECT_FALSE(dir.getChildFile("silence-binaural.wav").exists());
}

// A file of 6, 11, 18, ... or 66 channels is the field and a head-locked pair: the pair reaches
// the ears as it is, aligned with the field, scaled by the gain alone; the field
// renders as the same file without the pair does.
TEST_F(RendererTest, TheHeadLockedPairOfAWiderFileReachesTheEarsAsItIs)
{
    // The check is a subtraction: the render with the pair, less the render of the field alone,
    // must leave the pair itself, times the gain. An offset of a single sample would leave a large
    // rest, since the pair is noise.
    const int length = 9000;
    const auto left = noise(length, 30), right = noise(length, 31);
    for (const int fieldChannels : { 4, 9, 16, 25, 64 })
    {
        SCOPED_TRACE(fieldChannels);
        juce::AudioBuffer<float> field(fieldChannels, length);
        field.clear();
        const auto first = encodeFirstOrder(noise(length, 32), 70.0);
        for (int ch = 0; ch < 4; ++ch)
            field.copyFrom(ch, 0, first, ch, 0, length);
        // The upper channels get scaled copies of the first four. They are not what a real source
        // would give, but they are not all silent, so the higher orders contribute to both
        // renders.
        for (int ch = 4; ch < fieldChannels; ++ch)
            field.addFrom(ch, 0, first, ch % 4, 0, length, 0.3f);
        juce::AudioBuffer<float> withPair(fieldChannels + 2, length);
        for (int ch = 0; ch < fieldChannels; ++ch)
            withPair.copyFrom(ch, 0, field, ch, 0, length);
        // The pair comes last, left before right, at the two positions after the field: channels 4
        // and 5 of a file with 6.
        withPair.copyFrom(fieldChannels, 0, left.data(), length);
        withPair.copyFrom(fieldChannels + 1, 0, right.data(), length);
        writeWav(dir.getChildFile("field.wav"), field, 48000.0);
        writeWav(dir.getChildFile("pair.wav"), withPair, 48000.0);

        const struct
        {
            // The same options go to the file with the pair and to the file without. Rotation,
            // width and bass act on the field in both, and cancel in the difference unless they
            // touched the pair as well.
            juce::StringArray options;
            double pairGain;      // 0: the pair is off
            bool aboveThirdOrder; // also run for the fields of orders 4..7 (kept few: their renders are slower)
        } cases[] = {
            { {}, 1.0, false },
            { { "--yaw", "90", "--width", "30", "--bass", "9" }, 1.0, true }, // none of them touches the pair
            { { "--gain", "-6" }, std::pow(10.0, -6.0 / 20.0), true },
            { { "--order", "1" }, 1.0, false },
            { { "--headlocked", "off" }, 0.0, true },
            { { "--headlocked", "ON" }, 1.0, false },
        };
        for (const auto& c : cases)
        {
            // Fields above the channel count of the built-in tables run just the marked cases, to
            // save time.
            if (fieldChannels > Ambisonics::tableChannels && ! c.aboveThirdOrder)
                continue;
            SCOPED_TRACE(c.options.joinIntoString(" "));
            const auto both = render("pair.wav", c.options);
            const auto alone = render("field.wav", c.options);
            ASSERT_EQ(both.run.exitCode, 0) << both.run.output;
            ASSERT_EQ(alone.run.exitCode, 0) << alone.run.output;
            ASSERT_EQ(both.audio.getNumSamples(), length);
            float worst = 0.0f;
            for (int i = 0; i < length; ++i)
            {
                // At a gain of -6 dB the expected pair is 10 to the power -0.3, about 0.501, times
                // the input. With the pair switched off the factor is 0, and the two renders must
                // be the same.
                worst = std::max(
                    worst, std::abs(both.audio.getSample(0, i) - alone.audio.getSample(0, i) - (float) c.pairGain * left[(size_t) i]));
                worst = std::max(
                    worst, std::abs(both.audio.getSample(1, i) - alone.audio.getSample(1, i) - (float) c.pairGain * right[(size_t) i]));
            }
            EXPECT_LT(worst, 1e-5f);
        }
    }

    // On a file without a pair the choice changes nothing and says so.
    const auto none = render("field.wav", { "--headlocked", "on" });
    ASSERT_EQ(none.run.exitCode, 0) << none.run.output;
    EXPECT_TRUE(none.run.output.contains("field.wav has no head-locked pair")) << none.run.output;
    for (const char* bad : { "", "yes", "1" })
    {
        const auto refused = runRenderer({ "pair.wav", "--headlocked", bad }, dir);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_TRUE(refused.output.contains("--headlocked expects on or off, got \"" + juce::String(bad) + "\"")) << refused.output;
    }
    // Other counts are still refused.
    juce::AudioBuffer<float> seven(7, 100);
    seven.clear();
    writeWav(dir.getChildFile("seven.wav"), seven, 48000.0);
    const auto refused = runRenderer({ "seven.wav" }, dir);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.output.contains(
        "seven.wav has 7 channels; ambiX needs 4, 9, 16, 25, 36, 49 or 64 (order 1 to 7), or 6, 11, 18, 27, 38, 51 or 66 with a "
        "head-locked stereo pair last"))
        << refused.output;
}

// A state that chose an order without the pair plays none, as the plug-in does.
TEST_F(RendererTest, AStateDecidesWhetherTheHeadLockedPairPlays)
{
    // Six channels are a first-order field and the pair. The two renders with and without the pair
    // are the references for all cases below.
    juce::AudioBuffer<float> withPair(6, 6000);
    const auto first = encodeFirstOrder(noise(6000, 33), 20.0);
    for (int ch = 0; ch < 4; ++ch)
        withPair.copyFrom(ch, 0, first, ch, 0, 6000);
    const auto l = noise(6000, 34), r = noise(6000, 35);
    withPair.copyFrom(4, 0, l.data(), 6000);
    withPair.copyFrom(5, 0, r.data(), 6000);
    writeWav(dir.getChildFile("pair.wav"), withPair, 48000.0);
    const auto played = render("pair.wav");
    const auto silent = render("pair.wav", { "--headlocked", "off" });
    // The pair must make a clear difference, otherwise the comparisons with one reference or the
    // other could not tell whether it was played.
    ASSERT_GT(maxDifference(played.audio, silent.audio), 0.01f);

    const struct
    {
        const char* name;
        std::function<void(SferavoxProcessor&)> configure;
        juce::StringArray extra;
        // Tells which of the two references the render has to match. A warning is due in one case
        // alone: the state leaves the pair out and no option was given about it. If the user has
        // decided on the command line, nothing needs to be said.
        bool pairPlays;
        const char* warning;
    } cases[] = {
        { "automatic", [](SferavoxProcessor&) {}, {}, true, nullptr },
        { "order with the pair", [](SferavoxProcessor& p) { p.chooseInputFormat(0, true); }, {}, true, nullptr },
        { "order alone",
          [](SferavoxProcessor& p) { p.chooseInputFormat(0, false); },
          {},
          false,
          "the state chose order 1 without the head-locked pair: the pair in pair.wav is not played (--headlocked on plays it)" },
        { "order alone, --headlocked on",
          [](SferavoxProcessor& p) { p.chooseInputFormat(0, false); },
          { "--headlocked", "on" },
          true,
          nullptr },
        { "order with the pair, --headlocked off",
          [](SferavoxProcessor& p) { p.chooseInputFormat(0, true); },
          { "--headlocked", "off" },
          false,
          nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto chunk = stateOf(c.configure);
        ASSERT_TRUE(dir.getChildFile("s.state").replaceWithData(chunk.getData(), chunk.getSize()));
        auto args = juce::StringArray{ "--state", "s.state" };
        args.addArray(c.extra);
        const auto result = render("pair.wav", args);
        ASSERT_EQ(result.run.exitCode, 0) << result.run.output;
        EXPECT_LE(maxDifference(result.audio, c.pairPlays ? played.audio : silent.audio), 1e-6f);
        if (c.warning != nullptr)
        {
            EXPECT_TRUE(result.run.output.contains(c.warning)) << result.run.output;
        }
        else
        {
            EXPECT_FALSE(result.run.output.contains("head-locked")) << result.run.output;
        }
    }
}

// Every option --help lists is in the README's usage block too, including the ones
// that other tests drive.
TEST_F(RendererTest, HelpAndReadmeListEveryOption)
{
    const auto help = runRenderer({ "--help" }, dir);
    ASSERT_EQ(help.exitCode, 0);
    // The path of the README is compiled into the test, so the file is read from where the build
    // found it.
    const auto readme = juce::File(SFERAVOX_README).loadFileAsString();
    // Takes the text from the synopsis line to the end of that code block. If the synopsis in the
    // README changes, the result is empty and the next check fails, rather than the search passing
    // on nothing.
    const auto usage = readme.fromFirstOccurrenceOf("sferavox-render [options] [INPUT] [-o OUTPUT]\n", false, false)
                           .upToFirstOccurrenceOf("```", false, false);
    ASSERT_TRUE(usage.isNotEmpty());
    // Collects words that begin with two hyphens or consist of one hyphen and a letter, from the
    // options section up to its first blank line. Punctuation at the end is trimmed, so "--sofa)."
    // counts as "--sofa".
    juce::StringArray listed;
    for (const auto& line : juce::StringArray::fromLines(
             help.output.fromFirstOccurrenceOf("Options:", false, false).upToFirstOccurrenceOf("\n\n", false, false)))
        for (const auto& word : juce::StringArray::fromTokens(line, " ,", ""))
            if (word.startsWith("--") || (word.length() == 2 && word[0] == '-' && juce::CharacterFunctions::isLetter(word[1])))
                listed.addIfNotAlreadyThere(word.trimCharactersAtEnd(");."));
    // Names that are known to exist guard the parsing above: if the layout of the help changed and
    // the list came out short, the loop below would have little to check and would pass.
    for (const char* option : { "--design", "--state", "--normalise", "--normalize", "--true-peak-ceiling", "--headlocked", "--decoder",
                                "--sofa", "--bits", "--orientation" })
        EXPECT_TRUE(listed.contains(option)) << option << " is missing from --help";
    // The character after the name is part of the search, so that "-o" is not taken as found
    // inside "--orientation".
    for (const auto& option : listed)
        EXPECT_TRUE(usage.contains(option + " ") || usage.contains(option + ",") || usage.contains(option + "\n") ||
                    usage.contains(option + ")"))
            << option << " is missing from the README's usage";
}

namespace
{
// The left ear's spectrum at one frequency: a direct sum over the whole file.
std::complex<double> spectrumAt(const juce::AudioBuffer<float>& b, double frequency, double rate)
{
    // One term of a Fourier transform, worked out directly. The frequency need not fall on the
    // grid of a fast transform, and for an impulse the result is the response at that frequency,
    // apart from the phase of its position.
    std::complex<double> sum;
    for (int i = 0; i < b.getNumSamples(); ++i)
        sum += (double) b.getSample(0, i) * std::polar(1.0, -2.0 * Ambisonics::pi * frequency * i / rate);
    return sum;
}

// The audio cookbook's peaking filter, |H| at `frequency`, from its transfer function.
double peakingMagnitude(double f0, double gainDb, double q, double frequency, double rate)
{
    // The gain is divided by 40 because it enters numerator and denominator alike. At the centre
    // frequency the other terms cancel and the magnitude is a squared: 6 dB give about 1.995. `q`
    // must not be 0.
    const double a = std::pow(10.0, gainDb / 40.0), w0 = 2.0 * Ambisonics::pi * f0 / rate, alpha = std::sin(w0) / (2.0 * q);
    const std::complex<double> z = std::polar(1.0, -2.0 * Ambisonics::pi * frequency / rate);
    const auto h = (1.0 + alpha * a - 2.0 * std::cos(w0) * z + (1.0 - alpha * a) * z * z) /
                   (1.0 + alpha / a - 2.0 * std::cos(w0) * z + (1.0 - alpha / a) * z * z);
    return std::abs(h);
}
} // namespace

TEST_F(RendererTest, HeadphoneEqPlaysAParametricPresetsResponse)
{
    // An impulse in W: the ratio of the ears' spectra with and without the preset
    // is the preset's response. The preamp cancels the peak's boost, so the level
    // guard changes nothing.
    juce::AudioBuffer<float> input(4, 24000);
    input.clear();
    // The impulse is far from both ends, so the whole response of decoder and filter lies inside
    // the file and the sum over its length misses nothing of note.
    input.setSample(0, 2000, 0.5f);
    writeWav(dir.getChildFile("impulse.wav"), input, 48000.0);
    // At 1000 Hz the preamp of -6 dB and the peak of 6 dB add up to 0 dB; far from it just the
    // preamp is left. No frequency is raised above its original level.
    dir.getChildFile("cans.txt").replaceWithText("Preamp: -6 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1.41\n");

    ASSERT_EQ(runRenderer({ "-q", "impulse.wav", "-o", "plain.wav" }, dir).exitCode, 0);
    const auto result = runRenderer({ "-q", "impulse.wav", "--headphone-eq", "cans.txt", "-o", "eq.wav" }, dir);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto plain = readWav(dir.getChildFile("plain.wav"));
    const auto eq = readWav(dir.getChildFile("eq.wav"));
    ASSERT_EQ(eq.getNumSamples(), plain.getNumSamples());
    // The frequencies lie on the flanks and the top of the peak and well away from it, so a wrong
    // width or centre would show as well as a wrong gain.
    for (const double f : { 60.0, 250.0, 700.0, 1000.0, 1400.0, 4000.0, 12000.0 })
    {
        // The ratio of the two spectra removes the impulse and the head's response, which are the
        // same in both files, and leaves the filter alone. The position is removed as well, since
        // just the magnitude is used.
        const double measured = 20.0 * std::log10(std::abs(spectrumAt(eq, f, 48000.0)) / std::abs(spectrumAt(plain, f, 48000.0)));
        const double expected = -6.0 + 20.0 * std::log10(peakingMagnitude(1000.0, 6.0, 1.41, f, 48000.0));
        EXPECT_NEAR(measured, expected, 0.05) << f;
    }

    // A state that holds the correction renders the same samples.
    {
        SferavoxProcessor processor(SferavoxProcessor::linkDisabled);
        // An empty string means that the file was loaded; otherwise it is the reason for the
        // refusal, which gtest would print.
        ASSERT_EQ(processor.loadHeadphoneCorrection(dir.getChildFile("cans.txt").getFullPathName()), "");
        juce::MemoryBlock chunk;
        processor.getStateInformation(chunk);
        ASSERT_TRUE(dir.getChildFile("cans.state").replaceWithData(chunk.getData(), chunk.getSize()));
    }
    // Deleted before the render from the state, so that the run can succeed only with what the
    // state itself contains.
    dir.getChildFile("cans.txt").deleteFile(); // by content: the file is not needed
    const auto fromState = runRenderer({ "-q", "impulse.wav", "--state", "cans.state", "-o", "state.wav" }, dir);
    ASSERT_EQ(fromState.exitCode, 0) << fromState.output;
    const auto stateOut = readWav(dir.getChildFile("state.wav"));
    // The same correction: what differs between the two runs is rounding far below
    // the correction's own effect (the engine's filters may be staged at another
    // block of the warm-up).
    ASSERT_EQ(stateOut.getNumSamples(), eq.getNumSamples());
    float fromEq = 0.0f, fromPlain = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < eq.getNumSamples(); ++i)
        {
            // Two distances are taken at once: to the render with the correction, which must be
            // tiny, and to the one without, which must not be. The second shows that the state's
            // correction was applied at all.
            fromEq = std::max(fromEq, std::abs(stateOut.getSample(ch, i) - eq.getSample(ch, i)));
            fromPlain = std::max(fromPlain, std::abs(stateOut.getSample(ch, i) - plain.getSample(ch, i)));
        }
    EXPECT_LT(fromEq, 1.0e-6f);
    EXPECT_GT(fromPlain, 1.0e-3f);
}

// The cases are a preset with a word in place of a number, a damaged impulse response and two
// names for which no file exists. The message must start the output, with no warning ahead of it.
TEST_F(RendererTest, HeadphoneEqRefusesABadFileWithItsReasonAndWritesNothing)
{
    juce::AudioBuffer<float> input(4, 4800);
    input.clear();
    writeWav(dir.getChildFile("in.wav"), input, 48000.0);
    dir.getChildFile("bad.txt").replaceWithText("Preamp: 0 dB\nFilter 1: ON PK Fc banana Hz Gain 6 dB Q 1\n");
    // The name decides how a file is read, so a broken one with the ending of an audio file is
    // tried beside the broken text.
    dir.getChildFile("bad.wav").replaceWithText("RIFF not a wave");
    for (const char* file : { "bad.txt", "bad.wav", "missing.txt", "bad.sofa" })
    {
        const auto result = runRenderer({ "-q", "in.wav", "--headphone-eq", file, "-o", "out.wav" }, dir);
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(result.output.startsWith("sferavox-render: cannot use " + juce::String(file) + ": ")) << result.output;
        EXPECT_FALSE(dir.getChildFile("out.wav").exists()) << file;
    }
    // A preset is text that a user may have edited, so the error has to give the line. The faulty
    // filter stands on the second.
    EXPECT_TRUE(runRenderer({ "-q", "in.wav", "--headphone-eq", "bad.txt", "-o", "out.wav" }, dir).output.contains("line 2"));
    const auto empty = runRenderer({ "-q", "in.wav", "--headphone-eq", "", "-o", "out.wav" }, dir);
    EXPECT_NE(empty.exitCode, 0);
    EXPECT_TRUE(empty.output.contains("--headphone-eq needs a file name")) << empty.output;
}

//==============================================================================
// Fields of every order up to 7

// Counts that are no field of order 1..7, with or without the pair, are refused
// before anything is written, naming the counts that are taken; so is an --order
// above what the file holds.
TEST_F(RendererTest, RefusesChannelCountsOfNoOrderAndOrdersAboveTheFile)
{
    // The tail of the message is shared by the first twelve cases. It lists both series in full,
    // so that the user can see which counts would do.
    const juce::String taken = " channels; ambiX needs 4, 9, 16, 25, 36, 49 or 64 (order 1 to 7), or 6, 11, 18, 27, 38, 51 or 66 with a "
                               "head-locked stereo pair last";
    const struct
    {
        // Most counts lie next to a valid one, such as 10 and 17, or 65 and 67 around 66. 81 is
        // the square of 9 and would be a field of order 8, one above the highest taken. The last
        // three files are valid, but too small for the order asked for.
        int channels;
        juce::StringArray extra;
        juce::String message;
    } cases[] = {
        { 10, {}, "c10.wav has 10" + taken },
        { 17, {}, "c17.wav has 17" + taken },
        { 24, {}, "c24.wav has 24" + taken },
        { 26, {}, "c26.wav has 26" + taken },
        { 28, {}, "c28.wav has 28" + taken },
        { 37, {}, "c37.wav has 37" + taken },
        { 48, {}, "c48.wav has 48" + taken },
        { 50, {}, "c50.wav has 50" + taken },
        { 63, {}, "c63.wav has 63" + taken },
        { 65, {}, "c65.wav has 65" + taken },
        { 67, {}, "c67.wav has 67" + taken },
        { 81, {}, "c81.wav has 81" + taken },
        { 25, { "--order", "5" }, "--order 5 needs 36 channels of the field but c25.wav has 25" },
        { 27, { "--order", "7" }, "--order 7 needs 64 channels of the field but c27.wav has 27" },
        { 51, { "--order", "7" }, "--order 7 needs 64 channels of the field but c51.wav has 51" },
    };
    for (const auto& c : cases)
    {
        const juce::String name = "c" + juce::String(c.channels) + ".wav";
        SCOPED_TRACE(name + " " + c.extra.joinIntoString(" "));
        // Silence is enough, since the count of channels is refused before any sample matters.
        juce::AudioBuffer<float> silence(c.channels, 64);
        silence.clear();
        writeWav(dir.getChildFile(name), silence, 48000.0);
        juce::StringArray args{ name, "-o", "out.wav" };
        args.addArray(c.extra);
        const auto result = runRenderer(args, dir);
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(result.output.contains(c.message)) << result.output;
        EXPECT_FALSE(dir.getChildFile("out.wav").exists());
        // Each input is removed after its run, so the folder must be empty at the end, and
        // whatever is found there was left by the renderer.
        dir.getChildFile(name).deleteFile();
    }
    const auto left = filesBelow(dir);
    EXPECT_TRUE(left.isEmpty()) << left.joinIntoString(" ");
}

// A field of order 4 to 7 turns as a whole: a source on the left, turned by
// --yaw 90, renders as the same source encoded in front, at every order. The
// channels of the highest order are heard (the render without them differs), and
// the source on the left is louder in the left ear.
TEST_F(RendererTest, FieldsOfOrdersFourToSevenRenderAndTurnAsAWhole)
{
    // The elevation of 20 degrees gives the channels that depend on height some content as well.
    // Turning about the vertical axis does not change it, so the source in front is encoded with
    // the same elevation.
    const int length = 6000;
    const auto signal = noise(length, 41);
    for (const int order : { 4, 5, 6, 7 })
    {
        SCOPED_TRACE("order " + juce::String(order));
        const auto left = encodeAtOrder(signal, order, 90.0, 20.0);
        writeWav(dir.getChildFile("left.wav"), left, 48000.0);
        writeWav(dir.getChildFile("front.wav"), encodeAtOrder(signal, order, 0.0, 20.0), 48000.0);
        auto withoutTop = left;
        // The channels of the highest order are those from order squared up to the end: 16 to 24
        // at order 4, nine in all.
        for (int ch = order * order; ch < (order + 1) * (order + 1); ++ch)
            withoutTop.clear(ch, 0, length);
        writeWav(dir.getChildFile("no-top.wav"), withoutTop, 48000.0);

        const auto turned = render("left.wav", { "--yaw", "90" });
        const auto ahead = render("front.wav");
        const auto unturned = render("left.wav");
        const auto cut = render("no-top.wav");
        // Shape and finite values are checked for all four renders first, so that the comparisons
        // below speak of the sound alone.
        for (const auto* r : { &turned, &ahead, &unturned, &cut })
        {
            ASSERT_EQ(r->run.exitCode, 0) << r->run.output;
            ASSERT_EQ(r->audio.getNumChannels(), 2);
            ASSERT_EQ(r->audio.getNumSamples(), length);
            ASSERT_TRUE(allFinite(r->audio));
        }
        ASSERT_GT(rms(ahead.audio, 0), 0.01);
        // The limit is wider than where two runs do the same arithmetic: one side is rotated by
        // the engine and the other is encoded in the new direction, and their rounding differs.
        EXPECT_LE(maxDifference(turned.audio, ahead.audio), 1e-4f);
        // If the upper channels were dropped somewhere on the way, this render and the one with
        // those channels cleared would be equal.
        EXPECT_GT(maxDifference(cut.audio, unturned.audio), 1e-3f);
        EXPECT_GT(rms(unturned.audio, 0), 1.5 * rms(unturned.audio, 1));
    }
}

// --order takes the first channels of a wider file, also of one with the pair,
// which still plays: the render is that of a file holding only those channels.
TEST_F(RendererTest, OrderOptionOnAWiderFileRendersItsFirstChannels)
{
    // Noise without any relation between the channels is used, so that taking a wrong channel into
    // the render cannot go unnoticed.
    const int length = 4000;
    // 66 channels are a field of order 7 and a pair. The file without the pair is cut from the
    // same noise, so both inputs share their first 64 channels.
    const auto wide = sixteenBitNoise(66, length, 50);
    writeWav(dir.getChildFile("wide.wav"), firstChannels(wide, 64), 48000.0);
    writeWav(dir.getChildFile("wide-pair.wav"), wide, 48000.0);
    const struct
    {
        const char* input;
        int order;
        // The channels that remain at the order given: (4 + 1) squared = 25, (6 + 1) squared = 49,
        // and so on. With a pair, two more are added at the end.
        int narrowField; // channels of the narrow file's field
        bool pair;
    } cases[] = {
        { "wide.wav", 4, 25, false },
        { "wide.wav", 6, 49, false },
        { "wide-pair.wav", 5, 36, true },
        { "wide-pair.wav", 2, 9, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.input) + " --order " + juce::String(c.order));
        // firstChannels makes room for the pair by copying two more channels of the field. The
        // loop below overwrites these with channels 64 and 65, where the pair of the wide file is.
        auto narrow = firstChannels(wide, c.narrowField + (c.pair ? 2 : 0));
        if (c.pair)
            for (int ch = 0; ch < 2; ++ch)
                narrow.copyFrom(c.narrowField + ch, 0, wide, 64 + ch, 0, length);
        writeWav(dir.getChildFile("narrow.wav"), narrow, 48000.0);
        // The head is turned on two axes, so the rotation of the channels that are kept is
        // compared too, and not just their selection.
        const auto fromWide = render(c.input, { "--order", juce::String(c.order), "--yaw", "30", "--pitch", "-20" });
        const auto fromNarrow = render("narrow.wav", { "--yaw", "30", "--pitch", "-20" });
        ASSERT_EQ(fromWide.run.exitCode, 0) << fromWide.run.output;
        ASSERT_EQ(fromNarrow.run.exitCode, 0) << fromNarrow.run.output;
        ASSERT_GT(rms(fromNarrow.audio, 0), 0.01);
        EXPECT_LE(maxDifference(fromWide.audio, fromNarrow.audio), 1e-6f);
    }

    // A state that chose order 5 plays the first 36 channels, as --order 5 does.
    const auto chunk = stateOf([](SferavoxProcessor& p) { p.chooseInputFormat(4); });
    ASSERT_TRUE(dir.getChildFile("fifth.state").replaceWithData(chunk.getData(), chunk.getSize()));
    const auto fromState = render("wide.wav", { "--state", "fifth.state" });
    const auto fromOption = render("wide.wav", { "--order", "5" });
    ASSERT_EQ(fromState.run.exitCode, 0) << fromState.run.output;
    ASSERT_EQ(fromOption.run.exitCode, 0) << fromOption.run.output;
    // A state that asks for a lower order than the file holds is an ordinary choice, and nothing
    // about it calls for a warning.
    EXPECT_FALSE(fromState.run.output.contains("warning")) << fromState.run.output;
    EXPECT_LE(maxDifference(fromState.audio, fromOption.audio), 1e-6f);
}

// The families made up to third order say so above it and play their third-order
// set for the first 16 channels: the render is that of those 16 channels alone.
// The parametric decoder leaves a fourth-order field to the linear one, and says so.
TEST_F(RendererTest, HigherOrdersSayWhatTheThirdOrderFamiliesAndTheParametricDecoderPlay)
{
    // A source behind to the left and a little below, encoded at order 4. The second file holds
    // the first 16 of its 25 channels, which is the same source at order 3.
    const int length = 4000;
    const auto field = encodeAtOrder(noise(length, 60), 4, 120.0, -10.0);
    writeWav(dir.getChildFile("o4.wav"), field, 48000.0);
    writeWav(dir.getChildFile("o3.wav"), firstChannels(field, 16), 48000.0);

    const struct
    {
        // `warning` is null for the family that has filters for the higher orders. It must not
        // print the notice, and there is no third-order render that it should equal.
        const char* family;
        const char* warning; // nullptr: none
    } families[] = {
        { "youtube",
          "warning: the Youtube 360 filters are made up to third order: fourth-order input plays their third-order set for its first 16 "
          "channels" },
        { "facebook",
          "warning: the Facebook 360 filters are made up to third order: fourth-order input plays their third-order set for its first "
          "16 channels" },
        { "stellhorn", nullptr },
    };
    for (const auto& f : families)
    {
        SCOPED_TRACE(f.family);
        const auto high = render("o4.wav", { "--filters", f.family, "--yaw", "-45" });
        ASSERT_EQ(high.run.exitCode, 0) << high.run.output;
        // Searches for a phrase that both notices share, so a notice is found here even if it
        // names the wrong family; the full text is checked after that.
        EXPECT_EQ(high.run.output.contains("made up to third order"), f.warning != nullptr) << high.run.output;
        if (f.warning == nullptr)
            continue;
        EXPECT_TRUE(high.run.output.contains(f.warning)) << high.run.output;
        const auto third = render("o3.wav", { "--filters", f.family, "--yaw", "-45" });
        ASSERT_EQ(third.run.exitCode, 0) << third.run.output;
        // At third order the same family plays as it was made, so the notice must be gone, while
        // the samples are those of the fourth-order file.
        EXPECT_FALSE(third.run.output.contains("made up to third order")) << third.run.output;
        EXPECT_LE(maxDifference(high.audio, third.audio), 1e-6f);
    }

    // The choice is accepted and the linear decoder plays in its place: the run succeeds, the
    // notice names the order, and the samples are those of the linear render.
    const auto parametric = render("o4.wav", { "--decoder", "parametric" });
    const auto linear = render("o4.wav", { "--decoder", "linear" });
    ASSERT_EQ(parametric.run.exitCode, 0) << parametric.run.output;
    ASSERT_EQ(linear.run.exitCode, 0) << linear.run.output;
    EXPECT_TRUE(parametric.run.output.contains("warning: fourth-order input plays the linear decoder")) << parametric.run.output;
    EXPECT_FALSE(linear.run.output.contains("linear decoder")) << linear.run.output;
    EXPECT_LE(maxDifference(parametric.audio, linear.audio), 1e-6f);

    const auto help = runRenderer({ "--help" }, dir);
    EXPECT_TRUE(help.output.contains("--order 1..7")) << help.output;
    EXPECT_TRUE(help.output.contains("25, 36, 49 or 64 channels for order 1 to 7")) << help.output;
}
