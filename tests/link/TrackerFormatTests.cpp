// The head tracker's pure parts: the OSC reader (forms, bundles, damaged and
// fuzzed datagrams), the conversion of every convention's angles and quaternions
// against rotations built independently, recentring, and the tracker's socket
// with its settings changed from other threads (run under the sanitizers).

#include "tests/support/TrackerTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include "link/HeadOrientation.h"
#include "link/TrackerInput.h"
#include "link/TrackerMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace WireTestUtils;
using namespace TrackerTestUtils;
using TrackerMessages::Message;

namespace
{
std::vector<Message> readAll(const std::vector<unsigned char>& bytes)
{
    // The datagram in a buffer of exactly its size, so that the sanitizers see
    // any read past its end.
    std::vector<unsigned char> exact(bytes);
    std::vector<Message> out(TrackerMessages::maxMessages);
    out.resize((size_t) TrackerMessages::read(exact.data(), exact.size(), out.data(), (int) out.size()));
    return out;
}

// A tracker's frame as the test knows it: where front, left and up point in its
// axes, its handedness and where w goes; the angle signs follow from these.
struct Frame
{
    Vec frontThere, leftThere, upThere;
    int handedness;
    bool wLast;
    bool anglesAsKnobs; // angles with the knobs' own signs instead of the frame's turns
};

const Frame frames[HeadOrientation::numConventions] = {
    { front, left, up, 1, false, true },
    { front, left, up, 1, false, false },
    { { 0, 1, 0 }, { -1, 0, 0 }, { 0, 0, 1 }, 1, false, false },  // x right, y front, z up
    { { 1, 0, 0 }, { 0, -1, 0 }, { 0, 0, -1 }, 1, false, false }, // x front, y right, z down
    { { 0, 0, -1 }, { -1, 0, 0 }, { 0, 1, 0 }, 1, true, false },  // x right, y up, z back
    { { 0, 0, 1 }, { -1, 0, 0 }, { 0, 1, 0 }, -1, true, false },  // x right, y up, z front (left-handed)
};

double sum(const Vec& v)
{
    return v[0] + v[1] + v[2];
}

// A tracker's yaw turns about its vertical axis in its own sense: left when that
// axis points up in a right-handed frame. Raising the nose and tilting the crown
// left are turns about -left and -front.
std::array<double, 3> trackerSigns(const Frame& f)
{
    if (f.anglesAsKnobs)
        return { 1, 1, 1 };
    return { sum(f.upThere) * f.handedness, -sum(f.leftThere) * f.handedness, -sum(f.frontThere) * f.handedness };
}

const struct
{
    const char* what;
    double yaw, pitch, roll;
} headCases[] = {
    { "turned 30 degrees left", 30, 0, 0 },
    { "turned right, looking up, crown tilted right", -50, 20, -35 },
    { "turned far left, looking down, crown left", 140, -60, 70 },
};

void expectSameMatrix(const HeadOrientation::Matrix& actual, const Mat& expected)
{
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(actual[i][j], expected[i][j], 1.0e-9) << i << "," << j;
}

void expectAngles(const HeadOrientation::Angles& a, double yaw, double pitch, double roll, double tolerance = 1.0e-7)
{
    EXPECT_NEAR(a.yaw, yaw, tolerance);
    EXPECT_NEAR(a.pitch, pitch, tolerance);
    EXPECT_NEAR(a.roll, roll, tolerance);
}
} // namespace

//==============================================================================
TEST(TrackerOsc, EveryFormAndNumberType)
{
    const struct
    {
        const char* address;
        const char* tags;
        std::vector<double> sent;
        Message::Form form;
        std::vector<double> read;
    } cases[] = {
        { "/ypr", "fff", { 30, -10, 5 }, Message::angles, { 30, -10, 5 } },
        { "/ypr", "iii", { -170, 45, 0 }, Message::angles, { -170, 45, 0 } },
        { "/ypr", "ddd", { 12.25, 1e-3, -90 }, Message::angles, { 12.25, 1e-3, -90 } },
        { "/ypr", "fid", { 1.5, 2, 3.5 }, Message::angles, { 1.5, 2, 3.5 } },
        { "/SceneRotator/ypr", "fff", { 1, 2, 3 }, Message::angles, { 1, 2, 3 } },
        { "/rotation", "fff", { 10, 20, 30 }, Message::angles, { 20, 10, 30 } }, // pitch, yaw, roll
        { "/quaternion", "ffff", { 0.5, -0.5, 0.25, 1 }, Message::quaternion, { 0.5, -0.5, 0.25, 1 } },
        { "/quaternions", "dddd", { 1, 0, 0, 0 }, Message::quaternion, { 1, 0, 0, 0 } },
        { "/SceneRotator/quaternions", "iiii", { 0, 0, 0, 1 }, Message::quaternion, { 0, 0, 0, 1 } },
        { "/recentre", "", {}, Message::recentre, { 0, 0, 0, 0 } },
        { "/recentre", "i", { 1 }, Message::recentre, { 0, 0, 0, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.address) + " " + c.tags);
        const auto messages = readAll(oscMessage(c.address, c.tags, c.sent));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].form, c.form);
        for (size_t k = 0; k < c.read.size(); ++k)
            EXPECT_EQ(messages[0].values[k], c.read[k]) << k;
    }
}

TEST(TrackerOsc, BundlesNestedAndMixed)
{
    const auto ypr = oscMessage("/ypr", "fff", { 1, 2, 3 });
    const auto quat = oscMessage("/quaternion", "ffff", { 1, 0, 0, 0 });
    const auto other = oscMessage("/volume", "f", { 0.5 });
    const auto recentre = oscMessage("/recentre", "", {});

    auto messages = readAll(oscBundle({ ypr, other, oscBundle({ quat, oscBundle({ recentre }) }), ypr }));
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].form, Message::angles);
    EXPECT_EQ(messages[1].form, Message::quaternion);
    EXPECT_EQ(messages[2].form, Message::recentre);
    EXPECT_EQ(messages[3].form, Message::angles);

    EXPECT_TRUE(readAll(oscBundle({})).empty());

    // Bundles inside bundles up to the depth limit are read; one level more is refused whole.
    for (int depth = 1; depth <= TrackerMessages::maxBundleDepth + 1; ++depth)
    {
        auto packet = ypr;
        for (int d = 0; d < depth; ++d)
            packet = oscBundle({ packet });
        EXPECT_EQ(readAll(packet).size(), depth <= TrackerMessages::maxBundleDepth ? 1u : 0u) << depth;
    }

    // More messages than the reader keeps: the first ones are read.
    std::vector<std::vector<unsigned char>> many(TrackerMessages::maxMessages + 5, ypr);
    EXPECT_EQ(readAll(oscBundle(many)).size(), (size_t) TrackerMessages::maxMessages);
}

TEST(TrackerOsc, WellFormedMessagesThatAreNotOursAreSkipped)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::vector<unsigned char>> notOurs = {
        oscMessage("/ypr", "ff", { 1, 2 }),                    // too few
        oscMessage("/ypr", "ffff", { 1, 2, 3, 4 }),            // too many
        oscMessage("/quaternion", "fff", { 1, 0, 0 }),         // too few
        oscMessage("/YPR", "fff", { 1, 2, 3 }),                // addresses are case-sensitive
        oscMessage("/ypr/", "fff", { 1, 2, 3 }),               //
        oscMessage("/ypr", "fff", { 1, nan, 3 }),              // not a number
        oscMessage("/ypr", "ddd", { 1, 2, std::exp(1000.0) }), // infinite
        oscMessage("/quaternion", "ffff", { nan, 0, 0, 0 }),   //
    };
    for (const auto& bytes : notOurs)
        EXPECT_TRUE(readAll(bytes).empty());

    // A string argument: its size is unknown to the reader, the message is skipped,
    // the bundle's other messages are read.
    std::vector<unsigned char> withString;
    appendOscString(withString, "/ypr");
    appendOscString(withString, ",sff");
    appendOscString(withString, "abc");
    appendBigEndian(withString, 0, 8);
    EXPECT_TRUE(readAll(withString).empty());
    EXPECT_EQ(readAll(oscBundle({ withString, oscMessage("/ypr", "fff", { 1, 2, 3 }) })).size(), 1u);
}

TEST(TrackerOsc, DamagedDatagramsGiveNothing)
{
    const auto good = oscMessage("/ypr", "fff", { 1, 2, 3 }); // 8 + 8 + 12 bytes
    const auto goodBundle = oscBundle({ good, good });
    auto with = [](std::vector<unsigned char> bytes, size_t at, unsigned char value)
    {
        bytes[at] = value;
        return bytes;
    };
    auto cut = [](std::vector<unsigned char> bytes, size_t size)
    {
        bytes.resize(size);
        return bytes;
    };
    auto grown = [](std::vector<unsigned char> bytes, size_t extra)
    {
        bytes.resize(bytes.size() + extra, 0);
        return bytes;
    };

    const struct
    {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        { "empty", {} },
        { "size not a multiple of four", cut(good, 27) },
        { "arguments cut short", cut(good, 24) },
        { "trailing bytes", grown(good, 4) },
        { "address without a leading slash", with(good, 0, 'y') },
        { "address padding not zero", with(good, 5, 'x') },
        { "address without its end", with(with(with(with(good, 4, 'a'), 5, 'b'), 6, 'c'), 7, 'd') },
        { "type tags without a comma", with(good, 8, 'f') },
        { "only an address, unterminated", { '/', 'y', 'p', 'r' } },
        { "bundle tag misspelt", with(goodBundle, 1, 'B') },
        { "bundle without its time tag", cut(goodBundle, 12) },
        { "element size beyond the end", with(goodBundle, 19, 200) },
        { "element size not a multiple of four", with(goodBundle, 19, 27) },
        { "element size zero", with(goodBundle, 19, 0) },
        { "bundle cut inside an element", cut(goodBundle, goodBundle.size() - 4) },
        { "bundle with a stray size word", grown(goodBundle, 4) },
    };
    for (const auto& c : cases)
        EXPECT_TRUE(readAll(c.bytes).empty()) << c.what;
}

TEST(TrackerOsc, FuzzedDatagramsNeverCrash)
{
    // Random bytes, valid datagrams cut at every length and valid ones with bytes
    // changed, each in a buffer of its exact size: under the sanitizers any read
    // past the end fails the run. Whatever is read has finite numbers.
    std::mt19937 rng(20240611);
    const std::vector<std::vector<unsigned char>> seeds = {
        oscMessage("/ypr", "fff", { 10, 20, 30 }),
        oscMessage("/SceneRotator/quaternions", "dddd", { 1, 0, 0, 0 }),
        oscBundle({ oscMessage("/rotation", "iii", { 1, 2, 3 }), oscBundle({ oscMessage("/recentre", "", {}) }) }),
    };
    std::vector<std::vector<unsigned char>> datagrams;
    for (const auto& seed : seeds)
        for (size_t n = 0; n <= seed.size(); ++n)
            datagrams.emplace_back(seed.begin(), seed.begin() + (long) n);
    for (int i = 0; i < 300; ++i)
    {
        auto bytes = seeds[(size_t) i % seeds.size()];
        for (int flips = 1 + (int) (rng() % 4); flips > 0; --flips)
            bytes[rng() % bytes.size()] = (unsigned char) (rng() % 4 == 0 ? 0 : rng());
        datagrams.push_back(bytes);
    }
    for (int i = 0; i < 300; ++i)
    {
        std::vector<unsigned char> bytes(rng() % 96);
        for (auto& b : bytes)
            b = (unsigned char) (rng() % 3 == 0 ? (unsigned char) "#/,bundleypr\0fid"[rng() % 16] : rng());
        datagrams.push_back(bytes);
    }

    int read = 0;
    for (const auto& bytes : datagrams)
    {
        for (const auto& message : readAll(bytes))
        {
            ++read;
            for (double v : message.values)
                EXPECT_TRUE(std::isfinite(v));
        }
    }
    EXPECT_GT(read, 0); // the changed copies do not all break
}

//==============================================================================
TEST(HeadOrientationMath, KnobAnglesDescribeTheHeadTurn)
{
    for (const auto& c : headCases)
    {
        SCOPED_TRACE(c.what);
        expectSameMatrix(HeadOrientation::fromAngles({ c.yaw, c.pitch, c.roll }), headTurn(c.yaw, c.pitch, c.roll));
        expectAngles(HeadOrientation::toAngles(headTurn(c.yaw, c.pitch, c.roll)), c.yaw, c.pitch, c.roll);
    }

    // A head turned 30 degrees left has the source that was on its left in front of it.
    const auto turned = headTurn(30, 0, 0);
    const auto heard = applyTransposed(turned, { std::cos(radians(30)), std::sin(radians(30)), 0 });
    EXPECT_NEAR(heard[0], 1.0, 1e-12);
}

TEST(HeadOrientationMath, EveryConventionGivesTheSameHeadTurn)
{
    for (int index = 0; index < HeadOrientation::numConventions; ++index)
    {
        const auto& convention = HeadOrientation::getConvention(index);
        const auto& frame = frames[index];
        SCOPED_TRACE(convention.name);
        const auto signs = trackerSigns(frame);
        for (const auto& c : headCases)
        {
            SCOPED_TRACE(c.what);
            expectAngles(HeadOrientation::fromTrackerAngles(signs[0] * c.yaw, signs[1] * c.pitch, signs[2] * c.roll, convention), c.yaw,
                         c.pitch, c.roll);

            const auto q = headTurnQuat(c.yaw, c.pitch, c.roll, frame.frontThere, frame.leftThere, frame.upThere, frame.handedness);
            double sent[4] = { q[0], q[1], q[2], q[3] };
            if (frame.wLast)
                std::copy(q.begin() + 1, q.end(), sent), sent[3] = q[0];
            HeadOrientation::Matrix m;
            ASSERT_TRUE(HeadOrientation::fromQuaternion(sent, convention, m));
            expectSameMatrix(m, headTurn(c.yaw, c.pitch, c.roll));
            expectAngles(HeadOrientation::toAngles(m), c.yaw, c.pitch, c.roll);

            // -q is the same turn; a quaternion off unit length is normalised.
            double negated[4], scaled[4];
            for (int k = 0; k < 4; ++k)
                negated[k] = -sent[k], scaled[k] = 3.5 * sent[k];
            ASSERT_TRUE(HeadOrientation::fromQuaternion(negated, convention, m));
            expectSameMatrix(m, headTurn(c.yaw, c.pitch, c.roll));
            ASSERT_TRUE(HeadOrientation::fromQuaternion(scaled, convention, m));
            expectSameMatrix(m, headTurn(c.yaw, c.pitch, c.roll));
        }
    }
}

TEST(HeadOrientationMath, GimbalLockAndUnusableQuaternions)
{
    // Looking straight up or down: yaw and roll turn about the same axis, so only
    // their combination is defined. The angles found give the same head turn.
    for (double pitch : { 90.0, -90.0 })
    {
        for (double roll : { 0.0, 25.0 })
        {
            const auto turn = headTurn(40, pitch, roll);
            const auto a = HeadOrientation::toAngles(turn);
            EXPECT_NEAR(a.pitch, pitch, 1e-6);
            EXPECT_EQ(a.roll, 0.0);
            const auto back = HeadOrientation::fromAngles(a);
            for (size_t i = 0; i < 3; ++i)
                for (size_t j = 0; j < 3; ++j)
                    EXPECT_NEAR(back[i][j], turn[i][j], 1e-6);
        }
    }

    const auto& convention = HeadOrientation::getConvention(0);
    HeadOrientation::Matrix m;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& q : std::vector<std::array<double, 4>>{
             { 0, 0, 0, 0 }, { 1e-12, 0, 0, 0 }, { nan, 0, 0, 1 }, { inf, 0, 0, 0 }, { 1e300, 1e300, 0, 0 } })
        EXPECT_FALSE(HeadOrientation::fromQuaternion(q.data(), convention, m)) << q[0] << " " << q[1];
    // Tiny but usable.
    const double small[4] = { 1e-6, 0, 0, 1e-6 };
    ASSERT_TRUE(HeadOrientation::fromQuaternion(small, convention, m));
    expectSameMatrix(m, headTurn(90, 0, 0));
}

TEST(HeadOrientationMath, DegreesWrapIntoTheKnobsRange)
{
    const struct
    {
        double degrees;
        float value;
    } cases[] = { { 0, 0.5f },    { 90, 0.75f },  { -90, 0.25f },  { 180, 1.0f },
                  { -180, 0.0f }, { 270, 0.25f }, { -450, 0.25f }, { 720 + 45, 0.625f } };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(HeadOrientation::toParameter(c.degrees), c.value) << c.degrees;
    EXPECT_FALSE(std::isfinite(HeadOrientation::toParameter(std::numeric_limits<double>::quiet_NaN())));
}

//==============================================================================
namespace
{
struct Recorder
{
    std::mutex mutex;
    std::vector<HeadOrientation::Angles> heard;

    TrackerInput::Listener listener()
    {
        return [this](const HeadOrientation::Angles& a)
        {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(a);
        };
    }

    HeadOrientation::Angles last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard.empty() ? HeadOrientation::Angles{ 999, 999, 999 } : heard.back();
    }
};

void feed(TrackerInput& input, const std::vector<unsigned char>& bytes)
{
    input.handleDatagram(bytes.data(), (int) bytes.size());
}

std::vector<unsigned char> quaternionOf(const Mat& turn)
{
    // Shepperd's way, from the test's own matrix.
    const double w = 0.5 * std::sqrt(std::max(0.0, 1.0 + turn[0][0] + turn[1][1] + turn[2][2]));
    return oscMessage("/quaternion", "dddd",
                      { w, (turn[2][1] - turn[1][2]) / (4 * w), (turn[0][2] - turn[2][0]) / (4 * w), (turn[1][0] - turn[0][1]) / (4 * w) });
}
} // namespace

TEST(TrackerRecentre, LaterTurnsAreComposedWithTheInverseOfTheReference)
{
    Recorder recorder;
    TrackerInput input(recorder.listener());

    // Nothing received yet: nothing to recentre on.
    EXPECT_FALSE(input.recentre());
    EXPECT_TRUE(recorder.heard.empty());

    // Looking up 40 degrees, then recentred: that is the front now.
    const auto reference = headTurn(0, 40, 0);
    feed(input, quaternionOf(reference));
    expectAngles(recorder.last(), 0, 40, 0, 1e-6);
    feed(input, oscMessage("/recentre", "", {}));
    expectAngles(recorder.last(), 0, 0, 0);

    // Turning 30 degrees to the head's own left from there is a pure yaw of 30
    // against the new front (subtracting knob angles would give pitch and roll too).
    const auto later = product(reference, axisAngle(up, 30));
    feed(input, quaternionOf(later));
    expectAngles(recorder.last(), 30, 0, 0, 1e-6);

    // The angle forms are composed the same way.
    const auto a = HeadOrientation::toAngles(later);
    feed(input, oscMessage("/ypr", "ddd", { a.yaw, a.pitch, a.roll }));
    expectAngles(recorder.last(), 30, 0, 0, 1e-6);

    // Inversion applies to the result; recentring again from a bundle.
    input.setInverted(0, true);
    feed(input, quaternionOf(later));
    expectAngles(recorder.last(), -30, 0, 0, 1e-6);
    feed(input, oscBundle({ quaternionOf(later), oscMessage("/recentre", "", {}) }));
    expectAngles(recorder.last(), 0, 0, 0);

    input.clearReference();
    input.setInverted(0, false);
    feed(input, oscMessage("/ypr", "fff", { 10, 0, 0 }));
    expectAngles(recorder.last(), 10, 0, 0, 1e-5);
}

TEST(TrackerSocket, SettingsChangeOnOtherThreadsWhileDatagramsFlow)
{
    // The receive thread reads the convention and the inversions while other
    // threads change them and recentre; closing stops the calls.
    std::atomic<int> calls{ 0 };
    TrackerInput input(
        [&](const HeadOrientation::Angles& a)
        {
            EXPECT_TRUE(std::isfinite(a.yaw) && std::isfinite(a.pitch) && std::isfinite(a.roll));
            ++calls;
        });
    const int port = freeUdpPort();
    ASSERT_EQ(input.open(port), CompanionLink::Status::listening);
    EXPECT_EQ(input.getPort(), port);

    std::atomic<bool> stop{ false };
    std::thread sender(
        [&]
        {
            juce::DatagramSocket socket(false);
            socket.setEnablePortReuse(false); // never handed the tracker's port
            const auto ypr = oscMessage("/ypr", "fff", { 30, 10, -5 });
            const auto quat = oscBundle({ oscMessage("/quaternions", "ffff", { 0.9, 0.1, 0.2, 0.3 }), oscMessage("/recentre", "", {}) });
            for (int i = 0; ! stop; ++i)
            {
                const auto& bytes = i % 2 == 0 ? ypr : quat;
                socket.write("127.0.0.1", port, bytes.data(), (int) bytes.size());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    std::thread changer(
        [&]
        {
            for (int i = 0; ! stop; ++i)
            {
                input.setConvention(i % HeadOrientation::numConventions);
                input.setInverted(i % 3, i % 2 == 0);
                input.recentre();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls < 200 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    input.close();
    const int afterClose = input.getReceivedCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    sender.join();
    changer.join();

    EXPECT_GE(calls.load(), 200);
    EXPECT_EQ(input.getReceivedCount(), afterClose);
    EXPECT_EQ(input.getStatus(), CompanionLink::Status::closed);
}
