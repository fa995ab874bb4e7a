// The head-locked stereo pair beside the field: where it comes from for each
// layout and choice, that it reaches its own ear unturned, aligned with the field
// and through the gain alone, the "Head-locked" bus, the automatic order, the
// state, hostile samples and the audio thread's allocations.

#include "tests/support/AllocationCounter.h"
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/ProcessorTestUtils.h"

#include "processor/ParameterMapping.h"

#include <cmath>
#include <limits>

using namespace ProcessorTestUtils;

namespace
{
using Set = juce::AudioChannelSet;
constexpr int latency = SferavoxProcessor::latencySamples;

// A processor with `mainInputs` discrete channels on its main bus (ambisonic sets
// for 4, 9 and 16 when `ambisonicSet`, discrete above), stereo out, prepared at 48 kHz. With
// `withPairBus` it has the buses of the VST3 plug-in and the "Head-locked" bus on.
std::unique_ptr<SferavoxProcessor> makeProcessor(int mainInputs, bool withPairBus = false, bool ambisonicSet = false)
{
    auto processor = std::make_unique<SferavoxProcessor>(SferavoxProcessor::linkDisabled, SferavoxProcessor::defaultLinkRemotePort,
                                                         withPairBus ? juce::AudioProcessor::wrapperType_VST3
                                                                     : juce::AudioProcessor::wrapperType_Undefined);
    const int order = Ambisonics::orderOfChannel(mainInputs - 1);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(ambisonicSet && mainInputs <= 16 ? Set::ambisonic(order) : Set::discreteChannels(mainInputs));
    if (withPairBus)
        layout.inputBuses.add(Set::stereo());
    layout.outputBuses.add(Set::stereo());
    EXPECT_TRUE(processor->setBusesLayout(layout));
    processor->setRateAndBufferSizeDetails(48000.0, 512);
    processor->prepareToPlay(48000.0, 512);
    return processor;
}

std::vector<std::vector<float>> silence(int channels, int length)
{
    return std::vector<std::vector<float>>((size_t) channels, std::vector<float>((size_t) length, 0.0f));
}

void setOrientation(SferavoxProcessor& processor, double yaw, double pitch, double roll)
{
    processor.setParameter(SferavoxProcessor::yawIndex, ParameterMapping::degreesToParameter(yaw));
    processor.setParameter(SferavoxProcessor::pitchIndex, ParameterMapping::degreesToParameter(pitch));
    processor.setParameter(SferavoxProcessor::rollIndex, ParameterMapping::degreesToParameter(roll));
}

// Where a response arrives: its first sample above -80 dB of its peak. The
// decoder filters start there (tap 0); the convolution's rounding noise before it
// lies below -100 dB. (The built-in filters' main lobe follows about 2 ms later,
// as a measured head's does.)
int onsetOf(const std::vector<float>& x)
{
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::abs(v));
    for (size_t i = 0; i < x.size(); ++i)
        if (peak > 0.0f && std::abs(x[i]) >= 1.0e-4f * peak)
            return (int) i;
    return -1;
}

double energyOf(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    return sum;
}

// `x` delayed by the latency, `scale` times: what the pair alone must give an ear.
std::vector<float> delayed(const std::vector<float>& x, float scale = 1.0f)
{
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = (size_t) latency; i < x.size(); ++i)
        y[i] = x[i - (size_t) latency] * scale;
    return y;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0)
{
    float largest = 0.0f;
    for (size_t i = from; i < a.size(); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}
} // namespace

//==============================================================================
TEST(HeadLocked, ClicksReachTheirOwnEarUnturnedAndAlignedWithTheField)
{
    const struct
    {
        double yaw, pitch, roll;
    } orientations[] = { { 0, 0, 0 }, { 90, 0, 0 }, { 180, 0, 0 }, { -90, 0, 0 }, { 0, 40, 0 }, { 0, 0, -60 }, { 135, -30, 75 } };
    constexpr int length = 4096, at = 700;

    for (const int inputs : { 6, 11, 18, 27, 38, 51, 66 })
    {
        for (const auto& o : orientations)
        {
            SCOPED_TRACE(juce::String(inputs) + " channels, yaw " + juce::String(o.yaw) + ", pitch " + juce::String(o.pitch) + ", roll " +
                         juce::String(o.roll));
            auto processor = makeProcessor(inputs);
            setOrientation(*processor, o.yaw, o.pitch, o.roll);

            // One click through W: where the field arrives.
            auto field = silence(inputs, length);
            field[0][at] = 0.5f;
            const auto fieldOut = runBlocks(*processor, field, { 256 });
            const int fieldOnset = std::min(onsetOf(fieldOut[0]), onsetOf(fieldOut[1]));
            EXPECT_EQ(fieldOnset, at + latency);

            // Each of the pair's channels to its own ear alone, at that sample, whole.
            for (int side = 0; side < 2; ++side)
            {
                auto pair = silence(inputs, length);
                pair[(size_t) (inputs - 2 + side)][at] = 0.5f;
                const auto out = runBlocks(*processor, pair, { 256 });
                EXPECT_EQ(out[(size_t) side][(size_t) fieldOnset], 0.5f) << "side " << side;
                EXPECT_EQ(energyOf(out[(size_t) side]), 0.25) << "side " << side;
                EXPECT_EQ(energyOf(out[(size_t) (1 - side)]), 0.0) << "side " << side;
            }
        }
    }
}

TEST(HeadLocked, TheFieldTurnsAndThePairDoesNot)
{
    // A first-order source on the left (ACN W, Y) and a noise pair.
    constexpr int length = 8192;
    const auto noise = randomSignal(2, length, 7);
    std::vector<std::vector<float>> pairOut[4];
    double leftMinusRight[4];
    const double yaws[] = { 0, 90, 180, -90 };
    for (int k = 0; k < 4; ++k)
    {
        auto processor = makeProcessor(6);
        setOrientation(*processor, yaws[k], 0, 0);
        auto field = silence(6, length);
        for (int i = 0; i < length; ++i)
            field[0][(size_t) i] = field[1][(size_t) i] = noise[0][(size_t) i];
        const auto fieldOut = runBlocks(*processor, field, { 512 });
        leftMinusRight[k] = 10.0 * std::log10(energyOf(fieldOut[0]) / energyOf(fieldOut[1]));

        // A processor of its own: the field's tail would add to the pair.
        auto pairOnly = makeProcessor(6);
        setOrientation(*pairOnly, yaws[k], 0, 0);
        auto pair = silence(6, length);
        pair[4] = noise[0];
        pair[5] = noise[1];
        pairOut[k] = runBlocks(*pairOnly, pair, { 512 });
    }
    // The source is on the left, behind the listener's right after half a turn,
    // and in front or behind (near balance) a quarter turn either way.
    EXPECT_GT(leftMinusRight[0], 6.0);
    EXPECT_LT(leftMinusRight[2], -6.0);
    EXPECT_LT(std::abs(leftMinusRight[1]), 3.0);
    EXPECT_LT(std::abs(leftMinusRight[3]), 3.0);
    for (int k = 0; k < 4; ++k)
    {
        SCOPED_TRACE(yaws[k]);
        EXPECT_EQ(pairOut[k][0], delayed(noise[0]));
        EXPECT_EQ(pairOut[k][1], delayed(noise[1]));
    }
}

TEST(HeadLocked, GainAppliesToThePairAndWidthAndBassBoostDoNot)
{
    constexpr int settle = 6000, length = 8192;
    const auto noise = randomSignal(2, length, 11);
    const struct
    {
        const char* what;
        float gainDb;
        float widthPercent;
        int bass;
    } cases[] = {
        { "defaults", 0.0f, 100.0f, 0 },      { "width 0", 0.0f, 0.0f, 0 },      { "bass +9 dB", 0.0f, 100.0f, 3 },
        { "gain -20 dB", -20.0f, 100.0f, 0 }, { "gain +6 dB", 6.0f, 100.0f, 0 }, { "all", -20.0f, 30.0f, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto processor = makeProcessor(18);
        const float gain = ParameterMapping::decibelsToParameter(c.gainDb);
        // The decibels that the parameter holds, as an amplitude.
        const auto scale = (float) std::pow(10.0, ParameterMapping::parameterToDecibels(gain) / 20.0);
        processor->setParameter(SferavoxProcessor::gainIndex, gain);
        processor->setParameter(SferavoxProcessor::widthIndex, ParameterMapping::percentToParameter(c.widthPercent));
        processor->setBassBoost(c.bass);
        runBlocks(*processor, silence(18, settle), { 512 }); // the gain and bass glide there

        auto pair = silence(18, length);
        pair[16] = noise[0];
        pair[17] = noise[1];
        const auto out = runBlocks(*processor, pair, { 480 });
        for (int e = 0; e < 2; ++e)
        {
            const auto expected = delayed(noise[(size_t) e], scale);
            // The gain's float glide may settle a few parts in 100000 short of it.
            EXPECT_LT(largestDifference(out[(size_t) e], expected), 3e-5f * scale) << "ear " << e;
        }
    }

    // The same settings still shape the field: bass boost raises a low tone in it.
    auto plain = makeProcessor(18);
    auto boosted = makeProcessor(18);
    boosted->setBassBoost(3);
    auto tone = silence(18, length);
    for (int i = 0; i < length; ++i)
        tone[0][(size_t) i] = 0.3f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 40.0 * i / 48000.0);
    EXPECT_GT(energyOf(runBlocks(*boosted, tone, { 512 })[0]), 2.0 * energyOf(runBlocks(*plain, tone, { 512 })[0]));
}

TEST(HeadLocked, TheOutputMetersAndTheGoniometerShowThePair)
{
    // The pair's left channel alone: the left meter and the goniometer's x move,
    // the right meter and y stay at rest.
    auto processor = makeProcessor(6);
    auto input = silence(6, 1024);
    std::fill(input[4].begin(), input[4].end(), 0.5f);
    runBlocks(*processor, input, { 512 }); // the second block holds the pair's first 512 samples
    const auto view = processor->getSnapshot();
    EXPECT_FLOAT_EQ(view.outputMeters[0], meterLevelFromPeak(0.5f));
    EXPECT_EQ(view.outputMeters[1], 0.0f);
    EXPECT_EQ(view.lissajousPeak, 0.5f);
    const float q = (float) (0.5 + 0.05);
    EXPECT_EQ(view.lissajousX[(size_t) view.lissajousCount - 1], 0.5f / q);
    EXPECT_EQ(view.lissajousY[(size_t) view.lissajousCount - 1], 0.0f);
    // The pair is no field channel: the input meters stay at rest.
    for (float level : view.inputMeters)
        EXPECT_EQ(level, 0.0f);
}

//==============================================================================
TEST(HeadLocked, WhereThePairComesFromForEachLayoutAndChoice)
{
    constexpr int automatic = -1;
    const struct
    {
        int inputs;
        bool ambisonicSet;
        int order;
        bool headLocked;
        int pair; // first channel that plays as the pair, or -1
    } cases[] = {
        { 6, false, automatic, false, 4 },
        { 11, false, automatic, false, 9 },
        { 18, false, automatic, false, 16 },
        { 4, true, automatic, false, -1 },
        { 9, true, automatic, false, -1 },
        { 16, true, automatic, false, -1 },
        // A choice with the pair on a layout with one: always its last two channels.
        { 6, false, 0, true, 4 },
        { 6, false, 2, true, 4 },
        { 11, false, 1, true, 9 },
        { 18, false, 0, true, 16 },
        { 18, false, 2, true, 16 },
        // An order alone switches the pair off.
        { 6, false, 0, false, -1 },
        { 11, false, 1, false, -1 },
        { 18, false, 2, false, -1 },
        // On a bus without a pair: the two channels after the chosen order's field.
        { 9, true, 0, true, 4 },
        { 16, true, 0, true, 4 },
        { 16, true, 1, true, 9 },
        { 16, true, 2, true, -1 },
        { 9, true, 1, true, -1 },
        { 4, true, 0, true, -1 },
        // The automatic choice ignores a stored pair flag.
        { 16, true, automatic, true, -1 },
        // Orders 4..7 alike: the pair last on their head-locked layouts, after the
        // chosen order's field on a wider bus.
        { 27, false, automatic, false, 25 },
        { 38, false, automatic, false, 36 },
        { 51, false, automatic, false, 49 },
        { 66, false, automatic, false, 64 },
        { 25, true, automatic, false, -1 },
        { 64, true, automatic, false, -1 },
        { 66, false, 6, true, 64 },
        { 66, false, 2, true, 64 },
        { 66, false, 6, false, -1 },
        { 27, false, 3, true, 25 },
        { 64, true, 3, true, 25 },
        { 64, true, 4, true, 36 },
        { 64, true, 5, true, 49 },
        { 64, true, 6, true, -1 },
        { 25, true, 2, true, 16 },
        { 25, true, 3, true, -1 },
        { 64, true, automatic, true, -1 },
    };
    constexpr int length = 2048, at = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.inputs) + " channels, order " + juce::String(c.order) + (c.headLocked ? " + pair" : ""));
        auto processor = makeProcessor(c.inputs, false, c.ambisonicSet);
        processor->chooseInputFormat(c.order, c.headLocked);
        EXPECT_EQ(processor->getPairChannelInUse(), c.pair);

        // Clicks on every pair of neighbouring channels that could hold the pair;
        // the one that plays arrives whole in its ears, 0.5 left and -0.25 right.
        for (int first = 4; first + 2 <= c.inputs; ++first)
        {
            auto input = silence(c.inputs, length);
            input[(size_t) first][at] = 0.5f;
            input[(size_t) first + 1][at + 50] = -0.25f;
            const auto out = runBlocks(*processor, input, { 512 });
            const bool plays = out[0][at + latency] == 0.5f && out[1][at + 50 + latency] == -0.25f && out[1][at + latency] == 0.0f &&
                               out[0][at + 50 + latency] == 0.0f;
            EXPECT_EQ(plays, first == c.pair) << "channels " << first << ", " << first + 1;
        }
    }
}

TEST(HeadLocked, TheAutomaticOrderNeverCountsThePair)
{
    const struct
    {
        int inputs;
        int channel; // given a signal beside the pair
        int expected;
    } cases[] = {
        { 6, -1, 0 },  { 6, 3, 0 },   { 11, -1, 0 }, { 11, 4, 1 },  { 11, 8, 1 },  { 18, -1, 0 },
        { 18, 8, 1 },  { 18, 9, 2 },  { 18, 15, 2 }, { 27, 16, 3 }, { 27, 24, 3 }, { 38, 25, 4 },
        { 51, 36, 5 }, { 51, 48, 5 }, { 66, -1, 0 }, { 66, 15, 2 }, { 66, 49, 6 }, { 66, 63, 6 },
    };
    const auto noise = randomSignal(3, 4096, 3, 0.8f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.inputs) + " channels, signal on " + juce::String(c.channel));
        auto processor = makeProcessor(c.inputs);
        auto input = silence(c.inputs, 4096);
        input[(size_t) c.inputs - 2] = noise[0];
        input[(size_t) c.inputs - 1] = noise[1];
        input[0] = noise[2];
        if (c.channel >= 0)
            input[(size_t) c.channel] = noise[2];
        const auto out = runBlocks(*processor, input, { 512 });
        EXPECT_EQ(processor->getInputOrderInUse(), c.expected);
        EXPECT_LE(processor->getDiagnostics().numInputChannelsUsed, c.inputs - 2);
        EXPECT_GT(energyOf(out[0]), 0.0);
    }
}

//==============================================================================
TEST(HeadLocked, BusesOfEachFormat)
{
    const struct
    {
        juce::AudioProcessor::WrapperType format;
        int buses, inputs;
    } cases[] = {
        { juce::AudioProcessor::wrapperType_Undefined, 1, 16 }, // the renderer, tests
        { juce::AudioProcessor::wrapperType_VST3, 2, 16 },      // the pair's bus is off at first
        { juce::AudioProcessor::wrapperType_LV2, 1, 64 },       // the wrapper enables every bus
        { juce::AudioProcessor::wrapperType_Standalone, 1, 66 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE((int) c.format);
        SferavoxProcessor processor(SferavoxProcessor::linkDisabled, SferavoxProcessor::defaultLinkRemotePort, c.format);
        EXPECT_EQ(processor.getBusCount(true), c.buses);
        EXPECT_EQ(processor.getTotalNumInputChannels(), c.inputs);
        EXPECT_EQ(processor.getTotalNumOutputChannels(), 2);
        if (c.buses == 2)
        {
            EXPECT_EQ(processor.getBus(true, 1)->getName(), "Head-locked");
            EXPECT_FALSE(processor.isHeadLockedBusEnabled());
            EXPECT_EQ(processor.getBus(true, 1)->getDefaultLayout(), Set::stereo());
        }
    }

    SferavoxProcessor vst3(SferavoxProcessor::linkDisabled, SferavoxProcessor::defaultLinkRemotePort,
                           juce::AudioProcessor::wrapperType_VST3);
    const auto layoutOf = [](const Set& main, const Set& pair)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(main);
        layout.inputBuses.add(pair);
        layout.outputBuses.add(Set::stereo());
        return layout;
    };
    const struct
    {
        Set main, pair;
        bool supported;
    } layouts[] = {
        { Set::ambisonic(3), Set::disabled(), true },           { Set::ambisonic(3), Set::stereo(), true },
        { Set::ambisonic(1), Set::discreteChannels(2), true },  { Set::discreteChannels(18), Set::stereo(), true },
        { Set::discreteChannels(6), Set::disabled(), true },    { Set::ambisonic(3), Set::mono(), false },
        { Set::ambisonic(3), Set::discreteChannels(3), false }, { Set::discreteChannels(17), Set::stereo(), false },
        { Set::discreteChannels(64), Set::stereo(), true },     { Set::discreteChannels(51), Set::disabled(), true },
        { Set::discreteChannels(66), Set::stereo(), true },     { Set::discreteChannels(65), Set::stereo(), false },
    };
    for (const auto& l : layouts)
        EXPECT_EQ(vst3.checkBusesLayoutSupported(layoutOf(l.main, l.pair)), l.supported)
            << l.main.getDescription() << " + " << l.pair.getDescription();
    EXPECT_TRUE(vst3.enableAllBuses());
    EXPECT_TRUE(vst3.isHeadLockedBusEnabled());
    EXPECT_EQ(vst3.getTotalNumInputChannels(), 18);
}

TEST(HeadLocked, ThePairBusPlaysAndAddsToTheMainBusPair)
{
    constexpr int length = 4096;
    const auto noise = randomSignal(4, length, 21);
    for (const int inputs : { 16, 18 })
    {
        SCOPED_TRACE(inputs);
        auto processor = makeProcessor(inputs, true, inputs == 16);
        ASSERT_EQ(processor->getTotalNumInputChannels(), inputs + 2);
        auto input = silence(inputs + 2, length);
        input[(size_t) inputs] = noise[0];
        input[(size_t) inputs + 1] = noise[1];
        if (inputs == 18)
        {
            input[16] = noise[2];
            input[17] = noise[3];
        }
        const auto out = runBlocks(*processor, input, { 300 });
        for (int e = 0; e < 2; ++e)
        {
            auto expected = delayed(noise[(size_t) e]);
            if (inputs == 18)
            {
                const auto main = delayed(noise[(size_t) e + 2]);
                for (size_t i = 0; i < expected.size(); ++i)
                    expected[i] += main[i];
            }
            EXPECT_LT(largestDifference(out[(size_t) e], expected), 1e-7f) << "ear " << e;
        }
        // The automatic order heard nothing of either pair.
        EXPECT_EQ(processor->getInputOrderInUse(), 0);
    }
}

//==============================================================================
TEST(HeadLocked, NonFiniteSamplesInThePairAreSilence)
{
    constexpr int length = 3000;
    const float values[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::signaling_NaN() };
    for (const bool fromBus : { false, true })
    {
        SCOPED_TRACE(fromBus ? "the Head-locked bus" : "the main bus");
        auto processor = makeProcessor(fromBus ? 16 : 6, fromBus, fromBus);
        const int first = fromBus ? 16 : 4;
        auto noise = randomSignal(2, length, 5);
        auto input = silence(first + 2, length);
        input[(size_t) first] = noise[0];
        input[(size_t) first + 1] = noise[1];
        int injected = 0;
        for (int i = 10; i < length; i += 97, ++injected)
        {
            const size_t e = (size_t) (injected % 2);
            input[(size_t) first + e][(size_t) i] = values[injected % 4];
            noise[e][(size_t) i] = 0.0f;
        }
        const auto out = runBlocks(*processor, input, { 256, 1000 });
        for (int e = 0; e < 2; ++e)
        {
            for (float v : out[(size_t) e])
                ASSERT_TRUE(std::isfinite(v));
            EXPECT_LT(largestDifference(out[(size_t) e], delayed(noise[(size_t) e])), 1e-7f);
        }
        EXPECT_EQ(processor->getDiagnostics().nonFiniteInputSamples, injected);
        EXPECT_EQ(processor->getDiagnostics().nonFiniteOutputBlocks, 0);
    }
}

TEST(HeadLocked, APairAtTheFloatLimitLeavesSilenceAndTheNextBlocksAreSound)
{
    // Finite samples that overflow through +10 dB: that block is silence, and
    // what the delay line held of them does not come back later.
    auto processor = makeProcessor(6);
    processor->setParameter(SferavoxProcessor::gainIndex, 1.0f);
    runBlocks(*processor, silence(6, 6000), { 512 });
    auto input = silence(6, 512);
    input[4].assign(512, std::numeric_limits<float>::max());
    runBlocks(*processor, input, { 512 });
    runBlocks(*processor, silence(6, 512), { 512 }); // the loud samples leave the delay now
    EXPECT_GE(processor->getDiagnostics().nonFiniteOutputBlocks, 1);
    const auto after = runBlocks(*processor, silence(6, 2048), { 512 });
    EXPECT_EQ(energyOf(after[0]) + energyOf(after[1]), 0.0);
}

TEST(HeadLocked, ProcessBlockNeverAllocatesWithThePair)
{
    for (const auto& [inputs, pairBus] : { std::pair{ 18, false }, std::pair{ 18, true }, std::pair{ 66, false }, std::pair{ 66, true } })
    {
        auto processor = makeProcessor(inputs, pairBus);
        const int channels = processor->getTotalNumInputChannels();
        juce::AudioBuffer<float> buffer(channels, 20000);
        juce::MidiBuffer midi;
        midi.ensureSize(1024);
        int round = 0;
        for (const int n : { 1, 64, 500, 512, 8192, 10000, 20000, 0, 3, 777 })
        {
            buffer.clear();
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample(ch, 0, 0.5f);
            buffer.setSample(inputs - 1, 0, std::numeric_limits<float>::quiet_NaN());
            // Switching the pair on and off and the order between blocks.
            processor->chooseInputFormat(round % 3 == 2 ? (inputs > 18 ? round % 7 : 2) : -1, round % 2 == 0);
            processor->setBassBoost(n % 4);
            ++round;

            juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), channels, n);
            AllocationCounter::ScopedWatch watch;
            processor->processBlock(view, midi);
            EXPECT_EQ(watch.total(), 0) << inputs << " channels, block of " << n << (pairBus ? " with the Head-locked bus" : "");
        }
    }
}

//==============================================================================
TEST(HeadLocked, TheChoiceTravelsInTheStateAndDefaultChunksStayAsTheyWere)
{
    const auto chunkOf = [](SferavoxProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation(block);
        return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, (int) block.getSize() - 9);
    };
    SferavoxProcessor fresh;
    const auto defaultChunk = chunkOf(fresh);
    EXPECT_FALSE(defaultChunk.contains("idxHeadLocked"));

    const struct
    {
        int order;
        bool headLocked, stored;
    } cases[] = {
        { 0, true, true }, { 1, true, true },   { 2, true, true },   { 3, true, true },   { 4, true, true },   { 5, true, true },
        { 6, true, true }, { 0, false, false }, { 2, false, false }, { 3, false, false }, { 6, false, false }, { -1, true, false }
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.order) + (c.headLocked ? " + pair" : ""));
        SferavoxProcessor source;
        source.chooseInputFormat(c.order, c.headLocked);
        const auto chunk = chunkOf(source);
        EXPECT_EQ(chunk.endsWith("<idxHeadLocked>1</idxHeadLocked></Root>"), c.stored);
        if (! c.stored)
        {
            EXPECT_EQ(chunk, defaultChunk.replace("<idxInputConfig>-1<", "<idxInputConfig>" + juce::String(c.order) + "<"));
        }

        juce::MemoryBlock block;
        source.getStateInformation(block);
        SferavoxProcessor restored;
        restored.chooseInputFormat(1, true); // what the restore replaces
        restored.setStateInformation(block.getData(), (int) block.getSize());
        EXPECT_EQ(restored.getSnapshot().inputOrder, c.order);
        EXPECT_EQ(restored.isHeadLockedChosen(), c.stored);
        EXPECT_EQ(chunkOf(restored), chunk);
    }
}

TEST(HeadLocked, HostileStoredChoicesAreNotChosen)
{
    const struct
    {
        const char* idxInputConfig;
        const char* idxHeadLocked; // nullptr: no element
        bool chosen;
    } cases[] = {
        { "2", "1", true },      { "2", " 1", true },           { "2", "0", false },
        { "2", "2", false },     { "2", "-1", false },          { "2", "", false },
        { "2", "yes", false },   { "2", "99999999999", false }, { "2", "4294967297", false },
        { "2", nullptr, false }, { "-1", "1", false },          { "7", "1", false },
        { "3", "1", true },      { "1", "1.5", true },          { "6", "1", true },
        { "6", "0", false },     { "-2", "1", false },          { "99999999999", "1", false },
        { "four", "1", true }, // no number reads as 0, the first order, as it always did
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.idxInputConfig) + " / " + (c.idxHeadLocked != nullptr ? c.idxHeadLocked : "none"));
        juce::String document = "<Root><idxInputConfig>" + juce::String(c.idxInputConfig) + "</idxInputConfig>";
        if (c.idxHeadLocked != nullptr)
            document << "<idxHeadLocked>" << c.idxHeadLocked << "</idxHeadLocked>";
        document << "</Root>";
        juce::MemoryBlock block;
        block.append("\x56\x43\x32\x21", 4);
        const auto length = (juce::uint32) document.getNumBytesAsUTF8();
        const juce::uint32 littleEndianLength = juce::ByteOrder::swapIfBigEndian(length);
        block.append(&littleEndianLength, 4);
        block.append(document.toRawUTF8(), length + 1);

        auto processor = makeProcessor(16, false, true);
        processor->chooseInputFormat(0, true);
        processor->setStateInformation(block.getData(), (int) block.getSize());
        EXPECT_EQ(processor->isHeadLockedChosen(), c.chosen);
        juce::MemoryBlock saved;
        processor->getStateInformation(saved);
        EXPECT_EQ(
            juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8, (int) saved.getSize() - 9).contains("idxHeadLocked"),
            c.chosen);
    }
}
