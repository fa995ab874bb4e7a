/*
 * Plays MIDI buffers through processBlock and checks how controllers 16, 17 and 18 set yaw, pitch
 * and roll, and how 48, 49 and 50 refine them to 14 bits. A fixture prepares a processor and
 * attaches one counter to each parameter, so tests can read both the resulting value and the
 * number of notifications. Events go in through one helper, which renders a silent block and
 * requires the buffer to come back empty. The coarse part of a value is remembered per channel and
 * controller, so the order of events matters within a block and across blocks.
 */
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/ProcessorTestUtils.h"

using namespace ProcessorTestUtils;

namespace
{
// The counters sit at the same index as their parameter, so counters[yawIndex] counts the changes
// of yaw alone.
struct MidiFixture : testing::Test
{
    void SetUp() override
    {
        processor = makePrepared(4, 2);
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            processor->getParameters()[i]->addListener(&counters[(size_t) i]);
    }

    void TearDown() override
    {
        // The parameters hold pointers to the counters, and the counters are destroyed before the
        // processor because they are declared after it. Detaching here keeps a dying processor
        // from reaching dead listeners.
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            processor->getParameters()[i]->removeListener(&counters[(size_t) i]);
    }

    // Event times must lie inside the 128 samples of the block; the tests use 0 to 100.
    void play(juce::MidiBuffer& midi)
    {
        juce::AudioBuffer<float> buffer(4, 128);
        buffer.clear();
        processor->processBlock(buffer, midi);
        EXPECT_TRUE(midi.isEmpty());
    }

    std::unique_ptr<SferavoxProcessor> processor;
    std::array<NotificationCounter, SferavoxProcessor::numParameters> counters;
};
} // namespace

TEST_F(MidiFixture, ControllersSixteenToEighteenTurnTheFieldOnAnyChannel)
{
    juce::MidiBuffer midi;
    // Channel 10 moves yaw and channel 1 moves roll in the same block: 127 / 127 gives 1.0 and 64
    // / 127 about 0.504.
    midi.addEvent(juce::MidiMessage::controllerEvent(10, 16, 127), 5);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 18, 64), 9);
    play(midi);

    EXPECT_EQ(processor->getParameters()[SferavoxProcessor::yawIndex]->getValue(), 1.0f);
    EXPECT_EQ(counters[SferavoxProcessor::yawIndex].changes, 1);
    EXPECT_FLOAT_EQ(processor->getParameters()[SferavoxProcessor::rollIndex]->getValue(), 64.0f / 127.0f);
    EXPECT_EQ(counters[SferavoxProcessor::rollIndex].changes, 1);
    // The new yaw has already reached the engine's rotator when processBlock returns: parameter
    // 1.0 arrives there as -0.5.
    EXPECT_FLOAT_EQ(ProcessorTestAccess::engine(*processor).getRotator().getYaw(), -0.5f);
    EXPECT_TRUE(ProcessorTestAccess::needsGuiRefresh(*processor).load());
}

TEST_F(MidiFixture, LaterMessagesOverrideEarlierOnesAndEachIsNotified)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 17, 0), 0);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 17, 127), 100);
    play(midi);
    EXPECT_EQ(processor->getParameters()[SferavoxProcessor::pitchIndex]->getValue(), 1.0f);
    // Both events lie in one block, yet the step to 0 and the step to 1.0 are notified separately
    // rather than merged into the last value.
    EXPECT_EQ(counters[SferavoxProcessor::pitchIndex].changes, 2);
}

TEST_F(MidiFixture, OtherMessagesChangeNothingAndAreConsumed)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 100), 0);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 7, 100), 0); // no controller moves width or gain
    // Note 16 and program 16 carry the number of the yaw controller, so the kind of message has to
    // be checked as well as its number.
    midi.addEvent(juce::MidiMessage::noteOn(1, 16, (juce::uint8) 100), 0);
    midi.addEvent(juce::MidiMessage::pitchWheel(1, 9000), 0);
    midi.addEvent(juce::MidiMessage::midiClock(), 0);
    midi.addEvent(juce::MidiMessage::programChange(1, 16), 0);
    play(midi);

    for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
    {
        EXPECT_EQ(counters[(size_t) i].changes, 0) << i;
        EXPECT_EQ(processor->getParameters()[i]->getValue(), SferavoxProcessor::getParameterDefaultFor(i)) << i;
    }

    juce::MidiBuffer empty;
    play(empty);
    for (const auto& counter : counters)
        EXPECT_EQ(counter.changes, 0);
}

TEST_F(MidiFixture, FinePartsAfterCoarsePartsGiveFourteenBitValues)
{
    struct Controller
    {
        int channel, number, value;
    };
    struct Case
    {
        const char* name;
        std::vector<Controller> sequence;
        float yaw, pitch, roll; // expected; the defaults are 0.5
    };
    // A coarse 64 with a fine 0 gives 8192 / 16383, about 0.50003, while the coarse 64 alone gives
    // 64 / 127, about 0.504. The two scales meet only at the ends.
    const auto v14 = [](int msb, int lsb) { return (float) (msb * 128 + lsb) / 16383.0f; };
    // A fine part counts only after a coarse part of the same controller on the same channel. In
    // "interleaved channels", channel 1 sends 49 without an earlier 17, so its 9 is dropped, while
    // channel 2 pairs 40 with 11 for a pitch of 5131 / 16383.
    const Case cases[] = {
        { "coarse only", { { 1, 16, 64 }, { 2, 17, 127 }, { 16, 18, 1 } }, 64.0f / 127.0f, 1.0f, 1.0f / 127.0f },
        { "coarse and fine", { { 1, 16, 64 }, { 1, 48, 0 } }, v14(64, 0), 0.5f, 0.5f },
        { "all three at 14 bits",
          { { 3, 16, 127 }, { 3, 48, 127 }, { 3, 17, 0 }, { 3, 49, 1 }, { 3, 18, 32 }, { 3, 50, 100 } },
          1.0f,
          v14(0, 1),
          v14(32, 100) },
        { "fine without coarse", { { 1, 48, 100 }, { 1, 50, 5 } }, 0.5f, 0.5f, 0.5f },
        { "fine on another channel", { { 1, 16, 64 }, { 2, 48, 100 } }, 64.0f / 127.0f, 0.5f, 0.5f },
        { "fine of another controller", { { 1, 16, 64 }, { 1, 49, 100 } }, 64.0f / 127.0f, 0.5f, 0.5f },
        { "new coarse after fine", { { 1, 16, 64 }, { 1, 48, 100 }, { 1, 16, 10 } }, 10.0f / 127.0f, 0.5f, 0.5f },
        { "fine after the new coarse", { { 1, 16, 64 }, { 1, 48, 100 }, { 1, 16, 10 }, { 1, 48, 3 } }, v14(10, 3), 0.5f, 0.5f },
        { "interleaved channels",
          { { 1, 16, 20 }, { 2, 16, 90 }, { 1, 48, 7 }, { 2, 17, 40 }, { 1, 49, 9 }, { 2, 49, 11 } },
          v14(20, 7),
          v14(40, 11),
          0.5f },
        { "interleaved, last channel's fine wins", { { 1, 16, 20 }, { 2, 16, 90 }, { 1, 48, 7 }, { 2, 48, 1 } }, v14(90, 1), 0.5f, 0.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // TearDown has to come first, while the old processor still exists to detach from. The
        // counters are not cleared between sequences, so only values are compared below.
        TearDown(); // a fresh processor for every sequence
        SetUp();
        juce::MidiBuffer midi;
        int time = 0;
        for (const auto& m : c.sequence)
            midi.addEvent(juce::MidiMessage::controllerEvent(m.channel, m.number, m.value), time++);
        play(midi);
        const auto& parameters = processor->getParameters();
        EXPECT_EQ(parameters[SferavoxProcessor::yawIndex]->getValue(), c.yaw);
        EXPECT_EQ(parameters[SferavoxProcessor::pitchIndex]->getValue(), c.pitch);
        EXPECT_EQ(parameters[SferavoxProcessor::rollIndex]->getValue(), c.roll);
    }
}

TEST_F(MidiFixture, FinePartsCarryOverBlocksAndCoarsePartsKeepTheirSevenBitValues)
{
    // Every coarse value alone is exactly today's value/127, whatever came before.
    for (int value = 0; value < 128; ++value)
    {
        juce::MidiBuffer midi;
        // From the second round on, this fine part pairs with the coarse value of the round
        // before: at value 1 it first sets yaw to 99 / 16383. The coarse event after it must then
        // replace that completely, giving 1 / 127.
        midi.addEvent(juce::MidiMessage::controllerEvent(5, 48, 99), 0);
        midi.addEvent(juce::MidiMessage::controllerEvent(5, 16, value), 1);
        play(midi);
        EXPECT_EQ(processor->getParameters()[SferavoxProcessor::yawIndex]->getValue(), (float) value / 127.0f) << value;
    }

    // The coarse part is remembered across blocks.
    juce::MidiBuffer fineOnly;
    fineOnly.addEvent(juce::MidiMessage::controllerEvent(5, 48, 127), 0);
    play(fineOnly);
    EXPECT_EQ(processor->getParameters()[SferavoxProcessor::yawIndex]->getValue(), 1.0f);
}
