// SOFA import through the processor: what loadSofa leaves behind, the engine's
// resampler against the framework's interpolator, a change of order with a
// custom set, and how designed filters sound.

#include "tests/support/ProcessorTestUtils.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/LagrangeResampler.h"
#include "tests/support/SofaTestUtils.h"
#include "tests/support/SofaWriter.h"

#include "engine/Ambisonics.h"
#include "sofa/SofaReader.h"
#include "tests/support/ProcessorTestAccess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

using namespace ProcessorTestUtils;

namespace
{
constexpr double pi = Ambisonics::pi;

juce::String sofaFile(const char* name)
{
    return juce::String(SFERAVOX_SOFA_DIR) + "/" + name;
}

// A processor with the input layout of `order` (first order: 4 in) and 2 outputs.
std::unique_ptr<SferavoxProcessor> makeOfOrder(int order = 1)
{
    auto processor = std::make_unique<SferavoxProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::ambisonic(order));
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(processor->setBusesLayout(layout));
    return processor;
}

// A plane wave from `azimuth` (degrees, toward the left) on the horizon, first
// order SN3D: W = s, Y = s sin(azimuth), Z = 0, X = s cos(azimuth).
std::vector<std::vector<float>> planeWave(const std::vector<float>& signal, double azimuth)
{
    const double a = azimuth * pi / 180.0;
    std::vector<std::vector<float>> channels(4, std::vector<float>(signal.size(), 0.0f));
    for (size_t i = 0; i < signal.size(); ++i)
    {
        channels[0][i] = signal[i];
        channels[1][i] = (float) (signal[i] * std::sin(a));
        channels[3][i] = (float) (signal[i] * std::cos(a));
    }
    return channels;
}

// Processes silence until the selected filters have taken over.
void settle(SferavoxProcessor& processor)
{
    runBlocks(processor, std::vector<std::vector<float>>(4, std::vector<float>(8192, 0.0f)), { 512 });
}

template <typename Condition> bool waitFor(Condition condition)
{
    for (int i = 0; i < 6000 && ! condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}
} // namespace

//==============================================================================

TEST(SofaImport, LoadKeepsThePathAndReportsTheOutcome)
{
    SferavoxProcessor processor;
    const struct
    {
        juce::String path;
        int result;
        const char* fileName;
        int rate, n, m;
        const char* reason;
    } steps[] = {
        { sofaFile("MIT_KEMAR_normal_pinna.sofa"), 0, "MIT_KEMAR_normal_pinna.sofa", 44100, 512, 710, "" },
        { sofaFile("testfile.sofa"), -1, "testfile.sofa", 0, 0, 0, "not an HRTF set: its convention is GeneralFIR-E" },
        { sofaFile("FHK_HRIR_L2354.sofa"), 0, "FHK_HRIR_L2354.sofa", 48000, 128, 2354, "" },
        { sofaFile("bad/fail-issue-130.sofa"), -1, "fail-issue-130.sofa", 0, 0, 0, "damaged file" },
        { "", -1, "", 0, 0, 0, "file not found" },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.path);
        EXPECT_EQ(processor.loadSofa(step.path), step.result);
        EXPECT_EQ(processor.getSnapshot().sofaLoaded, step.result == 0);
        EXPECT_EQ(processor.getSofaPresetName(), step.path);

        const SofaLoadInfo info = processor.getSofaLoadInfo();
        EXPECT_EQ(info.loaded, step.result == 0);
        EXPECT_EQ(info.fileName, juce::String(step.fileName));
        EXPECT_EQ(info.sampleRate, step.rate);
        EXPECT_EQ(info.numSamples, step.n);
        EXPECT_EQ(info.numMeasurements, step.m);
        EXPECT_EQ(info.failureReason, juce::String(step.reason));
    }
}

TEST(SofaImport, AFailedLoadDropsThePreviousSet)
{
    // A custom design from the engine's set shows whether a set is still there:
    // with none it designs to silence.
    auto processor = makeOfOrder();
    processor->prepareToPlay(44100.0, 512);
    ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
    ASSERT_EQ(ProcessorTestAccess::engine(*processor).loadDecoderFilters(HrirSource::CustomSofa, 44100), 0);
    settle(*processor);
    EXPECT_EQ(processor->getEngine().getPartitionCount(), 2);

    // With no set left a design has nothing to give and publishes nothing.
    ASSERT_EQ(processor->loadSofa(sofaFile("bad/fail-issue-77.sofa")), -1);
    EXPECT_EQ(ProcessorTestAccess::engine(*processor).getCustomMeasurementCount(), 0);
    EXPECT_EQ(ProcessorTestAccess::engine(*processor).loadDecoderFilters(HrirSource::CustomSofa, 44100), BinauralEngine::designsToSilence);

    // With the source left on custom, the selection falls back to built-in filters.
    ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
    processor->selectDecoderFilters();
    settle(*processor);
    EXPECT_EQ(processor->getEngine().getPartitionCount(), 1);
}

TEST(SofaImport, ASetThatDesignsToSilenceIsRefused)
{
    // Four samples at 1 GHz: read fine, but nothing of them is left at 48 kHz.
    SofaTestUtils::TempDir folder;
    SofaTestUtils::SofaCdl cdl;
    cdl.samplingRate = "1000000000";
    const std::string path = folder.makeSofa("gigahertz", cdl.text());
    ASSERT_FALSE(path.empty());

    auto processor = makeOfOrder();
    processor->chooseCustomDesign((int) CustomDesign::classic); // its length is pinned below
    processor->prepareToPlay(48000.0, 512);
    ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
    ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
    processor->selectDecoderFilters();
    settle(*processor);
    ASSERT_EQ(processor->getEngine().getPartitionCount(), 2);

    ASSERT_EQ(processor->loadSofa(juce::String(path)), 0);
    processor->selectDecoderFilters();
    settle(*processor);

    const SofaLoadInfo info = processor->getSofaLoadInfo();
    EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(info.failureReason, "designs to silence");
    EXPECT_EQ(info.fileName, "gigahertz.sofa");
    EXPECT_EQ(processor->getSofaPresetName(), juce::String(path));
    EXPECT_EQ(ProcessorTestAccess::engine(*processor).getCustomMeasurementCount(), 0);
    EXPECT_EQ(processor->getEngine().getPartitionCount(), 1); // the built-in filters, not the KEMAR design
}

// Sets that would play far louder than the built-in set are refused, and the
// built-in set plays on at its own level: unwritten data of an ordinary fill
// value, a damaged real head.
TEST(SofaImport, DamagedSetsAreRefusedAndTheBuiltInSetPlaysOn)
{
    HrirRecord<double> fhk;
    ASSERT_EQ(readSofaFileAsStored(sofaFile("FHK_HRIR_L2354.sofa").toStdString(), fhk), 0);
    const auto withTail = [&fhk](double tail)
    {
        SofaWriter::Set set;
        set.numMeasurements = fhk.getNumMeasurements();
        set.numSamples = 8192;
        for (int m = 0; m < fhk.getNumMeasurements(); ++m)
            set.positions.insert(set.positions.end(), { fhk.getAzimuths()[m], fhk.getElevations()[m], fhk.getDistances()[m] });
        set.responses.assign((size_t) fhk.getNumMeasurements() * 2 * 8192, tail);
        for (size_t response = 0; response < (size_t) fhk.getNumMeasurements() * 2; ++response)
            std::copy_n(fhk.getImpulseResponses() + response * (size_t) fhk.getNumSamples(), fhk.getNumSamples(),
                        set.responses.begin() + (ptrdiff_t) (response * 8192));
        return set;
    };
    SofaWriter::Set unwritten; // 160 measurements claiming 2^40 taps, none written, fill value 0.5
    unwritten.numMeasurements = 160;
    unwritten.numSamples = size_t{ 1 } << 40;
    for (int j = 0; j < 160; ++j)
        unwritten.positions.insert(unwritten.positions.end(), { j * 2.25, 0.0, 1.0 });
    unwritten.hasResponseFill = true;
    unwritten.responseFill = 0.5;

    const struct
    {
        const char* name;
        SofaWriter::Set set;
        const char* reason;
    } cases[] = {
        { "unwritten responses of fill value 0.5", unwritten, "damaged file" },
        { "the FHK head with a constant tail of 0.05", withTail(0.05), "implausible response" },
        { "the FHK head with a constant tail of 0.2", withTail(0.2), "implausible response" },
    };

    const auto field = randomSignal(4, 48000, 3);
    const auto power = [&field](SferavoxProcessor& processor)
    {
        settle(processor);
        double sum = 0.0;
        for (const auto& ear : runBlocks(processor, field, { 512 }))
            for (size_t i = 8192; i < ear.size(); ++i)
                sum += (double) ear[i] * ear[i];
        return sum;
    };
    auto builtIn = makeOfOrder();
    builtIn->prepareToPlay(48000.0, 512);
    const double reference = power(*builtIn);

    SofaTestUtils::TempDir folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("damaged.sofa");
        ASSERT_TRUE(SofaWriter::write(path, c.set));
        auto processor = makeOfOrder();
        processor->prepareToPlay(48000.0, 512);
        processor->loadSofaAndChooseSource(juce::String(path), HrirSource::CustomSofa);

        const SofaLoadInfo info = processor->getSofaLoadInfo();
        EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
        EXPECT_FALSE(info.loaded);
        EXPECT_EQ(info.failureReason, c.reason);
        const double decibels = 10.0 * std::log10(power(*processor) / reference);
        EXPECT_NEAR(decibels, 0.0, 0.01);
    }
}

TEST(SofaImport, ConcurrentLoadsLeaveOneFilesStateEverywhere)
{
    // The drop zone's loader, the panel and a state restore may all load at once.
    const struct
    {
        juce::String path;
        int measurements;
    } files[] = { { sofaFile("FHK_HRIR_L2354.sofa"), 2354 },
                  { sofaFile("MIT_KEMAR_normal_pinna.sofa"), 710 },
                  { sofaFile("no-such-file.sofa"), 0 } };

    SferavoxProcessor processor;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        std::vector<std::thread> loaders;
        for (int t = 0; t < 4; ++t)
            loaders.emplace_back(
                [&, t]
                {
                    for (int i = 0; i < 3; ++i)
                        processor.loadSofa(files[(t + i + round) % 3].path);
                });
        for (auto& loader : loaders)
            loader.join();

        const juce::String name = processor.getSofaPresetName();
        const SofaLoadInfo info = processor.getSofaLoadInfo();
        const auto* file = std::find_if(std::begin(files), std::end(files), [&](const auto& f) { return f.path == name; });
        ASSERT_NE(file, std::end(files)) << name;
        EXPECT_EQ(info.fileName, name.fromLastOccurrenceOf("/", false, false));
        EXPECT_EQ(info.loaded, file->measurements > 0);
        EXPECT_EQ(processor.getSnapshot().sofaLoaded, file->measurements > 0);
        EXPECT_EQ(info.numMeasurements, file->measurements);
        EXPECT_EQ(ProcessorTestAccess::engine(processor).getCustomMeasurementCount(), file->measurements);
    }
}

TEST(SofaImport, PresetNameIsReplacedWhole)
{
    SferavoxProcessor processor;
    const juce::String a = juce::String::repeatedString("/first/path", 40) + ".sofa";
    const juce::String b = juce::String::repeatedString("/second/longer/path", 60) + ".sofa";
    std::atomic<bool> done{ false };
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 20000; ++i)
                processor.setSofaPresetName(i % 2 == 0 ? a : b);
            done = true;
        });
    int torn = 0;
    while (! done.load())
    {
        const juce::String name = processor.getSofaPresetName();
        torn += name.isNotEmpty() && name != a && name != b;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(SofaImport, ResamplerMatchesTheFrameworksLagrangeInterpolator)
{
    // The engine resamples without the framework; it must give the framework's
    // samples, also when a stream is fed in pieces.
    std::vector<float> input(6000);
    juce::Random random(17);
    for (auto& v : input)
        v = random.nextFloat() * 2.0f - 1.0f;

    const double ratios[] = { (double) (48000.0f / 44100.0f), (double) (44100.0f / 48000.0f), 2.0, 0.5, 1.0, 3.7, 0.3 };
    for (const double ratio : ratios)
    {
        SCOPED_TRACE(ratio);
        const int outputs = std::min(4000, (int) (4000.0 / ratio));
        std::vector<float> expected((size_t) outputs), actual((size_t) outputs);

        juce::LagrangeInterpolator framework;
        LagrangeResampler ours;
        for (int piece = 0; piece < 2; ++piece)
        {
            framework.reset();
            ours.reset();
            const int first = piece == 0 ? outputs : 333;
            int usedFramework = framework.process(ratio, input.data(), expected.data(), first);
            int usedOurs = ours.process(ratio, input.data(), (int) input.size(), actual.data(), first);
            if (first < outputs)
            {
                usedFramework += framework.process(ratio, input.data() + usedFramework, expected.data() + first, outputs - first);
                usedOurs +=
                    ours.process(ratio, input.data() + usedOurs, (int) input.size() - usedOurs, actual.data() + first, outputs - first);
            }
            EXPECT_EQ(usedOurs, usedFramework);
            for (int i = 0; i < outputs; ++i)
                ASSERT_EQ(actual[(size_t) i], expected[(size_t) i]) << "sample " << i << ", piece " << piece;
        }
    }
}

TEST(SofaImport, AnOrderChangeWithACustomSetTakesEffectInItsBlock)
{
    // The automatic order rises inside an audio block when a higher order's
    // channels start to carry signal, and falls after two seconds of silence. With
    // a custom set the filters of every order were designed with the set, so the
    // block that changes the order plays the new order's filters from its
    // partition boundary on, as with a built-in set: it allocates nothing and
    // designs nothing.
    for (const auto design : { CustomDesign::classic, CustomDesign::magnitudeLs })
    {
        SCOPED_TRACE((int) design);
        auto processor = makeOfOrder(3);
        processor->chooseCustomDesign((int) design);
        processor->prepareToPlay(48000.0, 512);
        ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
        ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
        processor->selectDecoderFilters();
        settle(*processor);
        ASSERT_EQ(processor->getInputOrderInUse(), 0);
        EXPECT_EQ(processor->getEngine().getPlayingDesignOrder(), 1);
        // Classic: 512 samples at 44.1 kHz become 557 at 48 kHz, plus the alignment shift.
        EXPECT_EQ(processor->getEngine().getPartitionCount(), design == CustomDesign::classic ? 2 : 3);
        const size_t memory = processor->getEngine().getFilterMemoryBytes();

        juce::AudioBuffer<float> buffer(16, 512);
        juce::MidiBuffer midi;
        const auto play = [&](int channel)
        {
            buffer.clear();
            if (channel >= 0)
                buffer.setSample(channel, 100, 0.5f);
            AllocationCounter::ScopedWatch watch;
            processor->processBlock(buffer, midi);
            EXPECT_EQ(watch.total(), 0);
        };
        play(12); // one sample on a third-order channel
        EXPECT_EQ(processor->getInputOrderInUse(), 2);
        EXPECT_EQ(processor->getEngine().getPlayingDesignOrder(), 3);
        play(5);
        EXPECT_EQ(processor->getEngine().getPlayingDesignOrder(), 3);
        for (int b = 0; b < (2 * 48000 + 511) / 512 - 1; ++b)
            play(-1);
        EXPECT_EQ(processor->getEngine().getPlayingDesignOrder(), 3);
        play(-1); // two seconds of silence
        EXPECT_EQ(processor->getInputOrderInUse(), 0);
        EXPECT_EQ(processor->getEngine().getPlayingDesignOrder(), 1);
        play(6);
        EXPECT_EQ(processor->getEngine().getPlayingDesignOrder(), 2);
        EXPECT_FALSE(processor->getSnapshot().designingFilters);
        EXPECT_EQ(processor->getEngine().getFilterMemoryBytes(), memory);
    }
}

//==============================================================================
// Sound

namespace
{
// Designed from the MIT KEMAR set (44.1 kHz) for a 48 kHz session, the classic
// way (these tests pin its length and its onsets sample by sample).
std::unique_ptr<SferavoxProcessor> makeKemarAt48k()
{
    auto processor = makeOfOrder();
    processor->chooseCustomDesign((int) CustomDesign::classic);
    EXPECT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
    ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
    processor->prepareToPlay(48000.0, 512);
    settle(*processor);
    EXPECT_EQ(processor->getEngine().getPartitionCount(), 2);
    return processor;
}

struct EarSummary
{
    int onset = -1; // first sample above a tenth of the ear's peak
    double energy = 0.0;
};

EarSummary summarise(const std::vector<float>& ear)
{
    float peak = 0.0f;
    for (float v : ear)
        peak = std::max(peak, std::abs(v));
    EarSummary s;
    for (size_t i = 0; i < ear.size(); ++i)
    {
        if (s.onset < 0 && std::abs(ear[i]) > 0.1f * peak)
            s.onset = (int) i;
        s.energy += (double) ear[i] * ear[i];
    }
    return s;
}

float largestJump(const std::vector<float>& y, int from, int to)
{
    float jump = 0.0f;
    for (int i = std::max(from, 1); i < to; ++i)
        jump = std::max(jump, std::abs(y[(size_t) i] - y[(size_t) i - 1]));
    return jump;
}
} // namespace

TEST(SofaSound, APlaneWaveReachesTheNearerEarFirstAndLouder)
{
    const struct
    {
        double azimuth;
        int nearer;
    } cases[] = { { 90.0, 0 }, { -90.0, 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.azimuth);
        auto processor = makeKemarAt48k();
        std::vector<float> click(4096, 0.0f);
        click[0] = 0.5f;
        const auto out = runBlocks(*processor, planeWave(click, c.azimuth), { 512 });

        const EarSummary nearer = summarise(out[(size_t) c.nearer]);
        const EarSummary farther = summarise(out[(size_t) (1 - c.nearer)]);
        ASSERT_GE(nearer.onset, 0);
        ASSERT_GE(farther.onset, 0);
        EXPECT_LT(nearer.onset, farther.onset);
        EXPECT_GT(nearer.energy, 2.0 * farther.energy); // more than 3 dB
    }
}

TEST(SofaSound, SwitchingDesignsWhilePlayingDoesNotClick)
{
    // A low tone from the front, so that the tone's own steps are small and a
    // cut from one head's output to the other's would stand out.
    const int length = 48000;
    std::vector<float> tone((size_t) length);
    for (int i = 0; i < length; ++i)
        tone[(size_t) i] = (float) (0.4 * std::sin(2.0 * pi * 150.0 * i / 48000.0));
    const auto input = planeWave(tone, 0.0);

    // Played through a swap from the KEMAR design to one from another head, in the
    // middle of a block and of a partition.
    auto processor = makeKemarAt48k();
    const int swapAt = 20000 + 123;
    std::vector<std::vector<float>> first(4), rest(4);
    for (int ch = 0; ch < 4; ++ch)
    {
        first[(size_t) ch].assign(input[(size_t) ch].begin(), input[(size_t) ch].begin() + swapAt);
        rest[(size_t) ch].assign(input[(size_t) ch].begin() + swapAt, input[(size_t) ch].end());
    }
    auto out = runBlocks(*processor, first, { 256 });
    ASSERT_EQ(processor->loadSofa(sofaFile("FHK_HRIR_L2354.sofa")), 0);
    processor->selectDecoderFilters();
    const auto after = runBlocks(*processor, rest, { 256 });
    for (int e = 0; e < 2; ++e)
        out[(size_t) e].insert(out[(size_t) e].end(), after[(size_t) e].begin(), after[(size_t) e].end());

    // The same tone through each head alone, for the size of a cut between them.
    const auto oldAlone = runBlocks(*makeKemarAt48k(), input, { 256 });
    auto fhk = makeOfOrder();
    fhk->chooseCustomDesign((int) CustomDesign::classic);
    ASSERT_EQ(fhk->loadSofa(sofaFile("FHK_HRIR_L2354.sofa")), 0);
    ProcessorTestAccess::hrirSource(*fhk) = (int) HrirSource::CustomSofa;
    fhk->prepareToPlay(48000.0, 512);
    settle(*fhk);
    const auto newAlone = runBlocks(*fhk, input, { 256 });

    for (int e = 0; e < 2; ++e)
    {
        SCOPED_TRACE(e);
        const auto& y = out[(size_t) e];
        const float steadyOld = largestJump(y, swapAt - 8000, swapAt);
        const float steadyNew = largestJump(y, swapAt + 3000, swapAt + 11000);
        const float duringSwap = largestJump(y, swapAt, swapAt + 3000);
        EXPECT_LE(duringSwap, std::max(steadyOld, steadyNew)) << "old " << steadyOld << ", new " << steadyNew;

        // A cut anywhere in the partition after the swap would have jumped further.
        float cut = 0.0f;
        for (int t = swapAt; t < swapAt + 512; ++t)
            cut = std::max(cut, std::abs(newAlone[(size_t) e][(size_t) t] - oldAlone[(size_t) e][(size_t) t - 1]));
        EXPECT_GT(cut, 2.0f * std::max(steadyOld, steadyNew));
    }
}

TEST(SofaSound, AFirstOrderDesignPlaysAtTheBuiltInFirstOrderLevel)
{
    // A diffuse field: independent noise in every channel, the first-order
    // channels at a third of the omni's power (SN3D).
    const int length = 96000;
    auto field = randomSignal(4, length, 7);
    for (int ch = 1; ch < 4; ++ch)
        for (auto& v : field[(size_t) ch])
            v *= (float) std::sqrt(1.0 / 3.0);

    const auto power = [&](SferavoxProcessor& processor)
    {
        settle(processor);
        const auto out = runBlocks(processor, field, { 512 });
        double sum = 0.0;
        for (const auto& ear : out)
            for (size_t i = 8192; i < ear.size(); ++i)
                sum += (double) ear[i] * ear[i];
        return sum;
    };

    auto builtIn = makeOfOrder();
    builtIn->prepareToPlay(48000.0, 512);
    ASSERT_EQ(builtIn->getInputOrderInUse(), 0);
    const double reference = power(*builtIn);

    for (const char* name : { "FHK_HRIR_L2354.sofa", "MIT_KEMAR_normal_pinna.sofa" })
    {
        SCOPED_TRACE(name);
        auto custom = makeOfOrder();
        ASSERT_EQ(custom->loadSofa(sofaFile(name)), 0);
        ProcessorTestAccess::hrirSource(*custom) = (int) HrirSource::CustomSofa;
        custom->prepareToPlay(48000.0, 512);
        ASSERT_EQ(custom->getInputOrderInUse(), 0);
        const double decibels = 10.0 * std::log10(power(*custom) / reference);
        EXPECT_LT(std::abs(decibels), 1.0) << decibels;
    }
}

TEST(SofaSound, TheDefaultMagnitudeLsDesignPlaysThePlaneWaveLouderInTheNearerEar)
{
    // Custom sets are designed by magnitude least squares unless Classic is
    // chosen: FFT-length filters (1024 taps at 44.1 kHz, 1114 at 48 kHz). Its time
    // differences below 1.5 kHz are checked in the SOFA tests.
    for (const double azimuth : { 90.0, -90.0 })
    {
        SCOPED_TRACE(azimuth);
        const int nearer = azimuth > 0.0 ? 0 : 1;
        auto processor = makeOfOrder();
        EXPECT_EQ(processor->getCustomDesignChoice(), (int) CustomDesign::magnitudeLs);
        ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
        EXPECT_EQ(processor->getSofaLoadInfo().supportedOrder, 4); // its grid carries fourth order
        ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
        processor->prepareToPlay(48000.0, 512);
        settle(*processor);
        EXPECT_EQ(processor->getEngine().getPartitionCount(), 3);
        EXPECT_FALSE(processor->getSnapshot().designingFilters);

        std::vector<float> click(4096, 0.0f);
        click[0] = 0.5f;
        const auto out = runBlocks(*processor, planeWave(click, azimuth), { 512 });
        EXPECT_GT(summarise(out[(size_t) nearer]).energy, 2.0 * summarise(out[(size_t) (1 - nearer)]).energy);
    }
}

// A listener's own set plays the parametric decoder with a head made from the
// same file (a grid with a gap below the head): a source on the left comes out
// on the left, with more level difference than the linear decoder of the same
// set gives it; a damaged file loaded meanwhile leaves it playing.
TEST(SofaImport, TheParametricDecoderRendersACustomSetWithItsOwnHead)
{
    std::vector<float> signal(48000);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& s : signal)
        s = noise(rng);
    const auto input = planeWave(signal, 80.0);

    double leftOverRight[2] = {};
    for (const DecoderMode mode : { DecoderMode::linear, DecoderMode::parametric })
    {
        auto processor = makeOfOrder();
        processor->chooseDecoder(mode);
        ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
        ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
        processor->prepareToPlay(48000.0, 512);
        settle(*processor);
        EXPECT_EQ(processor->loadSofa(sofaFile("bad/fail-issue-77.sofa")), -1);
        const auto out = ProcessorTestUtils::runBlocks(*processor, input, { 512 });
        EXPECT_EQ(processor->getDiagnostics().parametricPlaying, mode == DecoderMode::parametric);
        double energy[2] = {};
        for (int e = 0; e < 2; ++e)
            for (size_t i = 24000; i < out[(size_t) e].size(); ++i)
            {
                ASSERT_TRUE(std::isfinite(out[(size_t) e][i]));
                energy[e] += (double) out[(size_t) e][i] * out[(size_t) e][i];
            }
        leftOverRight[(int) mode] = 10.0 * std::log10(energy[0] / energy[1]);
    }
    EXPECT_GT(leftOverRight[1], 3.0);
    EXPECT_GT(leftOverRight[1], leftOverRight[0]);
}
