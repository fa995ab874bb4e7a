// Values, samples, state chunks and datagrams as a careless host or an unfriendly
// network hands them over. These also run under AddressSanitizer.
#include "link/CompanionLink.h"
#include "tests/support/ProcessorTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace ProcessorTestUtils;
using namespace WireTestUtils;

namespace
{
bool allFinite(const std::vector<std::vector<float>>& signal)
{
    for (const auto& channel : signal)
        for (const float v : channel)
            if (! std::isfinite(v))
                return false;
    return true;
}

// A few blocks of noise through the processor: is everything that comes out finite?
bool rendersFinite(SferavoxProcessor& processor, unsigned seed)
{
    const auto input = randomSignal(processor.getTotalNumInputChannels(), 3 * 512, seed);
    return allFinite(runBlocks(processor, input, { 512 }));
}

std::vector<unsigned char> stateWith(const std::string& name, const std::string& text)
{
    return envelope("<Root><" + name + ">" + text + "</" + name + "></Root>");
}

const char* const stateNames[SferavoxProcessor::numParameters] = { "RotZ", "Width", "Gain", "RotY", "RotX" };
} // namespace

// Every way a value reaches the processor from outside, with every kind of number
// that is no setting. A non-finite value or one beyond the float range leaves the
// previous one; an underflow reads as 0; the link limits its one-float values to
// 0..1 as it always has. The output stays finite throughout. (MIDI values are
// 0..127 by construction.)
TEST(HostileValues, EveryEntryPathKeepsThePreviousValueAndTheOutputFinite)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* text; // as text: text entry, state chunk, the link's degrees
        float number;     // as a float: host, automation, the link's OSC value
    } values[] = {
        { "nan", std::numeric_limits<float>::quiet_NaN() },
        { "inf", inf },
        { "-inf", -inf },
        { "1e39", (float) 1e39 },
        { "-1e39", (float) -1e39 },
        { "1e-400", 0.0f },
    };
    const float before = 0.3f;

    const int localPort = freeUdpPort();
    auto processor = makePrepared(4, 2, 48000.0, 512, localPort, freeUdpPort());
    juce::DatagramSocket sender(false);
    auto* const* parameters = processor->getParameters().begin();

    struct Path
    {
        const char* name;
        std::function<void(int index, const char* text, float number)> apply;
        std::vector<int> indices;
    };
    const std::vector<int> all = { 0, 1, 2, 3, 4 };
    const Path paths[] = {
        { "host", [&](int i, const char*, float v) { parameters[i]->setValue(v); }, all },
        { "automation", [&](int i, const char*, float v) { processor->setParameterNotifyingHost(i, v); }, all },
        { "text entry", [&](int i, const char* t, float) { parameters[i]->setValue(parameters[i]->getValueForText(t)); }, all },
        { "restored state",
          [&](int i, const char* t, float)
          {
              const auto chunk = stateWith(stateNames[i], t);
              processor->setStateInformation(chunk.data(), (int) chunk.size());
          },
          all },
        { "link, one float",
          [&](int i, const char*, float v)
          {
              const auto bytes = oscFloat(i == 0 ? "/yaw" : i == 3 ? "/pitch" : "/roll", v);
              sender.write("127.0.0.1", localPort, bytes.data(), (int) bytes.size());
          },
          { 0, 3, 4 } },
        { "link, degrees",
          [&](int i, const char* t, float)
          {
              // The other two axes get 0 degrees, their value before.
              const std::string text = std::string("player ") + (i == 0 ? t : "0") + " " + (i == 3 ? t : "0") + " " + (i == 4 ? t : "0");
              sender.write("127.0.0.1", localPort, text.data(), (int) text.size());
          },
          { 0, 3, 4 } },
    };

    for (const auto& path : paths)
    {
        const bool viaLink = juce::String(path.name).startsWith("link");
        for (const int index : path.indices)
        {
            for (const auto& value : values)
            {
                SCOPED_TRACE(std::string(path.name) + ", " + SferavoxProcessor::getParameterNameFor(index) + " = " + value.text);
                for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
                    processor->setParameter(i, i == index ? before : SferavoxProcessor::getParameterDefaultFor(i));

                path.apply(index, value.text, value.number);
                if (viaLink)
                {
                    // A datagram on another axis after it: once it shows, the first one
                    // has been handled too.
                    const int syncIndex = index == 0 ? 3 : 0;
                    const auto sync = oscFloat(syncIndex == 0 ? "/yaw" : "/pitch", 0.125f);
                    sender.write("127.0.0.1", localPort, sync.data(), (int) sync.size());
                    ASSERT_TRUE(waitFor([&] { return processor->getParameter(syncIndex) == 0.125f; }));
                }

                // Text without a number reads as 0 where it always has (a saved state,
                // the link's degrees); a host's text entry keeps the value instead.
                const std::string name = path.name, text = value.text;
                const bool noNumber = text == "nan" || text == "inf" || text == "-inf";
                const bool degrees = name == "link, degrees";
                float expected = before;
                if (text == "1e-400" || (noNumber && name == "restored state"))
                    expected = degrees ? 0.5f : 0.0f;
                if (noNumber && degrees)
                    expected = 0.5f;
                if (name == "link, one float" && std::isinf(value.number))
                    expected = value.number > 0 ? 1.0f : 0.0f;

                EXPECT_EQ(processor->getParameter(index), expected);
                EXPECT_TRUE(rendersFinite(*processor, (unsigned) index));
            }
        }
    }
}

// NaN and Inf where the pipeline takes the host's buffer become silence: the output
// is finite everywhere and equals the render of the same input with those samples
// zeroed, with and without bass boost (whose filter would otherwise keep a NaN for
// good).
TEST(HostileAudio, NonFiniteSamplesBecomeSilenceAndAreCounted)
{
    const int length = 6 * 1024;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const int bass : { 0, 2 })
    {
        for (const int channels : { 4, 16 })
        {
            SCOPED_TRACE("bass " + std::to_string(bass) + ", " + std::to_string(channels) + " channels");
            auto clean = randomSignal(channels, length, 5);
            auto damaged = clean;
            long long placed = 0;
            const auto place = [&](int channel, int sample, float value)
            {
                damaged[(size_t) channel][(size_t) sample] = value;
                clean[(size_t) channel][(size_t) sample] = 0.0f;
                ++placed;
            };
            place(0, 0, nan);    // the very first sample
            place(1, 2500, inf); // mid-file
            place(0, 2501, -inf);
            for (int c = 0; c < channels; ++c)
                place(c, 4000 + c, c % 2 == 0 ? nan : inf); // in every channel

            std::vector<std::vector<float>> outputs[2];
            for (int run = 0; run < 2; ++run)
            {
                auto processor = makePrepared(channels, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
                processor->setBassBoost(bass);
                outputs[run] = runBlocks(*processor, run == 0 ? damaged : clean, { 512, 100, 1000 });
                EXPECT_EQ(processor->getDiagnostics().nonFiniteInputSamples, run == 0 ? placed : 0);
                EXPECT_EQ(processor->getDiagnostics().nonFiniteOutputBlocks, 0);
            }
            EXPECT_TRUE(allFinite(outputs[0]));
            for (int e = 0; e < 2; ++e)
                EXPECT_EQ(outputs[0][(size_t) e], outputs[1][(size_t) e]);
        }
    }
}

// Finite input can still overflow on the way (samples near the float limit through
// +10 dB and bass boost). Such a block leaves as silence, the filter states start
// afresh, and the blocks after it are sound again.
TEST(HostileAudio, AnOverflowingBlockLeavesAsSilenceAndTheNextOnesRecover)
{
    auto processor = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    processor->setParameter(SferavoxProcessor::gainIndex, 1.0f);
    processor->setBassBoost(3);
    auto input = randomSignal(4, 512 * 12, 9);
    for (int i = 1024; i < 1536; ++i)
        for (auto& channel : input)
            channel[(size_t) i] = (i % 2 == 0 ? 3.0e38f : -3.0e38f);

    const auto output = runBlocks(*processor, input, { 512 });
    EXPECT_TRUE(allFinite(output));
    EXPECT_GT(processor->getDiagnostics().nonFiniteOutputBlocks, 0);
    EXPECT_EQ(processor->getDiagnostics().nonFiniteInputSamples, 0);

    // Well after the damaged stretch and the filters' length, plain noise again.
    float late = 0.0f;
    for (int i = 512 * 9; i < 512 * 12; ++i)
        late = std::max(late, std::abs(output[0][(size_t) i]));
    EXPECT_GT(late, 0.01f);
    EXPECT_LT(late, 100.0f);
}

// Hostile documents into the real restore of a prepared processor: nothing
// crashes, and whatever a document set, the output stays finite.
TEST(HostileState, RestoredDocumentsNeverCrashOrSpoilTheOutput)
{
    auto processor = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    juce::MemoryBlock fresh;
    processor->getStateInformation(fresh);

    // The chunk that used to overflow the parser's stack is refused whole.
    std::string lookAlikes = "<Root>";
    for (int i = 0; i < 100000; ++i)
        lookAlikes += "<a>/>";
    const auto chunk = envelope(lookAlikes);
    processor->setStateInformation(chunk.data(), (int) chunk.size());
    juce::MemoryBlock after;
    processor->getStateInformation(after);
    EXPECT_EQ(after, fresh);

    HostileDocuments documents(2024);
    for (int round = 0; round < 400; ++round)
    {
        int level = 0;
        const auto bytes = envelope(documents.next(level));
        processor->setStateInformation(bytes.data(), (int) bytes.size());
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            ASSERT_TRUE(std::isfinite(processor->getParameter(i))) << round;
        if (round % 20 == 0)
        {
            ASSERT_TRUE(rendersFinite(*processor, (unsigned) round)) << round;
        }
    }
}

// Instances in one process on one port: every prepared one receives every
// datagram, one never prepared holds no socket, a released one hears nothing, and
// a port held by another program is reported while the audio goes on.
TEST(HostileLink, InstancesShareThePortAndLiveWithTheirPreparation)
{
    const int port = freeUdpPort();
    juce::DatagramSocket sender(false);
    auto first = makePrepared(4, 2, 48000.0, 512, port, freeUdpPort());
    auto second = makePrepared(4, 2, 48000.0, 512, port, freeUdpPort());
    SferavoxProcessor neverPrepared(port, freeUdpPort());
    EXPECT_EQ(neverPrepared.getLink().getStatus(), CompanionLink::Status::closed);

    const auto yaw = oscFloat("/yaw", 0.25f);
    sender.write("127.0.0.1", port, yaw.data(), (int) yaw.size());
    EXPECT_TRUE(waitFor([&] { return first->getParameter(0) == 0.25f && second->getParameter(0) == 0.25f; }));
    EXPECT_EQ(neverPrepared.getParameter(0), 0.5f);

    // Released: the other one keeps receiving, the released one hears nothing.
    second->releaseResources();
    EXPECT_EQ(second->getLink().getStatus(), CompanionLink::Status::closed);
    const auto pitch = oscFloat("/pitch", 0.75f);
    sender.write("127.0.0.1", port, pitch.data(), (int) pitch.size());
    EXPECT_TRUE(waitFor([&] { return first->getParameter(3) == 0.75f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(second->getParameter(3), 0.5f);

    // The last one released lets the port go.
    first->releaseResources();
    juce::DatagramSocket foreign(false);
    foreign.setEnablePortReuse(false);
    ASSERT_TRUE(foreign.bindToPort(port));

    // Now another program holds it: reported, and the plug-in plays on without it.
    auto blocked = makePrepared(4, 2, 48000.0, 512, port, freeUdpPort());
    EXPECT_EQ(blocked->getLink().getStatus(), CompanionLink::Status::portInUse);
    EXPECT_TRUE(rendersFinite(*blocked, 3));
    const auto output = runBlocks(*blocked, randomSignal(4, 2048, 4), { 512 });
    float peak = 0.0f;
    for (const float v : output[0])
        peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.01f);
}
