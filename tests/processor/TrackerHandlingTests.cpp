// The head tracker's input through the real processor over UDP on the loopback
// interface: every OSC form against a head turn built independently (parameters and
// sound), a real OSC client, recentring, damaged datagrams, the port's life cycle,
// the stored settings, and the delay from datagram to parameter.

#include "link/TrackerMessages.h"
#include "tests/support/EngineTestUtils.h"
#include "tests/support/ProcessorTestUtils.h"
#include "tests/support/TrackerTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

using namespace ProcessorTestUtils;
using namespace WireTestUtils;
using namespace TrackerTestUtils;

namespace
{
constexpr int yawIndex = SferavoxProcessor::yawIndex;
constexpr int pitchIndex = SferavoxProcessor::pitchIndex;
constexpr int rollIndex = SferavoxProcessor::rollIndex;

// A prepared processor with its link and its tracker on ports of their own.
struct TrackerFixture
{
    explicit TrackerFixture(int inputs = 4, bool enable = true)
    {
        // The sender first, on a port of its own: sockets with address reuse (as
        // the probes for free ports) may be handed a port another such socket
        // holds, and the last one bound would take the tracker's datagrams.
        socket.setEnablePortReuse(false);
        EXPECT_TRUE(socket.bindToPort(0));
        processor = makePrepared(inputs, 2, 48000.0, 512, freeUdpPort(), freeUdpPort());
        trackerPort = freeUdpPort();
        processor->setTrackerPort(trackerPort);
        if (enable)
            processor->setTrackerEnabled(true);
    }

    void send(const std::vector<unsigned char>& bytes, int port = 0)
    {
        socket.write("127.0.0.1", port > 0 ? port : trackerPort, bytes.data(), (int) bytes.size());
    }

    std::array<float, 3> knobs() const
    {
        return { processor->getParameter(yawIndex), processor->getParameter(pitchIndex), processor->getParameter(rollIndex) };
    }

    void centre()
    {
        for (int index : { yawIndex, pitchIndex, rollIndex })
            processor->setParameterNotifyingHost(index, 0.5f);
    }

    // Waits until the knobs show the head turn (degrees) within `tolerance` (value).
    bool waitForTurn(double yaw, double pitch, double roll, float tolerance = 2.0e-6f)
    {
        const std::array<float, 3> expected = { (float) (yaw / 360.0 + 0.5), (float) (pitch / 360.0 + 0.5), (float) (roll / 360.0 + 0.5) };
        return waitFor(
            [&]
            {
                const auto k = knobs();
                for (size_t i = 0; i < 3; ++i)
                    if (std::abs(k[i] - expected[i]) > tolerance)
                        return false;
                return true;
            },
            2000);
    }

    int trackerPort = 0;
    std::unique_ptr<SferavoxProcessor> processor;
    juce::DatagramSocket socket{ false };
};

std::vector<unsigned char> floats(const char* address, const std::vector<double>& values)
{
    return oscMessage(address, std::string(values.size(), 'f'), values);
}

// Three noise sources fixed in the world, at the given directions (x front, y left,
// z up), encoded to third order.
std::vector<std::vector<float>> scene(const std::array<Vec, 3>& directions, int length)
{
    std::vector<std::vector<float>> input(16, std::vector<float>((size_t) length, 0.0f));
    const auto noise = randomSignal(3, length, 77, 0.2f);
    for (size_t s = 0; s < 3; ++s)
    {
        const auto& d = directions[s];
        const auto gains = EngineTestUtils::encodeSn3d({ d[0], d[1], d[2] });
        for (size_t ch = 0; ch < 16; ++ch)
            for (size_t i = 0; i < (size_t) length; ++i)
                input[ch][i] += (float) gains[ch] * noise[s][i];
    }
    return input;
}

const std::array<Vec, 3> worldSources = { Vec{ 0, 1, 0 }, Vec{ 0.6, -0.48, 0.64 }, Vec{ -0.36, 0.0, -0.8 * 1.1661903789690602 } };

// What a listener with the processor's head turn hears from the world's sources,
// against a centred processor fed the sources where the head hears them
// (H^T s). The last quarter, after the rotation has glided to its target.
void expectSameSound(SferavoxProcessor& turned, const Mat& head)
{
    constexpr int length = 16384;
    std::array<Vec, 3> heard;
    for (size_t s = 0; s < 3; ++s)
    {
        auto d = worldSources[s];
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (auto& v : d)
            v /= n;
        heard[s] = applyTransposed(head, d);
    }

    auto reference = makePrepared(16, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    const auto expected = runBlocks(*reference, scene(heard, length), { 512 });
    const auto actual = runBlocks(turned, scene(worldSources, length), { 512 });

    double peak = 0.0, worst = 0.0;
    for (size_t e = 0; e < 2; ++e)
    {
        for (size_t i = 3 * length / 4; i < (size_t) length; ++i)
        {
            peak = std::max(peak, (double) std::abs(expected[e][i]));
            worst = std::max(worst, (double) std::abs(expected[e][i] - actual[e][i]));
        }
    }
    ASSERT_GT(peak, 0.01);
    EXPECT_LT(worst, 2.0e-3 * peak);
}

const struct
{
    const char* what;
    double yaw, pitch, roll;
} headCases[] = {
    { "turned 30 degrees left", 30, 0, 0 },
    { "turned right, looking up, crown tilted right", -50, 20, -35 },
};
} // namespace

//==============================================================================
TEST(HeadTracker, EveryFormTurnsTheFieldAsTheHeadTurned)
{
    for (const auto& c : headCases)
    {
        SCOPED_TRACE(c.what);
        const auto q = headTurnQuat(c.yaw, c.pitch, c.roll, front, left, up, 1);
        const std::vector<double> quaternion(q.begin(), q.end());
        const struct
        {
            const char* address;
            std::vector<double> values;
        } forms[] = {
            { "/ypr", { c.yaw, c.pitch, c.roll } },
            { "/SceneRotator/ypr", { c.yaw, c.pitch, c.roll } },
            { "/rotation", { c.pitch, c.yaw, c.roll } },
            { "/quaternion", quaternion },
            { "/quaternions", quaternion },
            { "/SceneRotator/quaternions", quaternion },
        };
        for (const auto& form : forms)
        {
            SCOPED_TRACE(form.address);
            TrackerFixture tracker(16);
            tracker.send(floats(form.address, form.values));
            ASSERT_TRUE(tracker.waitForTurn(c.yaw, c.pitch, c.roll));
            expectSameSound(*tracker.processor, headTurn(c.yaw, c.pitch, c.roll));
        }
    }
}

// Long bundles arrive whole: 32 /ypr (1040 bytes, once dropped for passing 1 KB),
// 64 of the longest form, and 64 messages padded out with messages not ours to
// nearly the most UDP carries. The last message of each is the head turn shown.
TEST(HeadTracker, BundlesUpToTheLargestDatagramAreTaken)
{
    const auto bundleOf = [](int count, const std::vector<unsigned char>& message, const std::vector<unsigned char>& last)
    {
        std::vector<std::vector<unsigned char>> elements((size_t) count - 1, message);
        elements.push_back(last);
        return oscBundle(elements);
    };
    const auto q = headTurnQuat(-50, 20, -35, front, left, up, 1);
    const std::vector<double> quaternion(q.begin(), q.end());
    const auto longest = oscMessage("/SceneRotator/quaternions", "dddd", { 1, 0, 0, 0 });
    ASSERT_EQ(longest.size(), 68u);

    // 64 /ypr in a bundle that a message not ours (N int32) fills up to about 65,000 bytes.
    std::vector<std::vector<unsigned char>> padded(63, oscMessage("/ypr", "ddd", { 1, 2, 3 }));
    padded.push_back(oscMessage("/ypr", "ddd", { 30, 0, 0 }));
    const size_t numbers = (65000 - oscBundle(padded).size()) / 5;
    padded.insert(padded.begin() + 10, oscMessage("/pad", std::string(numbers, 'i'), std::vector<double>(numbers, 7.0)));

    const struct
    {
        const char* what;
        std::vector<unsigned char> datagram;
        size_t size; // 0: between 64,000 and 65,507 bytes (the most IPv4 carries)
        int messages;
        double yaw, pitch, roll;
    } cases[] = {
        { "32 /ypr", bundleOf(32, floats("/ypr", { 1, 2, 3 }), floats("/ypr", { 40, -10, 5 })), 1040, 32, 40, -10, 5 },
        { "64 of the longest form", bundleOf(64, longest, oscMessage("/SceneRotator/quaternions", "dddd", quaternion)), 4624, 64, -50, 20,
          -35 },
        { "64 /ypr among others", oscBundle(padded), 0, 64, 30, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.size > 0)
            EXPECT_EQ(c.datagram.size(), c.size);
        else
            EXPECT_TRUE(c.datagram.size() > 64000u && c.datagram.size() <= 65507u) << c.datagram.size();
        TrackerFixture tracker;
        tracker.send(c.datagram);
        EXPECT_TRUE(tracker.waitForTurn(c.yaw, c.pitch, c.roll));
        EXPECT_EQ(tracker.processor->getTracker().getReceivedCount(), c.messages);
    }
}

TEST(HeadTracker, ConventionAndInversionsApplyToEveryForm)
{
    // The aircraft-style frame (x front, y right, z down): its yaw turns right, its
    // pitch raises the nose, its roll tilts the crown right; its quaternion is in
    // that frame. Both give the same head turn.
    TrackerFixture tracker;
    tracker.processor->getTracker().setConvention(3);
    tracker.send(floats("/ypr", { 50, 20, 35 }));
    ASSERT_TRUE(tracker.waitForTurn(-50, 20, -35));
    tracker.centre();
    const auto q = headTurnQuat(-50, 20, -35, { 1, 0, 0 }, { 0, -1, 0 }, { 0, 0, -1 }, 1);
    tracker.send(floats("/quaternion", { q[0], q[1], q[2], q[3] }));
    ASSERT_TRUE(tracker.waitForTurn(-50, 20, -35));

    // Inverting pitch and roll on top of it.
    tracker.processor->getTracker().setInverted(1, true);
    tracker.processor->getTracker().setInverted(2, true);
    tracker.send(floats("/quaternion", { q[0], q[1], q[2], q[3] }));
    ASSERT_TRUE(tracker.waitForTurn(-50, -20, 35));
    tracker.send(oscMessage("/ypr", "iii", { 50, 20, 35 }));
    ASSERT_TRUE(tracker.waitForTurn(-50, -20, 35));
}

TEST(HeadTracker, FormsFromARealOscClient)
{
    const juce::File oscsend("/usr/bin/oscsend");
    if (! oscsend.existsAsFile())
        GTEST_SKIP() << "oscsend (liblo-tools) is not installed";

    TrackerFixture tracker;
    const auto osc = [&](const std::string& arguments)
    {
        const auto command = "/usr/bin/oscsend 127.0.0.1 " + std::to_string(tracker.trackerPort) + " " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };

    osc("/ypr fff 30 0 0");
    ASSERT_TRUE(tracker.waitForTurn(30, 0, 0));
    osc("/rotation iii 10 -40 5");
    ASSERT_TRUE(tracker.waitForTurn(-40, 10, 5));
    osc("/SceneRotator/ypr ddd 190 0 0"); // wraps to -170
    ASSERT_TRUE(tracker.waitForTurn(-170, 0, 0));
    // 90 degrees left as w x y z = (cos 45, 0, 0, sin 45), then the front recentred on it.
    osc("/quaternion ffff 0.70710678 0 0 0.70710678");
    ASSERT_TRUE(tracker.waitForTurn(90, 0, 0, 1e-5f));
    osc("/recentre");
    ASSERT_TRUE(tracker.waitForTurn(0, 0, 0));
    osc("/SceneRotator/quaternions ffff 1 0 0 0"); // back to the tracker's front: 90 right of the new one
    ASSERT_TRUE(tracker.waitForTurn(-90, 0, 0, 1e-5f));
}

TEST(HeadTracker, RecentreMakesTheCurrentOrientationTheFront)
{
    TrackerFixture tracker(16);
    auto& input = tracker.processor->getTracker();

    // Looking up 40 degrees and turned 30 left, then recentred from the panel's side.
    const auto atRecentre = headTurn(30, 40, 0);
    tracker.send(floats("/ypr", { 30, 40, 0 }));
    ASSERT_TRUE(tracker.waitForTurn(30, 40, 0));
    ASSERT_TRUE(input.recentre());
    EXPECT_EQ(tracker.knobs(), (std::array<float, 3>{ 0.5f, 0.5f, 0.5f }));

    // Then the head tilts its crown 20 degrees to its own left: against the new front
    // that is a pure roll, and it sounds as the world turned by the same relative turn.
    const auto later = product(atRecentre, axisAngle(front, -20));
    const auto q = headTurnQuat(30, 40, 0, front, left, up, 1);
    const auto tilt = quatProduct(q, axisQuat(front, -20));
    tracker.send(floats("/quaternion", { tilt[0], tilt[1], tilt[2], tilt[3] }));
    ASSERT_TRUE(tracker.waitForTurn(0, 0, 20, 1e-5f));
    Mat relative{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k)
                relative[i][j] += atRecentre[k][i] * later[k][j];
    expectSameSound(*tracker.processor, relative);

    // The reset under the head still centres the knobs; the reference stays.
    tracker.centre();
    tracker.send(floats("/quaternion", { tilt[0], tilt[1], tilt[2], tilt[3] }));
    ASSERT_TRUE(tracker.waitForTurn(0, 0, 20, 1e-5f));
}

TEST(HeadTracker, DamagedDatagramsChangeNothing)
{
    TrackerFixture tracker;
    tracker.send(floats("/ypr", { 10, 20, 30 }));
    ASSERT_TRUE(tracker.waitForTurn(10, 20, 30));

    std::mt19937 rng(5);
    const auto good = floats("/ypr", { -60, -10, 0 });
    for (int i = 0; i < 300; ++i)
    {
        auto bytes = good;
        if (i % 3 == 0)
            bytes.resize(rng() % good.size());
        else
            for (int flips = 1 + (int) (rng() % 3); flips > 0; --flips)
                bytes[rng() % bytes.size()] ^= (unsigned char) (1 + rng() % 255);
        // Only the changes that keep the message readable as some /ypr may move the
        // knobs; send the others.
        std::vector<TrackerMessages::Message> out(4);
        if (TrackerMessages::read(bytes.data(), bytes.size(), out.data(), 4) == 0 && ! bytes.empty())
            tracker.send(bytes);
        // Paced, so that the socket's receive buffer never overflows.
        if (i % 16 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = tracker.knobs();
    // A good datagram afterwards still arrives: the loop is alive.
    tracker.send(floats("/ypr", { -60, -10, 0 }));
    ASSERT_TRUE(tracker.waitForTurn(-60, -10, 0));
    EXPECT_EQ(before, (std::array<float, 3>{ (float) (10 / 360.0 + 0.5), (float) (20 / 360.0 + 0.5), (float) (30 / 360.0 + 0.5) }));
}

TEST(HeadTracker, OffUntilEnabledAndNeverWithoutTheLink)
{
    // A fresh instance listens on nothing but its link; 9000 is the default port.
    TrackerFixture tracker(4, false);
    EXPECT_FALSE(tracker.processor->isTrackerEnabled());
    EXPECT_EQ(SferavoxProcessor().getTrackerPort(), 9000);
    EXPECT_EQ(tracker.processor->getTracker().getStatus(), CompanionLink::Status::closed);
    const int sockets = CompanionLink::getOpenSocketCount();
    const auto turn = floats("/ypr", { 45, 0, 0 });
    for (int port : { 9000, tracker.trackerPort })
        tracker.send(turn, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tracker.knobs(), (std::array<float, 3>{ 0.5f, 0.5f, 0.5f }));

    // Enabled: the port opens at once while prepared, and closes with the host's release.
    tracker.processor->setTrackerEnabled(true);
    EXPECT_EQ(tracker.processor->getTracker().getStatus(), CompanionLink::Status::listening);
    EXPECT_EQ(CompanionLink::getOpenSocketCount(), sockets + 1);
    tracker.send(turn);
    ASSERT_TRUE(tracker.waitForTurn(45, 0, 0));
    tracker.processor->releaseResources();
    EXPECT_EQ(tracker.processor->getTracker().getStatus(), CompanionLink::Status::closed);
    tracker.processor->prepareToPlay(48000.0, 512);
    EXPECT_EQ(tracker.processor->getTracker().getStatus(), CompanionLink::Status::listening);

    // Another port: the old one closes, the new one listens.
    const int other = freeUdpPort();
    tracker.processor->setTrackerPort(other);
    EXPECT_EQ(tracker.processor->getTracker().getPort(), other);
    tracker.centre();
    tracker.trackerPort = other;
    tracker.send(turn);
    ASSERT_TRUE(tracker.waitForTurn(45, 0, 0));

    // An instance without the link (the renderer's) never opens it, enabled or not.
    auto offline = makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    offline->setTrackerPort(freeUdpPort());
    offline->setTrackerEnabled(true);
    offline->prepareToPlay(48000.0, 512);
    EXPECT_EQ(offline->getTracker().getStatus(), CompanionLink::Status::closed);
}

TEST(HeadTracker, PortInUseIsReportedAndTheLinkWorksOn)
{
    // Another program holds the port without sharing it.
    juce::DatagramSocket other(false);
    other.setEnablePortReuse(false);
    ASSERT_TRUE(other.bindToPort(freeUdpPort()));
    TrackerFixture tracker(4, false);
    tracker.processor->setTrackerPort(other.getBoundPort());
    tracker.processor->setTrackerEnabled(true);
    EXPECT_EQ(tracker.processor->getTracker().getStatus(), CompanionLink::Status::portInUse);
    EXPECT_EQ(tracker.processor->getTracker().getPort(), other.getBoundPort());
    EXPECT_EQ(tracker.processor->getLink().getStatus(), CompanionLink::Status::listening);

    // Freed: the next prepare takes it.
    other.shutdown();
    tracker.processor->prepareToPlay(48000.0, 512);
    EXPECT_EQ(tracker.processor->getTracker().getStatus(), CompanionLink::Status::listening);
}

TEST(HeadTracker, SettingsAreStoredOnlyWhenNotDefault)
{
    const auto chunkOf = [](SferavoxProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation(block);
        return std::vector<unsigned char>((const unsigned char*) block.getData(), (const unsigned char*) block.getData() + block.getSize());
    };

    SferavoxProcessor fresh(SferavoxProcessor::linkDisabled);
    EXPECT_EQ(chunkOf(fresh), envelope(freshDocument));

    SferavoxProcessor changed(SferavoxProcessor::linkDisabled);
    changed.setTrackerEnabled(true);
    changed.setTrackerPort(9100);
    changed.getTracker().setConvention(4);
    changed.getTracker().setInverted(0, true);
    changed.getTracker().setInverted(2, true);
    const auto stored = chunkOf(changed);
    const std::string text(stored.begin() + 8, stored.end() - 1);
    EXPECT_NE(text.find("<glimraDeltaTms>0</glimraDeltaTms><trackerEnabled>1</trackerEnabled><trackerPort>9100</trackerPort>"
                        "<trackerConvention>4</trackerConvention><trackerInvert>5</trackerInvert></Root>"),
              std::string::npos)
        << text;

    SferavoxProcessor restored(SferavoxProcessor::linkDisabled);
    restored.setStateInformation(stored.data(), (int) stored.size());
    EXPECT_TRUE(restored.isTrackerEnabled());
    EXPECT_EQ(restored.getTrackerPort(), 9100);
    EXPECT_EQ(restored.getTracker().getConvention(), 4);
    EXPECT_EQ(restored.getTracker().getInversionBits(), 5);
    EXPECT_EQ(chunkOf(restored), stored);

    // A chunk without them (as every older one) means the defaults; back to the
    // defaults, the chunk is the fresh one again.
    const auto plain = envelope(freshDocument);
    restored.setStateInformation(plain.data(), (int) plain.size());
    EXPECT_EQ(chunkOf(restored), plain);

    // Values that are no setting: a port outside 1..65535 and an unknown convention.
    const auto odd = envelope(
        std::string(freshDocument)
            .insert(std::string(freshDocument).size() - 7, "<trackerPort>70000</trackerPort><trackerConvention>99</trackerConvention>"));
    restored.setStateInformation(odd.data(), (int) odd.size());
    EXPECT_EQ(restored.getTrackerPort(), 9000);
    EXPECT_EQ(restored.getTracker().getConvention(), 0);
}

TEST(HeadTracker, DelayFromDatagramToParameter)
{
    // Loopback, one datagram at a time: from the write to the parameter's new value.
    TrackerFixture tracker;
    std::vector<double> delays;
    for (int i = 0; i < 200; ++i)
    {
        const double yaw = i % 2 == 0 ? 20.0 + i * 0.1 : -20.0 - i * 0.1;
        const float expected = (float) (yaw / 360.0 + 0.5);
        const auto bytes = oscMessage("/ypr", "ddd", { yaw, 0, 0 });
        const auto start = std::chrono::steady_clock::now();
        tracker.send(bytes);
        while (tracker.processor->getParameter(yawIndex) != expected)
        {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1))
                FAIL() << "datagram " << i << " did not arrive";
            std::this_thread::yield();
        }
        delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(delays.begin(), delays.end());
    const double median = delays[delays.size() / 2], largest = delays.back();
    std::printf("tracker datagram to parameter over loopback: median %.3f ms, max %.3f ms (200 datagrams)\n", median, largest);
    RecordProperty("medianMs", std::to_string(median));
    RecordProperty("maxMs", std::to_string(largest));
    EXPECT_LT(median, 5.0); // the receive thread waits on the socket, it does not poll
}
