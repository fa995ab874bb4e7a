#include "tests/support/ProcessorTestUtils.h"

using namespace ProcessorTestUtils;

namespace
{
struct MidiFixture : testing::Test
{
    void SetUp() override
    {
        processor = makePrepared(4, 2);
        for (int i = 0; i < VelvaneAudioProcessor::numParameters; ++i)
            processor->getParameters()[i]->addListener(&counters[(size_t) i]);
    }

    void TearDown() override
    {
        for (int i = 0; i < VelvaneAudioProcessor::numParameters; ++i)
            processor->getParameters()[i]->removeListener(&counters[(size_t) i]);
    }

    void play(juce::MidiBuffer& midi)
    {
        juce::AudioBuffer<float> buffer(4, 128);
        buffer.clear();
        processor->processBlock(buffer, midi);
        EXPECT_TRUE(midi.isEmpty());
    }

    std::unique_ptr<VelvaneAudioProcessor> processor;
    std::array<NotificationCounter, VelvaneAudioProcessor::numParameters> counters;
};
} // namespace

TEST_F(MidiFixture, ControllersSixteenToEighteenTurnTheFieldOnAnyChannel)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(10, 16, 127), 5);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 18, 64), 9);
    play(midi);

    EXPECT_EQ(processor->getParameters()[VelvaneAudioProcessor::yawIndex]->getValue(), 1.0f);
    EXPECT_EQ(counters[VelvaneAudioProcessor::yawIndex].changes, 1);
    EXPECT_FLOAT_EQ(processor->getParameters()[VelvaneAudioProcessor::rollIndex]->getValue(), 64.0f / 127.0f);
    EXPECT_EQ(counters[VelvaneAudioProcessor::rollIndex].changes, 1);
    EXPECT_FLOAT_EQ(processor->engine.getRotator().getYaw(), -0.5f);
    EXPECT_TRUE(processor->needsGuiRefresh.load());
}

TEST_F(MidiFixture, LaterMessagesOverrideEarlierOnesAndEachIsNotified)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 17, 0), 0);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 17, 127), 100);
    play(midi);
    EXPECT_EQ(processor->getParameters()[VelvaneAudioProcessor::pitchIndex]->getValue(), 1.0f);
    EXPECT_EQ(counters[VelvaneAudioProcessor::pitchIndex].changes, 2);
}

TEST_F(MidiFixture, OtherMessagesChangeNothingAndAreConsumed)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 100), 0);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 7, 100), 0); // no controller moves width or gain
    midi.addEvent(juce::MidiMessage::noteOn(1, 16, (juce::uint8) 100), 0);
    midi.addEvent(juce::MidiMessage::pitchWheel(1, 9000), 0);
    midi.addEvent(juce::MidiMessage::midiClock(), 0);
    midi.addEvent(juce::MidiMessage::programChange(1, 16), 0);
    play(midi);

    for (int i = 0; i < VelvaneAudioProcessor::numParameters; ++i)
    {
        EXPECT_EQ(counters[(size_t) i].changes, 0) << i;
        EXPECT_EQ(processor->getParameters()[i]->getValue(), VelvaneAudioProcessor::getParameterDefaultFor(i)) << i;
    }

    juce::MidiBuffer empty;
    play(empty);
    for (const auto& counter : counters)
        EXPECT_EQ(counter.changes, 0);
}
