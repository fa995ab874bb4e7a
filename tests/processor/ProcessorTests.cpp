/*
 * Exercises a SferavoxProcessor from construction to destruction: its parameters, the mapping of
 * their values to engine targets, the channel layouts it accepts, and its set-up and shutdown.
 * Tests that need a processor build their own, bare or already prepared by makePrepared, so no
 * state passes from one test to another. A typical check sets a value through the processor and
 * reads the result back from a snapshot, the diagnostics or the engine. ProcessorTestAccess
 * reaches state the tests do not read through the processor itself. Targets are read without
 * running audio; only the prepare test processes a block.
 */
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/ProcessorTestUtils.h"

#include <cmath>

using namespace ProcessorTestUtils;

TEST(Processor, FreshInstanceReportsItsParameters)
{
    SferavoxProcessor processor;
    // The index-based parameter calls below are deprecated in JUCE. This macro and its END partner
    // save and restore the compiler's warning state, so the two must stay paired.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    struct Expected
    {
        const char* name;
        float value;
        const char* text;
    };
    // A row's position is its parameter index, so reordering the processor's parameters means
    // reordering these rows. Values are compared exactly, without a tolerance.
    const Expected expected[] = {
        { "Yaw", 0.5f, "0.5" }, { "Width", 1.0f, "1" }, { "Gain", 0.9f, "0.9" }, { "Pitch", 0.5f, "0.5" }, { "Roll", 0.5f, "0.5" }
    };

    ASSERT_EQ(processor.getNumParameters(), 5);
    const auto& parameters = processor.getParameters();
    // This has to be an ASSERT: JUCE's array gives a null pointer for an index past its end, and
    // the loop would dereference it.
    ASSERT_EQ(parameters.size(), 5);
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(processor.getParameterName(i), expected[i].name);
        EXPECT_EQ(processor.getParameter(i), expected[i].value);
        EXPECT_EQ(processor.getParameterDefaultValue(i), expected[i].value);
        EXPECT_EQ(processor.getParameterText(i), expected[i].text);

        // The parameter objects hosts see answer the same.
        auto* parameter = parameters[i];
        EXPECT_EQ(parameter->getName(100), expected[i].name);
        EXPECT_EQ(parameter->getValue(), expected[i].value);
        EXPECT_EQ(parameter->getDefaultValue(), expected[i].value);
        EXPECT_EQ(parameter->getCurrentValueAsText(), expected[i].text);
    }
    // Indices outside 0 to 4, on either side, give an empty string or zero.
    EXPECT_EQ(processor.getParameterName(5), "");
    EXPECT_EQ(processor.getParameter(5), 0.0f);
    EXPECT_EQ(processor.getParameterText(-1), "");
    EXPECT_EQ(processor.getParameterDefaultValue(7), 0.0f);
    processor.setParameter(5, 0.3f); // ignored
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    EXPECT_EQ(processor.getName(), "Sferavox HD");
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    // The name does not depend on the index: program 3 is beyond the single program reported above
    // and still gets it.
    EXPECT_EQ(processor.getProgramName(3), "Default");
    EXPECT_TRUE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    // The latency is already reported before prepareToPlay has been called. The prepare test
    // expects the same figure afterwards.
    EXPECT_EQ(processor.getLatencySamples(), 512);
    EXPECT_FALSE(processor.hasEditor()); // the plug-in adds its window (see the hosted tests)
    // -1 means that no order has been chosen, which is different from 0, the first order.
    EXPECT_EQ(processor.getSnapshot().inputOrder, -1);
    EXPECT_EQ(processor.getSnapshot().filterFamily, (int) Stellhorn);
    EXPECT_EQ(processor.getSnapshot().sampleRateHz, 44100);
    // The only parameter change so far went to an index that does not exist, so the flag does not
    // wait for a real one.
    EXPECT_TRUE(ProcessorTestAccess::needsGuiRefresh(processor).load());
}

// Digits beyond the sixth are rounded, so 0.123456789 ends in 7, and trailing zeros are dropped,
// so zero is a bare "0".
TEST(Processor, ParameterTextHasAtMostSixSignificantDigits)
{
    EXPECT_EQ(SferavoxParameter::formatValue(0.123456789f), "0.123457");
    EXPECT_EQ(SferavoxParameter::formatValue(0.75f), "0.75");
    EXPECT_EQ(SferavoxParameter::formatValue(0.0f), "0");
}

TEST(Processor, GainParameterMapsDecibelsToLinearGain)
{
    SferavoxProcessor processor;
    // From 0 upwards the expected gains lie on 10^(5 * (value - 0.9)): 0.9 gives unity, 0 gives
    // 10^-4.5 (-90 dB) and 1 gives 10^0.5 (+10 dB). Below 0 the curve stops and the gain is
    // exactly zero, where the formula would still give 10^-5.5 for -0.2.
    const struct
    {
        float value;
        float gain;
    } cases[] = {
        { 0.9f, 1.0f },
        { 0.0f, std::pow(10.0f, -4.5f) },
        { -0.2f, 0.0f },
        { 1.0f, std::pow(10.0f, 0.5f) },
    };
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    for (const auto& c : cases)
    {
        processor.setParameter(SferavoxProcessor::gainIndex, c.value);
        // The gain is computed, so a few units of rounding are allowed. The stored value on the
        // next line must come back exactly, even -0.2, which is not clamped to the 0 to 1 range.
        EXPECT_FLOAT_EQ(processor.getDiagnostics().gainTarget, c.gain) << c.value;
        EXPECT_EQ(processor.getParameter(SferavoxProcessor::gainIndex), c.value);
    }
    // The last case left the parameter at 1.0, so this is a real move back to the default.
    processor.setParameter(SferavoxProcessor::gainIndex, 0.9f);
    EXPECT_EQ(processor.getDiagnostics().gainTarget, 1.0f); // exactly unity at the default
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

TEST(Processor, RotationParametersDriveTheEngine)
{
    SferavoxProcessor processor;
    // The reference is taken before the changes, so the values below are read from the rotator the
    // engine already holds.
    auto& rotator = ProcessorTestAccess::engine(processor).getRotator();
    processor.setParameterNotifyingHost(SferavoxProcessor::yawIndex, 0.75f);
    processor.setParameterNotifyingHost(SferavoxProcessor::pitchIndex, 0.25f);
    processor.setParameterNotifyingHost(SferavoxProcessor::rollIndex, 1.0f);
    processor.setParameterNotifyingHost(SferavoxProcessor::widthIndex, 0.3f);
    // Yaw runs against its parameter, 0.5 - 0.75 = -0.25, while pitch and roll run with theirs:
    // 0.25 - 0.5 = -0.25 and 1.0 - 0.5 = 0.5. Width passes through unchanged.
    EXPECT_FLOAT_EQ(rotator.getYaw(), -0.25f);
    EXPECT_FLOAT_EQ(rotator.getPitch(), -0.25f);
    EXPECT_FLOAT_EQ(rotator.getRoll(), 0.5f);
    EXPECT_FLOAT_EQ(rotator.getWidth(), 0.3f);
}

TEST(Processor, BassBoostChoices)
{
    SferavoxProcessor processor;
    // The target is not simply the choice: 3 gives 4.0. Choices outside 0 to 3 turn the boost off
    // rather than going to the nearest end, and 0 is what gets stored for them.
    const struct
    {
        int choice;
        float target;
        int stored; // what plays, which is what the options panel shows and the state keeps
    } cases[] = { { 0, 0.0f, 0 }, { 1, 1.0f, 1 }, { 2, 2.0f, 2 }, { 3, 4.0f, 3 }, { 7, 0.0f, 0 }, { -1, 0.0f, 0 } };
    for (const auto& c : cases)
    {
        // Starting from the strongest boost shows that 0, 7 and -1 really switch it off. Without
        // this step, -1 would pass even if it were ignored, because 7 has already left the target
        // at 0.
        processor.setBassBoost(3);
        processor.setBassBoost(c.choice);
        EXPECT_EQ(processor.getDiagnostics().bassTarget, c.target) << c.choice;
        EXPECT_EQ(processor.getSnapshot().bassBoost, c.stored) << c.choice;
    }
}

TEST(Processor, InputConfigForChannelCount)
{
    // A layout with the head-locked pair counts as its field; counts no layout
    // offers (five inputs, say) count as first order.
    const std::pair<int, int> cases[] = { { 4, 0 }, { 5, 0 }, { 6, 0 }, { 9, 1 }, { 11, 1 }, { 16, 2 }, { 18, 2 }, { 17, 0 } };
    // The result is the order minus one: 9 = (2 + 1)^2 is second order and gives 1, and 11 = 9 + 2
    // gives the same. Matching is exact, so 17 falls back to 0 although it lies between 16 and 18.
    for (const auto& [inputs, expected] : cases)
        EXPECT_EQ(SferavoxProcessor::inputOrderForChannelCount(inputs), expected) << inputs;
}

TEST(Processor, PrepareTruncatesTheRateAndLeavesTheOrderAutomatic)
{
    // The fraction is chosen so that rounding would give 44101, which tells truncation apart from
    // rounding.
    auto processor = makePrepared(16, 2, 44100.9);
    EXPECT_EQ(processor->getSnapshot().sampleRateHz, 44100);
    EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(*processor).load());
    EXPECT_EQ(processor->getLatencySamples(), 512);

    // The choice stays "not chosen" (so a saved state keeps it): the order in use
    // starts at the lowest and follows the signal.
    EXPECT_EQ(processor->getSnapshot().inputOrder, -1);
    EXPECT_EQ(processor->getInputOrderInUse(), 0);
    juce::AudioBuffer<float> buffer(16, 64);
    // JUCE leaves the samples of a new buffer uninitialised. Leftover values in the higher
    // channels could raise the automatic order and spoil the check for 0 below.
    buffer.clear();
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
    EXPECT_EQ(processor->getSnapshot().inputOrder, -1);
    EXPECT_EQ(processor->getInputOrderInUse(), 0);
}

TEST(Processor, ReceiveThreadStartsOnceAndStopsWithTheProcessor)
{
    auto processor = makePrepared(4, 2);
    EXPECT_TRUE(processor->getLink().isOpen());
    // Preparing again with another rate and block size, with no release in between, must leave the
    // link open.
    processor->prepareToPlay(48000.0, 256);
    EXPECT_TRUE(processor->getLink().isOpen());

    // The clock covers the whole destruction, including the stop of the receive thread, so a
    // thread that is slow to notice the request to stop shows up here.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    processor.reset();
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - start, 250.0);
}

TEST(Processor, SupportsTheAmbisonicLayouts)
{
    SferavoxProcessor processor;
    auto layoutOf = [](const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        // One bus each way, since JUCE refuses a layout whose bus counts differ from the
        // processor's before it looks at the channels.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(in);
        layout.outputBuses.add(out);
        return layout;
    };
    using Set = juce::AudioChannelSet;
    // The input must have (n + 1)^2 channels for an order n from 1 to 7, or two more: 25 and 27
    // pass, 26 does not, and 81, which would be order 8, is refused. The output must have two
    // channels or as many as the input, so 66 to 64 fails. Counts decide, not names, which is why
    // 5.1 passes as 4 + 2.
    const struct
    {
        Set in, out;
        bool supported;
    } cases[] = {
        { Set::ambisonic(1), Set::stereo(), true },
        { Set::ambisonic(1), Set::ambisonic(1), true },
        { Set::ambisonic(2), Set::stereo(), true },
        { Set::ambisonic(2), Set::ambisonic(2), true },
        { Set::ambisonic(3), Set::stereo(), true },
        { Set::ambisonic(3), Set::ambisonic(3), true },
        { Set::discreteChannels(16), Set::discreteChannels(2), true },
        { Set::discreteChannels(9), Set::discreteChannels(9), true },
        { Set::ambisonic(3), Set::ambisonic(1), false },
        { Set::stereo(), Set::stereo(), false },
        // The field with the head-locked pair last: 6, 11 and 18 channels, whatever
        // a host names them; the sizes around them are no layout of ours.
        { Set::discreteChannels(6), Set::stereo(), true },
        { Set::discreteChannels(11), Set::stereo(), true },
        { Set::discreteChannels(18), Set::stereo(), true },
        { Set::discreteChannels(18), Set::discreteChannels(18), true },
        { Set::create5point1(), Set::stereo(), true },
        { Set::discreteChannels(6), Set::discreteChannels(4), false },
        { Set::discreteChannels(5), Set::stereo(), false },
        { Set::discreteChannels(7), Set::stereo(), false },
        { Set::discreteChannels(10), Set::stereo(), false },
        { Set::discreteChannels(12), Set::stereo(), false },
        { Set::discreteChannels(17), Set::stereo(), false },
        { Set::discreteChannels(19), Set::stereo(), false },
        { Set::discreteChannels(2), Set::stereo(), false },
        { Set::ambisonic(1), Set::mono(), false },
        // Orders 4..7: the framework's ambisonic sets (up to fifth order) and any
        // set of 25, 36, 49 or 64 channels, alone or with the pair last; an output
        // as wide as the input.
        { Set::ambisonic(4), Set::stereo(), true },
        { Set::ambisonic(5), Set::stereo(), true },
        { Set::ambisonic(5), Set::ambisonic(5), true },
        { Set::discreteChannels(25), Set::stereo(), true },
        { Set::discreteChannels(36), Set::discreteChannels(36), true },
        { Set::discreteChannels(49), Set::stereo(), true },
        { Set::discreteChannels(64), Set::stereo(), true },
        { Set::discreteChannels(64), Set::discreteChannels(64), true },
        { Set::discreteChannels(27), Set::stereo(), true },
        { Set::discreteChannels(38), Set::stereo(), true },
        { Set::discreteChannels(51), Set::stereo(), true },
        { Set::discreteChannels(66), Set::stereo(), true },
        { Set::discreteChannels(66), Set::discreteChannels(66), true },
        { Set::discreteChannels(64), Set::ambisonic(3), false },
        { Set::discreteChannels(66), Set::discreteChannels(64), false },
        { Set::discreteChannels(24), Set::stereo(), false },
        { Set::discreteChannels(26), Set::stereo(), false },
        { Set::discreteChannels(50), Set::stereo(), false },
        { Set::discreteChannels(63), Set::stereo(), false },
        { Set::discreteChannels(65), Set::stereo(), false },
        { Set::discreteChannels(67), Set::stereo(), false },
        { Set::discreteChannels(81), Set::stereo(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(processor.checkBusesLayoutSupported(layoutOf(c.in, c.out)), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST(Processor, HostAutomationAndGesturesGoThroughTheParameterObjects)
{
    SferavoxProcessor processor;
    NotificationCounter counter;
    auto* width = processor.getParameters()[SferavoxProcessor::widthIndex];
    width->addListener(&counter);

    // A host sets the value directly: the processor's own logic runs, no echo to the host.
    width->setValue(0.25f);
    // Setting the value on the parameter object reaches the engine at once, without a block being
    // processed.
    EXPECT_FLOAT_EQ(ProcessorTestAccess::engine(processor).getRotator().getWidth(), 0.25f);
    EXPECT_EQ(counter.changes, 0);

    // The editor or MIDI: value, engine and host notification, inside a gesture.
    processor.beginParameterChangeGesture(SferavoxProcessor::widthIndex);
    processor.setParameterNotifyingHost(SferavoxProcessor::widthIndex, 0.5f);
    processor.endParameterChangeGesture(SferavoxProcessor::widthIndex);
    // Exactly one notification: a second would mean that the parameter object and the processor
    // had both reported the same change.
    EXPECT_EQ(counter.changes, 1);
    EXPECT_EQ(counter.lastValue, 0.5f);
    EXPECT_EQ(counter.gestureStarts, 1);
    EXPECT_EQ(counter.gestureEnds, 1);
    EXPECT_FLOAT_EQ(ProcessorTestAccess::engine(processor).getRotator().getWidth(), 0.5f);
    // The text is made from the value passed in, not from the current 0.5; 100 is the maximum
    // length of the string.
    EXPECT_EQ(width->getText(0.123456789f, 100), "0.123457");
    // The counter is declared after the processor and so is destroyed first. It must be detached
    // here, or the parameter would keep a pointer to a dead listener.
    width->removeListener(&counter);
}
