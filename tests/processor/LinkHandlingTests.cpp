// The companion-player link over real UDP on the loopback interface.
#include "tests/support/ProcessorTestAccess.h"
#include "tests/support/ProcessorTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

using namespace ProcessorTestUtils;
using namespace WireTestUtils;

namespace
{
// Notifications of every parameter, counted from whichever thread sends them.
struct Notifications : juce::AudioProcessorParameter::Listener
{
    std::array<std::atomic<int>, 5> counts{};
    void parameterValueChanged(int index, float) override { ++counts[(size_t) index]; }
    void parameterGestureChanged(int, bool) override {}
};

// A processor on its own ports, prepared (so its threads run), with a socket on
// its remote port that collects what it sends.
struct LinkFixture
{
    LinkFixture(const char* bindAddress = nullptr)
    {
        localPort = freeUdpPort();
        remotePort = freeUdpPort();
        processor = makePrepared(4, 2, 48000.0, 256, localPort, remotePort);
        for (auto* parameter : processor->getParameters())
            parameter->addListener(&notifications);
        listener.bindToPort(remotePort);
        if (bindAddress != nullptr)
            sender.bindToPort(0, bindAddress);
    }

    ~LinkFixture()
    {
        for (auto* parameter : processor->getParameters())
            parameter->removeListener(&notifications);
    }

    void send(const void* data, int size) { sender.write("127.0.0.1", localPort, data, size); }
    void send(const std::string& text) { send(text.data(), (int) text.size()); }

    // Sends a datagram whose effect is visible and waits for it, so that everything
    // sent before it has been handled.
    void sync()
    {
        const float target = processor->getParameter(SferavoxProcessor::rollIndex) == 0.125f ? 0.875f : 0.125f;
        sendFloat("/roll", target);
        ASSERT_TRUE(waitFor([&] { return processor->getParameter(SferavoxProcessor::rollIndex) == target; }));
    }

    void sendFloat(const char* address, float value)
    {
        const auto bytes = oscFloat(address, value);
        send(bytes.data(), (int) bytes.size());
    }

    void processBlocks(int count)
    {
        juce::AudioBuffer<float> buffer(4, 256);
        juce::MidiBuffer midi;
        for (int i = 0; i < count; ++i)
        {
            buffer.clear();
            processor->processBlock(buffer, midi);
        }
    }

    // Everything that arrives until the sender has been quiet for a while.
    std::vector<std::string> received()
    {
        std::vector<std::string> texts;
        char data[2048];
        while (listener.waitUntilReady(true, 300) == 1)
        {
            juce::String address;
            int port = 0;
            const int n = listener.read(data, sizeof(data), false, address, port);
            if (n > 0)
                texts.emplace_back(data, (size_t) n);
        }
        return texts;
    }

    int localPort = 0, remotePort = 0;
    std::unique_ptr<SferavoxProcessor> processor;
    Notifications notifications;
    juce::DatagramSocket listener{ false }, sender{ false };
};

} // namespace

TEST(CompanionLink, OscValuesFromARealClient)
{
    const juce::File oscsend("/usr/bin/oscsend");
    if (! oscsend.existsAsFile())
        GTEST_SKIP() << "oscsend (liblo-tools) is not installed";

    LinkFixture link;
    const auto osc = [&](const char* address, const char* value)
    {
        const auto command = "/usr/bin/oscsend 127.0.0.1 " + std::to_string(link.localPort) + " " + address + " f " + value;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };

    osc("/yaw", "0.25");
    ASSERT_TRUE(waitFor([&] { return link.processor->getParameter(SferavoxProcessor::yawIndex) == 0.25f; }));
    EXPECT_TRUE(link.processor->getDiagnostics().linkActive);
    EXPECT_EQ(link.notifications.counts[0].load(), 1);

    // The same value again moves nothing; the following messages are handled in order.
    osc("/yaw", "0.2505");
    osc("/pitch", "1.7");
    ASSERT_TRUE(waitFor([&] { return link.processor->getParameter(SferavoxProcessor::pitchIndex) == 1.0f; }));
    EXPECT_EQ(link.notifications.counts[0].load(), 1);
    EXPECT_EQ(link.processor->getParameter(SferavoxProcessor::yawIndex), 0.25f);

    osc("/pitch", "-3");
    ASSERT_TRUE(waitFor([&] { return link.processor->getParameter(SferavoxProcessor::pitchIndex) == 0.0f; }));
    osc("/roll", "0.6");
    ASSERT_TRUE(waitFor([&] { return link.processor->getParameter(SferavoxProcessor::rollIndex) == 0.6f; }));
    EXPECT_EQ(link.processor->getCompanionAddress(), "127.0.0.1");
}

TEST(CompanionLink, ConnectDisconnectAndDegrees)
{
    LinkFixture link;
    auto& p = *link.processor;
    p.setParameter(SferavoxProcessor::yawIndex, 0.1f);
    p.setParameter(SferavoxProcessor::pitchIndex, 0.9f);

    link.send("/connect x");
    ASSERT_TRUE(waitFor([&] { return p.getParameter(SferavoxProcessor::yawIndex) == 0.5f; }));
    EXPECT_TRUE(p.getDiagnostics().linkActive);
    EXPECT_EQ(p.getParameter(SferavoxProcessor::pitchIndex), 0.5f);

    p.setParameter(SferavoxProcessor::yawIndex, 0.1f);
    link.send("/disconnect x");
    ASSERT_TRUE(waitFor([&] { return ! p.getDiagnostics().linkActive; }));
    EXPECT_EQ(p.getParameter(SferavoxProcessor::yawIndex), 0.5f);

    // "/connect" alone is one token: it links (any datagram does) and moves nothing.
    p.setParameter(SferavoxProcessor::yawIndex, 0.1f);
    link.send("/connect");
    ASSERT_TRUE(waitFor([&] { return p.getDiagnostics().linkActive; }));
    link.sync();
    EXPECT_EQ(p.getParameter(SferavoxProcessor::yawIndex), 0.1f);

    // Degrees; values already in place are not sent to the host again.
    p.setParameter(SferavoxProcessor::rollIndex, 0.5f);
    p.setParameter(SferavoxProcessor::pitchIndex, 0.5f);
    const int pitchBefore = link.notifications.counts[3], rollBefore = link.notifications.counts[4];
    link.send("player 90 0 0");
    ASSERT_TRUE(waitFor([&] { return p.getParameter(SferavoxProcessor::yawIndex) == 0.25f; }));
    EXPECT_EQ(link.notifications.counts[3].load(), pitchBefore);
    EXPECT_EQ(link.notifications.counts[4].load(), rollBefore);
    link.send("player 0 0 90");
    ASSERT_TRUE(waitFor([&] { return p.getParameter(SferavoxProcessor::rollIndex) == 0.75f; }));
    EXPECT_EQ(p.getParameter(SferavoxProcessor::yawIndex), 0.5f);

    // Five tokens unlink, but the receive loop goes on.
    link.send("player 0 0 90 ");
    ASSERT_TRUE(waitFor([&] { return ! p.getDiagnostics().linkActive; }));
    EXPECT_TRUE(p.getLink().isOpen());
    link.sendFloat("/yaw", 0.3f);
    ASSERT_TRUE(waitFor([&] { return p.getParameter(SferavoxProcessor::yawIndex) == 0.3f; }));
    EXPECT_TRUE(p.getDiagnostics().linkActive);
}

TEST(CompanionLink, OversizedDatagramsAreDroppedWhole)
{
    LinkFixture link;
    std::vector<char> datagram(1500, 0);
    std::memcpy(datagram.data(), "/connect x", 10);
    link.send(datagram.data(), 1025);
    link.send(datagram.data(), 1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(link.processor->getDiagnostics().linkActive);

    link.send(datagram.data(), 1024);
    EXPECT_TRUE(waitFor([&] { return link.processor->getDiagnostics().linkActive; }));
}

TEST(CompanionLink, FuzzedDatagramsLeaveTheLoopRunning)
{
    LinkFixture link;
    std::mt19937 rng(2024);
    std::vector<unsigned char> datagram(1500);
    for (int round = 0; round < 4000; ++round)
    {
        const int size = (int) (rng() % 1501);
        for (int i = 0; i < size; ++i)
            datagram[(size_t) i] = (unsigned char) rng();
        if (round % 3 == 0 && size > 8)
            std::memcpy(datagram.data(), round % 2 ? "/yaw\0\0\0\0" : "/pitch\0\0", 8);
        link.send(datagram.data(), size);
        if (round % 200 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let the loop catch up
    }

    // The socket's buffer may still be full of the burst (and drop what comes), so
    // the good message is repeated until the loop has caught up and answers it.
    EXPECT_TRUE(link.processor->getLink().isOpen());
    const bool answered = waitFor(
        [&]
        {
            link.sendFloat("/yaw", 0.375f);
            return waitFor([&] { return link.processor->getParameter(SferavoxProcessor::yawIndex) == 0.375f; }, 100);
        },
        10000);
    EXPECT_TRUE(answered) << link.processor->getParameter(SferavoxProcessor::yawIndex);
}

TEST(CompanionLink, OrientationAndTransportMessages)
{
    LinkFixture link;
    auto& p = *link.processor;
    FakePlayHead head;
    p.setPlayHead(&head);

    // Unlinked: nothing goes out and the orientation request waits.
    p.reportOrientationToCompanion();
    link.processBlocks(3);
    EXPECT_TRUE(link.received().empty());
    EXPECT_TRUE(ProcessorTestAccess::sendOrientation(p).load());

    link.send("/connect x");
    ASSERT_TRUE(waitFor([&] { return p.getDiagnostics().linkActive; }));

    // Stopped at 0 s: the orientation once, then a position with every block, each once.
    link.processBlocks(3);
    EXPECT_EQ(link.received(), (std::vector<std::string>{ "/mediaController ypr 0 0 0", "/mediaController position 0 state 2",
                                                          "/mediaController position 0 state 2", "/mediaController position 0 state 2" }));
    EXPECT_FALSE(ProcessorTestAccess::sendOrientation(p).load());

    head.seconds = 1.5;
    p.setCompanionOffsetMs(-200);
    link.processBlocks(1);
    EXPECT_EQ(link.received(), std::vector<std::string>{ "/mediaController position 1300 state 2" });

    // Playback from 2.000 s: one play message, then silence until the host stops.
    head.seconds = 2.0;
    head.playing = true;
    link.processBlocks(1);
    head.seconds = 2.1;
    link.processBlocks(4);
    EXPECT_EQ(link.received(), std::vector<std::string>{ "/mediaController state 1" });
    head.playing = false;
    link.processBlocks(1);
    EXPECT_EQ(link.received(), std::vector<std::string>{ "/mediaController position 1900 state 2" });

    // Orientation texts: the editor raises the flag after turning the field.
    const struct
    {
        float yaw;
        const char* text;
    } cases[] = { { 0.75f, "/mediaController ypr -90 0 0" },
                  { 0.999f, "/mediaController ypr -179 0 0" },
                  { 0.25f, "/mediaController ypr 90 0 0" } };
    head.present = false; // only the orientation goes out without a play head position
    for (const auto& c : cases)
    {
        p.setParameter(SferavoxProcessor::yawIndex, c.yaw);
        p.reportOrientationToCompanion();
        link.processBlocks(1);
        EXPECT_EQ(link.received(), std::vector<std::string>{ c.text });
    }
    p.setPlayHead(nullptr);
}

TEST(CompanionLink, AnotherSenderBecomesThePlayer)
{
    // A datagram from another address (a second loopback address stands in for
    // another machine) makes that address the player's; messages then go there and
    // to this machine, each once.
    LinkFixture link("127.0.0.2");
    auto& p = *link.processor;
    FakePlayHead head;
    p.setPlayHead(&head);
    link.send("/connect x");
    ASSERT_TRUE(waitFor([&] { return p.getCompanionAddress() == "127.0.0.2"; }));

    const int sentBefore = p.getLink().getSentCount();
    link.processBlocks(1); // the fixture's listener is bound to all addresses, so it takes both
    EXPECT_EQ(link.received(), (std::vector<std::string>{ "/mediaController position 0 state 2", "/mediaController position 0 state 2" }));
    EXPECT_EQ(p.getLink().getSentCount() - sentBefore, 2);

    p.setCompanionAddress("127.0.0.1");
    link.processBlocks(1);
    EXPECT_EQ(link.received(), std::vector<std::string>{ "/mediaController position 0 state 2" });
    p.setPlayHead(nullptr);
}

TEST(CompanionLink, ReceiveThreadLifecycle)
{
    LinkFixture link;
    auto& p = *link.processor;
    ASSERT_TRUE(p.getLink().isOpen());
    const int sockets = CompanionLink::getOpenSocketCount();
    p.prepareToPlay(44100.0, 512);
    EXPECT_TRUE(p.getLink().isOpen());
    EXPECT_EQ(CompanionLink::getOpenSocketCount(), sockets); // no second socket

    // Destroying the processor while its thread waits for a datagram.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    for (auto* parameter : p.getParameters())
        parameter->removeListener(&link.notifications);
    auto processor = std::move(link.processor);
    processor.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 250);
    link.processor = std::make_unique<SferavoxProcessor>(freeUdpPort(), freeUdpPort()); // for the fixture's clean-up
}

// Instances on one port: the first prepared reports, and one prepared after the
// player last spoke knows the player (linked, and where it is) when it takes over.
TEST(CompanionLink, ALaterInstanceTakesOverTheReportsKnowingThePlayer)
{
    LinkFixture link("127.0.0.2"); // the player on "another machine"
    auto& first = *link.processor;
    FakePlayHead head;
    head.seconds = 1.0;
    first.setPlayHead(&head);
    link.send("/connect x");
    ASSERT_TRUE(waitFor([&] { return first.getCompanionAddress() == "127.0.0.2"; }));

    auto second = makePrepared(4, 2, 48000.0, 256, link.localPort, link.remotePort);
    EXPECT_TRUE(second->getDiagnostics().linkActive);
    EXPECT_EQ(second->getCompanionAddress(), "127.0.0.2");
    second->setPlayHead(&head);
    second->setCompanionOffsetMs(500);
    const auto play = [](SferavoxProcessor& p, int blocks)
    {
        juce::AudioBuffer<float> buffer(4, 256);
        juce::MidiBuffer midi;
        for (int i = 0; i < blocks; ++i)
        {
            buffer.clear();
            p.processBlock(buffer, midi);
        }
    };

    // Each report goes to the player and to this machine; the listener takes both.
    play(first, 1);
    play(*second, 2);
    EXPECT_EQ(link.received(), std::vector<std::string>(2, "/mediaController position 1000 state 2"));
    first.releaseResources();
    play(*second, 1);
    EXPECT_EQ(link.received(), std::vector<std::string>(2, "/mediaController position 1500 state 2"));
    EXPECT_TRUE(second->getLink().isReporting());
    EXPECT_FALSE(first.getLink().isReporting());

    first.setPlayHead(nullptr);
    second->setPlayHead(nullptr);
}
