// The automatic input order: while the order is not chosen, the processor plays
// the order of the channels that carry signal, up to what the host connects.

#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/ProcessorTestUtils.h"

#include <cmath>
#include <functional>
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
std::vector<std::vector<float>> runSpan(SferavoxProcessor& processor, const std::vector<std::vector<float>>& field, int pos, int n)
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

double energyOf(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    return sum;
}

// Silences channels [first, end) of `field` over [from, to).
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
    struct Case
    {
        int inputs;
        int chosen;  // inputOrder
        int channel; // the one upper channel given a sample, or -1
        float value;
        int expected; // order in use, 0..6
    };
    const Case lowerOrders[] = {
        { 16, -1, -1, 0.0f, 0 },  { 16, -1, 3, 0.5f, 0 }, { 16, -1, 4, 0.5f, 1 },
        { 16, -1, 8, -0.5f, 1 },  { 16, -1, 9, 0.5f, 2 }, { 16, -1, 15, smallest, 2 }, // not exactly zero
        { 16, -1, 12, -0.0f, 0 }, { 16, -1, 12, nan, 0 },                              // a replaced sample is silence
        { 9, -1, 8, 0.5f, 1 },    { 4, -1, 3, 0.5f, 0 },  { 16, 7, 9, 0.5f, 2 },       // a stored value out of range is automatic
        { 16, 0, 15, 0.5f, 0 },   { 16, 2, -1, 0.0f, 2 },                              // a chosen order stays
    };
    // Orders 4..7: each order's first and last channel; a chosen order above what
    // is connected plays the channels there.
    const Case higherOrders[] = {
        { 64, -1, 16, 0.5f, 3 }, { 64, -1, 24, 0.5f, 3 }, { 64, -1, 25, 0.5f, 4 }, { 64, -1, 35, 0.5f, 4 },     { 64, -1, 36, 0.5f, 5 },
        { 64, -1, 48, 0.5f, 5 }, { 64, -1, 49, 0.5f, 6 }, { 64, -1, 15, 0.5f, 2 }, { 64, -1, 63, smallest, 6 }, { 64, -1, 50, nan, 0 },
        { 25, -1, 24, 0.5f, 3 }, { 36, -1, 30, 0.5f, 4 }, { 49, -1, 48, 0.5f, 5 }, { 64, 7, 40, 0.5f, 5 },      { 64, -2, 63, 0.5f, 6 },
        { 64, 3, 63, 0.5f, 3 },  { 64, 6, -1, 0.0f, 6 },  { 36, 6, -1, 0.0f, 6 },
    };
    std::vector<Case> cases(std::begin(lowerOrders), std::end(lowerOrders));
    cases.insert(cases.end(), std::begin(higherOrders), std::end(higherOrders));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.inputs) + " inputs, chosen " + juce::String(c.chosen) + ", channel " + juce::String(c.channel));
        auto processor = makePrepared(c.inputs, 2);
        ProcessorTestAccess::inputOrder(*processor) = c.chosen;
        ProcessorTestAccess::inputOrderChanged(*processor) = true;
        auto field = randomSignal(c.inputs, 512, 3);
        silenceUpperChannels(field, 4, 0, 512);
        if (c.channel >= 0)
            field[(size_t) c.channel][100] = c.value;
        runBlocks(*processor, field, { 512 });

        EXPECT_EQ(processor->getInputOrderInUse(), c.expected);
        EXPECT_EQ(processor->getSnapshot().inputOrder, c.chosen);
        EXPECT_EQ(processor->getDiagnostics().numInputChannelsUsed, std::min(channelsOf(c.expected), c.inputs));
        EXPECT_GT(processor->getSnapshot().inputMeters[0], 0.0f);
        for (int k = std::min(channelsOf(c.expected), c.inputs); k < SferavoxProcessor::maxInputChannels; ++k)
            EXPECT_EQ(processor->getSnapshot().inputMeters[(size_t) k], 0.0f) << k;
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
        p->setParameter(SferavoxProcessor::yawIndex, 0.3f);
        p->setParameter(SferavoxProcessor::pitchIndex, 0.55f);
        p->setBassBoost(2);
    }
    const auto expected = runBlocks(*four, firstOrder, { 512, 300, 1024 });
    const auto actual = runBlocks(*sixteen, field, { 512, 300, 1024 });
    EXPECT_EQ(sixteen->getInputOrderInUse(), 0);
    EXPECT_EQ(largestDifference(actual, expected), 0.0f);
}

namespace
{
// Renders `field` in blocks of `block` through each processor at once, recording
// the order in use by the first after every block (index: the block's start).
struct Render
{
    std::vector<std::vector<std::vector<float>>> outputs;
    std::vector<int> orders;
};

Render renderTogether(const std::vector<SferavoxProcessor*>& processors, const std::vector<std::vector<float>>& field, int block)
{
    const int length = (int) field[0].size();
    Render render;
    render.outputs.assign(processors.size(), std::vector<std::vector<float>>(2));
    for (int pos = 0; pos < length; pos += block)
    {
        const int n = std::min(block, length - pos);
        for (size_t p = 0; p < processors.size(); ++p)
        {
            const auto out = runSpan(*processors[p], field, pos, n);
            for (size_t e = 0; e < 2; ++e)
                render.outputs[p][e].insert(render.outputs[p][e].end(), out[e].begin(), out[e].end());
        }
        render.orders.push_back(processors[0]->getInputOrderInUse());
    }
    return render;
}

// Sixteen inputs, prepared at 48 kHz, the order chosen (-1: automatic); with the
// custom set designed from `sofa` when one is named.
std::unique_ptr<SferavoxProcessor> makeWithOrder(int chosen, const char* sofa)
{
    auto processor = makePrepared(16, 2, rate, 512, SferavoxProcessor::linkDisabled);
    ProcessorTestAccess::inputOrder(*processor) = chosen;
    ProcessorTestAccess::inputOrderChanged(*processor) = true;
    if (sofa != nullptr)
    {
        EXPECT_EQ(processor->loadSofa(juce::String(SFERAVOX_SOFA_DIR) + "/" + sofa), 0);
        ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
    }
    processor->selectDecoderFilters();
    return processor;
}
} // namespace

TEST(InputOrder, APauseOfTheUpperChannelsUnderABedKeepsTheOrder)
{
    // A third-order mix whose point sources pause for 3.5 s while its first-order
    // bed plays on: the automatic order stays third, and the whole programme sounds
    // exactly as with the third order chosen, with the built-in and a custom set.
    const int pause = rate, resume = pause + rate * 7 / 2, length = resume + rate;
    auto field = randomSignal(16, length, 5);
    silenceUpperChannels(field, 4, pause, resume);

    for (const char* sofa : { (const char*) nullptr, "MIT_KEMAR_normal_pinna.sofa" })
    {
        SCOPED_TRACE(sofa != nullptr ? sofa : "built-in");
        auto automatic = makeWithOrder(-1, sofa);
        auto chosen = makeWithOrder(2, sofa);
        const auto render = renderTogether({ automatic.get(), chosen.get() }, field, 512);
        for (size_t b = 0; b < render.orders.size(); ++b)
            ASSERT_EQ(render.orders[b], 2) << "block at " << b * 512;
        EXPECT_GT(energyOf(render.outputs[1][0]), 1.0);
        EXPECT_EQ(largestDifference(render.outputs[0], render.outputs[1]), 0.0f);
    }
}

TEST(InputOrder, FallsOnlyAfterTheWholeInputWasSilentForTwoSeconds)
{
    // Third order for 1 s, the whole input silent for 1.9 s, third order for 0.5 s,
    // silent for 2.5 s, first order alone for 1 s, then third order again.
    const int block = 512;
    const int gap1 = rate, resume1 = gap1 + rate * 19 / 10, gap2 = resume1 + rate / 2, firstOrder = gap2 + rate * 5 / 2;
    const int thirdOrder = firstOrder + rate, length = thirdOrder + rate;
    auto field = randomSignal(16, length, 5);
    silenceUpperChannels(field, 0, gap1, resume1);
    silenceUpperChannels(field, 0, gap2, firstOrder);
    silenceUpperChannels(field, 4, firstOrder, thirdOrder);

    for (const char* sofa : { (const char*) nullptr, "MIT_KEMAR_normal_pinna.sofa" })
    {
        SCOPED_TRACE(sofa != nullptr ? sofa : "built-in");
        auto automatic = makeWithOrder(-1, sofa);
        auto third = makeWithOrder(2, sofa);
        auto first = makeWithOrder(0, sofa);
        const auto render = renderTogether({ automatic.get(), third.get(), first.get() }, field, block);

        int fellAt = -1, roseAt = -1;
        for (size_t b = 0; b < render.orders.size(); ++b)
        {
            const int end = (int) (b + 1) * block;
            if (fellAt < 0 && render.orders[b] != 2)
                fellAt = end;
            if (fellAt >= 0 && roseAt < 0 && render.orders[b] == 2)
                roseAt = end - block;
            if (fellAt >= 0 && roseAt < 0)
            {
                ASSERT_EQ(render.orders[b], 0) << "block at " << end - block;
            }
        }
        // It falls with the block that completes two seconds of the second gap,
        // stays first order through the first-order passage and rises with the
        // first block that carries third order.
        EXPECT_GE(fellAt - gap2, holdSamples);
        EXPECT_LT(fellAt - gap2, holdSamples + block);
        EXPECT_EQ(roseAt, thirdOrder / block * block);

        // Until then it plays as the third order chosen; the first-order passage
        // as the first order chosen.
        const auto& a = render.outputs[0];
        std::vector<std::vector<float>> head, headThird;
        for (size_t e = 0; e < 2; ++e)
        {
            head.push_back({ a[e].begin(), a[e].begin() + fellAt });
            headThird.push_back({ render.outputs[1][e].begin(), render.outputs[1][e].begin() + fellAt });
        }
        EXPECT_EQ(largestDifference(head, headThird), 0.0f);
        std::vector<std::vector<float>> passage, passageFirst;
        for (size_t e = 0; e < 2; ++e)
        {
            passage.push_back({ a[e].begin() + firstOrder, a[e].begin() + thirdOrder });
            passageFirst.push_back({ render.outputs[2][e].begin() + firstOrder, render.outputs[2][e].begin() + thirdOrder });
        }
        EXPECT_GT(energyOf(passageFirst[0]), 1.0);
        EXPECT_LT(largestDifference(passage, passageFirst), 1e-6f);

        // Once the crossfade back is over, the sound is the chosen third order's again.
        EXPECT_LT(largestDifference(a, render.outputs[1], (size_t) (thirdOrder + 8 * block)), 1e-6f);
    }
}

TEST(InputOrder, StartsAfreshAtPrepareResetAndAfterAChosenOrder)
{
    // Third-order material raises the order; what comes next is first order with
    // no silence before it. The order stays third unless the host prepared or
    // reset the plug-in, or an order was chosen in between.
    const auto third = randomSignal(16, 2048, 3);
    auto firstOnly = randomSignal(16, 2048, 4);
    silenceUpperChannels(firstOnly, 4, 0, 2048);

    const struct
    {
        const char* name;
        std::function<void(SferavoxProcessor&)> between;
        int expected;
    } cases[] = {
        { "nothing", [](SferavoxProcessor&) {}, 2 },
        { "prepareToPlay", [](SferavoxProcessor& p) { p.prepareToPlay(rate, 512); }, 0 },
        { "reset", [](SferavoxProcessor& p) { p.reset(); }, 0 },
        { "a chosen third order",
          [&](SferavoxProcessor& p)
          {
              p.chooseInputFormat(2);
              runBlocks(p, third, { 512 });
              p.chooseInputFormat(-1);
          },
          0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto processor = makePrepared(16, 2, rate, 512, SferavoxProcessor::linkDisabled);
        runBlocks(*processor, third, { 512 });
        ASSERT_EQ(processor->getInputOrderInUse(), 2);
        c.between(*processor);
        runBlocks(*processor, firstOnly, { 512 });
        EXPECT_EQ(processor->getInputOrderInUse(), c.expected);
        EXPECT_EQ(processor->getDiagnostics().numInputChannelsUsed, channelsOf(c.expected));
    }
}

TEST(InputOrder, TheStoredChoiceStaysNotChosen)
{
    // A fresh instance that has played third-order material saves the default chunk,
    // byte for byte; a stored order is kept, and -1 restores the automatic order.
    // The instances keep off the link's port: a datagram from another test running
    // at the same time would change what they save.
    SferavoxProcessor fresh(SferavoxProcessor::linkDisabled);
    juce::MemoryBlock freshChunk;
    fresh.getStateInformation(freshChunk);

    auto played = makePrepared(16, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    runBlocks(*played, randomSignal(16, 4096, 9), { 512 });
    ASSERT_EQ(played->getInputOrderInUse(), 2);
    juce::MemoryBlock playedChunk;
    played->getStateInformation(playedChunk);
    EXPECT_EQ(playedChunk, freshChunk);

    ProcessorTestAccess::inputOrder(*played) = 1;
    juce::MemoryBlock chosenChunk;
    played->getStateInformation(chosenChunk);
    auto restored = makePrepared(16, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    restored->setStateInformation(chosenChunk.getData(), (int) chosenChunk.getSize());
    runBlocks(*restored, randomSignal(16, 1024, 9), { 512 });
    EXPECT_EQ(restored->getInputOrderInUse(), 1);

    restored->setStateInformation(freshChunk.getData(), (int) freshChunk.getSize());
    runBlocks(*restored, randomSignal(16, 1024, 9), { 512 });
    EXPECT_EQ(restored->getSnapshot().inputOrder, -1);
    EXPECT_EQ(restored->getInputOrderInUse(), 2);
}
