// The link's datagrams, checked against hand-written expectations, and fuzzed
// with random and damaged input.
#include "link/LinkMessages.h"
#include "tests/support/WireTestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace WireTestUtils;

namespace
{
// The OSC message as it lies in the receive buffer: zero bytes after it, and after
// the first `size` bytes for a shorter datagram.
std::vector<unsigned char> oscFloatInBuffer(const char* address, float value, size_t size = 16)
{
    auto bytes = WireTestUtils::oscFloat(address, value);
    bytes.resize(32, 0);
    std::fill(bytes.begin() + (long) size, bytes.end(), 0);
    return bytes;
}

LinkMessages::Command parseText(const std::string& text)
{
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.resize(text.size() + 17, 0);
    return LinkMessages::parse(bytes.data(), text.size());
}
} // namespace

TEST(LinkDatagrams, Tokenising)
{
    const struct
    {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        { "", {} },
        { "/connect", { "/connect" } },
        { "/connect x", { "/connect", "x" } },
        { "a  b", { "a", "", "b" } },
        { "x 90 0 0 ", { "x", "90", "0", "0", "" } },
        { "a\tb\nc\rd", { "a", "b", "c", "d" } },
        { "\"a b\" c", { "\"a b\"", "c" } },
        { " a", { "", "a" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkMessages::tokenise(c.text), c.tokens) << c.text;
}

TEST(LinkDatagrams, OneFloatMessages)
{
    const struct
    {
        const char* address;
        float value;
        size_t size;
        LinkMessages::Command::Kind kind;
        int index;
        float expected;
    } cases[] = {
        { "/yaw", 0.25f, 16, LinkMessages::Command::setValue, 0, 0.25f },
        { "/pitch", 1.7f, 16, LinkMessages::Command::setValue, 3, 1.0f },
        { "/pitch", -3.0f, 16, LinkMessages::Command::setValue, 3, 0.0f },
        { "/roll", 0.8f, 16, LinkMessages::Command::setValue, 4, 0.8f },
        { "/roll", 0.8f, 12, LinkMessages::Command::setValue, 4, 0.0f }, // value bytes missing: zeros
        { "/Yaw", 0.25f, 16, LinkMessages::Command::ignored, -1, 0.0f },
        { "/gain", 0.25f, 16, LinkMessages::Command::ignored, -1, 0.0f },
        { "/yaw", std::nanf(""), 16, LinkMessages::Command::ignored, 0, 0.0f },
    };
    for (const auto& c : cases)
    {
        const auto bytes = oscFloatInBuffer(c.address, c.value, c.size);
        const auto command = LinkMessages::parse(bytes.data(), c.size);
        EXPECT_EQ(command.kind, c.kind) << c.address << " " << c.value;
        if (c.kind == LinkMessages::Command::setValue)
        {
            EXPECT_EQ(command.index, c.index);
            EXPECT_EQ(command.value, c.expected);
        }
    }
}

TEST(LinkDatagrams, TextMessages)
{
    using K = LinkMessages::Command;
    EXPECT_EQ(parseText("/connect x").kind, K::connect);
    EXPECT_EQ(parseText("/disconnect x").kind, K::disconnect);
    EXPECT_EQ(parseText("/connect").kind, K::ignored);
    EXPECT_EQ(parseText("/hello x").kind, K::ignored);
    EXPECT_EQ(parseText("x 90 0 0 ").kind, K::unreadable);
    EXPECT_EQ(parseText("a b c").kind, K::unreadable);
    EXPECT_EQ(parseText("").kind, K::unreadable);

    // Degrees: 0 is the centre, +90 yaw or pitch a quarter turn to 0.25, +90 roll 0.75.
    const struct
    {
        const char* text;
        float yaw, pitch, roll;
    } cases[] = {
        { "x 90 0 0", 0.25f, 0.5f, 0.5f },      { "x 0 0 90", 0.5f, 0.5f, 0.75f }, { "x -90 45 -90", 0.75f, 0.375f, 0.25f },
        { "x 180 -180 180", 1.0f, 1.0f, 0.0f }, { "x abc 0 0", 0.5f, 0.5f, 0.5f }, { "x 720 0 0", -0.5f, 0.5f, 0.5f },
    };
    for (const auto& c : cases)
    {
        const auto command = parseText(c.text);
        ASSERT_EQ(command.kind, K::setDegrees) << c.text;
        EXPECT_NEAR(command.yaw, c.yaw, 1e-6f) << c.text;
        EXPECT_NEAR(command.pitch, c.pitch, 1e-6f) << c.text;
        EXPECT_NEAR(command.roll, c.roll, 1e-6f) << c.text;
    }
}

TEST(LinkDatagrams, OutgoingTexts)
{
    char text[96];
    const auto written = [&](int n) { return std::string(text, (size_t) n); };
    EXPECT_EQ(written(LinkMessages::writeOrientation(text, 0.25, 0.5, 0.5)), "/mediaController ypr 90 0 0");
    EXPECT_EQ(written(LinkMessages::writeOrientation(text, 0.75, 0.5, 0.5)), "/mediaController ypr -90 0 0");
    EXPECT_EQ(written(LinkMessages::writeOrientation(text, 0.999f, 0.0, 1.0)), "/mediaController ypr -179 180 -180");
    EXPECT_EQ(written(LinkMessages::writePosition(text, 1300)), "/mediaController position 1300 state 2");
    EXPECT_EQ(written(LinkMessages::writePosition(text, -200)), "/mediaController position -200 state 2");
    EXPECT_EQ(written(LinkMessages::writePosition(text, 4294967296ll)), "/mediaController position 4294967296 state 2");
    EXPECT_EQ(written(LinkMessages::writePlay(text)), "/mediaController state 1");
    EXPECT_EQ(written(LinkMessages::writeOrientation(text, 1e30, std::nan(""), 0.5)), "/mediaController ypr -2147483648 0 0");
}

TEST(LinkDatagrams, FuzzedDatagramsNeverCrash)
{
    std::mt19937 rng(99);
    std::vector<unsigned char> buffer(1025 + 16);
    const char* alphabet = "/yawpitchrollconnect \t\n\"0123456789.-e";
    for (int round = 0; round < 20000; ++round)
    {
        std::fill(buffer.begin(), buffer.end(), 0);
        const size_t size = rng() % 1025;
        for (size_t i = 0; i < size; ++i)
            buffer[i] = round % 2 ? (unsigned char) rng() : (unsigned char) alphabet[rng() % std::strlen(alphabet)];
        const auto command = LinkMessages::parse(buffer.data(), size);
        if (command.kind == LinkMessages::Command::setValue)
        {
            EXPECT_TRUE(command.value >= 0.0f && command.value <= 1.0f);
        }
    }
}

//==============================================================================
// The link's shared socket and outgoing queue on their own (these run under the
// sanitizers too).
#include "link/CompanionLink.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
std::vector<std::string> readAll(juce::DatagramSocket& socket, size_t expected)
{
    std::vector<std::string> texts;
    char data[2048];
    while (texts.size() < expected && socket.waitUntilReady(true, 2000) == 1)
    {
        juce::String address;
        int port = 0;
        const int n = socket.read(data, sizeof(data), false, address, port);
        if (n > 0)
            texts.emplace_back(data, (size_t) n);
    }
    return texts;
}

// Collects what the shared receive thread hands over.
struct CollectingReceiver : DatagramReceiver
{
    void datagramReceived(const unsigned char* data, int size, const juce::String& sender) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.emplace_back(reinterpret_cast<const char*>(data), (size_t) size);
        senders.add(sender);
        // The bytes after the datagram are zero, up to the largest size and one more.
        for (int i = size; i <= limit; ++i)
            zeroTail = zeroTail && data[i] == 0;
    }

    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

    bool waitForCount(size_t n, int timeoutMs = 3000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (snapshot().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return snapshot().size() >= n;
    }

    std::mutex mutex;
    std::vector<std::string> texts;
    juce::StringArray senders;
    bool zeroTail = true;
    int limit = CompanionLink::maxDatagramSize; // the largest datagram it subscribed for
};

// Whether a socket without address reuse can take the port, i.e. nobody holds it.
bool portIsFree(int port)
{
    juce::DatagramSocket probe(false);
    probe.setEnablePortReuse(false); // the framework's sockets allow reuse unless told
    return probe.bindToPort(port);
}
} // namespace

TEST(LinkSocket, QueuedMessagesArriveInOrder)
{
    const int remotePort = freeUdpPort();
    juce::DatagramSocket listener(false);
    ASSERT_TRUE(listener.bindToPort(remotePort));
    CompanionLink link(freeUdpPort(), remotePort);
    CollectingReceiver receiver;

    // A closed link takes nothing; an open one queues without waiting and refuses
    // when its queue is full.
    EXPECT_FALSE(link.post("x", 1));
    ASSERT_EQ(link.open(receiver), CompanionLink::Status::listening);
    int accepted = 0;
    for (int i = 0; i < 1000; ++i)
        accepted += link.post("x", 1) ? 1 : 0;
    EXPECT_GE(accepted, 32);
    EXPECT_LT(accepted, 1000);
    EXPECT_EQ(readAll(listener, (size_t) accepted).size(), (size_t) accepted);

    std::atomic<bool> done{ false };
    std::thread addressChanger(
        [&]
        {
            while (! done)
                link.setRemoteAddress("127.0.0.1");
        });
    std::vector<std::string> sent;
    std::thread audio(
        [&]
        {
            for (int burst = 0; burst < 10; ++burst)
            {
                for (int i = 0; i < 20; ++i)
                {
                    const auto text = "/mediaController position " + std::to_string(burst * 20 + i) + " state 2";
                    if (link.post(text.data(), (int) text.size()))
                        sent.push_back(text);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    // Read while they are sent: the listener's buffer holds fewer than all of them.
    const auto received = readAll(listener, 200);
    audio.join();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_EQ(received, sent);
    done = true;
    addressChanger.join();

    EXPECT_FALSE(link.post("", 0));
    EXPECT_FALSE(link.post(std::string(200, 'x').data(), 200));
}

TEST(LinkSocket, OversizedDatagramsAreDroppedWhole)
{
    const int localPort = freeUdpPort();
    CompanionLink link(localPort, freeUdpPort());
    CollectingReceiver receiver;
    ASSERT_EQ(link.open(receiver), CompanionLink::Status::listening);
    juce::DatagramSocket sender(false);
    std::vector<char> payload(1500, 'a');

    sender.write("127.0.0.1", localPort, payload.data(), 1025);
    sender.write("127.0.0.1", localPort, payload.data(), 1500);
    sender.write("127.0.0.1", localPort, payload.data(), 1024);
    sender.write("127.0.0.1", localPort, "b", 1);
    ASSERT_TRUE(receiver.waitForCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto texts = receiver.snapshot();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], std::string(1024, 'a'));
    EXPECT_EQ(texts[1], "b");
    EXPECT_TRUE(receiver.zeroTail); // nothing of the longer datagram before it is left
    EXPECT_EQ(receiver.senders[0], "127.0.0.1");
}

// One socket, two limits: the player's link keeps its 1 KB, a listener on the same
// port (as the tracker's may be) takes datagrams as long as UDP carries, and each
// gets zero bytes behind what it is handed.
TEST(LinkSocket, EachReceiverOnASharedPortHasItsOwnLimit)
{
    const int localPort = freeUdpPort();
    CompanionLink link(localPort, freeUdpPort());
    CollectingReceiver linkReceiver;
    ASSERT_EQ(link.open(linkReceiver), CompanionLink::Status::listening);
    UdpListener listener;
    CollectingReceiver wide;
    wide.limit = CompanionLink::maxReadSize;
    ASSERT_EQ(listener.open(localPort, wide, CompanionLink::maxReadSize), CompanionLink::Status::listening);
    EXPECT_EQ(CompanionLink::getOpenSocketCount(), 1);

    juce::DatagramSocket sender(false);
    std::vector<char> payload(65507);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = (char) ('a' + i % 26);
    const int sizes[] = { 65507, 1025, 1024, 2000, 1 };
    for (const int size : sizes)
    {
        sender.write("127.0.0.1", localPort, payload.data(), size);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the loopback buffer holds a few
    }
    ASSERT_TRUE(wide.waitForCount(5));
    ASSERT_TRUE(linkReceiver.waitForCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto all = wide.snapshot();
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], std::string(payload.data(), (size_t) sizes[i])) << sizes[i];
    const auto short_ = linkReceiver.snapshot();
    ASSERT_EQ(short_.size(), 2u);
    EXPECT_EQ(short_[0].size(), 1024u);
    EXPECT_EQ(short_[1].size(), 1u);
    EXPECT_TRUE(wide.zeroTail);
    EXPECT_TRUE(linkReceiver.zeroTail);
}

// Several instances in one process: every open link on a port receives every
// datagram, whatever order they opened in; a link never opened holds nothing; the
// socket goes with the last link; a port held by another program is reported and
// taken once it is free.
TEST(LinkSocket, InstancesShareThePortAndEachReceivesEverything)
{
    const int port = freeUdpPort();
    juce::DatagramSocket sender(false);
    CollectingReceiver first, second, never;
    auto a = std::make_unique<CompanionLink>(port, freeUdpPort());
    auto b = std::make_unique<CompanionLink>(port, freeUdpPort());
    CompanionLink c(port, freeUdpPort()); // constructed, never opened
    EXPECT_EQ(c.getStatus(), CompanionLink::Status::closed);
    EXPECT_TRUE(portIsFree(port)); // constructing binds nothing

    ASSERT_EQ(a->open(first), CompanionLink::Status::listening);
    ASSERT_EQ(b->open(second), CompanionLink::Status::listening);
    EXPECT_EQ(a->open(first), CompanionLink::Status::listening); // a second open changes nothing
    for (int i = 0; i < 20; ++i)
        sender.write("127.0.0.1", port, std::to_string(i).data(), (int) std::to_string(i).size());
    ASSERT_TRUE(first.waitForCount(20));
    ASSERT_TRUE(second.waitForCount(20));
    EXPECT_EQ(first.snapshot(), second.snapshot());
    EXPECT_TRUE(never.snapshot().empty());

    // The one that opened first keeps receiving when the other closes.
    b->close();
    EXPECT_EQ(b->getStatus(), CompanionLink::Status::closed);
    sender.write("127.0.0.1", port, "after", 5);
    ASSERT_TRUE(first.waitForCount(21));
    EXPECT_EQ(first.snapshot().back(), "after");
    EXPECT_EQ(second.snapshot().size(), 20u);

    // The last one to close frees the port.
    b.reset();
    a.reset();
    EXPECT_TRUE(portIsFree(port));

    // Held by another program (a socket without address reuse): reported, nothing
    // received, and taken once the other program lets go.
    auto foreign = std::make_unique<juce::DatagramSocket>(false);
    foreign->setEnablePortReuse(false);
    ASSERT_TRUE(foreign->bindToPort(port));
    CompanionLink d(port, freeUdpPort());
    CollectingReceiver third;
    EXPECT_EQ(d.open(third), CompanionLink::Status::portInUse);
    EXPECT_EQ(d.getStatus(), CompanionLink::Status::portInUse);
    EXPECT_FALSE(d.post("x", 1));
    foreign.reset();
    EXPECT_EQ(d.open(third), CompanionLink::Status::listening);
    sender.write("127.0.0.1", port, "now", 3);
    ASSERT_TRUE(third.waitForCount(1));

    // A link made for offline use never opens.
    CompanionLink offline(0, 0);
    EXPECT_EQ(offline.open(third), CompanionLink::Status::closed);
}

TEST(LinkSocket, OpeningAndClosingFromManyThreadsWhileDatagramsFlow)
{
    const int port = freeUdpPort();
    std::atomic<bool> done{ false };
    std::thread flood(
        [&]
        {
            juce::DatagramSocket sender(false);
            while (! done)
            {
                sender.write("127.0.0.1", port, "/connect x", 10);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    std::vector<std::thread> owners;
    std::atomic<int> received{ 0 };
    for (int t = 0; t < 4; ++t)
        owners.emplace_back(
            [&, t]
            {
                struct Counter : DatagramReceiver
                {
                    std::atomic<int>& count;
                    explicit Counter(std::atomic<int>& c) : count(c) {}
                    void datagramReceived(const unsigned char*, int, const juce::String&) override { ++count; }
                } counter(received);
                for (int round = 0; round < 15; ++round)
                {
                    CompanionLink link(port, freeUdpPort());
                    link.open(counter);
                    link.post("x", 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1 + (t + round) % 5));
                    if (round % 2 == 0)
                        link.close();
                }
            });
    for (auto& owner : owners)
        owner.join();
    done = true;
    flood.join();
    EXPECT_GT(received.load(), 0);
    EXPECT_EQ(CompanionLink::getOpenSocketCount(), 0);
    EXPECT_TRUE(portIsFree(port));
}
