#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestUtils.h"
#include "tests/support/Sn3dReference.h"

#include "design/Sn3dEncoding.h"
#include "engine/SoundFieldRotator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace EngineTestUtils;

namespace
{
constexpr int maxOrder = Sn3dReference::maxOrder;
constexpr int fieldChannels = Sn3dReference::numChannels; // 64
static_assert(fieldChannels == SoundFieldRotator::numChannels);

using Field = Sn3dReference::Gains;

// A full rise from zero to one takes about 2300 samples.
constexpr int settleRotationSamples = 3000;

// Written to the outputs above the channel count; the rotator must leave it there.
constexpr float untouched = -12345.0f;

Field encodeField(const Vec3& d, int order = maxOrder)
{
    return Sn3dReference::encode(d.x, d.y, d.z, order);
}

int channelsOf(int order)
{
    return (order + 1) * (order + 1);
}

// Input and output buffers for applyRotation, used the way the engine uses them:
// output channels 1..channelCount-1 are cleared before every call. The buffers at
// and above the channel count hold NaN (inputs) and `untouched` (outputs), so a
// read or a write past the count shows.
class RotatorRig
{
public:
    explicit RotatorRig(int capacity = 4096)
        : inputs((size_t) fieldChannels, std::vector<float>((size_t) capacity, 0.0f)),
          outputs((size_t) fieldChannels, std::vector<float>((size_t) capacity, untouched))
    {
        for (int k = 0; k < fieldChannels; ++k)
        {
            inputPointers[(size_t) k] = inputs[(size_t) k].data();
            outputPointers[(size_t) k] = outputs[(size_t) k].data();
        }
    }

    // Channels at and above `channelCount` get NaN.
    void setConstantInput(const Field& values, int channelCount = fieldChannels)
    {
        for (int k = 0; k < fieldChannels; ++k)
            std::fill(inputs[(size_t) k].begin(), inputs[(size_t) k].end(),
                      k < channelCount ? (float) values[(size_t) k] : std::numeric_limits<float>::quiet_NaN());
    }

    // Runs numSamples in calls of at most blockLength samples.
    void run(SoundFieldRotator& rotator, int channelCount, int numSamples, int blockLength = 512)
    {
        blockLength = std::min(blockLength, capacity());
        for (int done = 0; done < numSamples;)
        {
            const int n = std::min(blockLength, numSamples - done);
            for (int k = 1; k < channelCount; ++k)
                std::fill(outputs[(size_t) k].begin(), outputs[(size_t) k].begin() + n, 0.0f);
            rotator.applyRotation(inputPointers.data(), outputPointers.data(), channelCount, n);
            lastLength = n;
            done += n;
        }
    }

    float output(int channel, int sample) const { return outputs[(size_t) channel][(size_t) sample]; }

    // Every channel at the last sample of the last call.
    Field lastOutput() const
    {
        Field h{};
        for (int k = 0; k < fieldChannels; ++k)
            h[(size_t) k] = outputs[(size_t) k][(size_t) (lastLength - 1)];
        return h;
    }

    int capacity() const { return (int) inputs[0].size(); }

    std::vector<std::vector<float>> inputs, outputs;

private:
    std::array<const float*, fieldChannels> inputPointers{};
    std::array<float*, fieldChannels> outputPointers{};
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

// The largest difference over channels [firstChannel, endChannel) must stay within tolerance.
::testing::AssertionResult fieldsMatch(const Field& actual, const Field& expected, double tolerance, int firstChannel = 0,
                                       int endChannel = fieldChannels)
{
    double worst = 0.0;
    int worstAt = firstChannel;
    for (int k = firstChannel; k < endChannel; ++k)
    {
        const double error = std::abs(actual[(size_t) k] - expected[(size_t) k]);
        if (! (error <= worst))
        {
            worst = error;
            worstAt = k;
        }
    }
    if (worst <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "channel " << worstAt << ": got " << actual[(size_t) worstAt] << ", expected "
                                         << expected[(size_t) worstAt] << " (error " << worst << ")";
}

// Block of the given order (row-major, rows are output channels) applied to the
// gains of that order; entry i is output channel order^2 + i.
std::vector<double> applyBlockTo(const float* block, int order, const Field& h)
{
    const int size = blockSize(order), first = firstChannelOfOrder(order);
    std::vector<double> out((size_t) size, 0.0);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            out[(size_t) i] += (double) block[i * size + j] * h[(size_t) (first + j)];
    return out;
}

std::vector<float> copyBlock(const float* block, int order)
{
    return std::vector<float>(block, block + blockSize(order) * blockSize(order));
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
// The reference encoder itself

// Two independent closed forms of the same harmonics: the sum formula of the
// reference and the explicit third-order polynomials of the design code.
TEST(Sn3dReferenceTest, AgreesWithTheThirdOrderEncoder)
{
    std::mt19937 rng(17);
    for (int i = 0; i < 200; ++i)
    {
        const Vec3 d = randomDirection(rng);
        const Field reference = encodeField(d);
        double thirdOrder[Sn3dEncoding::numChannels];
        Sn3dEncoding::encodeVector(d.x, d.y, d.z, thirdOrder);
        for (int k = 0; k < Sn3dEncoding::numChannels; ++k)
            ASSERT_NEAR(reference[(size_t) k], thirdOrder[k], 1.0e-12) << "channel " << k;
    }
}

// The addition theorem holds at every order up to 7: it fixes the normalisation of
// every channel and catches a wrong sign or a swapped sine and cosine.
TEST(Sn3dReferenceTest, AdditionTheoremHoldsAtEveryOrder)
{
    std::mt19937 rng(18);
    for (int i = 0; i < 200; ++i)
    {
        const Vec3 a = randomDirection(rng), b = randomDirection(rng);
        const Field ga = encodeField(a), gb = encodeField(b);
        const double cosine = a.x * b.x + a.y * b.y + a.z * b.z;
        for (int l = 0; l <= maxOrder; ++l)
        {
            double sum = 0.0;
            for (int k = l * l; k < (l + 1) * (l + 1); ++k)
                sum += ga[(size_t) k] * gb[(size_t) k];
            ASSERT_NEAR(sum, Sn3dReference::legendre(l, cosine), 1.0e-12) << "order " << l;
        }
        // The same pair twice: each order's gains have unit length.
        for (int l = 0; l <= maxOrder; ++l)
        {
            double sum = 0.0;
            for (int k = l * l; k < (l + 1) * (l + 1); ++k)
                sum += ga[(size_t) k] * ga[(size_t) k];
            ASSERT_NEAR(sum, 1.0, 1.0e-12) << "order " << l;
        }
    }
}

// A few values worked out by hand at order 4 and 7 (x front, y left, z up).
TEST(Sn3dReferenceTest, KnownValuesAtHighOrders)
{
    struct Case
    {
        Vec3 direction;
        int channel;
        double value;
    };
    const double s = std::sqrt(0.5);
    const Case cases[] = {
        { { 0, 0, 1 }, 20, 1.0 },                      // l = 4, m = 0 at the zenith: P_4(1)
        { { 0, 0, 1 }, 56, 1.0 },                      // l = 7, m = 0 at the zenith
        { { 0, 0, -1 }, 56, -1.0 },                    // odd order at the nadir
        { { 1, 0, 0 }, 20, 3.0 / 8.0 },                // P_4(0)
        { { 1, 0, 0 }, 24, std::sqrt(35.0) / 8.0 },    // l = 4, m = 4: sqrt(2 / 8!) * 105 = sqrt(35) / 8
        { { 1, 0, 0 }, 16, 0.0 },                      // l = 4, m = -4: sin(4 * 0)
        { { s, s, 0 }, 16, 0.0 },                      // sin(4 * 45 degrees)
        { { s, s, 0 }, 24, -std::sqrt(35.0) / 8.0 },   // cos(4 * 45 degrees) = -1
        { { 0, 1, 0 }, 49, -std::sqrt(429.0) / 32.0 }, // l = 7, m = -7: sqrt(2 / 14!) * 135135 * sin(7 * 90 degrees)
        { { 1, 0, 0 }, 63, std::sqrt(429.0) / 32.0 },  // l = 7, m = 7
        { { 0, 0, 1 }, 63, 0.0 },                      // sectoral harmonics vanish at the poles
    };
    for (const Case& c : cases)
        EXPECT_NEAR(encodeField(c.direction)[(size_t) c.channel], c.value, 1.0e-12) << "channel " << c.channel;
}

//==============================================================================
// Rotation at width 1

// Block l applied to the order-l harmonics of a direction d must give the harmonics
// of Rx(roll) Ry(pitch) Rz(yaw) d, for every order and any angles. Rounding the
// entries to float costs about 4e-8; a recurrence carried out in float drifts past
// 1e-7 from order 4 on.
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
            const Field input = encodeField(d);
            const Field expected = encodeField(rotate(d, asFloat(turns)));
            for (int order = 1; order <= maxOrder; ++order)
            {
                const auto rotated = applyBlockTo(rotator.getTargetBlock(order), order, input);
                for (int i2 = 0; i2 < blockSize(order); ++i2)
                    EXPECT_NEAR(rotated[(size_t) i2], expected[(size_t) (firstChannelOfOrder(order) + i2)], 1.0e-7)
                        << "order " << order << ", row " << i2;
            }
        }
    }
}

// Each target block is orthogonal at width 1, at every order: B B^T = I.
TEST(SoundFieldRotatorTest, TargetBlocksAreOrthogonalAtEveryOrder)
{
    for (const auto& turns : rotationCases())
    {
        SCOPED_TRACE(describe(turns));
        SoundFieldRotator rotator;
        setTurns(rotator, turns);
        for (int order = 1; order <= maxOrder; ++order)
        {
            const float* b = rotator.getTargetBlock(order);
            const int size = blockSize(order);
            double worst = 0.0;
            for (int i = 0; i < size; ++i)
                for (int j = 0; j < size; ++j)
                {
                    double dot = 0.0;
                    for (int k = 0; k < size; ++k)
                        dot += (double) b[i * size + k] * (double) b[j * size + k];
                    worst = std::max(worst, std::abs(dot - (i == j ? 1.0 : 0.0)));
                }
            EXPECT_LE(worst, 1.0e-6) << "order " << order;
        }
    }
}

// The same through applyRotation, as a black box, at every order L: a constant
// sound field of one direction encoded at order L, once the coefficients have
// settled, comes out as the rotated direction encoded at order L. The channels at
// and above (L + 1)^2 are neither read (their inputs are NaN) nor written.
TEST(SoundFieldRotatorTest, SettledOutputIsRotatedSoundFieldAtEveryOrder)
{
    std::mt19937 rng(7);
    RotatorRig rig(512);
    for (int order = 1; order <= maxOrder; ++order)
    {
        const int channels = channelsOf(order);
        for (const auto& turns : rotationCases())
        {
            SCOPED_TRACE("order " + std::to_string(order) + ", " + describe(turns));
            const Vec3 d = randomDirection(rng);
            SoundFieldRotator rotator;
            setTurns(rotator, turns);
            rig.setConstantInput(encodeField(d, order), channels);
            rig.run(rotator, channels, settleRotationSamples);
            const Field out = rig.lastOutput();
            ASSERT_TRUE(fieldsMatch(out, encodeField(rotate(d, asFloat(turns)), order), 1.0e-6, 0, channels));
            for (int k = channels; k < fieldChannels; ++k)
                ASSERT_EQ(out[(size_t) k], (double) untouched) << "channel " << k;
        }
    }
}

// The processor maps the yaw parameter x to setYaw(0.5 - x): 0.75 turns a source on
// the left to the front, at every order, also above the horizon.
TEST(SoundFieldRotatorTest, YawParameterThreeQuartersTurnsLeftSourceToFront)
{
    RotatorRig rig;
    for (const double elevationDegrees : { 0.0, 30.0, -55.0 })
    {
        SCOPED_TRACE("elevation " + std::to_string(elevationDegrees));
        const double elevation = elevationDegrees * pi / 180.0;
        SoundFieldRotator rotator;
        rotator.setYaw((float) (0.5 - 0.75));
        rig.setConstantInput(encodeField(directionFromAngles(pi / 2.0, elevation)));
        rig.run(rotator, fieldChannels, settleRotationSamples);
        EXPECT_TRUE(fieldsMatch(rig.lastOutput(), encodeField(directionFromAngles(0.0, elevation)), 1.0e-6));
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
            for (int order = 1; order <= maxOrder; ++order)
            {
                const float* blockA = a.getTargetBlock(order);
                const float* blockB = b.getTargetBlock(order);
                for (int j = 0; j < blockSize(order) * blockSize(order); ++j)
                    EXPECT_NEAR(blockA[j], blockB[j], 1.0e-6) << "order " << order << ", entry " << j;
            }
        }
    }
}

// Angles far outside one turn are the same rotation as their remainder, and angles
// that are no number leave the previous rotation in place, at every order.
TEST(SoundFieldRotatorTest, HugeAndNonFiniteAnglesAtEveryOrder)
{
    struct Case
    {
        float yaw;
        Turns same; // the rotation it must give, after yaw 0.1, pitch -0.2, roll 0.3
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { 12345.25f, { 0.25, -0.2, 0.3 } }, { -98765.375f, { -0.375, -0.2, 0.3 } },
        { 1.0e30f, { 0.0, -0.2, 0.3 } },    { nan, { 0.1, -0.2, 0.3 } },
        { inf, { 0.1, -0.2, 0.3 } },        { -inf, { 0.1, -0.2, 0.3 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("yaw " + std::to_string(c.yaw));
        SoundFieldRotator rotator, reference;
        setTurns(rotator, { 0.1, -0.2, 0.3 });
        rotator.getTargetBlock(maxOrder); // the previous angles are built before the new one lands
        rotator.setYaw(c.yaw);
        setTurns(reference, c.same);
        for (int order = 1; order <= maxOrder; ++order)
        {
            const float* actual = rotator.getTargetBlock(order);
            const float* expected = reference.getTargetBlock(order);
            for (int j = 0; j < blockSize(order) * blockSize(order); ++j)
                ASSERT_NEAR(actual[j], expected[j], 1.0e-6) << "order " << order << ", entry " << j;
        }
    }
}

//==============================================================================
// Width

struct WidthCase
{
    float width;
    double wGain;                           // channel 0 gain once settled
    std::array<double, maxOrder + 1> scale; // per order, relative to the rotation at width 1
};

class SoundFieldRotatorWidthTest : public ::testing::TestWithParam<WidthCase>
{
};

// Settles at width 1, moves the width, settles again: channel 0 is scaled by the W
// gain, order 1 of the rotated field by width and order l >= 2 by width^(l + 1).
TEST_P(SoundFieldRotatorWidthTest, ScalesEachOrderOnTopOfTheRotation)
{
    const WidthCase& c = GetParam();
    const Turns turns{ 0.15, -0.1, 0.3 };
    const Vec3 d = directionFromAngles(0.7, 0.4);

    SoundFieldRotator rotator;
    setTurns(rotator, turns);
    RotatorRig rig;
    Field input = encodeField(d);
    input[0] = 0.8; // W carries its own value, to see its gain
    rig.setConstantInput(input);
    rig.run(rotator, fieldChannels, settleRotationSamples);

    rotator.setWidth(c.width);
    rig.run(rotator, fieldChannels, settleRotationSamples);

    // For a gain in [1, 2) a float step of 0.005 * gap rounds to nothing once the gap is
    // below 1.19e-5, which is above the 1e-5 snapping threshold: the W gain may come to
    // rest up to that far from its target.
    const Field out = rig.lastOutput();
    EXPECT_NEAR(out[0], 0.8 * c.wGain, 0.8 * 1.2e-5);

    const Field rotated = encodeField(rotate(d, asFloat(turns)));
    for (int order = 1; order <= maxOrder; ++order)
        for (int k = firstChannelOfOrder(order); k < firstChannelOfOrder(order + 1); ++k)
        {
            if (c.width == 0.0f)
                EXPECT_EQ(out[(size_t) k], 0.0) << "channel " << k; // silent, not merely small
            else
                EXPECT_NEAR(out[(size_t) k], c.scale[(size_t) order] * rotated[(size_t) k], 1.0e-6) << "channel " << k;
        }
}

INSTANTIATE_TEST_SUITE_P(Widths, SoundFieldRotatorWidthTest,
                         ::testing::Values(WidthCase{ 1.0f, 1.0, { 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0 } },
                                           WidthCase{ 0.5f, 1.2071, { 1.0, 0.5, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625 } },
                                           WidthCase{ 0.25f,
                                                      1.31065,
                                                      { 1.0, 0.25, 0.015625, 0.00390625, 0.0009765625, 0.000244140625, 6.103515625e-05,
                                                        1.52587890625e-05 } },
                                           WidthCase{ 0.0f, 1.4142, { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 } }));

//==============================================================================
// Channel count

class SoundFieldRotatorChannelCountTest : public ::testing::TestWithParam<int>
{
};

// With the field of a lower order, the orders above it stay silent, and untouched
// past the channel count, even if their input buffers carry signal; their current
// blocks do not move (not even when the targets change), and they resume from
// where they stopped once the channels return.
TEST_P(SoundFieldRotatorChannelCountTest, HigherOrdersStaySilentAndFrozen)
{
    const int inUse = GetParam();
    const int channelCount = channelsOf(inUse);
    const int firstFrozenOrder = inUse + 1;
    SoundFieldRotator rotator;
    setTurns(rotator, { 0.2, 0.1, -0.15 });
    RotatorRig rig;
    Field loud{};
    loud.fill(0.9);
    rig.setConstantInput(loud);

    // Halfway through the start-up rise: every block is on its way.
    rig.run(rotator, fieldChannels, 300);
    std::array<std::vector<float>, maxOrder + 1> before;
    for (int order = 1; order <= maxOrder; ++order)
        before[(size_t) order] = copyBlock(rotator.getCurrentBlock(order), order);

    rotator.setYaw(-0.35f);
    const int n = 2000;
    for (auto& channel : rig.outputs)
        std::fill(channel.begin(), channel.end(), untouched);
    rig.run(rotator, channelCount, n, n);

    for (int k = channelCount; k < fieldChannels; ++k)
        for (int s = 0; s < n; ++s)
            ASSERT_EQ(rig.output(k, s), untouched) << "channel " << k << ", sample " << s;

    for (int order = 1; order <= maxOrder; ++order)
    {
        const float* current = rotator.getCurrentBlock(order);
        const int entries = blockSize(order) * blockSize(order);
        const bool frozen = order >= firstFrozenOrder;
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

    // Back to all 64 channels: one sample of smoothing from the frozen values.
    rig.run(rotator, fieldChannels, 1);
    for (int order = firstFrozenOrder; order <= maxOrder; ++order)
    {
        const float* current = rotator.getCurrentBlock(order);
        const float* target = rotator.getTargetBlock(order);
        for (int j = 0; j < blockSize(order) * blockSize(order); ++j)
            EXPECT_EQ(current[j], smoothOnce(before[(size_t) order][(size_t) j], target[j])) << "order " << order << ", entry " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(OrdersInUse, SoundFieldRotatorChannelCountTest, ::testing::Range(1, maxOrder));

struct ResumeCase
{
    int lowOrder;      // the order used while the angles change
    int highOrder;     // the order used afterwards
    bool settledFirst; // the high order settled on other angles before
};

class SoundFieldRotatorResumeTest : public ::testing::TestWithParam<ResumeCase>
{
};

// An order that starts being used glides to the rotation of the latest angles, even
// when they changed (twice) while it was not in use, and whether or not it was ever
// used before: once settled, the output is the field rotated by those angles.
TEST_P(SoundFieldRotatorResumeTest, HigherOrderGlidesToTheLatestAngles)
{
    const ResumeCase& c = GetParam();
    std::mt19937 rng((uint32_t) (c.lowOrder * 10 + c.highOrder));
    const Vec3 d = randomDirection(rng);
    RotatorRig rig(512);
    SoundFieldRotator rotator;

    if (c.settledFirst)
    {
        setTurns(rotator, { 0.3, -0.15, 0.05 });
        rig.setConstantInput(encodeField(d, c.highOrder), channelsOf(c.highOrder));
        rig.run(rotator, channelsOf(c.highOrder), settleRotationSamples);
    }

    rig.setConstantInput(encodeField(d, c.lowOrder), channelsOf(c.lowOrder));
    setTurns(rotator, { -0.2, 0.1, 0.4 });
    rig.run(rotator, channelsOf(c.lowOrder), 700);
    const Turns latest{ 0.45, -0.05, -0.3 };
    setTurns(rotator, latest);
    rig.run(rotator, channelsOf(c.lowOrder), 700);

    rig.setConstantInput(encodeField(d, c.highOrder), channelsOf(c.highOrder));
    rig.run(rotator, channelsOf(c.highOrder), settleRotationSamples);
    EXPECT_TRUE(fieldsMatch(rig.lastOutput(), encodeField(rotate(d, asFloat(latest)), c.highOrder), 1.0e-6, 0, channelsOf(c.highOrder)));
}

INSTANTIATE_TEST_SUITE_P(Orders, SoundFieldRotatorResumeTest,
                         ::testing::Values(ResumeCase{ 1, 7, false }, ResumeCase{ 1, 7, true }, ResumeCase{ 3, 4, true },
                                           ResumeCase{ 3, 7, false }, ResumeCase{ 4, 5, true }, ResumeCase{ 6, 7, true },
                                           ResumeCase{ 2, 6, false }));

//==============================================================================
// Smoothing

// A coefficient jumping from 0 to 1 (the start-up rise of the X-to-X entry) reaches
// 0.005 after one sample, follows the rule sample by sample, and is exactly 1 from
// the sample where the remaining gap has fallen below 0.00001.
TEST(SoundFieldRotatorSmoothingTest, JumpFromZeroToOneFollowsTheRuleAndLandsExactly)
{
    SoundFieldRotator rotator;
    RotatorRig rig(4096);
    Field input{};
    input[3] = 1.0; // X only: output X is the entry itself
    rig.setConstantInput(input);
    rig.run(rotator, fieldChannels, 4096, 4096);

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

// After a setter moves every target, each of the 679 coefficients and the W gain
// follow the rule on their own, sample by sample, whatever the call length.
TEST(SoundFieldRotatorSmoothingTest, EveryCoefficientFollowsTheRuleAfterASetterMoves)
{
    SoundFieldRotator rotator;
    RotatorRig rig;
    Field input{};
    input.fill(0.5);
    rig.setConstantInput(input);
    rig.run(rotator, fieldChannels, settleRotationSamples);

    std::array<std::vector<float>, maxOrder + 1> replay;
    for (int order = 1; order <= maxOrder; ++order)
        replay[(size_t) order] = copyBlock(rotator.getCurrentBlock(order), order);
    float replayW = rotator.getWGainCurrent();

    setTurns(rotator, { 0.3, -0.2, 0.1 });
    rotator.setWidth(0.7f);
    const float wTarget = rotator.getWGainTarget();

    const int callLengths[] = { 1, 7, 64, 1, 300, 2000 };
    int sample = 0;
    for (const int n : callLengths)
    {
        rig.run(rotator, fieldChannels, n, n);
        for (int s = 0; s < n; ++s)
        {
            for (int order = 1; order <= maxOrder; ++order)
            {
                const float* target = rotator.getTargetBlock(order);
                for (size_t j = 0; j < replay[(size_t) order].size(); ++j)
                    replay[(size_t) order][j] = smoothOnce(replay[(size_t) order][j], target[j]);
            }
            replayW = smoothOnce(replayW, wTarget);
        }
        sample += n;
        SCOPED_TRACE("after sample " + std::to_string(sample));
        for (int order = 1; order <= maxOrder; ++order)
        {
            const float* current = rotator.getCurrentBlock(order);
            for (size_t j = 0; j < replay[(size_t) order].size(); ++j)
                ASSERT_EQ(current[j], replay[(size_t) order][j]) << "order " << order << ", entry " << j;
        }
        ASSERT_EQ(rotator.getWGainCurrent(), replayW);
        ASSERT_EQ(rig.output(0, n - 1), 0.5f * replayW);
    }
}

// A turn glides at order 7 too, as seen at the output: from the old rotation's
// output, every sample moves an output channel by at most what one smoothing step of
// its coefficients allows, and the new rotation's output is reached only after the
// glide.
TEST(SoundFieldRotatorSmoothingTest, OrderSevenOutputGlidesWithoutAJump)
{
    const Vec3 d = directionFromAngles(1.1, -0.3);
    const Field input = encodeField(d);
    RotatorRig rig(4096);
    rig.setConstantInput(input);

    SoundFieldRotator rotator;
    const Turns from{ 0.05, 0.0, 0.0 }, to{ -0.4, 0.2, 0.3 };
    setTurns(rotator, from);
    rig.run(rotator, fieldChannels, settleRotationSamples);
    const Field start = rig.lastOutput();
    const std::vector<float> oldBlock = copyBlock(rotator.getTargetBlock(maxOrder), maxOrder);

    setTurns(rotator, to);
    const std::vector<float> newBlock = copyBlock(rotator.getTargetBlock(maxOrder), maxOrder);
    rig.run(rotator, fieldChannels, 4096, 4096);

    const Field end = encodeField(rotate(d, asFloat(to)));
    const int size = blockSize(maxOrder), first = firstChannelOfOrder(maxOrder);
    for (int i = 0; i < size; ++i)
    {
        const int k = first + i;
        // Each coefficient moves by at most 0.005 of its whole way per sample, plus the
        // final snap of at most 1e-5.
        double stepBound = 0.0, inputSum = 0.0;
        for (int j = 0; j < size; ++j)
        {
            const double in = std::abs(input[(size_t) (first + j)]);
            stepBound += 0.005 * std::abs((double) newBlock[(size_t) (i * size + j)] - (double) oldBlock[(size_t) (i * size + j)]) * in;
            inputSum += in;
        }
        stepBound += 1.0e-5 * inputSum + 1.0e-6;

        double previous = start[(size_t) k];
        for (int s = 0; s < 4096; ++s)
        {
            const double value = rig.output(k, s);
            ASSERT_LE(std::abs(value - previous), stepBound) << "channel " << k << ", sample " << s;
            previous = value;
        }
        if (std::abs(end[(size_t) k] - start[(size_t) k]) > 0.1)
        {
            EXPECT_GT(std::abs(rig.output(k, 200) - end[(size_t) k]), 0.1 * std::abs(end[(size_t) k] - start[(size_t) k]))
                << "channel " << k << " arrived too soon";
        }
        EXPECT_NEAR(rig.output(k, 4095), end[(size_t) k], 1.0e-6) << "channel " << k;
    }
}

//==============================================================================
// Real-time rules

// Every order, also the first use of a high order (whose blocks are built then),
// and the setters, under the watch.
TEST(SoundFieldRotatorRealTimeTest, ApplyRotationNeverAllocatesAtAnyOrder)
{
    SoundFieldRotator rotator;
    RotatorRig rig(1024);
    Field input{};
    input.fill(0.25);
    rig.setConstantInput(input);

    int64_t counted = 0;
    {
        AllocationCounter::ScopedWatch watch;
        int call = 0;
        for (const int order : { 1, 7, 2, 4, 7, 3, 5, 6, 1, 7 })
            for (const int length : { 1, 64, 700 })
            {
                rotator.setYaw(0.1f * (float) call);
                rotator.setPitch(0.05f * (float) call);
                rotator.setRoll(-0.07f * (float) call);
                rotator.setWidth(1.0f - 0.05f * (float) call);
                rig.run(rotator, channelsOf(order), length, length);
                ++call;
            }
        counted = watch.total();
    }
    EXPECT_EQ(counted, 0);
}
