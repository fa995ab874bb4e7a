// The headphone correction as the processor reads it from files, designs it for
// the prepared rate and keeps it in the state by content.

#include "tests/support/ProcessorTestUtils.h"

#include "design/HeadphoneCorrection.h"
#include "processor/StateChunk.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace ProcessorTestUtils;

namespace
{
// A folder of its own for the files a test writes, removed afterwards.
struct Folder
{
    // TemporaryFile only picks an unused name here; the constructor turns it into a folder. The
    // destructor body runs before this member is destroyed, so the folder and its contents are
    // already gone when TemporaryFile tries to delete its own path.
    juce::TemporaryFile dir;
    Folder() { dir.getFile().createDirectory(); }
    ~Folder() { dir.getFile().deleteRecursively(); }
    juce::String write(const char* name, const std::string& bytes) const
    {
        const auto file = dir.getFile().getChildFile(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the path is returned. Binary mode keeps line ends as given,
        // and writing the same name again replaces the old content.
        std::ofstream(file.getFullPathName().toStdString(), std::ios::binary) << bytes;
        return file.getFullPathName();
    }
};

// +6 dB at 1 kHz and nothing else: the level guard lowers the output by the peak's
// own gain, so below the peak the ears are 6 dB quieter and at it unchanged.
const std::string peakPreset = "Preamp: 0 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6.0 dB Q 1.41\n";

// Only the first of the four channels carries the sine, at a peak of 0.25; the others stay silent.
std::vector<std::vector<float>> sine(double frequency, double rate, int length)
{
    std::vector<std::vector<float>> in(4, std::vector<float>((size_t) length, 0.0f));
    for (int i = 0; i < length; ++i)
        in[0][(size_t) i] = 0.25f * (float) std::sin(2.0 * M_PI * frequency * i / rate);
    return in;
}

// Measures the second half only, so that the onset of the filters does not count: of 16384
// samples, the last 8192. An empty signal would divide zero by zero.
double rmsOfTail(const std::vector<float>& x)
{
    double sum = 0.0;
    const size_t from = x.size() / 2;
    for (size_t i = from; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt(sum / (double) (x.size() - from));
}

// The left ear's level in dB of a steady sine, relative to the same processor's
// output without a correction.
double correctedLevelDb(SferavoxProcessor& corrected, double frequency, double rate, const std::vector<unsigned char>* plainState = nullptr)
{
    // The plain processor renders the same sine, so whatever both share cancels in the ratio and
    // the correction remains: half the level reads as about -6 dB. If `corrected` runs with
    // settings other than the defaults, pass them as `plainState`, or their effect is measured
    // too.
    auto plain = makePrepared(4, 2, rate);
    if (plainState != nullptr)
        plain->setStateInformation(plainState->data(), (int) plainState->size());
    const auto in = sine(frequency, rate, 16384);
    const auto with = runBlocks(corrected, in, { 512 });
    const auto without = runBlocks(*plain, in, { 512 });
    return 20.0 * std::log10(rmsOfTail(with[0]) / rmsOfTail(without[0]));
}

// Copies the state into a vector, so that two chunks can be compared byte for byte with ==.
std::vector<unsigned char> chunkOf(SferavoxProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    const auto* bytes = static_cast<const unsigned char*>(block.getData());
    return { bytes, bytes + block.getSize() };
}

void restore(SferavoxProcessor& processor, const std::vector<unsigned char>& chunk)
{
    processor.setStateInformation(chunk.data(), (int) chunk.size());
}

// A chunk of the defaults but the width, and a correction element holding `text`
// (none for a null one).
std::vector<unsigned char> chunkWith(const char* text, float width)
{
    StateChunk::Values values;
    values.width = width;
    std::string document = StateChunk::writeDocument(values).toStdString();
    if (text != nullptr)
    {
        std::string escaped;
        // Works character by character on the source, so the ampersand of an entity just written
        // is not escaped again. Line breaks go in as character references: "filters 1" and its
        // line end become "filters 1&#10;".
        for (const char* c = text; *c != 0; ++c)
            escaped += *c == '&' ? "&amp;" : *c == '<' ? "&lt;" : *c == '\n' ? "&#10;" : *c == '\r' ? "&#13;" : std::string(1, *c);
        // 7 is the length of "</Root>", so the element becomes the last one inside the root.
        document.insert(document.size() - 7, "<headphoneCorrection>" + escaped + "</headphoneCorrection>");
    }
    // Layout: 8 bytes of header (magic, then text length), the text, and one zero byte. The length
    // in the header does not count that zero.
    std::vector<unsigned char> chunk(8 + document.size() + 1, 0);
    const juce::uint32 header[2] = { StateChunk::magic, (juce::uint32) document.size() };
    std::memcpy(chunk.data(), header, 8); // little-endian machines only, as the other state tests
    std::memcpy(chunk.data() + 8, document.data(), document.size());
    return chunk;
}
} // namespace

// The +6 dB peak and the 6 dB level reduction cancel at 1 kHz, at either rate. At 60 Hz, far below
// the peak, the filter adds next to nothing and the reduction remains, hence -6 dB.
TEST(HeadphoneCorrectionFiles, APresetPlaysItsResponseWithTheLevelGuard)
{
    Folder folder;
    const auto path = folder.write("Studio Cans ParametricEQ.txt", peakPreset);
    for (const double rate : { 48000.0, 96000.0 })
    {
        auto processor = makePrepared(4, 2, rate);
        ASSERT_EQ(processor->loadHeadphoneCorrection(path), "");
        const auto info = processor->getHeadphoneCorrectionInfo();
        EXPECT_TRUE(info.loaded);
        EXPECT_EQ(info.name, "Studio Cans ParametricEQ");
        EXPECT_NEAR(info.levelReductionDb, 6.0, 0.01);
        EXPECT_EQ(info.failureReason, "");
        EXPECT_EQ(info.equalisation.sampleRate, rate);
        EXPECT_NEAR(correctedLevelDb(*processor, 1000.0, rate), 0.0, 0.1) << rate;
    }
    auto processor = makePrepared(4, 2, 48000.0);
    ASSERT_EQ(processor->loadHeadphoneCorrection(path), "");
    EXPECT_NEAR(correctedLevelDb(*processor, 60.0, 48000.0), -6.0, 0.1);
}

TEST(HeadphoneCorrectionFiles, ANewRateAtPrepareDesignsTheCorrectionAgain)
{
    Folder folder;
    auto processor = makePrepared(4, 2, 44100.0);
    ASSERT_EQ(processor->loadHeadphoneCorrection(folder.write("p.txt", peakPreset)), "");
    EXPECT_EQ(processor->getHeadphoneCorrectionInfo().equalisation.sampleRate, 44100.0);
    // No second load: the new design has to come from the correction the processor keeps. Filters
    // still designed for 44.1 kHz would put the peak near 2177 Hz when run at 96 kHz, and 1 kHz
    // would then read well below 0 dB.
    processor->prepareToPlay(96000.0, 512);
    EXPECT_EQ(processor->getHeadphoneCorrectionInfo().equalisation.sampleRate, 96000.0);
    EXPECT_NEAR(correctedLevelDb(*processor, 1000.0, 96000.0), 0.0, 0.1);
}

TEST(HeadphoneCorrectionFiles, AFailedLoadSaysWhyAndChangesNothing)
{
    Folder folder;
    auto processor = makePrepared(4, 2, 48000.0);
    ASSERT_EQ(processor->loadHeadphoneCorrection(folder.write("good.txt", peakPreset)), "");
    // Taken after the good load, as the reference that each failed load below must leave
    // untouched.
    const auto chunkBefore = chunkOf(*processor);

    // A preset with an unreadable number, an empty file, beginnings of other file formats, a path
    // that does not exist, and the folder itself.
    const juce::String files[] = {
        folder.write("bad.txt", "Preamp: 0 dB\nFilter 1: ON PK Fc banana Hz Gain 6 dB Q 1\n"),
        folder.write("empty.txt", ""),
        folder.write("noise.wav", "RIFF\x04\x00\x00\x00WAVE"),
        folder.write("broken.sofa", "CDF\x01 not really"),
        folder.dir.getFile().getChildFile("missing.txt").getFullPathName(),
        folder.dir.getFile().getFullPathName(),
    };
    for (const auto& path : files)
    {
        const auto reason = processor->loadHeadphoneCorrection(path);
        EXPECT_NE(reason, "") << path;
        const auto info = processor->getHeadphoneCorrectionInfo();
        // A failure reason can stand beside a correction that is still in use: the reason belongs
        // to the last attempt, the name to what plays. As the chunk also stays the same, the
        // reason is not part of the saved state.
        EXPECT_EQ(info.failureReason, reason);
        EXPECT_EQ(info.name, "good");
        EXPECT_EQ(chunkOf(*processor), chunkBefore) << path;
    }
    EXPECT_NEAR(correctedLevelDb(*processor, 60.0, 48000.0), -6.0, 0.1);

    // The reason names the line of a bad preset.
    EXPECT_TRUE(processor->loadHeadphoneCorrection(files[0]).contains("2")) << processor->loadHeadphoneCorrection(files[0]);
    // A success takes the reason down.
    ASSERT_EQ(processor->loadHeadphoneCorrection(folder.write("good.txt", peakPreset)), "");
    EXPECT_EQ(processor->getHeadphoneCorrectionInfo().failureReason, "");
}

TEST(HeadphoneCorrectionFiles, NoneRestoresTheUncorrectedOutputAndTheDefaultChunk)
{
    Folder folder;
    SferavoxProcessor fresh;
    auto processor = makePrepared(4, 2, 48000.0);
    const auto defaultChunk = chunkOf(*processor);
    // Preparing alone must not change what is saved.
    EXPECT_EQ(defaultChunk, chunkOf(fresh));
    ASSERT_EQ(processor->loadHeadphoneCorrection(folder.write("p.txt", peakPreset)), "");
    // Without this check, the equality after clearing would also hold if a correction never
    // reached the chunk.
    EXPECT_NE(chunkOf(*processor), defaultChunk);
    processor->clearHeadphoneCorrection();
    const auto info = processor->getHeadphoneCorrectionInfo();
    EXPECT_FALSE(info.loaded);
    EXPECT_TRUE(info.equalisation.isEmpty());
    EXPECT_EQ(chunkOf(*processor), defaultChunk);
    // Far tighter than the 0.1 dB used elsewhere: with the correction gone, no filter is left to
    // account for a difference.
    EXPECT_NEAR(correctedLevelDb(*processor, 60.0, 48000.0), 0.0, 1e-6);
}

TEST(HeadphoneCorrectionState, ARestoredCorrectionRendersBitIdentically)
{
    Folder folder;
    // A second kind of preset, given as points of a curve rather than as filters, so that both
    // kinds go through the saved text.
    const std::string graphic = "Preamp: -1.5 dB\nGraphicEQ: 20 3; 200 -2; 2000 4.5; 9000 -6; 19000 1\n";
    for (const auto& [name, bytes] : { std::pair<const char*, std::string>{ "peak.txt", peakPreset }, { "graphic.txt", graphic } })
    {
        for (const bool bypassed : { false, true })
        {
            auto original = makePrepared(4, 2, 48000.0);
            ASSERT_EQ(original->loadHeadphoneCorrection(folder.write(name, bytes)), "");
            original->setHeadphoneCorrectionBypassed(bypassed);
            const auto chunk = chunkOf(*original);

            auto restored = makePrepared(4, 2, 48000.0);
            restore(*restored, chunk);
            EXPECT_EQ(restored->isHeadphoneCorrectionBypassed(), bypassed);
            EXPECT_EQ(restored->getHeadphoneCorrectionInfo().name, original->getHeadphoneCorrectionInfo().name);
            EXPECT_TRUE(restored->getHeadphoneCorrection() == original->getHeadphoneCorrection());
            // Saving what was restored gives the same bytes again, so repeated saving and loading
            // does not drift.
            EXPECT_EQ(chunkOf(*restored), chunk);

            const auto in = randomSignal(4, 6000, 7);
            // Neither processor has rendered yet, so both start with the same filter history. The
            // outputs are compared exactly, over uneven block sizes.
            const auto a = runBlocks(*original, in, { 512, 77, 1024 });
            const auto b = runBlocks(*restored, in, { 512, 77, 1024 });
            EXPECT_EQ(a, b) << name << " bypassed " << bypassed;
        }
    }
}

TEST(HeadphoneCorrectionState, TheStateHoldsTheContentNotThePath)
{
    Folder folder;
    const auto path = folder.write("p.txt", peakPreset);
    auto original = makePrepared(4, 2, 48000.0);
    ASSERT_EQ(original->loadHeadphoneCorrection(path), "");
    const auto chunk = chunkOf(*original);
    // Deleted before the restore, so the correction can only come from the chunk.
    juce::File(path).deleteFile();
    // Strips the 8-byte header and the closing zero byte, which leaves the bare document.
    const std::string text(chunk.begin() + 8, chunk.end() - 1);
    EXPECT_EQ(text.find(path.toStdString()), std::string::npos);
    // Written last; the bypass only when bypassed.
    EXPECT_NE(text.find("<headphoneCorrection>"), std::string::npos);
    EXPECT_EQ(text.find("headphoneBypass"), std::string::npos);
    // 29 is the length of the two closing tags, 22 + 7, so this holds only if the document ends
    // with them.
    EXPECT_EQ(text.rfind("</headphoneCorrection></Root>"), text.size() - 29);

    // Restored at another rate, it is designed for that rate.
    auto restored = makePrepared(4, 2, 96000.0);
    // This processor was prepared before the restore, so the design has to happen in the restore
    // itself, not at the next prepare.
    restore(*restored, chunk);
    EXPECT_EQ(restored->getHeadphoneCorrectionInfo().equalisation.sampleRate, 96000.0);
    EXPECT_NEAR(correctedLevelDb(*restored, 1000.0, 96000.0), 0.0, 0.1);
    // A state without it takes the correction away.
    SferavoxProcessor fresh;
    restore(*restored, chunkOf(fresh));
    EXPECT_FALSE(restored->getHeadphoneCorrectionInfo().loaded);
}

TEST(HeadphoneCorrectionState, TheLargestCorrectionFitsTheChunk)
{
    HeadphoneCorrection largest;
    // Exactly the longest name allowed: the last four bytes are markup characters, which take more
    // room once escaped.
    largest.name = std::string(HeadphoneCorrection::maxNameBytes - 4, 'n') + "<&\">";
    largest.form = HeadphoneCorrection::Form::impulseResponse;
    largest.impulseRate = 384000.0;
    largest.preampDb = -0.1234567890123456;
    // Values with a sign, many digits and an exponent make each tap long as text, and both ears
    // are filled to the maximum length.
    largest.impulse[0].assign(HeadphoneCorrection::maxImpulseTaps, -1.17549435e-38f);
    largest.impulse[1].assign(HeadphoneCorrection::maxImpulseTaps, -1.23456791e-10f);
    // The other taps are next to nothing; these two give each ear a response that is not
    // practically silent.
    largest.impulse[0][0] = 1.0f;
    largest.impulse[1][0] = 0.5f;

    auto original = makePrepared(4, 2, 48000.0);
    ASSERT_EQ(original->setHeadphoneCorrection(largest), "");
    const auto chunk = chunkOf(*original);
    EXPECT_LT(chunk.size(), StateChunk::maxChunkSize);
    auto restored = makePrepared(4, 2, 48000.0);
    restore(*restored, chunk);
    // Compared with the struct built above, so the name and every tap must survive the text
    // exactly.
    EXPECT_TRUE(restored->getHeadphoneCorrection() == largest);
}

TEST(HeadphoneCorrectionState, HostileTextRestoresNoCorrectionAndKeepsTheRest)
{
    Folder folder;
    auto source = makePrepared(4, 2, 48000.0);
    ASSERT_EQ(source->loadHeadphoneCorrection(folder.write("p.txt", peakPreset)), "");
    const auto good = HeadphoneCorrectionText::serialise(source->getHeadphoneCorrection());
    // Replaces every occurrence in a copy of the good text. The search resumes behind the inserted
    // text; otherwise turning "\n" into "\r\n" would find its own "\n" again and never end.
    const auto replaced = [&good](const std::string& from, const std::string& to)
    {
        auto text = good;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };

    // The empty string still produces an element with nothing in it, unlike the null text, which
    // produces no element at all.
    const std::string cases[] = {
        "",
        "garbage",
        good.substr(0, good.size() - 1), // cut short
        replaced("1000", "nan"),
        replaced("1000", "1e999"),
        replaced("filters 1", "filters 2147483647"),
        good + "\n",
        replaced("\n", "\r\n"),
        "<Root><Width>0</Width></Root>",
        "Sferavox headphone correction 1\nname flat\npreamp 0\nform none\n", // reads, but holds nothing
    };
    // The same width without a correction, so the level comparison below sees the correction
    // alone.
    const auto plainState = chunkWith(nullptr, 0.25f);
    for (const auto& text : cases)
    {
        auto processor = makePrepared(4, 2, 48000.0);
        // Starts with a working correction, so a refused text has to remove it. This differs from
        // a failed file load, which keeps the one in use.
        ASSERT_EQ(processor->loadHeadphoneCorrection(folder.write("p.txt", peakPreset)), "");
        restore(*processor, chunkWith(text.c_str(), 0.25f));
        // The width comes from the same document, which shows that a bad correction does not cause
        // the whole state to be refused.
        EXPECT_EQ(processor->getParameter(SferavoxProcessor::widthIndex), 0.25f) << text;
        const auto info = processor->getHeadphoneCorrectionInfo();
        EXPECT_FALSE(info.loaded) << text;
        EXPECT_NE(info.failureReason, "") << text;
        EXPECT_NEAR(correctedLevelDb(*processor, 60.0, 48000.0, &plainState), 0.0, 1e-6) << text;
    }
    // The control case: the same element with the good text restores it.
    auto processor = makePrepared(4, 2, 48000.0);
    // Built by the same helper as the cases above, so their refusal is due to the text and not to
    // the way the chunk is put together.
    restore(*processor, chunkWith(good.c_str(), 0.25f));
    EXPECT_TRUE(processor->getHeadphoneCorrectionInfo().loaded);
    EXPECT_NEAR(correctedLevelDb(*processor, 60.0, 48000.0, &plainState), -6.0, 0.1);
}
