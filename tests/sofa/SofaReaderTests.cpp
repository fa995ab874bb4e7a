// The SOFA reader against hand-made files (one fault each, written with ncgen),
// against a second, independent SOFA reader on real measurement files, and against
// damaged files.

#include "tests/support/SofaTestUtils.h"

#include "design/FilterDesign.h"
#include "engine/Ambisonics.h"
#include "sofa/SofaReader.h"

#include <netcdf.h>

#include <mysofa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace SofaTestUtils;

namespace
{
// Either a complete set that obeys the record's promises or an empty record.
::testing::AssertionResult isConsistent(const HrirSet& set)
{
    // The empty case comes first and demands zero counts and null arrays, so that a record cleared
    // halfway does not pass for an empty one.
    if (! set.holdsSet())
    {
        if (set.getNumSamples() != 0 || set.getNumMeasurements() != 0 || set.getSampleRate() != 0 || set.getAzimuths() != nullptr ||
            set.getElevations() != nullptr || set.getDistances() != nullptr || set.getDelays() != nullptr ||
            set.getImpulseResponses() != nullptr)
            return ::testing::AssertionFailure() << "an empty record keeps numbers or arrays";
        return ::testing::AssertionSuccess();
    }
    // Counts and pointers are checked before the loops below, which read through those pointers
    // and take their ends from those counts.
    const int m = set.getNumMeasurements(), n = set.getNumSamples();
    if (m < 1 || n < 1 || set.getAzimuths() == nullptr || set.getElevations() == nullptr || set.getDistances() == nullptr ||
        set.getDelays() == nullptr || set.getImpulseResponses() == nullptr)
        return ::testing::AssertionFailure() << "a held set without measurements, samples or arrays (M " << m << ", N " << n << ")";
    // Two delays per measurement, left then right.
    for (int i = 0; i < 2 * m; ++i)
        if (set.getDelays()[i] < 0 || set.getDelays()[i] > HrirSet::maxDelay)
            return ::testing::AssertionFailure() << "delay " << set.getDelays()[i] << " outside 0.." << HrirSet::maxDelay;
    // The product is formed as size_t because it can outgrow an int in a large set. The negated
    // comparison also catches a sample that is not a number: every comparison with NaN is false,
    // so testing for > 1 would let it through.
    for (size_t i = 0; i < (size_t) m * 2 * (size_t) n; ++i)
        if (! (std::abs(set.getImpulseResponses()[i]) <= 1.0f))
            return ::testing::AssertionFailure() << "sample " << i << " is " << set.getImpulseResponses()[i];
    return ::testing::AssertionSuccess();
}

// Keeps the return value and the reason of one read together, so that a test can check both and
// print the reason on failure.
struct ReadResult
{
    int result = 0;
    SofaReadError error = SofaReadError::none;
};

// The record stays with the caller, since the tests look at what a read left in it, after failures
// too.
ReadResult read(HrirSet& set, const std::string& path)
{
    ReadResult r;
    r.result = readSofaFile(path, set, &r.error);
    return r;
}

// Builds texts of an exact length for the limit of 500 characters: "SOFA" with 496 more is 500,
// with 497 it is 501.
std::string repeated(char c, int count)
{
    return std::string((size_t) count, c);
}

// Used as a suffix of test names by both parameterised suites, so it has to keep to letters,
// digits and underscores.
std::string readingName(bool inChild)
{
    return inChild ? "InChildProcess" : "InThisProcess";
}
} // namespace

// Most tests read their files both ways: in a child process, as the plug-in does,
// and in this process, where the sanitizers watch the reading code itself.
class SofaReaderFixture : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { SofaReader::setReadInChildProcess(GetParam()); }
    // The plain TESTs further down assert child reading on entry and do not set it, so it must be
    // restored here.
    void TearDown() override { SofaReader::setReadInChildProcess(true); }
};

INSTANTIATE_TEST_SUITE_P(Reading, SofaReaderFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& testInfo) { return readingName(testInfo.param); });

//==============================================================================
// Hand-made files

TEST_P(SofaReaderFixture, TheTemplateFileLoads)
{
    // Every refusal below bends exactly one item of this file.
    TempDir dir;
    HrirSet set;
    const auto r = read(set, dir.makeSofa("plain", SofaCdl().text()));
    EXPECT_EQ(r.result, 0) << describeSofaReadError(r.error);
    // Two measurements of four samples at 48 kHz are the template's own sizes. The tables below
    // count on them when they list 2 * 2 * 4 = 16 samples or six position values.
    EXPECT_EQ(set.getNumMeasurements(), 2);
    EXPECT_EQ(set.getNumSamples(), 4);
    EXPECT_EQ(set.getSampleRate(), 48000u);
    EXPECT_NE(set.getFileId(), 0);
    EXPECT_TRUE(isConsistent(set));
}

TEST_P(SofaReaderFixture, FaultyFilesAreRefusedWithTheirReason)
{
    using Edit = std::function<void(SofaCdl&)>;
    using Text = std::function<std::string(std::string)>;
    // Leaves the text alone, for faults that the fields of the fixture can express. The other kind
    // of edit works on the finished CDL text.
    const auto same = [](std::string text) { return text; };
    // Each row holds an edit of the fixture, an edit of its text and the expected reason. The rows
    // change as little as they can while ncgen still accepts the result, so that the reader, not
    // ncgen, meets the fault.
    const struct
    {
        const char* name;
        Edit edit;
        Text textEdit;
        SofaReadError expected;
    } cases[] = {
        { "conventions in lower case", [](SofaCdl& f) { f.conventions = "\"sofa\""; }, same, SofaReadError::notSofa },
        { "conventions of 501 characters", [](SofaCdl& f) { f.conventions = "\"SOFA" + repeated('x', 497) + "\""; }, same,
          SofaReadError::notSofa },
        { "conventions shorter than SOFA", [](SofaCdl& f) { f.conventions = "\"SOF\""; }, same, SofaReadError::notSofa },
        { "no conventions", [](SofaCdl& f) { f.conventions.clear(); }, same, SofaReadError::notSofa },
        { "conventions as a number", [](SofaCdl& f) { f.conventions = "1"; }, same, SofaReadError::notSofa },
        { "free-field HRTF convention", [](SofaCdl& f) { f.sofaConventions = "\"SimpleFreeFieldHRTF\""; }, same,
          SofaReadError::notSimpleFreeFieldHrir },
        { "SOFA conventions of 501 characters", [](SofaCdl& f) { f.sofaConventions = "\"SimpleFreeFieldHRIR" + repeated('x', 482) + "\""; },
          same, SofaReadError::notSimpleFreeFieldHrir },
        { "no SOFA conventions", [](SofaCdl& f) { f.sofaConventions.clear(); }, same, SofaReadError::notSimpleFreeFieldHrir },
        { "no N dimension", [](SofaCdl&) {},
          [](std::string t)
          {
              // The dimension is renamed both where it is declared and where it is used, so the
              // file stays valid and just lacks the name N. The replaced lengths, 6 and 9, are
              // those of the searched texts. If the template no longer held them, find would give
              // npos and replace would throw.
              t.replace(t.find("\tN = 4"), 6, "\tK = 4");
              t.replace(t.find("(M, R, N)"), 9, "(M, R, K)");
              return t;
          },
          SofaReadError::noDimensions },
        { "no measurements", [](SofaCdl& f) { f.unlimitedM = true, f.m = 0; }, same, SofaReadError::noMeasurements },
        { "a later M dimension takes over", [](SofaCdl& f) { f.extraDimensions = "\tMR = 3 ;\n"; }, same,
          SofaReadError::wrongShapeOfDataIR },
        { "no sampling rate", [](SofaCdl& f) { f.samplingRate.clear(); }, same, SofaReadError::missingSamplingRate },
        { "negative sampling rate", [](SofaCdl& f) { f.samplingRate = "-48000"; }, same, SofaReadError::missingSamplingRate },
        { "sampling rate of 0", [](SofaCdl& f) { f.samplingRate = "0"; }, same, SofaReadError::missingSamplingRate },
        { "sampling rate of no number", [](SofaCdl& f) { f.samplingRate = "NaN"; }, same, SofaReadError::missingSamplingRate },
        { "sampling rate never written", [](SofaCdl& f) { f.samplingRate.clear(), f.extraVariables = "\tdouble Data.SamplingRate(I) ;\n"; },
          same, SofaReadError::missingSamplingRate },
        // Declared but never written, so the file stays small: the claim is what counts.
        { "responses of 5 GB in 5 million measurements", [](SofaCdl& f) { f.m = 5000000, f.n = 128, f.withData = false; }, same,
          SofaReadError::tooLarge },
        { "no Data.IR", [](SofaCdl& f) { f.irDeclaration.clear(); }, same, SofaReadError::missingDataIR },
        { "three receivers", [](SofaCdl& f) { f.r = 3, f.delays = "0, 0, 0"; }, same, SofaReadError::wrongShapeOfDataIR },
        { "Data.IR as (M, N, R)", [](SofaCdl& f) { f.irDeclaration = "double Data.IR(M, N, R)"; }, same,
          SofaReadError::wrongShapeOfDataIR },
        { "Data.IR with emitters", [](SofaCdl& f) { f.irDeclaration = "double Data.IR(M, R, N, E)"; }, same,
          SofaReadError::wrongShapeOfDataIR },
        { "not a number in Data.IR", [](SofaCdl& f) { f.ir = { 0.1, 0.2, NAN, 0.4, 0.5, 0.6, 0.7, 0.8, 0, 0, 0, 0, 0, 0, 0, 0 }; }, same,
          SofaReadError::unreadableDataIR },
        { "no source positions", [](SofaCdl& f) { f.positionDeclaration.clear(); }, same, SofaReadError::missingSourcePosition },
        { "one source position for all",
          [](SofaCdl& f) {
              // A single row of three values where two measurements need one each.
              f.positionDeclaration = "double SourcePosition(I, C)", f.positions = { 0, 0, 1 };
          },
          same, SofaReadError::unreadableSourcePosition },
        { "source positions of two columns",
          [](SofaCdl& f)
          {
              // The matching count of rows with two columns, filled with 2 * 2 = 4 values, so the
              // missing distance is what the reader must notice.
              f.extraDimensions = "\tP = 2 ;\n";
              f.positionDeclaration = "double SourcePosition(M, P)";
              f.positions = { 0, 0, 10, 0 };
          },
          same, SofaReadError::unreadableSourcePosition },
        { "delays by receiver first", [](SofaCdl& f) { f.delayDeclaration = "double Data.Delay(R, I)"; }, same,
          SofaReadError::wrongShapeOfDataDelay },
        { "delays of three receivers",
          [](SofaCdl& f)
          {
              // The third delay gets a dimension of its own. Raising R to 3 would spoil the shape
              // of Data.IR as well, and the reason tested would be another.
              f.extraDimensions = "\tQ = 3 ;\n";
              f.delayDeclaration = "double Data.Delay(I, Q)";
              f.delays = "1, 2, 3";
          },
          same, SofaReadError::wrongShapeOfDataDelay },
        { "delays of three receivers per measurement",
          [](SofaCdl& f)
          {
              // The same fault in the form with a row per measurement: 2 rows of 3 values.
              f.extraDimensions = "\tQ = 3 ;\n";
              f.delayDeclaration = "double Data.Delay(M, Q)";
              f.delays = "1, 2, 3, 1, 2, 3";
          },
          same, SofaReadError::wrongShapeOfDataDelay },
        { "delays with emitters", [](SofaCdl& f) { f.delayDeclaration = "double Data.Delay(I, R, E)"; }, same,
          SofaReadError::wrongShapeOfDataDelay },
        // netCDF hands out the variable's fill value for data never written.
        { "positions and responses declared but never written", [](SofaCdl& f) { f.withData = false; }, same,
          SofaReadError::unwrittenData },
        { "responses never written, of fill value 0.5",
          [](SofaCdl& f) { f.irAttributes = "\t\tData.IR:_FillValue = 0.5 ;\n", f.withResponses = false; }, same,
          SofaReadError::unwrittenData },
        { "one response of its fill value 0.25",
          [](SofaCdl& f)
          {
              // Samples 4 to 7 are the whole right response of measurement 0. All of them equal
              // the fill value, so the response cannot be told from one that was never written,
              // and the set is refused even though its values are in range.
              f.irAttributes = "\t\tData.IR:_FillValue = 0.25 ;\n";
              f.ir = { 0.1, 0.2, 0.3, 0.4, 0.25, 0.25, 0.25, 0.25, 0.5, 0.6, 0.7, 0.8, 0, 0, 0, 0 };
          },
          same, SofaReadError::unwrittenData },
        { "delays never written", [](SofaCdl& f) { f.delayDeclaration = "int Data.Delay(M, R)", f.delays.clear(); }, same,
          SofaReadError::unwrittenData },
        { "a sample of netCDF's default fill value",
          [](SofaCdl& f) { f.ir = { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0, 0, 0, 0, 0, 0, 9.969209968386869e36, 0 }; }, same,
          SofaReadError::sampleValuesOutOfRange },
        { "a sample of -1e30", [](SofaCdl& f) { f.ir = { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0, 0, 0, 0, 0, 0, -1e30, 0 }; }, same,
          SofaReadError::sampleValuesOutOfRange },
        { "an azimuth of no number", [](SofaCdl& f) { f.positions = { NAN, 5, 1.5, 10, 5, 1.5 }; }, same,
          SofaReadError::unreadableSourcePosition },
        { "an infinite elevation", [](SofaCdl& f) { f.positions = { 0, 5, 1.5, 10, INFINITY, 1.5 }; }, same,
          SofaReadError::unreadableSourcePosition },
        { "positions in radians", [](SofaCdl& f) { f.positionType = "\"spherical\"", f.positionUnits = "\"radian, radian, metre\""; }, same,
          SofaReadError::unknownPositionUnits },
        { "spherical positions in metres", [](SofaCdl& f) { f.positionUnits = "\"metre\""; }, same, SofaReadError::unknownPositionUnits },
        { "positions of an unknown type", [](SofaCdl& f) { f.positionType = "\"polar\""; }, same, SofaReadError::unknownPositionUnits },
        { "cartesian positions in centimetres", [](SofaCdl& f) { f.positionType = "\"cartesian\"", f.positionUnits = "\"centimetre\""; },
          same, SofaReadError::unknownPositionUnits },
        { "position type as a number", [](SofaCdl& f) { f.positionType = "1"; }, same, SofaReadError::unknownPositionUnits },
    };

    TempDir dir;
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SofaCdl fixture;
        // The fixture is edited first, then turned into text, then the text is edited. The text
        // edits search for what the fixture printed.
        c.edit(fixture);
        const std::string path = dir.makeSofa("case" + std::to_string(index++), c.textEdit(fixture.text()));
        // Without a file, the read below would fail for another reason and say nothing about this
        // case.
        ASSERT_FALSE(path.empty()) << "ncgen refused the fixture";

        HrirSet set;
        const auto r = read(set, path);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, c.expected) << describeSofaReadError(r.error);
        // A set that is refused for one bad item must not keep the parts that were read before it.
        EXPECT_FALSE(set.holdsSet());
        EXPECT_TRUE(isConsistent(set));
    }
}

TEST_P(SofaReaderFixture, ConventionTextsAreComparedByTheirBeginning)
{
    // Accepted texts need the right beginning in the right case; what follows is ignored up to a
    // total of 500 characters, that length included. The table of faults above covers 501.
    const struct
    {
        std::string conventions, sofaConventions;
        bool accepted;
    } cases[] = {
        { "\"SOFA\"", "\"SimpleFreeFieldHRIR\"", true },
        { "\"SOFA 1.0\"", "\"SimpleFreeFieldHRIR\"", true },
        { "\"SOFA" + repeated('x', 496) + "\"", "\"SimpleFreeFieldHRIR\"", true }, // 500 characters
        { "\"SOFA\"", "\"SimpleFreeFieldHRIR" + repeated('x', 481) + "\"", true }, // 500 characters
        { "\"SOFA\"", "\"SimpleFreeFieldHRIRx\"", true },
        { "\"Sofa\"", "\"SimpleFreeFieldHRIR\"", false },
        { "\" SOFA\"", "\"SimpleFreeFieldHRIR\"", false },
        { "\"SOFA\"", "\"SimpleFreeFieldHRI\"", false },
        { "\"SOFA\"", "\"simpleFreeFieldHRIR\"", false },
    };

    TempDir dir;
    int index = 0;
    // The file can hold an attribute as characters or as a netCDF string, and both must be judged
    // alike. The nine pairs run once for each, and the index runs on across both rounds to keep
    // the file names apart.
    for (const bool asStrings : { false, true })
        for (const auto& c : cases)
        {
            // Shortened, since some of these texts are 500 characters long.
            SCOPED_TRACE(c.conventions.substr(0, 12) + " / " + c.sofaConventions.substr(0, 24) + (asStrings ? " as strings" : ""));
            SofaCdl fixture;
            fixture.conventions = c.conventions;
            fixture.sofaConventions = c.sofaConventions;
            fixture.textsAsStrings = asStrings;
            HrirSet set;
            EXPECT_EQ(readSofaFile(dir.makeSofa("conventions" + std::to_string(index++), fixture.text()), set), c.accepted ? 0 : -1);
            EXPECT_EQ(set.holdsSet(), c.accepted);
        }
}

// Short sets often hold only the part of each response after its onset and keep
// the onsets as delays: those are kept beyond N.
TEST_P(SofaReaderFixture, DelaysForAllOrEachMeasurementAreKeptBeyondTheResponse)
{
    // N = 8 throughout, three measurements.
    const struct
    {
        const char* name;
        std::string declaration, values;
        std::vector<int> expected; // (left, right) per measurement
    } cases[] = {
        { "(I, R) for all", "double Data.Delay(I, R)", "3, 5", { 3, 5, 3, 5, 3, 5 } },
        { "(I, R) negative and beyond N", "double Data.Delay(I, R)", "-1, 250", { 0, 250, 0, 250, 0, 250 } },
        { "(I, R) beyond the longest kept",
          "double Data.Delay(I, R)",
          "300000, 4",
          { HrirSet::maxDelay, 4, HrirSet::maxDelay, 4, HrirSet::maxDelay, 4 } },
        { "(I, R) with fractions", "double Data.Delay(I, R)", "3.7, 2.2", { 3, 2, 3, 2, 3, 2 } },
        { "(M, R) each", "double Data.Delay(M, R)", "-2, 9, 8, 0, 1, 2", { 0, 9, 8, 0, 1, 2 } },
        { "(M, R) as integers", "int Data.Delay(M, R)", "4, 4, 0, 7, 6, 5", { 4, 4, 0, 7, 6, 5 } },
        { "none", "", "", { 0, 0, 0, 0, 0, 0 } },
    };

    TempDir dir;
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SofaCdl fixture;
        fixture.m = 3;
        fixture.n = 8;
        // An empty declaration leaves Data.Delay out of the file, and the delays then read as 0.
        fixture.delayDeclaration = c.declaration;
        fixture.delays = c.values;
        HrirSet set;
        const auto r = read(set, dir.makeSofa("delays" + std::to_string(index++), fixture.text()));
        ASSERT_EQ(r.result, 0) << describeSofaReadError(r.error);
        // Three measurements with two ears give six values, compared as one list so that a swapped
        // ear or row shows.
        EXPECT_EQ(std::vector<int>(set.getDelays(), set.getDelays() + 6), c.expected);
    }
}

TEST_P(SofaReaderFixture, ResponsesAboveFullScaleAreScaledByTheirPeak)
{
    // The limit is exact: 1.0 and -1.0 stay, while 1.0000001, which as a float is the next value
    // above 1, is scaled. The sign of the peak does not matter.
    const struct
    {
        double peak;
        bool scaled;
    } cases[] = { { 2.5, true },  { -2.5, true },   { 1.0000001, true }, { 1.0, false },    { -1.0, false },
                  { 0.8, false }, { 1000.0, true }, { -1000.0, true },   { 32767.0, true }, { -2.0e9, true } };

    TempDir dir;
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.peak);
        SofaCdl fixture;
        // The varied sample is the last of the first left response. The other magnitudes go up to
        // 0.7, so it is the peak of the set in each case, 0.8 included.
        fixture.ir = { 0.1, -0.7, 0.25, c.peak, 0.0, 0.3, -0.05, 0.6, 0.2, 0.4, -0.1, 0.0, 0.15, 0.05, -0.35, 0.45 };
        HrirSet set;
        ASSERT_EQ(readSofaFile(dir.makeSofa("peak" + std::to_string(index++), fixture.text()), set), 0);

        // The expected values are formed in float, as the reader is expected to do, because they
        // are compared exactly. With a peak of 2.5, a stored 0.1 becomes 0.04 and the peak itself
        // 1. One divisor serves the whole set, which keeps the levels between ears and directions.
        const float peak = (float) std::abs(c.peak);
        for (size_t i = 0; i < fixture.ir.size(); ++i)
        {
            const float stored = (float) fixture.ir[i];
            EXPECT_EQ(set.getImpulseResponses()[i], c.scaled ? stored / peak : stored) << "sample " << i;
        }
    }
}

TEST_P(SofaReaderFixture, SamplingRateIsTruncatedAndNegativeAzimuthsTurnOnce)
{
    SofaCdl fixture;
    fixture.m = 4;
    fixture.samplingRate = "48000.9";
    // Four rows of azimuth, elevation and distance. A negative azimuth gains 360 once, so -90
    // gives 270 and -400 gives just -40; 370 is not reduced. The elevation of -90.5 passes
    // unchanged.
    fixture.positions = { -90, -10, 1.2, 370, 0, 1.5, -400, 90, 2, 0, -90.5, 0.75 };

    TempDir dir;
    HrirSet set;
    ASSERT_EQ(readSofaFile(dir.makeSofa("positions", fixture.text()), set), 0);
    EXPECT_EQ(set.getSampleRate(), 48000u);

    const std::vector<float> azimuths(set.getAzimuths(), set.getAzimuths() + 4);
    const std::vector<float> elevations(set.getElevations(), set.getElevations() + 4);
    const std::vector<float> distances(set.getDistances(), set.getDistances() + 4);
    EXPECT_EQ(azimuths, (std::vector<float>{ 270.0f, 370.0f, -40.0f, 0.0f }));
    EXPECT_EQ(elevations, (std::vector<float>{ -10.0f, 0.0f, 90.0f, -90.5f }));
    EXPECT_EQ(distances, (std::vector<float>{ 1.2f, 1.5f, 2.0f, 0.75f }));

    // The record is read into again without being cleared: a successful read replaces what it
    // held.
    fixture.samplingRate = "44100.0";
    ASSERT_EQ(readSofaFile(dir.makeSofa("rate", fixture.text()), set), 0);
    EXPECT_EQ(set.getSampleRate(), 44100u);
}

TEST_P(SofaReaderFixture, LongResponsesAreKeptWhole)
{
    SofaCdl fixture;
    fixture.m = 1;
    // The left response fills samples 0 to 65535 and the right one starts at 65536. Values at the
    // very ends show a response cut short or an ear read from the wrong place.
    fixture.n = 65536;
    fixture.ir.assign((size_t) 2 * 65536, 0.0);
    fixture.ir[0] = 0.5;
    fixture.ir[65535] = -0.25;         // last sample, left
    fixture.ir[65536 + 65535] = 0.125; // last sample, right

    TempDir dir;
    HrirSet set;
    ASSERT_EQ(readSofaFile(dir.makeSofa("long", fixture.text()), set), 0);
    ASSERT_EQ(set.getNumSamples(), 65536);
    // These values are exact in binary, so they can be compared without a tolerance.
    EXPECT_EQ(set.getResponse(0, 0)[0], 0.5f);
    EXPECT_EQ(set.getResponse(0, 0)[65535], -0.25f);
    EXPECT_EQ(set.getResponse(0, 1)[65535], 0.125f);
}

TEST_P(SofaReaderFixture, ResponsesAreCutToWhatTheDesignCanUse)
{
    constexpr int kept = HrirSet::maxKeptSamples;
    // Three samples more than the record keeps, enough to tell cutting from keeping whole.
    constexpr int n = kept + 3;
    SofaCdl fixture;
    fixture.m = 1;
    fixture.n = n;
    fixture.ir.assign((size_t) 2 * n, 0.0);
    // The two ears lie n apart in the file but only the kept length apart in the record. Copying
    // with one distance for both would shift the right ear by three samples, which the first and
    // last kept samples below would show.
    fixture.ir[0] = 0.5;
    fixture.ir[kept - 1] = -0.25;    // last kept sample, left
    fixture.ir[n + kept - 1] = 0.75; // last kept sample, right
    fixture.ir[n - 1] = 0.125;       // beyond, left
    // A delay beyond the kept part points at its end, one within it stays.
    fixture.delays = std::to_string(kept + 2) + ", 5";

    TempDir dir;
    HrirSet set;
    const auto r = read(set, dir.makeSofa("cut", fixture.text()));
    ASSERT_EQ(r.result, 0) << describeSofaReadError(r.error);
    ASSERT_EQ(set.getNumSamples(), kept);
    EXPECT_TRUE(isConsistent(set));
    EXPECT_EQ(set.getResponse(0, 0)[0], 0.5f);
    EXPECT_EQ(set.getResponse(0, 0)[kept - 1], -0.25f);
    EXPECT_EQ(set.getResponse(0, 1)[0], 0.0f);
    EXPECT_EQ(set.getResponse(0, 1)[kept - 1], 0.75f);
    // The delay of two samples past the kept part comes back as the kept length itself, and the 5
    // is untouched.
    EXPECT_EQ(std::vector<int>(set.getDelays(), set.getDelays() + 2), (std::vector<int>{ kept, 5 }));
}

TEST_P(SofaReaderFixture, CartesianAndSphericalPositionsGiveTheSameDirections)
{
    // (azimuth, elevation, distance): every quadrant, up and down, near the poles.
    const std::vector<std::array<double, 3>> directions = {
        { 0, 0, 1 },       { 30, 10, 1.2 }, { 90, -20, 2 },  { 135, 45, 1.5 }, { 179.5, -5, 1 },
        { 200, -45, 0.8 }, { 270, 60, 3 },  { 315, -89, 1 }, { 359, 89, 1.1 }, { -30, 0, 1 },
    };
    constexpr double pi = Ambisonics::pi;
    // The same directions in both forms. Each file below must lead back to the one list above,
    // whichever form it stores.
    std::vector<double> spherical, cartesian;
    for (const auto& d : directions)
    {
        const double azimuth = d[0] * pi / 180.0, elevation = d[1] * pi / 180.0;
        spherical.insert(spherical.end(), { d[0], d[1], d[2] });
        // x points to the front, y to the left and z up. The entry (270, 60, 3), for example,
        // gives x = 0, y = -1.5 and z = 2.6.
        cartesian.insert(cartesian.end(), { d[2] * std::cos(elevation) * std::cos(azimuth), d[2] * std::cos(elevation) * std::sin(azimuth),
                                            d[2] * std::sin(elevation) });
    }

    const struct
    {
        const char* name;
        std::string type, units;
        // A reference to one of the two lists above, which therefore have to outlive this table.
        const std::vector<double>& positions;
        bool asStrings = false; // texts stored as netCDF strings, as several netCDF-4 writers do
    } files[] = {
        { "spherical without attributes", "", "", spherical },
        { "spherical in degrees and metres", "\"spherical\"", "\"degree, degree, metre\"", spherical },
        { "spherical in degrees and meters", "\"spherical\"", "\"degrees degrees meters\"", spherical },
        { "spherical in capitals", "\"Spherical\"", "\"Degree,Degree,Meter\"", spherical },
        { "spherical in short units", "\"spherical\"", "\"deg, deg, m\"", spherical },
        { "spherical in short capitals", "\"spherical\"", "\"DEG,Deg,M\"", spherical },
        { "cartesian in metres", "\"cartesian\"", "\"metre\"", cartesian },
        { "cartesian in meters per axis", "\"cartesian\"", "\"meter, meter, meter\"", cartesian },
        { "cartesian in m", "\"cartesian\"", "\"m, m, m\"", cartesian },
        { "spherical, texts as strings", "\"spherical\"", "\"degree, degree, metre\"", spherical, true },
        { "cartesian, texts as strings", "\"cartesian\"", "\"m\"", cartesian, true },
        { "no position attributes, texts as strings", "", "", spherical, true },
    };

    TempDir dir;
    int index = 0;
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.name);
        SofaCdl fixture;
        fixture.m = (int) directions.size();
        fixture.positions = f.positions;
        fixture.positionType = f.type;
        fixture.positionUnits = f.units;
        fixture.textsAsStrings = f.asStrings;
        HrirSet set;
        const auto r = read(set, dir.makeSofa("positions" + std::to_string(index++), fixture.text()));
        ASSERT_EQ(r.result, 0) << describeSofaReadError(r.error);
        for (size_t j = 0; j < directions.size(); ++j)
        {
            SCOPED_TRACE(j);
            // The expected azimuth lies in 0..360, so -30 is looked for as 330. The spherical form
            // gets there by adding a turn, the cartesian one through the angle of x and y.
            const double azimuth = directions[j][0] < 0.0 ? directions[j][0] + 360.0 : directions[j][0];
            // The record keeps floats, whose steps near 360 are about 3e-5, so 1e-4 degrees is
            // close to the finest tolerance that can hold.
            EXPECT_NEAR(set.getAzimuths()[j], azimuth, 1e-4);
            EXPECT_NEAR(set.getElevations()[j], directions[j][1], 1e-4);
            EXPECT_NEAR(set.getDistances()[j], directions[j][2], 1e-6);
        }
    }
}

// Pairs a cause with the text shown for it. Several causes share a text on purpose of the wording:
// an unreadable file and one whose data was never written both read as damaged.
TEST_P(SofaReaderFixture, ReasonsReadAsAUserWouldPutThem)
{
    TempDir dir;
    SofaCdl unwritten;
    unwritten.withData = false;
    SofaCdl huge;
    // One sample far beyond any response. It is a finite number, so the reason is its range and
    // not unreadable data.
    huge.ir = { 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0, 0, 0, 0, 0, 0, 9.97e36, 0 };
    SofaCdl noRate;
    noRate.samplingRate = "0";
    SofaCdl lostPosition;
    // The azimuth of the first measurement is not a number, while the type and units of the
    // positions are left as the template has them.
    lostPosition.positions = { NAN, 5, 1.5, 10, 5, 1.5 };
    SofaCdl radians;
    radians.positionType = "\"spherical\"";
    radians.positionUnits = "\"radian, radian, metre\"";
    const struct
    {
        std::string path;
        const char* reason;
    } cases[] = {
        { dir.file("missing.sofa"), "file not found" },
        { "", "file not found" },
        { sofaPath("bad/fail-issue-130.sofa"), "damaged file" },
        { sofaPath("testfile.sofa"), "not an HRTF set: its convention is GeneralFIR-E" },
        { dir.makeSofa("unwritten", unwritten.text()), "damaged file" },
        { dir.makeSofa("huge", huge.text()), "sample values out of range" },
        { dir.makeSofa("norate", noRate.text()), "no sampling rate in the file" },
        { dir.makeSofa("lostposition", lostPosition.text()), "damaged source positions" },
        { dir.makeSofa("radians", radians.text()), "positions in unknown units" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        HrirSet set;
        SofaReadError error = SofaReadError::none;
        // Carries the convention the reader found, which the text for a wrong convention quotes.
        SofaReadDetails details;
        EXPECT_EQ(readSofaFile(c.path, set, &error, &details), -1);
        EXPECT_EQ(describeSofaReadError(error, details), c.reason);
    }
}

TEST_P(SofaReaderFixture, AFailedReadLeavesTheRecordEmpty)
{
    TempDir dir;
    const std::string good = dir.makeSofa("good", SofaCdl().text());
    SofaCdl wrong;
    wrong.sofaConventions = "\"GeneralFIR\"";
    const std::string bad = dir.makeSofa("bad", wrong.text());

    // Covers a refusal after opening, an empty path, a missing file and a web address. netCDF
    // builds can treat such an address as a remote data set, so it has to be refused here like any
    // path that leads to no file.
    const std::string failing[] = { bad, "", dir.file("missing.sofa"), "https://example.invalid/set.sofa" };
    for (const auto& path : failing)
    {
        SCOPED_TRACE(path);
        // A new record is filled for each path, so that every failure has a set to clear.
        HrirSet set;
        ASSERT_EQ(readSofaFile(good, set), 0);
        EXPECT_EQ(readSofaFile(path, set), -1);
        EXPECT_FALSE(set.holdsSet());
        EXPECT_TRUE(isConsistent(set));
    }
}

//==============================================================================
// Real measurement files, compared with a second reader

namespace
{
// Lets a unique_ptr own the second reader's data, so it is freed when a failed ASSERT leaves the
// test early. A unique_ptr does not call its deleter for null, so a failed load frees nothing.
struct MysofaDeleter
{
    void operator()(MYSOFA_HRTF* hrtf) const { mysofa_free(hrtf); }
};
} // namespace

// The parameter pairs a measurement file with the way of reading, so each file is compared both
// through the helper and in this process.
class SofaReaderRealFileTest : public ::testing::TestWithParam<std::tuple<const char*, bool>>
{
protected:
    void SetUp() override { SofaReader::setReadInChildProcess(std::get<1>(GetParam())); }
    void TearDown() override { SofaReader::setReadInChildProcess(true); }
};

TEST_P(SofaReaderRealFileTest, MatchesTheSecondReader)
{
    const std::string path = sofaPath(std::get<0>(GetParam()));

    // The second reader as it stands: no normalisation, no change of coordinates.
    int err = 0;
    std::unique_ptr<MYSOFA_HRTF, MysofaDeleter> other(mysofa_load(path.c_str(), &err));
    ASSERT_TRUE(other != nullptr) << "error " << err;
    ASSERT_EQ(mysofa_check(other.get()), MYSOFA_OK);

    HrirSet set;
    SofaReadError error = SofaReadError::none;
    ASSERT_EQ(readSofaFile(path, set, &error), 0) << describeSofaReadError(error);
    EXPECT_TRUE(isConsistent(set));

    // The sizes of the second reader drive the loops below, so they are compared with the record's
    // before anything is indexed.
    const int m = (int) other->M, n = (int) other->N;
    ASSERT_EQ(other->R, 2u);
    ASSERT_EQ(set.getNumMeasurements(), m);
    ASSERT_EQ(set.getNumSamples(), n);
    EXPECT_EQ(set.getSampleRate(), (uint32_t) other->DataSamplingRate.values[0]);

    // Responses: the same floats, scaled by the peak when it exceeds 1.
    const float* ir = other->DataIR.values;
    // Checked before the peak search, which reads this many floats from the second reader's array.
    ASSERT_EQ(other->DataIR.elements, (unsigned) (m * 2 * n));
    // The peak is taken over all measurements and both ears, since one divisor applies to the
    // whole set.
    float peak = 0.0f;
    for (int i = 0; i < m * 2 * n; ++i)
        peak = std::max(peak, std::abs(ir[i]));
    // Stops after five reported samples. A wrong scale or offset would otherwise report almost
    // every sample of a large file.
    int mismatches = 0;
    for (int i = 0; i < m * 2 * n && mismatches < 5; ++i)
    {
        // The same float division as the reader is expected to make, so the results have to be
        // equal and not just near.
        const float expected = peak > 1.0f ? ir[i] / peak : ir[i];
        if (set.getImpulseResponses()[i] != expected)
        {
            ++mismatches;
            ADD_FAILURE() << "sample " << i << ": " << set.getImpulseResponses()[i] << ", expected " << expected;
        }
    }

    // Positions as stored (azimuth, elevation, distance), negative azimuths turned once.
    ASSERT_EQ(other->SourcePosition.elements, (unsigned) (m * 3));
    for (int j = 0; j < m; ++j)
    {
        // Three values per measurement. The ASSERTs here end the test at the first wrong one, as
        // the loop would go on to report the same mistake for the rest.
        const float* p = other->SourcePosition.values + 3 * j;
        ASSERT_EQ(set.getAzimuths()[j], p[0] < 0.0f ? p[0] + 360.0f : p[0]) << "measurement " << j;
        ASSERT_EQ(set.getElevations()[j], p[1]) << "measurement " << j;
        ASSERT_EQ(set.getDistances()[j], p[2]) << "measurement " << j;
    }

    // Delays: one pair for all or one per measurement, truncated, 0 outside 0..N.
    const unsigned delayCount = other->DataDelay.elements;
    // Two values are one pair for all; otherwise there is a pair per measurement. The count
    // decides how the array is indexed below, so any other count has to stop the test first.
    ASSERT_TRUE(delayCount == 2 || delayCount == (unsigned) (2 * m));
    for (int j = 0; j < m; ++j)
        for (int ear = 0; ear < 2; ++ear)
        {
            // With a pair per measurement, the right ear of measurement 3 is value 7; with one
            // pair for all it is value 1.
            const int raw = (int) other->DataDelay.values[delayCount == 2 ? ear : 2 * j + ear];
            ASSERT_EQ(set.getDelays()[2 * j + ear], raw < 0 || raw > n ? 0 : raw) << "measurement " << j << " ear " << ear;
        }
}

// Combines four files with two ways of reading into eight tests.
INSTANTIATE_TEST_SUITE_P(SimpleFreeFieldHrirFiles, SofaReaderRealFileTest,
                         ::testing::Combine(::testing::Values("FHK_HRIR_L2354.sofa", "MIT_KEMAR_normal_pinna.sofa",
                                                              "CIPIC_subject_003_hrir_final.sofa", "tester.sofa"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& testInfo)
                         {
                             // Keeps the part before the first dot and turns other characters into
                             // underscores, as gtest accepts no others in a name: tester.sofa read
                             // by the helper becomes tester_InChildProcess.
                             std::string name = std::get<0>(testInfo.param);
                             name = name.substr(0, name.find('.'));
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can have.
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return ! std::isalnum((unsigned char) c); }, '_');
                             return name + "_" + readingName(std::get<1>(testInfo.param));
                         });

TEST_P(SofaReaderFixture, AnotherConventionIsRefused)
{
    HrirSet set;
    // Fills the record with a real set first, so that the refusal that follows has something to
    // clear.
    ASSERT_EQ(readSofaFile(sofaPath("tester.sofa"), set), 0);
    SofaReadError error = SofaReadError::none;
    EXPECT_EQ(readSofaFile(sofaPath("testfile.sofa"), set, &error), -1);
    EXPECT_EQ(error, SofaReadError::notSimpleFreeFieldHrir);
    EXPECT_TRUE(isConsistent(set));
    EXPECT_FALSE(set.holdsSet());
}

//==============================================================================
// Damaged files

TEST_P(SofaReaderFixture, KnownBadFilesAreRefusedAndThePreviousSetIsGone)
{
    const std::string folder = sofaPath("bad");
    // Counted so that an empty folder cannot pass: the loop would then check nothing.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        HrirSet set;
        // Read anew for every bad file, since the one before it has emptied its own record.
        ASSERT_EQ(readSofaFile(sofaPath("tester.sofa"), set), 0);
        SofaReadError error = SofaReadError::none;
        EXPECT_EQ(readSofaFile(entry.path().string(), set, &error), -1);
        // The kind of damage differs from file to file, so no particular reason is expected, just
        // that there is one.
        EXPECT_NE(error, SofaReadError::none);
        EXPECT_FALSE(set.holdsSet());
        EXPECT_TRUE(isConsistent(set));
    }
    EXPECT_GE(files, 5);
}

// Damaged copies can crash the netCDF library itself: these read in a child process.
TEST(SofaReaderDamagedFiles, TruncatedAndFlippedCopiesAreRefusedOrReadWhole)
{
    // A crash in this process would end the whole test run, so the way of reading is confirmed
    // before any damaged file is opened.
    ASSERT_TRUE(SofaReader::readsInChildProcess());
    const std::vector<char> original = readBytes(sofaPath("tester.sofa"));
    // Ensures that the fixed cuts and flips below 4096 lie inside the file and that the computed
    // offsets near its end stay in range.
    ASSERT_GT(original.size(), 10000u);
    const size_t size = original.size();

    TempDir dir;
    std::vector<std::pair<std::string, std::vector<char>>> copies;
    // Ten lengths, from an empty file to one that lacks its last byte. The one of 8 bytes holds no
    // more than the signature an HDF5 file begins with.
    for (size_t cut :
         { (size_t) 0, (size_t) 1, (size_t) 8, (size_t) 100, (size_t) 512, (size_t) 4096, size / 3, size / 2, size - 100, size - 1 })
        copies.emplace_back("cut at " + std::to_string(cut), std::vector<char>(original.begin(), original.begin() + (long) cut));

    // Flips in the superblock and object headers near the start, and spread over
    // the rest of the file (metadata and data alike).
    std::vector<size_t> flips;
    // 33 offsets from 0 to 4064. The odd step makes them fall on different positions within
    // aligned fields.
    for (size_t offset = 0; offset < 4096; offset += 127)
        flips.push_back(offset);
    // 39 offsets spread evenly over the file; the added k % 7 keeps them from sharing an
    // alignment.
    for (size_t k = 1; k < 40; ++k)
        flips.push_back(k * size / 40 + k % 7);
    for (size_t offset : flips)
    {
        std::vector<char> bytes = original;
        // Exclusive or with 0x5a inverts four bits, so the byte differs from the original whatever
        // it was.
        bytes[offset] = (char) (bytes[offset] ^ 0x5a);
        copies.emplace_back("flip at " + std::to_string(offset), std::move(bytes));
    }

    int refused = 0;
    for (const auto& [name, bytes] : copies)
    {
        SCOPED_TRACE(name);
        dir.writeBytes("damaged.sofa", bytes);
        HrirSet set;
        // A flip in sample data can leave a readable file, so both outcomes are allowed. What is
        // demanded is that the result and the record agree and that an accepted set is complete.
        const int result = readSofaFile(dir.file("damaged.sofa"), set);
        EXPECT_TRUE(result == 0 || result == -1);
        EXPECT_EQ(set.holdsSet(), result == 0);
        EXPECT_TRUE(isConsistent(set));
        // Adds 1 per refusal; the ten cut files alone reach the minimum required below.
        refused += result != 0;
    }
    // Every cut file is refused, so the check above has refusals to see.
    EXPECT_GE(refused, 10);
}

TEST(SofaReaderDamagedFiles, AFileThatCrashesTheLibraryIsOnlyRefused)
{
    // One inverted byte in an attribute's heap of this file makes HDF5 read out of
    // bounds while netCDF opens it (a crash when read in the same process).
    ASSERT_TRUE(SofaReader::readsInChildProcess());
    std::vector<char> bytes = readBytes(sofaPath("FHK_HRIR_L2354.sofa"));
    // Both offsets inverted below have to exist in the file.
    ASSERT_GT(bytes.size(), 8028u);
    TempDir dir;
    for (size_t offset : { size_t{ 7881 }, size_t{ 8028 } })
    {
        SCOPED_TRACE(offset);
        std::vector<char> copy = bytes;
        copy[offset] = (char) ~copy[offset];
        dir.writeBytes("crashing.sofa", copy);

        HrirSet set;
        // The record holds a set when the reader goes down, so the test also shows that a crash
        // clears it.
        ASSERT_EQ(readSofaFile(sofaPath("tester.sofa"), set), 0);
        SofaReadError error = SofaReadError::none;
        EXPECT_EQ(readSofaFile(dir.file("crashing.sofa"), set, &error), -1);
        // A reader that dies reports nothing itself. The calling side has to turn its end into
        // this reason.
        EXPECT_EQ(error, SofaReadError::unreadableFile);
        EXPECT_TRUE(isConsistent(set));
        EXPECT_FALSE(set.holdsSet());
    }
}

//==============================================================================
// Loading beside a running host

namespace
{
long residentKilobytes()
{
    // Linux lists the resident memory of the process here in kB. The text after the six characters
    // of the label is blanks, a number and a unit; stol skips the blanks and stops at the unit.
    // Without such a line the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

TEST_P(SofaReaderFixture, ClaimedSizesCostNothingBeforeTheDataIsSeen)
{
    // Small files that declare huge responses and write none of them.
    const struct
    {
        const char* name;
        // The names count 4 bytes per sample and two ears: 2048 * 2 * 16384 * 4 is 256 MiB, and 2
        // * 2 * 2^26 * 4 is 1 GiB. The expected reasons show that the former sizes are refused for
        // their data and the 5 million measurements for their claim alone.
        int m, n;
        SofaReadError expected;
    } claims[] = {
        { "256 MiB in many measurements", 2048, 16384, SofaReadError::unwrittenData },
        { "1 GiB in many measurements", 8192, 16384, SofaReadError::unwrittenData },
        { "5 GiB in 5 million measurements", 5000000, 128, SofaReadError::tooLarge },
        { "1 GiB in long responses", 2, 1 << 26, SofaReadError::unwrittenData },
    };

    TempDir dir;
    int index = 0;
    for (const auto& c : claims)
    {
        SCOPED_TRACE(c.name);
        SofaCdl fixture;
        fixture.m = c.m;
        fixture.n = c.n;
        fixture.withData = false;
        const std::string path = dir.makeSofa("claim" + std::to_string(index++), fixture.text());
        ASSERT_FALSE(path.empty());

        // Taken just before the read and compared while the record is still alive, so memory it
        // kept would count.
        const long residentBefore = residentKilobytes();
        const auto start = std::chrono::steady_clock::now();
        HrirSet set;
        const auto r = read(set, path);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long kept = residentKilobytes() - residentBefore;
        // Printed on success too, so that a slow drift towards the limits can be seen before they
        // are crossed.
        std::printf("[ measured ] %s: %.2f s, %ld kB kept in this process, %s\n", c.name, seconds, kept,
                    r.result == 0 ? "accepted" : describeSofaReadError(r.error));

        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, c.expected) << describeSofaReadError(r.error);
        EXPECT_FALSE(set.holdsSet());
        EXPECT_LT(seconds, 5.0);
        // 64 MiB, a quarter of the smallest claim: a buffer of the claimed size that was filled
        // and kept would exceed it.
        EXPECT_LT(kept, 64 * 1024);
    }
}

namespace
{
// A room-response set of `m` directions on a spiral, `n` taps, written with the
// netCDF library: each response holds a marker of its measurement at tap 0 and
// a late reflection at tap n - 100 (-26 dB); the rest is never written and reads as the
// fill value 0, so the file stays small however much it claims.
bool writeRoomSet(const std::string& path, int m, int n, std::vector<double>& positions)
{
    // The dimensions are kept in the order I, C, R, M, N, and the shapes below pick from this
    // array by position.
    int id = 0, dims[5], position = 0, ir = 0, rate = 0;
    const auto ok = [](int status) { return status == NC_NOERR; };
    // Nothing is open yet if this fails, so returning at once leaves nothing to close. After it,
    // failures are noted and the end of the function is still reached.
    if (! ok(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id)))
        return false;
    // The chain stops at the first call that fails, so no later call uses an id that was never
    // set.
    bool written = ok(nc_def_dim(id, "I", 1, &dims[0])) && ok(nc_def_dim(id, "C", 3, &dims[1])) && ok(nc_def_dim(id, "R", 2, &dims[2])) &&
                   ok(nc_def_dim(id, "M", (size_t) m, &dims[3])) && ok(nc_def_dim(id, "N", (size_t) n, &dims[4]));
    const int positionDims[2] = { dims[3], dims[1] };
    const int irDims[3] = { dims[3], dims[2], dims[4] };
    const float zero = 0.0f;
    // One chunk holds 4096 taps of one ear. With 51200 taps, the two samples written per response
    // touch chunks 0 and 12 of 13, and the others need not be stored.
    const size_t chunk[3] = { 1, 1, 4096 };
    // Chunking and fill value are set while the file is being defined; nc_enddef closes that stage
    // before data is put. The sampling rate takes one dimension from the array, its first entry I,
    // so it is a single value.
    written = written && ok(nc_def_var(id, "SourcePosition", NC_DOUBLE, 2, positionDims, &position)) &&
              ok(nc_def_var(id, "Data.IR", NC_FLOAT, 3, irDims, &ir)) && ok(nc_def_var_chunking(id, ir, NC_CHUNKED, chunk)) &&
              ok(nc_def_var_fill(id, ir, NC_FILL, &zero)) && ok(nc_def_var(id, "Data.SamplingRate", NC_DOUBLE, 1, dims, &rate)) &&
              ok(nc_put_att_text(id, NC_GLOBAL, "Conventions", 4, "SOFA")) &&
              ok(nc_put_att_text(id, NC_GLOBAL, "SOFAConventions", 19, "SimpleFreeFieldHRIR")) && ok(nc_enddef(id));

    constexpr double pi = Ambisonics::pi;
    positions.clear();
    // Successive azimuths advance by the golden angle and the sines of the elevations are evenly
    // spaced, which spreads the directions evenly over the sphere. Azimuths run from -180, so some
    // need turning by the reader, and distances cycle through 1, 1.001 and 1.002 m.
    for (int j = 0; j < m; ++j)
        positions.insert(positions.end(), { std::fmod(j * 137.50776, 360.0) - 180.0, std::asin(2.0 * (j + 0.5) / m - 1.0) * 180.0 / pi,
                                            1.0 + 0.001 * (j % 3) });
    const double fileRate = 48000.0;
    written = written && ok(nc_put_var_double(id, position, positions.data())) && ok(nc_put_var_double(id, rate, &fileRate));
    for (int j = 0; j < m && written; ++j)
        for (size_t ear = 0; ear < 2 && written; ++ear)
        {
            // (j + 1) / (m + 1) differs for each measurement and lies strictly between 0 and 1. It
            // identifies the measurement later, and the set needs no scaling that would change it.
            const float marker = (float) (j + 1) / (float) (m + 1);
            const float tail = 0.05f * marker;
            // Start positions of the two samples; the counts of 1 in each dimension make each call
            // write a single value. n has to be at least 100.
            const size_t head[3] = { (size_t) j, ear, 0 }, late[3] = { (size_t) j, ear, (size_t) n - 100 }, one[3] = { 1, 1, 1 };
            written = ok(nc_put_vara_float(id, ir, head, one, &marker)) && ok(nc_put_vara_float(id, ir, late, one, &tail));
        }
    // The close stands first so that it runs even when writing failed; the other order would leave
    // the file open then.
    return ok(nc_close(id)) && written;
}
} // namespace

// A set of long responses beyond the 256 MiB the record keeps would be refused
// whole; the classic design, which room responses are played with, takes only
// the measurement nearest to each of its loudspeakers, so those are kept.
TEST_P(SofaReaderFixture, RoomSetsBeyondTheLimitKeepTheMeasurementsTheClassicDesignPlays)
{
    // 700 * 2 * 51200 * 4 is 286,720,000 bytes, while 256 MiB is 268,435,456, so the set is just
    // over the limit.
    constexpr int m = 700, n = 51200; // 287 MB of float responses
    TempDir dir;
    const std::string path = dir.file("room.sofa");
    std::vector<double> positions;
    ASSERT_TRUE(writeRoomSet(path, m, n, positions));

    // The nearest measurement by the design's documented rule: elevation
    // difference plus azimuth difference the short way round plus distance
    // difference to 1 m; the later one on ties.
    std::vector<int> expected;
    // Repeats the choice for every loudspeaker direction from the positions as written, without
    // asking the reader which measurements it kept.
    for (const auto& d : FilterDesign::directions)
    {
        double best = 1.0e9;
        int nearest = -1;
        for (int j = 0; j < m; ++j)
        {
            const double azimuth = positions[(size_t) (3 * j)] < 0.0 ? positions[(size_t) (3 * j)] + 360.0 : positions[(size_t) (3 * j)];
            // The difference the short way round: 350 against 10 degrees first gives 340, then
            // min(340, 20) = 20.
            double around = std::fmod(std::abs(azimuth - d.targetAzimuth), 360.0);
            around = std::min(around, 360.0 - around);
            const double mismatch =
                std::abs(positions[(size_t) (3 * j + 1)] - d.targetElevation) + around + std::abs(positions[(size_t) (3 * j + 2)] - 1.0);
            // Not <, so that a later measurement with the same mismatch replaces the earlier one,
            // as the rule says.
            if (mismatch <= best)
                best = mismatch, nearest = j;
        }
        expected.push_back(nearest);
    }
    // Two loudspeakers can share their nearest measurement, which is then expected once, in the
    // order of the file. unique removes only neighbours, so the list must be sorted first.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    HrirSet set;
    const auto r = read(set, path);
    ASSERT_EQ(r.result, 0) << describeSofaReadError(r.error);
    EXPECT_TRUE(isConsistent(set));
    ASSERT_EQ(set.getNumMeasurements(), (int) expected.size());
    EXPECT_EQ(set.getNumSamples(), n);
    for (size_t k = 0; k < expected.size(); ++k)
    {
        SCOPED_TRACE("kept measurement " + std::to_string(k));
        // k counts the kept measurements and j is the place of the same one in the file, which its
        // position and marker were computed from.
        const int j = expected[k];
        const double azimuth = positions[(size_t) (3 * j)] < 0.0 ? positions[(size_t) (3 * j)] + 360.0 : positions[(size_t) (3 * j)];
        EXPECT_NEAR(set.getAzimuths()[k], azimuth, 1e-3);
        EXPECT_NEAR(set.getElevations()[k], positions[(size_t) (3 * j + 1)], 1e-3);
        for (int ear = 0; ear < 2; ++ear)
        {
            // The marker at tap 0 proves which measurement this is, beyond its direction. The
            // sample 100 taps before the end shows that responses were not shortened to fit the
            // limit.
            EXPECT_FLOAT_EQ(set.getResponse((int) k, ear)[0], (float) (j + 1) / (float) (m + 1));
            EXPECT_FLOAT_EQ(set.getResponse((int) k, ear)[n - 100], 0.05f * (float) (j + 1) / (float) (m + 1));
        }
    }

    // Played as the room set it is: the classic design, from the kept measurements.
    EXPECT_TRUE(holdsRoomResponses(set));
    DecoderFilterDesigner designer;
    // A custom design is asked for here, yet the expected designed order is 0, that of the classic
    // design, because the set counts as room responses.
    EXPECT_EQ(designer.design(set, 48000, 3, CustomDesign::magnitudeLs), DecoderFilterDesigner::designed);
    EXPECT_EQ(designer.getDesignedOrder(), 0);
}

TEST(SofaReaderBesideAudio, AnAudioThreadTakesNoPageFaultsWhileASetLoads)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtimes fault in their own shadow memory at any time.
    GTEST_SKIP() << "page faults are not the program's own under a sanitizer";
#endif
    // The point of the test is that the loading work happens in another process, away from the
    // memory the audio thread shares with this one.
    ASSERT_TRUE(SofaReader::readsInChildProcess());

    // Audio-like work: every 5 ms, write a block of 256 samples into each of many
    // buffers (4 MiB in all), as a host's audio thread does.
    constexpr size_t bytes = (size_t) 4 << 20;
    // The two flags are atomic since both threads use them while running. The fault count and the
    // worst time can be plain variables because they are read after join.
    std::atomic<bool> ready{ false }, stop{ false };
    // Starts at -1 so that the expectation of 0 fails if the thread never stores a count.
    long faults = -1;
    double worstMs = 0.0;
    std::thread audio(
        [&]
        {
            // Allocated and filled inside the thread, before counting starts, so the pages are
            // already present when the measured loop writes to them.
            std::vector<float> memory(bytes / sizeof(float), 0.0f);
            auto step = [&memory](float value)
            {
                for (size_t block = 0; block < memory.size(); block += 256)
                    std::fill(memory.begin() + (long) block, memory.begin() + (long) block + 256, value);
            };
            // Warm-up rounds take the one-time faults, such as first use of stack and library
            // code, before the baseline is read.
            for (int i = 0; i < 10; ++i)
            {
                step((float) i);
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // binds the calls of the loop below
                (void) std::chrono::steady_clock::now();
            }
            // RUSAGE_THREAD covers the calling thread alone, so both readings have to be made in
            // here and not by the main thread.
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            // Set after the baseline, so every load that follows falls within the counted span.
            ready = true;
            float value = 0.0f;
            while (! stop)
            {
                const auto start = std::chrono::steady_clock::now();
                // Each round stores a new value, so the buffers are really written to again.
                step(value += 1.0f);
                worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            getrusage(RUSAGE_THREAD, &after);
            // Minor and major faults together, as a difference from the baseline.
            faults = after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt;
        });
    // Loading must not begin before the baseline exists, or its effects could go uncounted.
    while (! ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    for (const char* name : { "FHK_HRIR_L2354.sofa", "CIPIC_subject_003_hrir_final.sofa", "MIT_KEMAR_normal_pinna.sofa" })
    {
        // The record lives for one turn of the loop, so giving the memory back is observed as well
        // as loading.
        HrirSet set;
        EXPECT_EQ(readSofaFile(sofaPath(name), set), 0) << name;
    }
    // Leaves the audio thread time for a few more rounds after the last set is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    audio.join();

    // The worst time depends on the machine and its load, so it is reported but not judged; the
    // fault count is.
    std::printf("[ measured ] audio thread: %ld page faults, worst step %.2f ms\n", faults, worstMs);
    EXPECT_EQ(faults, 0);
}

//==============================================================================
// The reader helper

namespace
{
// A fixed array, because a signal handler must not allocate memory or build a string.
char faultMarker[512]; // written by the handlers below; set before they are installed

void leaveFaultMarker(int)
{
    // Creates an empty file as the sign that the handler ran. open, close and _exit are among the
    // calls POSIX permits in a signal handler, and _exit skips exit handlers and stream flushing,
    // which are not.
    const int fd = ::open(faultMarker, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0)
        ::close(fd);
    ::_exit(3);
}
} // namespace

TEST(SofaReaderHelper, AReaderThatCrashesRefusesTheFileAndRunsNoHandlerOfTheHost)
{
    ASSERT_TRUE(SofaReader::readsInChildProcess());
    TempDir dir;
    // Filled before the handlers are installed, since they read it whenever a signal arrives.
    std::snprintf(faultMarker, sizeof(faultMarker), "%s", dir.file("handler-ran").c_str());

    // Stands in for the handlers a host may have installed. The previous ones are saved so that
    // they can be put back at the end.
    struct sigaction handler
    {
    }, oldSegv{}, oldAbort{};
    handler.sa_handler = leaveFaultMarker;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &handler, &oldSegv), 0);
    ASSERT_EQ(sigaction(SIGABRT, &handler, &oldAbort), 0);

    for (const char* fault : { "segv", "abort" })
    {
        SCOPED_TRACE(fault);
        // The variable makes the reader fail with the named signal. It is set in this process
        // because the child takes over its environment.
        setenv("SFERAVOX_SOFA_READER_FAULT", fault, 1);
        HrirSet set;
        SofaReadError error = SofaReadError::none;
        SofaReadDetails details;
        const int result = readSofaFile(sofaPath("tester.sofa"), set, &error, &details);
        // Removed right after the read, so that no later read crashes on purpose.
        unsetenv("SFERAVOX_SOFA_READER_FAULT");

        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, SofaReadError::unreadableFile);
        // The file must not be tried again in this process after a crash, as that would bring the
        // crash into the host.
        EXPECT_FALSE(details.readInProcess);
        EXPECT_TRUE(isConsistent(set));
        // No marker means that the handler ran neither here nor in the child before the helper
        // took over.
        EXPECT_FALSE(std::filesystem::exists(faultMarker));
    }
    // The loop uses EXPECT and no ASSERT, so a failed check still gets here and the handlers do
    // not leak into later tests.
    sigaction(SIGSEGV, &oldSegv, nullptr);
    sigaction(SIGABRT, &oldAbort, nullptr);
}

TEST(SofaReaderHelper, WithoutAHelperTheFileIsReadInThisProcess)
{
    ASSERT_TRUE(SofaReader::readsInChildProcess());
    TempDir dir;
    // The second path names a helper in a new, empty folder, so there is nothing to start and the
    // file has to be read here.
    const struct
    {
        std::string helper; // empty: the one beside this program
        bool inProcess;
    } cases[] = { { "", false }, { dir.file(SofaReader::readerHelperName), true } };

    // Read through the usual helper; both cases are measured against it.
    HrirSet reference;
    ASSERT_EQ(readSofaFile(sofaPath("CIPIC_subject_003_hrir_final.sofa"), reference), 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.helper);
        SofaReader::setReaderHelperPath(c.helper);
        HrirSet set;
        SofaReadError error = SofaReadError::none;
        SofaReadDetails details;
        const int result = readSofaFile(sofaPath("CIPIC_subject_003_hrir_final.sofa"), set, &error, &details);
        // Put back before the checks, because a failing ASSERT returns at once and would leave the
        // path set for the tests that follow.
        SofaReader::setReaderHelperPath({});

        ASSERT_EQ(result, 0) << describeSofaReadError(error);
        EXPECT_EQ(details.readInProcess, c.inProcess);
        // Equal sizes are required first, as the comparisons below run over the reference with the
        // counts of the new set.
        ASSERT_EQ(set.getNumMeasurements(), reference.getNumMeasurements());
        ASSERT_EQ(set.getNumSamples(), reference.getNumSamples());
        const size_t count = (size_t) set.getNumMeasurements() * 2 * (size_t) set.getNumSamples();
        // Exact equality: passing a set from the helper to this process must not change a single
        // sample compared with reading it here.
        EXPECT_TRUE(std::equal(set.getImpulseResponses(), set.getImpulseResponses() + count, reference.getImpulseResponses()));
        EXPECT_TRUE(std::equal(set.getAzimuths(), set.getAzimuths() + set.getNumMeasurements(), reference.getAzimuths()));
    }
}
