// SOFA files of headphone responses: the reader's headphone convention (in the
// reader helper and in this process) against hand-made files, and the
// correction made from them against the power mean of their measurements'
// magnitudes, computed here in closed form.

#include "tests/support/SofaTestUtils.h"

#include "design/HeadphoneDesign.h"
#include "sofa/SofaHeadphones.h"
#include "sofa/SofaReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

using namespace SofaTestUtils;

namespace
{
// A headphone file: no source positions, three measurements of eight samples.
SofaCdl headphoneCdl()
{
    // Starts from the default template and changes the five fields that make it a headphone file.
    // The samples stay empty here, so a test that needs known ones fills in m * 2 * n values
    // itself, 3 * 2 * 8 = 48 for these sizes.
    SofaCdl f;
    f.sofaConventions = "\"SimpleHeadphoneIR\"";
    f.positionDeclaration.clear();
    f.m = 3;
    f.n = 8;
    return f;
}
} // namespace

// Runs each TEST_P below twice, once per way of reading. The way is a static setting of SofaReader
// and not a property of a record, so it outlives a test unless it is put back.
class SofaHeadphoneFixture : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { SofaReader::setReadInChildProcess(GetParam()); }
    // Back to child reading whatever the parameter was, because the plain TESTs below read without
    // choosing a way themselves.
    void TearDown() override { SofaReader::setReadInChildProcess(true); }
};

// The generated suffix names the way of reading, so a failure shows at once whether the helper or
// the in-process path is concerned.
INSTANTIATE_TEST_SUITE_P(Reading, SofaHeadphoneFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& testInfo)
                         { return testInfo.param ? "InChildProcess" : "InThisProcess"; });

// Writes known samples, reads them back through the headphone reader, then offers this file to the
// HRTF reader and an HRTF file to the headphone reader.
TEST_P(SofaHeadphoneFixture, HeadphoneResponsesReadAsStoredAndOnlyAsSuch)
{
    TempDir dir;
    auto fixture = headphoneCdl();
    // The samples differ along the index and change sign at every seventh, so a swapped ear,
    // measurement or sample axis would show. No magnitude exceeds 0.5, which keeps the set below
    // full scale.
    for (int i = 0; i < 3 * 2 * 8; ++i)
        fixture.ir.push_back(i % 7 == 0 ? -0.5 : 0.01 * i);
    const auto path = dir.makeSofa("headphones", fixture.text());
    ASSERT_FALSE(path.empty());

    HrirSet set;
    SofaReadError error = SofaReadError::unreadableFile;
    SofaReadDetails details;
    ASSERT_EQ(readHeadphoneSofaFile(path, set, &error, &details), 0) << describeSofaReadError(error);
    // The details report which way was really taken. Without this check, a silent fall back to
    // in-process reading would let the child variant pass without testing the helper.
    EXPECT_EQ(details.readInProcess, ! GetParam());
    ASSERT_EQ(set.getNumMeasurements(), 3);
    ASSERT_EQ(set.getNumSamples(), 8);
    EXPECT_EQ(set.getSampleRate(), 48000u);
    // The order is measurement, then ear, then sample. Index 13, for example, is measurement 0,
    // right ear, sample 5, and holds 0.13.
    for (int i = 0; i < 3 * 2 * 8; ++i)
        EXPECT_FLOAT_EQ(set.getImpulseResponses()[i], (float) fixture.ir[(size_t) i]) << i;
    // A headphone file carries no source positions, yet the three arrays must exist for its
    // measurements and are expected to add up to 0.
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(set.getAzimuths()[j] + set.getElevations()[j] + set.getDistances()[j], 0.0f);

    // Neither reader takes the other's convention, and each says what it found.
    EXPECT_EQ(readSofaFile(path, set, &error, &details), -1);
    EXPECT_EQ(describeSofaReadError(error, details), "not an HRTF set: its convention is SimpleHeadphoneIR");
    const auto hrtfs = dir.makeSofa("hrtfs", SofaCdl().text());
    EXPECT_EQ(readHeadphoneSofaFile(hrtfs, set, &error, &details), -1);
    // The record held a full set at the start of this test; a refused read must not leave that one
    // behind.
    EXPECT_FALSE(set.holdsSet());
    EXPECT_EQ(describeSofaReadError(error, details), "not a set of headphone responses: its convention is SimpleFreeFieldHRIR");
}

// Applies one edit at a time to the headphone template and expects the matching error code, a
// result of -1 and an empty record.
TEST_P(SofaHeadphoneFixture, FaultyHeadphoneFilesAreRefusedWithTheirReason)
{
    // The 48 samples are 3 measurements of 2 ears and 8 taps, so ir[5] lies in the first left
    // response and ir[47] is the last sample of the file. The case of three receivers also gets
    // three delays, which leaves the receiver count as the item at fault.
    const struct
    {
        const char* name;
        std::function<void(SofaCdl&)> edit;
        SofaReadError expected;
    } cases[] = {
        { "three receivers", [](SofaCdl& f) { f.r = 3, f.delays = "0, 0, 0"; }, SofaReadError::wrongShapeOfDataIR },
        { "Data.IR as (M, N, R)", [](SofaCdl& f) { f.irDeclaration = "double Data.IR(M, N, R)"; }, SofaReadError::wrongShapeOfDataIR },
        { "no Data.IR", [](SofaCdl& f) { f.irDeclaration.clear(); }, SofaReadError::missingDataIR },
        { "no sampling rate", [](SofaCdl& f) { f.samplingRate.clear(); }, SofaReadError::missingSamplingRate },
        { "not a number in Data.IR", [](SofaCdl& f) { f.ir.assign(48, 0.1), f.ir[5] = NAN; }, SofaReadError::unreadableDataIR },
        { "responses never written", [](SofaCdl& f) { f.irAttributes = "\t\tData.IR:_FillValue = 0.5 ;\n", f.withResponses = false; },
          SofaReadError::unwrittenData },
        { "a sample of 1e30", [](SofaCdl& f) { f.ir.assign(48, 0.1), f.ir[47] = 1e30; }, SofaReadError::sampleValuesOutOfRange },
        { "no SOFA conventions", [](SofaCdl& f) { f.sofaConventions.clear(); }, SofaReadError::notSimpleHeadphoneIr },
        { "not SOFA", [](SofaCdl& f) { f.conventions = "\"netCDF\""; }, SofaReadError::notSofa },
        { "no measurements", [](SofaCdl& f) { f.unlimitedM = true, f.m = 0; }, SofaReadError::noMeasurements },
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto fixture = headphoneCdl();
        c.edit(fixture);
        const auto path = dir.makeSofa("case" + std::to_string(index++), fixture.text());
        // An empty path means that no file was written. Going on would test the refusal of a
        // missing file and hide the fault the case is about.
        ASSERT_FALSE(path.empty()) << "ncgen refused the fixture";
        HrirSet set;
        // Starts as no error, so the expectation below can hold only if the reader reports a
        // reason itself.
        SofaReadError error = SofaReadError::none;
        EXPECT_EQ(readHeadphoneSofaFile(path, set, &error), -1);
        EXPECT_EQ(error, c.expected) << describeSofaReadError(error);
        EXPECT_FALSE(set.holdsSet());
    }
}

namespace
{
std::vector<double> twelfthOctaves(double low, double high)
{
    // Multiplies by 2^(1/12) per step, which spaces the points evenly in octaves. From 60 Hz to 15
    // kHz this gives 96 points, the last near 14.5 kHz; the upper limit itself is met only when it
    // lies a whole number of steps away.
    std::vector<double> grid;
    for (double f = low; f <= high; f *= std::pow(2.0, 1.0 / 12.0))
        grid.push_back(f);
    return grid;
}
} // namespace

TEST(SofaHeadphones, CorrectionInvertsThePowerMeanOfTheMeasurements)
{
    // Left: (1, 0.5) and a unit impulse; right: 0.5 at tap 0 and at tap 1
    // (a delay, which the mean of magnitudes ignores). Then the measured
    // |L|^2 = (|1 + 0.5 e^-jw|^2 + 1) / 2 and |R| = 0.5: smooth, so the sixth-
    // octave smoothing changes them little, and within the inverse's bounds.
    TempDir dir;
    auto fixture = headphoneCdl();
    fixture.m = 2;
    fixture.n = 64;
    // With 64 taps per response, the four responses start at 0, 64, 128 and 192: left and right of
    // measurement 0, then left and right of measurement 1.
    fixture.ir.assign(2 * 2 * 64, 0.0);
    fixture.ir[0] = 1.0, fixture.ir[1] = 0.5; // measurement 0, left
    fixture.ir[64] = 0.5;                     // measurement 0, right
    fixture.ir[128] = 1.0;                    // measurement 1, left
    fixture.ir[192 + 1] = 0.5;                // measurement 1, right
    const auto path = dir.makeSofa("Studio Cans", fixture.text());
    ASSERT_FALSE(path.empty());

    HeadphoneCorrection c;
    ASSERT_EQ(SofaHeadphones::importFile(path, c), "");
    // The name of the correction is the file name without its extension.
    EXPECT_EQ(c.name, "Studio Cans");
    EXPECT_EQ(c.form, HeadphoneCorrection::Form::impulseResponse);
    EXPECT_EQ(c.impulseRate, 48000.0);

    // The measured level in dB at f. The left ear averages two powers, hence 10 log10: (2.25 + 1)
    // / 2 gives +2.1 dB at 0 Hz and (0.25 + 1) / 2 gives -2.0 dB at 24 kHz. The right ear is a
    // constant amplitude of 0.5, -6.0 dB.
    const auto measuredDb = [](int ear, double f)
    {
        // The angle uses the file's rate of 48 kHz even when the filters are designed for 44.1
        // kHz, because the measurement belongs to the file.
        const double w = 2.0 * 3.14159265358979323846 * f / 48000.0;
        return ear == 0 ? 10.0 * std::log10((std::norm(1.0 + 0.5 * std::polar(1.0, -w)) + 1.0) / 2.0) : 20.0 * std::log10(0.5);
    };
    // The level left alone: both ears' mean power from 200 Hz to 2 kHz.
    double power = 0.0;
    int count = 0;
    // Steps of 1 Hz with both ends included give 1801 points, so the mean weighs frequencies
    // linearly and not by octave. The two ears share one mean, which makes the correction level
    // out their difference too.
    for (double f = 200.0; f <= 2000.0; f += 1.0, ++count)
        power += (std::pow(10.0, measuredDb(0, f) / 10.0) + std::pow(10.0, measuredDb(1, f) / 10.0)) / 2.0;
    const double referenceDb = 10.0 * std::log10(power / count);

    const auto grid = twelfthOctaves(60.0, 15000.0);
    // The second rate differs from the file's, so the imported impulse response has to give the
    // same correction in Hz at another rate.
    for (double rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(rate);
        const auto result = HeadphoneDesign::design(c, rate);
        ASSERT_TRUE(result.error.empty()) << result.error;
        // The designed response includes the output gain. It is taken off below so that the
        // comparison concerns the shape and level of the correction alone.
        const double guardDb = 20.0 * std::log10((double) result.equalisation.outputGain);
        for (int ear = 0; ear < 2; ++ear)
        {
            const auto corrected = HeadphoneDesign::responseDb(result.equalisation, ear, grid);
            // Correction plus measurement must give the same constant for both ears. The right
            // ear, for example, needs the reference plus 6.0 dB at every point of the grid.
            for (size_t i = 0; i < grid.size(); ++i)
                EXPECT_NEAR(corrected[i] - guardDb + measuredDb(ear, grid[i]), referenceDb, 0.2) << "ear " << ear << ", " << grid[i] << " Hz";
        }
    }
}

TEST(SofaHeadphones, TheInverseIsBoundedAndFadesOutsideTheBand)
{
    // The right ear 40 dB down and the left flat: the right's correction stops
    // at +12 dB above the common level, and both fade to none at 20 kHz.
    TempDir dir;
    auto fixture = headphoneCdl();
    fixture.m = 1;
    fixture.n = 64;
    fixture.ir.assign(2 * 64, 0.0);
    fixture.ir[0] = 1.0;
    fixture.ir[64] = 0.01;
    const auto path = dir.makeSofa("quiet right", fixture.text());
    ASSERT_FALSE(path.empty());
    HeadphoneCorrection c;
    ASSERT_EQ(SofaHeadphones::importFile(path, c), "");
    const auto result = HeadphoneDesign::design(c, 48000.0);
    ASSERT_TRUE(result.error.empty()) << result.error;
    const double guardDb = 20.0 * std::log10((double) result.equalisation.outputGain);
    // The mean power of a flat 1 and a flat 0.01 is about 0.5, or -3.0 dB. The left ear needs that
    // much, while the right would need -3.0 + 40 = 37 dB without a bound.
    const double referenceDb = 10.0 * std::log10((1.0 + 1e-4) / 2.0);
    const auto band = twelfthOctaves(60.0, 15000.0);
    const auto left = HeadphoneDesign::responseDb(result.equalisation, 0, band);
    const auto right = HeadphoneDesign::responseDb(result.equalisation, 1, band);
    for (size_t i = 0; i < band.size(); ++i)
    {
        EXPECT_NEAR(left[i] - guardDb, referenceDb, 0.2) << band[i] << " Hz";
        EXPECT_NEAR(right[i] - guardDb, 12.0, 0.2) << band[i] << " Hz";
    }
    // One frequency on each side of the checked band. Both ears must be within 1 dB of no
    // correction there, although inside the band they stand at about -3 and +12 dB.
    const std::vector<double> edges = { 20.0, 22000.0 };
    for (int ear = 0; ear < 2; ++ear)
        for (double db : HeadphoneDesign::responseDb(result.equalisation, ear, edges))
            EXPECT_NEAR(db - guardDb, 0.0, 1.0);
}

// Files that the correction import refuses, some of them well-formed SOFA files, with the exact
// text it returns.
TEST(SofaHeadphones, BadSofaCorrectionsAreRefusedWithTheirReason)
{
    TempDir dir;
    // 8001 samples at 8 kHz last one sample more than a second. The low rate reaches the limit
    // with a small file.
    auto tooLong = headphoneCdl();
    tooLong.samplingRate = "8000";
    tooLong.m = 1;
    tooLong.n = 8001;
    auto silent = headphoneCdl();
    silent.ir.assign(48, 0.0);
    const struct
    {
        const char* name;
        std::string cdl;
        const char* reason;
    } cases[] = {
        { "longer than 1 s", tooLong.text(), "longer than 1 s" },
        { "silent", silent.text(), "silent" },
        { "an HRTF set", SofaCdl().text(), "not a set of headphone responses: its convention is SimpleFreeFieldHRIR" },
    };
    int index = 0;
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.name);
        const auto path = dir.makeSofa("bad" + std::to_string(index++), k.cdl);
        ASSERT_FALSE(path.empty());
        HeadphoneCorrection c;
        // A name set beforehand shows that a refused import leaves the caller's correction as it
        // was.
        c.name = "kept";
        EXPECT_EQ(SofaHeadphones::importFile(path, c), k.reason);
        EXPECT_EQ(c.name, "kept");
    }
    // The name decides which import is used: these ten bytes are refused as .SOFA, capitals
    // included, and give a preamp of 1 dB as .txt.
    dir.writeBytes("text.SOFA", { 'P', 'r', 'e', 'a', 'm', 'p', ':', ' ', '1', '\n' });
    HeadphoneCorrection c;
    EXPECT_EQ(SofaHeadphones::importFile(dir.file("text.SOFA"), c), "damaged file") << "a .sofa file must be one";
    dir.writeBytes("preset.txt", { 'P', 'r', 'e', 'a', 'm', 'p', ':', ' ', '1', '\n' });
    EXPECT_EQ(SofaHeadphones::importFile(dir.file("preset.txt"), c), "") << "other names go to the text import";
    EXPECT_EQ(c.preampDb, 1.0);
}
