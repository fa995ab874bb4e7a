// The automatic input order: while the order is not chosen, the processor plays
// the order of the channels that carry signal, up to what the host connects.

#include "tests/support/ProcessorTestUtils.h"

#include <cmath>
#include <limits>

using namespace ProcessorTestUtils;

namespace
{
constexpr int rate = 48000;
constexpr int holdSamples = 2 * rate;

int channelsOf(int config)
{
    return (config + 2) * (config + 2);
}

// Runs one block of `n` samples of `field` from `pos` (channels past the field's
// are silent) and returns the ear signals.
std::vector<std::vector<float>> runSpan(VelvaneAudioProcessor& processor, const std::vector<std::vector<float>>& field, int pos, int n)
{
    std::vector<std::vector<float>> span(field.size());
    for (size_t ch = 0; ch < field.size(); ++ch)
        span[ch].assign(field[ch].begin() + pos, field[ch].begin() + pos + n);
    return runBlocks(processor, span, { n });
}

float largestDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, size_t from = 0)
{
    float largest = 0.0f;
    for (size_t e = 0; e < 2; ++e)
        for (size_t i = from; i < a[e].size(); ++i)
            largest = std::max(largest, std::abs(a[e][i] - b[e][i]));
    return largest;
}

// Silences channels [first, 16) of `field` over [from, to).
void silenceUpperChannels(std::vector<std::vector<float>>& field, int first, int from, int to)
{
    for (size_t ch = (size_t) first; ch < field.size(); ++ch)
        std::fill(field[ch].begin() + from, field[ch].begin() + to, 0.0f);
}
} // namespace

TEST(InputOrder, FollowsTheChannelsThatCarrySignal)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float smallest = std::numeric_limits<float>::denorm_min();
    const struct
    {
        int inputs;
        int chosen;  // idxInputConfig
        int channel; // the one upper channel given a sample, or -1
        float value;
        int expected; // order in use, 0..2
    } cases[] = {
        { 16, -1, -1, 0.0f, 0 },     { 16, -1, 3, 0.5f, 0 },      { 16, -1, 4, 0.5f, 1 },
        { 16, -1, 8, -0.5f, 1 },     { 16, -1, 9, 0.5f, 2 },      { 16, -1, 15, smallest, 2 }, // not exactly zero
        { 16, -1, 12, -0.0f, 0 },    { 16, -1, 12, nan, 0 },      // a replaced sample is silence
        { 9, -1, 8, 0.5f, 1 },       { 4, -1, 3, 0.5f, 0 },       { 16, 7, 9, 0.5f, 2 },       // a stored value out of range is automatic
        { 16, 0, 15, 0.5f, 0 },      { 16, 2, -1, 0.0f, 2 },      // a chosen order stays
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.inputs) + " inputs, chosen " + juce::String(c.chosen) + ", channel " + juce::String(c.channel));
        auto processor = makePrepared(c.inputs, 2);
        processor->idxInputConfig = c.chosen;
        processor->inputConfigChanged = true;
        auto field = randomSignal(c.inputs, 512, 3);
        silenceUpperChannels(field, 4, 0, 512);
        if (c.channel >= 0)
            field[(size_t) c.channel][100] = c.value;
        runBlocks(*processor, field, { 512 });

        EXPECT_EQ(processor->getInputConfigInUse(), c.expected);
        EXPECT_EQ(processor->idxInputConfig.load(), c.chosen);
        EXPECT_EQ(processor->numInputChannelsUsed, std::min(channelsOf(c.expected), c.inputs));
        EXPECT_GT(processor->inputMeters[0].load(), 0.0f);
        for (int k = channelsOf(c.expected); k < 16; ++k)
            EXPECT_EQ(processor->inputMeters[(size_t) k].load(), 0.0f) << k;
    }
}

TEST(InputOrder, FourChannelsInASixteenChannelLayoutPlayAsTheFourChannelLayout)
{
    // What hosts that always connect 16 inputs do with a first-order track.
    auto field = randomSignal(16, 3 * rate, 11);
    silenceUpperChannels(field, 4, 0, 3 * rate);
    const std::vector<std::vector<float>> firstOrder(field.begin(), field.begin() + 4);

    auto four = makePrepared(4, 2);
    auto sixteen = makePrepared(16, 2);
    for (auto* p : { four.get(), sixteen.get() })
    {
        p->setParameter(VelvaneAudioProcessor::yawIndex, 0.3f);
        p->setParameter(VelvaneAudioProcessor::pitchIndex, 0.55f);
        p->setBassBoost(2);
    }
    const auto expected = runBlocks(*four, firstOrder, { 512, 300, 1024 });
    const auto actual = runBlocks(*sixteen, field, { 512, 300, 1024 });
    EXPECT_EQ(sixteen->getInputConfigInUse(), 0);
    EXPECT_EQ(largestDifference(actual, expected), 0.0f);
}

TEST(InputOrder, RisesAtOnceAndFallsOnlyAfterTwoSecondsOfSilence)
{
    // Third order for 1 s, its upper channels silent for 1.9 s, third order again
    // for 0.5 s, upper channels silent for 2.5 s, then third order for 1 s.
    const int block = 512;
    const int pause1 = rate, resume1 = pause1 + rate * 19 / 10, pause2 = resume1 + rate / 2, resume2 = pause2 + rate * 5 / 2;
    const int length = resume2 + rate;
    auto field = randomSignal(16, length, 5);
    silenceUpperChannels(field, 4, pause1, resume1);
    silenceUpperChannels(field, 4, pause2, resume2);

    auto automatic = makePrepared(16, 2);
    auto chosen = makePrepared(16, 2);
    chosen->idxInputConfig = 2;
    chosen->inputConfigChanged = true;
    chosen->selectDecoderFilters();

    std::vector<std::vector<float>> a(2), b(2);
    int fellAt = -1, roseAt = -1;
    for (int pos = 0; pos < length; pos += block)
    {
        const int n = std::min(block, length - pos);
        const auto outA = runSpan(*automatic, field, pos, n);
        const auto outB = runSpan(*chosen, field, pos, n);
        for (size_t e = 0; e < 2; ++e)
        {
            a[e].insert(a[e].end(), outA[e].begin(), outA[e].end());
            b[e].insert(b[e].end(), outB[e].begin(), outB[e].end());
        }
        const int inUse = automatic->getInputConfigInUse();
        if (pos + n <= pause2 + holdSamples - block)
            ASSERT_EQ(inUse, 2) << "at sample " << pos;
        if (fellAt < 0 && inUse != 2)
            fellAt = pos + n;
        if (fellAt >= 0 && roseAt < 0 && inUse == 2)
            roseAt = pos;
    }

    // Until the second pause has lasted two seconds it plays exactly as the chosen third order.
    std::vector<std::vector<float>> headA = { { a[0].begin(), a[0].begin() + pause2 + holdSamples - block } },
                                    headB = { { b[0].begin(), b[0].begin() + pause2 + holdSamples - block } };
    headA.push_back({ a[1].begin(), a[1].begin() + pause2 + holdSamples - block });
    headB.push_back({ b[1].begin(), b[1].begin() + pause2 + holdSamples - block });
    EXPECT_EQ(largestDifference(headA, headB), 0.0f);

    // It falls with the block that completes the two seconds, to first order (the
    // second order's channels are silent too), and rises with the first block of signal.
    EXPECT_GE(fellAt - pause2, holdSamples);
    EXPECT_LT(fellAt - pause2, holdSamples + block);
    EXPECT_EQ(roseAt, resume2 / block * block);

    // Once the crossfade back is over, the sound is the chosen third order's again.
    const float difference = largestDifference(a, b, (size_t) (resume2 + 4 * block));
    EXPECT_LT(difference, 1e-6f);
}

TEST(InputOrder, TheStoredChoiceStaysNotChosen)
{
    // A fresh instance that has played third-order material saves the default chunk,
    // byte for byte; a stored order is kept, and -1 restores the automatic order.
    // The instances keep off the link's port: a datagram from another test running
    // at the same time would change what they save.
    VelvaneAudioProcessor fresh(VelvaneAudioProcessor::linkDisabled);
    juce::MemoryBlock freshChunk;
    fresh.getStateInformation(freshChunk);

    auto played = makePrepared(16, 2, 48000.0, 512, VelvaneAudioProcessor::linkDisabled);
    runBlocks(*played, randomSignal(16, 4096, 9), { 512 });
    ASSERT_EQ(played->getInputConfigInUse(), 2);
    juce::MemoryBlock playedChunk;
    played->getStateInformation(playedChunk);
    EXPECT_EQ(playedChunk, freshChunk);

    played->idxInputConfig = 1;
    juce::MemoryBlock chosenChunk;
    played->getStateInformation(chosenChunk);
    auto restored = makePrepared(16, 2, 48000.0, 512, VelvaneAudioProcessor::linkDisabled);
    restored->setStateInformation(chosenChunk.getData(), (int) chosenChunk.getSize());
    runBlocks(*restored, randomSignal(16, 1024, 9), { 512 });
    EXPECT_EQ(restored->getInputConfigInUse(), 1);

    restored->setStateInformation(freshChunk.getData(), (int) freshChunk.getSize());
    runBlocks(*restored, randomSignal(16, 1024, 9), { 512 });
    EXPECT_EQ(restored->idxInputConfig.load(), -1);
    EXPECT_EQ(restored->getInputConfigInUse(), 2);
}
