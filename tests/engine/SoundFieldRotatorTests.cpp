#include "tests/support/EngineTestUtils.h"

#include "engine/SoundFieldRotator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace EngineTestUtils;

namespace
{
// A full rise from zero to one takes about 2300 samples.
constexpr int settleRotationSamples = 3000;

// Input and output buffers for applyRotation, used the way the engine uses them:
// output channels 1..15 are cleared before every call.
class RotatorRig
{
public:
    explicit RotatorRig(int capacity = 4096)
        : inputs((size_t) numChannels, std::vector<float>((size_t) capacity, 0.0f)),
          outputs((size_t) numChannels, std::vector<float>((size_t) capacity, 0.0f))
    {
        for (int k = 0; k < numChannels; ++k)
        {
            inputPointers[(size_t) k] = inputs[(size_t) k].data();
            outputPointers[(size_t) k] = outputs[(size_t) k].data();
        }
    }

    void setConstantInput(const Harmonics& values)
    {
        for (int k = 0; k < numChannels; ++k)
            std::fill(inputs[(size_t) k].begin(), inputs[(size_t) k].end(), (float) values[(size_t) k]);
    }

    // Runs numSamples in calls of at most blockLength samples.
    void run(SoundFieldRotator& rotator, int channelCount, int numSamples, int blockLength = 512)
    {
        blockLength = std::min(blockLength, capacity());
        for (int done = 0; done < numSamples;)
        {
            const int n = std::min(blockLength, numSamples - done);
            for (int k = 1; k < numChannels; ++k)
                std::fill(outputs[(size_t) k].begin(), outputs[(size_t) k].begin() + n, 0.0f);
            rotator.applyRotation(inputPointers.data(), outputPointers.data(), channelCount, n);
            lastLength = n;
            done += n;
        }
    }

    float output(int channel, int sample) const { return outputs[(size_t) channel][(size_t) sample]; }

    // Every channel at the last sample of the last call.
    Harmonics lastOutput() const
    {
        Harmonics h{};
        for (int k = 0; k < numChannels; ++k)
            h[(size_t) k] = outputs[(size_t) k][(size_t) (lastLength - 1)];
        return h;
    }

    int capacity() const { return (int) inputs[0].size(); }

    std::vector<std::vector<float>> inputs, outputs;

private:
    std::array<const float*, numChannels> inputPointers{};
    std::array<float*, numChannels> outputPointers{};
    int lastLength = 0;
};

void setTurns(SoundFieldRotator& rotator, const Turns& turns)
{
    rotator.setYaw((float) turns.yaw);
    rotator.setPitch((float) turns.pitch);
    rotator.setRoll((float) turns.roll);
}

// The angles as the rotator sees them (single precision), for the reference.
Turns asFloat(const Turns& t)
{
    return { (double) (float) t.yaw, (double) (float) t.pitch, (double) (float) t.roll };
}

::testing::AssertionResult harmonicsMatch(const Harmonics& actual, const Harmonics& expected, double tolerance, int firstChannel = 0,
                                          int endChannel = numChannels)
{
    for (int k = firstChannel; k < endChannel; ++k)
        if (std::abs(actual[(size_t) k] - expected[(size_t) k]) > tolerance)
            return ::testing::AssertionFailure()
                   << "channel " << k << ": got " << actual[(size_t) k] << ", expected " << expected[(size_t) k];
    return ::testing::AssertionSuccess();
}

// The smoothing rule, replayed independently in double precision.
float smoothOnce(float current, float target)
{
    if (std::abs((double) current - (double) target) > 0.00001)
        return (float) (0.005 * (double) target + 0.995 * (double) current);
    return target;
}

std::string describe(const Turns& t)
{
    return "yaw " + std::to_string(t.yaw) + ", pitch " + std::to_string(t.pitch) + ", roll " + std::to_string(t.roll);
}

std::vector<Turns> rotationCases()
{
    std::vector<Turns> cases{
        { 0.0, 0.0, 0.0 },  { 0.25, 0.0, 0.0 },  { -0.125, 0.0, 0.0 }, { 0.0, 0.1, 0.0 },
        { 0.0, 0.0, -0.3 }, { 0.4, -0.2, 0.35 }, { 0.5, 0.25, -0.25 },
    };
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> turn(-0.5, 0.5);
    for (int i = 0; i < 24; ++i)
        cases.push_back({ turn(rng), turn(rng), turn(rng) });
    return cases;
}
} // namespace

//==============================================================================
// Rotation at width 1

// Block l applied to the order-l harmonics of a direction d must give the harmonics
// of Rx(roll) Ry(pitch) Rz(yaw) d, for every order and any angles.
TEST(SoundFieldRotatorTest, TargetBlocksRotateHarmonicsOfEveryOrder)
{
    std::mt19937 rng(99);
    for (const auto& turns : rotationCases())
    {
        SCOPED_TRACE(describe(turns));
        SoundFieldRotator rotator;
        setTurns(rotator, turns);

        for (int i = 0; i < 12; ++i)
        {
            const Vec3 d = randomDirection(rng);
            const Harmonics expected = encodeSn3d(rotate(d, asFloat(turns)));
            for (int order = 1; order <= 3; ++order)
            {
                const auto rotated = applyBlock(rotator.getTargetBlock(order), order, encodeSn3d(d));
                for (int i2 = 0; i2 < blockSize(order); ++i2)
                    EXPECT_NEAR(rotated[(size_t) i2], expected[(size_t) (firstChannelOfOrder(order) + i2)], 1.0e-5)
                        << "order " << order << ", row " << i2;
            }
        }
    }
}

// The same through applyRotation, as a black box: a constant sound field of one
// direction, once the coefficients have settled, comes out as the rotated direction.
TEST(SoundFieldRotatorTest, SettledOutputIsRotatedSoundField)
{
    std::mt19937 rng(7);
    RotatorRig rig;
    for (const auto& turns : rotationCases())
    {
        SCOPED_TRACE(describe(turns));
        const Vec3 d = randomDirection(rng);
        SoundFieldRotator rotator;
        setTurns(rotator, turns);
        rig.setConstantInput(encodeSn3d(d));
        rig.run(rotator, numChannels, settleRotationSamples);
        EXPECT_TRUE(harmonicsMatch(rig.lastOutput(), encodeSn3d(rotate(d, asFloat(turns))), 1.0e-5));
    }
}

// The processor maps the yaw parameter x to setYaw(0.5 - x): 0.75 turns a source on
// the left to the front, in all three orders, also above the horizon.
TEST(SoundFieldRotatorTest, YawParameterThreeQuartersTurnsLeftSourceToFront)
{
    RotatorRig rig;
    for (const double elevationDegrees : { 0.0, 30.0, -55.0 })
    {
        SCOPED_TRACE("elevation " + std::to_string(elevationDegrees));
        const double elevation = elevationDegrees * pi / 180.0;
        SoundFieldRotator rotator;
        rotator.setYaw((float) (0.5 - 0.75));
        rig.setConstantInput(encodeSn3d(directionFromAngles(pi / 2.0, elevation)));
        rig.run(rotator, numChannels, settleRotationSamples);
        EXPECT_TRUE(harmonicsMatch(rig.lastOutput(), encodeSn3d(directionFromAngles(0.0, elevation)), 1.0e-5));
    }
}

// A half turn either way is the same rotation (yaw parameters 0 and 1), whatever the
// other two angles; likewise for pitch and roll.
TEST(SoundFieldRotatorTest, HalfTurnEitherWayGivesSameBlocks)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> turn(-0.5, 0.5);
    for (int axis = 0; axis < 3; ++axis)
    {
        for (int i = 0; i < 6; ++i)
        {
            Turns plus{ turn(rng), turn(rng), turn(rng) };
            Turns minus = plus;
            double* plusAngle[] = { &plus.yaw, &plus.pitch, &plus.roll };
            double* minusAngle[] = { &minus.yaw, &minus.pitch, &minus.roll };
            *plusAngle[axis] = 0.5;
            *minusAngle[axis] = -0.5;
            SCOPED_TRACE(describe(plus));

            SoundFieldRotator a, b;
            setTurns(a, plus);
            setTurns(b, minus);
            for (int order = 1; order <= 3; ++order)
            {
                const float* blockA = a.getTargetBlock(order);
                const float* blockB = b.getTargetBlock(order);
                for (int j = 0; j < blockSize(order) * blockSize(order); ++j)
                    EXPECT_NEAR(blockA[j], blockB[j], 1.0e-6) << "order " << order << ", entry " << j;
            }
        }
    }
}

//==============================================================================
// Width

struct WidthCase
{
    float width;
    double wGain;                // channel 0 gain once settled
    std::array<double, 4> scale; // per order, relative to the rotation at width 1
};

class SoundFieldRotatorWidthTest : public ::testing::TestWithParam<WidthCase>
{
};

// Settles at width 1, moves the width, settles again: channel 0 is scaled by the W
// gain and order l of the rotated field by width, width^3 and width^4.
TEST_P(SoundFieldRotatorWidthTest, ScalesEachOrderOnTopOfTheRotation)
{
    const WidthCase& c = GetParam();
    const Turns turns{ 0.15, -0.1, 0.3 };
    const Vec3 d = directionFromAngles(0.7, 0.4);

    SoundFieldRotator rotator;
    setTurns(rotator, turns);
    RotatorRig rig;
    Harmonics input = encodeSn3d(d);
    input[0] = 0.8; // W carries its own value, to see its gain
    rig.setConstantInput(input);
    rig.run(rotator, numChannels, settleRotationSamples);

    rotator.setWidth(c.width);
    rig.run(rotator, numChannels, settleRotationSamples);

    // For a gain in [1, 2) a float step of 0.005 * gap rounds to nothing once the gap is
    // below 1.19e-5, which is above the 1e-5 snapping threshold: the W gain may come to
    // rest up to that far from its target.
    const Harmonics out = rig.lastOutput();
    EXPECT_NEAR(out[0], 0.8 * c.wGain, 0.8 * 1.2e-5);

    const Harmonics rotated = encodeSn3d(rotate(d, asFloat(turns)));
    for (int order = 1; order <= 3; ++order)
        for (int k = firstChannelOfOrder(order); k < firstChannelOfOrder(order + 1); ++k)
        {
            if (c.width == 0.0f)
                EXPECT_EQ(out[(size_t) k], 0.0) << "channel " << k; // silent, not merely small
            else
                EXPECT_NEAR(out[(size_t) k], c.scale[(size_t) order] * rotated[(size_t) k], 1.0e-5) << "channel " << k;
        }
}

INSTANTIATE_TEST_SUITE_P(Widths, SoundFieldRotatorWidthTest,
                         ::testing::Values(WidthCase{ 1.0f, 1.0, { 1.0, 1.0, 1.0, 1.0 } },
                                           WidthCase{ 0.5f, 1.2071, { 1.0, 0.5, 0.125, 0.0625 } },
                                           WidthCase{ 0.25f, 1.31065, { 1.0, 0.25, 0.015625, 0.00390625 } },
                                           WidthCase{ 0.0f, 1.4142, { 1.0, 0.0, 0.0, 0.0 } }));

//==============================================================================
// Channel count

struct ChannelCountCase
{
    int channelCount;
    int firstSilentChannel;
    int firstFrozenOrder;
};

class SoundFieldRotatorChannelCountTest : public ::testing::TestWithParam<ChannelCountCase>
{
};

// With fewer channels, the orders above the input stay silent even if their input
// buffers carry signal, their current blocks do not move (not even when the targets
// change), and they resume from where they stopped once the channels return.
TEST_P(SoundFieldRotatorChannelCountTest, HigherOrdersStaySilentAndFrozen)
{
    const ChannelCountCase& c = GetParam();
    SoundFieldRotator rotator;
    setTurns(rotator, { 0.2, 0.1, -0.15 });
    RotatorRig rig;
    Harmonics loud{};
    loud.fill(0.9);
    rig.setConstantInput(loud);

    // Halfway through the start-up rise: every block is on its way.
    rig.run(rotator, numChannels, 300);
    std::array<std::vector<float>, 4> before;
    for (int order = 1; order <= 3; ++order)
        before[(size_t) order].assign(rotator.getCurrentBlock(order), rotator.getCurrentBlock(order) + blockSize(order) * blockSize(order));

    rotator.setYaw(-0.35f);
    const int n = 2000;
    rig.run(rotator, c.channelCount, n, n);

    for (int k = c.firstSilentChannel; k < numChannels; ++k)
        for (int s = 0; s < n; ++s)
            ASSERT_EQ(rig.output(k, s), 0.0f) << "channel " << k << ", sample " << s;

    for (int order = 1; order <= 3; ++order)
    {
        const float* current = rotator.getCurrentBlock(order);
        const int entries = blockSize(order) * blockSize(order);
        const bool frozen = order >= c.firstFrozenOrder;
        int moved = 0;
        for (int j = 0; j < entries; ++j)
        {
            if (frozen)
            {
                EXPECT_EQ(current[j], before[(size_t) order][(size_t) j]) << "order " << order << ", entry " << j;
            }
            moved += current[j] != before[(size_t) order][(size_t) j] ? 1 : 0;
        }
        if (! frozen)
        {
            EXPECT_GT(moved, 0) << "order " << order << " should have kept moving";
        }
    }

    // Back to sixteen channels: one sample of smoothing from the frozen values.
    rig.run(rotator, numChannels, 1);
    for (int order = c.firstFrozenOrder; order <= 3; ++order)
    {
        const float* current = rotator.getCurrentBlock(order);
        const float* target = rotator.getTargetBlock(order);
        for (int j = 0; j < blockSize(order) * blockSize(order); ++j)
            EXPECT_EQ(current[j], smoothOnce(before[(size_t) order][(size_t) j], target[j])) << "order " << order << ", entry " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, SoundFieldRotatorChannelCountTest,
                         ::testing::Values(ChannelCountCase{ 4, 4, 2 }, ChannelCountCase{ 9, 9, 3 }));

//==============================================================================
// Smoothing

// A coefficient jumping from 0 to 1 (the start-up rise of the X-to-X entry) reaches
// 0.005 after one sample, follows the rule sample by sample, and is exactly 1 from
// the sample where the remaining gap has fallen below 0.00001.
TEST(SoundFieldRotatorSmoothingTest, JumpFromZeroToOneFollowsTheRuleAndLandsExactly)
{
    SoundFieldRotator rotator;
    RotatorRig rig(4096);
    Harmonics input{};
    input[3] = 1.0; // X only: output X is the entry itself
    rig.setConstantInput(input);
    rig.run(rotator, numChannels, 4096, 4096);

    EXPECT_EQ(rig.output(3, 0), 0.005f);

    float replay = 0.0f;
    int landedAt = -1;
    for (int s = 0; s < 4096; ++s)
    {
        const bool gapBelowThreshold = std::abs(1.0 - (double) replay) <= 0.00001;
        replay = smoothOnce(replay, 1.0f);
        if (gapBelowThreshold && landedAt < 0)
            landedAt = s;
        ASSERT_EQ(rig.output(3, s), replay) << "sample " << s;
    }
    ASSERT_GT(landedAt, 2000);
    EXPECT_LT(rig.output(3, landedAt - 1), 1.0f);
    EXPECT_EQ(rig.output(3, landedAt), 1.0f);
    EXPECT_EQ(rig.output(3, 4095), 1.0f);
}

// After a setter moves every target, each of the 83 coefficients and the W gain
// follow the rule on their own, sample by sample, whatever the call length.
TEST(SoundFieldRotatorSmoothingTest, EveryCoefficientFollowsTheRuleAfterASetterMoves)
{
    SoundFieldRotator rotator;
    RotatorRig rig;
    Harmonics input{};
    input.fill(0.5);
    rig.setConstantInput(input);
    rig.run(rotator, numChannels, settleRotationSamples);

    std::array<std::vector<float>, 4> replay;
    for (int order = 1; order <= 3; ++order)
        replay[(size_t) order].assign(rotator.getCurrentBlock(order), rotator.getCurrentBlock(order) + blockSize(order) * blockSize(order));
    float replayW = rotator.getWGainCurrent();

    setTurns(rotator, { 0.3, -0.2, 0.1 });
    rotator.setWidth(0.7f);
    const float wTarget = rotator.getWGainTarget();

    const int callLengths[] = { 1, 7, 64, 1, 300, 2000 };
    int sample = 0;
    for (const int n : callLengths)
    {
        rig.run(rotator, numChannels, n, n);
        for (int s = 0; s < n; ++s)
        {
            for (int order = 1; order <= 3; ++order)
            {
                const float* target = rotator.getTargetBlock(order);
                for (size_t j = 0; j < replay[(size_t) order].size(); ++j)
                    replay[(size_t) order][j] = smoothOnce(replay[(size_t) order][j], target[j]);
            }
            replayW = smoothOnce(replayW, wTarget);
        }
        sample += n;
        SCOPED_TRACE("after sample " + std::to_string(sample));
        for (int order = 1; order <= 3; ++order)
        {
            const float* current = rotator.getCurrentBlock(order);
            for (size_t j = 0; j < replay[(size_t) order].size(); ++j)
                ASSERT_EQ(current[j], replay[(size_t) order][j]) << "order " << order << ", entry " << j;
        }
        ASSERT_EQ(rotator.getWGainCurrent(), replayW);
        ASSERT_EQ(rig.output(0, n - 1), 0.5f * replayW);
    }
}
