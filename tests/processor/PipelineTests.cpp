/*
 * Checks what processBlock does around the engine: choosing the input channels, bass boost, gain,
 * meters, the Lissajous points and the clearing of spare outputs, plus bypass and the absence of
 * allocations. Gains, meters and the input order in use carry over from block to block, so most
 * tests start from a newly prepared processor and predict its state step by step. The buffer is
 * processed in place: after a call it holds the output, and the levels and internal values are
 * read through getSnapshot and getDiagnostics.
 */
#include "tests/support/ProcessorTestUtils.h"

#include "engine/Ambisonics.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ProcessorTestAccess.h"

#include <cmath>

using namespace ProcessorTestUtils;

namespace
{
juce::AudioBuffer<float> constantBlock(int channels, int n, float value)
{
    juce::AudioBuffer<float> buffer(channels, n);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), value, n);
    return buffer;
}
} // namespace

TEST(Pipeline, GainAtDefaultLeavesTheEngineOutputUntouched)
{
    // The processor at unity gain and without bass boost must hand over exactly
    // what its engine renders: compare with a lone engine given the same filters.
    auto processor = makePrepared(4, 2);
    BinauralEngine reference;
    // The lone engine takes the very table the processor has staged, so a difference in the output
    // cannot come from the filters.
    reference.loadDecoderFilters(HrirSource::BuiltIn, 48000, processor->getEngine().getStagedTable());

    const int length = 6000;
    const auto input = randomSignal(4, length, 11);
    const auto out = runBlocks(*processor, input, { 512, 100, 777 });

    std::vector<float> left((size_t) length), right((size_t) length);
    // The engine is handed 16 channel pointers although only four channels are in use, so the
    // remaining ones point at silence.
    std::vector<std::vector<float>> padded(16, std::vector<float>((size_t) length, 0.0f));
    for (int ch = 0; ch < 4; ++ch)
        padded[(size_t) ch] = input[(size_t) ch];
    const float* inputs[16];
    for (int ch = 0; ch < 16; ++ch)
        inputs[ch] = padded[(size_t) ch].data();
    // The reference renders all 6000 samples in one call while the processor got them in blocks of
    // 512, 100 and 777. The exact comparison therefore also requires that block borders leave no
    // trace.
    reference.process(inputs, left.data(), right.data(), 4, length);

    EXPECT_EQ(out[0], left);
    EXPECT_EQ(out[1], right);
}

TEST(Pipeline, BlocksLongerThanTheEngineMaximumAreRenderedWhole)
{
    auto whole = makePrepared(16, 2);
    auto pieces = makePrepared(16, 2);
    const auto input = randomSignal(16, 20000, 5);

    const auto a = runBlocks(*whole, input, { 10000 });
    // Both runs have a border at sample 10000; only this one also splits at 4000 and 14000.
    const auto b = runBlocks(*pieces, input, { 4000, 6000 });
    EXPECT_EQ(a, b);

    // The end of a long block carries signal too (not stale or silent samples).
    double energy = 0.0;
    // The second block starts at 10000, so this range begins 8200 samples into it and runs to its
    // end.
    for (int i = 18200; i < 20000; ++i)
        energy += (double) a[0][(size_t) i] * a[0][(size_t) i];
    EXPECT_GT(energy, 0.0);
}

TEST(Pipeline, InputOrderIsSettledThenHeld)
{
    auto processor = makePrepared(4, 2);
    // Setting 2 asks for more than four inputs can supply, so it settles on 4 channels here; the
    // same setting gives 16 once 16 inputs are connected.
    ProcessorTestAccess::inputOrder(*processor) = 2;
    ProcessorTestAccess::inputOrderChanged(*processor) = true;
    juce::MidiBuffer midi;
    auto block = constantBlock(4, 256, 0.1f);
    processor->processBlock(block, midi);
    EXPECT_EQ(processor->getDiagnostics().numInputChannelsUsed, 4);

    // The host now delivers 16 inputs: 4 stay in use until the order is chosen again.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::ambisonic(3));
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(processor->setBusesLayout(layout));
    auto block16 = constantBlock(16, 256, 0.1f);
    processor->processBlock(block16, midi);
    EXPECT_EQ(processor->getDiagnostics().numInputChannelsUsed, 4);
    // Inputs above the order in use show no level.
    EXPECT_EQ(processor->getSnapshot().inputMeters[8], 0.0f);

    // Only this flag makes the processor settle the order again; the wider layout alone did not.
    // The block is reused after processing, but with two outputs its channel 8 still holds 0.1, so
    // that meter now rises.
    ProcessorTestAccess::inputOrderChanged(*processor) = true;
    processor->processBlock(block16, midi);
    EXPECT_EQ(processor->getDiagnostics().numInputChannelsUsed, 16);
    EXPECT_GT(processor->getSnapshot().inputMeters[8], 0.0f);
}

TEST(Pipeline, MeterLevelsAndBallistics)
{
    // The pairs fit (dB + 60) / 70 held within 0 to 1: a peak of 1.0 is 0 dB and gives 60 / 70,
    // and +10 dB reaches the top.
    const struct
    {
        float peak;
        float level;
    } levels[] = {
        { 0.0f, 0.0f },
        { 1.0f, 60.0f / 70.0f },
        { std::pow(10.0f, 0.5f), 1.0f },  // +10 dB
        { 10.0f, 1.0f },                  // above +10 dB
        { 0.001f, 0.0f },                 // -60 dB
        { std::pow(10.0f, -3.5f), 0.0f }, // -70 dB reads as silence
        { 1e-6f, 0.0f },
    };
    for (const auto& l : levels)
        EXPECT_NEAR(meterLevelFromPeak(l.peak), l.level, 1e-6f) << l.peak;

    // The first argument is the level shown so far. A higher level is taken at once, a lower one
    // is approached by a factor of 0.9: 0.7 falls to 0.63, not to 0.
    EXPECT_EQ(meterBallistics(0.2f, 0.7f), 0.7f);
    EXPECT_FLOAT_EQ(meterBallistics(0.7f, 0.0f), 0.63f);

    // Through the pipeline: a full-scale block then silence decays by 0.9 per block.
    auto processor = makePrepared(4, 2);
    juce::MidiBuffer midi;
    auto loud = constantBlock(4, 128, 1.0f);
    processor->processBlock(loud, midi);
    const float start = processor->getSnapshot().inputMeters[0];
    EXPECT_FLOAT_EQ(start, 60.0f / 70.0f);
    float expected = start;
    for (int i = 0; i < 5; ++i)
    {
        // A new silent block is needed each round, because the processed one holds output, which
        // would be metered as input the next time.
        auto quiet = constantBlock(4, 128, 0.0f);
        processor->processBlock(quiet, midi);
        // Rounding to float at every step follows a meter kept in single precision; rounding only
        // at the end could drift from it.
        expected = (float) (0.9 * (double) expected);
        EXPECT_FLOAT_EQ(processor->getSnapshot().inputMeters[0], expected);
    }
    for (int ch = 4; ch < 16; ++ch)
        EXPECT_EQ(processor->getSnapshot().inputMeters[(size_t) ch], 0.0f);
}

TEST(Pipeline, BassBoostRampsToItsTargetAndOffLeavesTheSignal)
{
    auto processor = makePrepared(4, 2);
    juce::MidiBuffer midi;

    // Boost setting 3 has a target of 4, which is added to the direct signal.
    processor->setBassBoost(3);
    auto block = constantBlock(4, 64, 0.0f);
    processor->processBlock(block, midi);
    // 64 steps of the one-pole glide from 0 toward 4.
    double expected = 0.0;
    // The first step gives 0.005 * 4 = 0.02, and after 64 steps the glide is at about 1.10. The
    // cast repeats the rounding of a value stored as float.
    for (int i = 0; i < 64; ++i)
        expected = (float) (0.995 * expected + 0.005 * 4.0);
    EXPECT_FLOAT_EQ(processor->getDiagnostics().bassCurrent, (float) expected);

    for (int i = 0; i < 20; ++i)
    {
        auto b = constantBlock(4, 512, 0.0f);
        processor->processBlock(b, midi);
    }
    // Single precision stalls the glide a few millionths short of 4 (each step
    // becomes smaller than the spacing of floats there), which is inaudible.
    EXPECT_NEAR(processor->getDiagnostics().bassCurrent, 4.0f, 1e-4f);

    // A low-frequency signal comes out about (1 + 4) times louder than without boost.
    auto boosted = makePrepared(4, 2);
    auto plain = makePrepared(4, 2);
    boosted->setBassBoost(3);
    const int length = 48000;
    std::vector<std::vector<float>> input(4, std::vector<float>((size_t) length, 0.0f));
    for (int i = 0; i < length; ++i)
        input[0][(size_t) i] = 0.05f * (float) std::sin(2.0 * Ambisonics::pi * 20.0 * i / 48000.0);
    const auto a = runBlocks(*boosted, input, { 512 });
    const auto b = runBlocks(*plain, input, { 512 });
    double ea = 0.0, eb = 0.0;
    // The first half is left out so that the glide has settled. The remaining 24000 samples hold
    // exactly ten cycles of 20 Hz, and the root of the energy ratio is the ratio of amplitudes.
    for (int i = length / 2; i < length; ++i)
    {
        ea += (double) a[0][(size_t) i] * a[0][(size_t) i];
        eb += (double) b[0][(size_t) i] * b[0][(size_t) i];
    }
    EXPECT_NEAR(std::sqrt(ea / eb), 5.0, 0.5);
}

TEST(Pipeline, GainGlidesPerSample)
{
    auto processor = makePrepared(4, 2);
    juce::MidiBuffer midi;
    processor->setParameterNotifyingHost(SferavoxProcessor::gainIndex, 0.0f);
    auto block = constantBlock(4, 100, 0.0f);
    processor->processBlock(block, midi);
    // The gain starts at unity and heads for 10^-4.5, which is -90 dB, at parameter 0. After 100
    // samples it has only come down to about 0.606, so a jump to the target would fail here.
    double expected = 1.0;
    for (int i = 0; i < 100; ++i)
        expected = (float) (0.005 * std::pow(10.0, -4.5) + 0.995 * expected);
    EXPECT_NEAR(processor->getDiagnostics().gainCurrent, (float) expected, 1e-7);
}

TEST(Pipeline, OutputsBeyondTheSecondAreSilentAndLissajousFollowsTheBlock)
{
    auto processor = makePrepared(16, 16);
    juce::MidiBuffer midi;
    auto block = constantBlock(16, 512, 0.25f);
    processor->processBlock(block, midi);
    for (int ch = 2; ch < 16; ++ch)
        EXPECT_EQ(block.getMagnitude(ch, 0, 512), 0.0f) << ch;
    // The count is the block length capped at 256: 512 gives 256, 100 gives 100 and 300 gives 256.
    EXPECT_EQ(processor->getSnapshot().lissajousCount, 256);

    auto small = constantBlock(16, 100, 0.25f);
    processor->processBlock(small, midi);
    EXPECT_EQ(processor->getSnapshot().lissajousCount, 100);
    auto medium = constantBlock(16, 300, 0.25f);
    processor->processBlock(medium, midi);
    EXPECT_EQ(processor->getSnapshot().lissajousCount, 256);

    // Points are output samples divided by the peak plus 0.05, so a block with a peak of 0 would
    // still have a divisor above zero. They are the first 256 samples of the block, one point per
    // sample.
    const float q = (float) ((double) processor->getSnapshot().lissajousPeak + 0.05);
    for (int j = 0; j < 256; ++j)
    {
        EXPECT_EQ(processor->getSnapshot().lissajousX[(size_t) j], medium.getSample(0, j) / q);
        EXPECT_EQ(processor->getSnapshot().lissajousY[(size_t) j], medium.getSample(1, j) / q);
    }
}

TEST(Pipeline, LissajousPeakIncludesInputChannelsBeyondTheOutputs)
{
    auto processor = makePrepared(16, 2);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block(16, 256);
    block.clear();
    // The negative sample shows that the peak is taken from magnitudes: -0.8 reads as 0.8.
    block.setSample(12, 40, -0.8f); // only an input channel beyond the outputs
    processor->processBlock(block, midi);
    EXPECT_EQ(processor->getSnapshot().lissajousPeak, 0.8f);
    // With two outputs there is nothing beyond them to clear.
    EXPECT_EQ(block.getSample(12, 40), -0.8f);
}

TEST(Pipeline, BypassPassesTheFirstTwoChannelsAndClearsTheRest)
{
    auto processor = makePrepared(9, 9);
    auto block = constantBlock(9, 128, 0.5f);
    juce::MidiBuffer midi;
    // No rendering takes place in bypass: the first two inputs come out as they went in, and
    // channels 2 to 8 are cleared.
    processor->processBlockBypassed(block, midi);
    EXPECT_EQ(block.getSample(0, 5), 0.5f);
    EXPECT_EQ(block.getSample(1, 5), 0.5f);
    for (int ch = 2; ch < 9; ++ch)
        EXPECT_EQ(block.getMagnitude(ch, 0, 128), 0.0f);
}

TEST(Pipeline, ProcessBlockNeverAllocates)
{
    for (const int inputs : { 4, 16, 25, 64 })
    {
        auto processor = makePrepared(inputs, 2);
        juce::AudioBuffer<float> buffer(inputs, 20000);
        juce::MidiBuffer midi;
        // Room for the events is reserved up front, and they are added outside the watch, so only
        // processBlock's own work is counted.
        midi.ensureSize(1024);

        // The lengths run from an empty block to 20000 samples and are not in order, so short
        // blocks also follow very long ones.
        for (const int n : { 1, 64, 500, 512, 8192, 10000, 20000, 0, 3 })
        {
            buffer.clear();
            buffer.setSample(0, 0, 0.5f);
            midi.addEvent(juce::MidiMessage::controllerEvent(3, 16, 99), 0);
            midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), 0);
            processor->setBassBoost(n % 4);
            processor->setParameterNotifyingHost(SferavoxProcessor::gainIndex, 0.5f + (float) (n % 3) * 0.1f);
            // The order moves between blocks too: chosen, automatic on a signal
            // of the highest connected order, and chosen again.
            ProcessorTestAccess::inputOrder(*processor) = n % 3 == 0 ? -1 : n % 7;
            // Raising the flag every time forces the order to be settled inside the watched call.
            // Lengths 0 and 3 select automatic, while 500 selects 500 % 7 = 3.
            ProcessorTestAccess::inputOrderChanged(*processor) = true;
            // This puts signal on the last connected input. It sits at index 1, so the 3-sample
            // block sees it while choosing the order automatically.
            buffer.setSample(inputs - 1, 1, 0.25f);

            // The view shares the samples of the large buffer and is built before the watch
            // starts, as setting up a buffer with many channels may allocate by itself.
            juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), inputs, n);
            AllocationCounter::ScopedWatch watch;
            processor->processBlock(view, midi);
            EXPECT_EQ(watch.total(), 0) << "block of " << n << " with " << inputs << " inputs";
        }
    }
}
