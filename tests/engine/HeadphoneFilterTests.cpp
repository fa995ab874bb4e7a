/*
 * Tests an in-place stereo headphone filter by comparing it with slow double-precision models and
 * by checking how it behaves around changes of correction. Seeded helpers build the signals and
 * corrections, runBlocks() sends copies through the filter in chosen block sizes, and
 * relativeError() compares the result with reference(), skipping the first fade because the dry
 * signal is mixed in there. Later tests cover pass-through, crossfades, refused corrections,
 * recovery from non-finite input, loading from a second thread and allocations during processing.
 * A correction is loaded first and then picked up by process() calls, so the tests run enough
 * samples for the fade to end before they judge the output.
 */
#include "tests/support/AllocationCounter.h"

#include "engine/HeadphoneFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Biquad = HeadphoneEqualisation::Biquad;
using Signal = std::vector<float>;
constexpr int fade = HeadphoneFilter::fadeSamples;
constexpr int head = HeadphoneFilter::headTaps;

// The same seed gives the same signal, so a test can rebuild its input, and different seeds keep
// the two ears distinguishable.
Signal noise(int length, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Signal s((size_t) length);
    for (auto& v : s)
        v = dist(rng);
    return s;
}

// The default phase keeps the tone from starting at zero; callers pass another phase to make the
// two ears differ. The frequency is in cycles per sample, so 150.0 / 48000.0 has a period of 320
// samples.
Signal sine(int length, double cyclesPerSample, double phase = 0.3)
{
    Signal s((size_t) length);
    for (int i = 0; i < length; ++i)
        s[(size_t) i] = (float) (0.8 * std::sin(2.0 * M_PI * cyclesPerSample * i + phase));
    return s;
}

// A random stable biquad: poles inside radius 0.97, zeros anywhere near the circle.
Biquad randomBiquad(std::mt19937& rng)
{
    std::uniform_real_distribution<double> radius(0.3, 0.97), angle(0.01, M_PI - 0.01), zero(0.2, 1.2), gain(0.5, 1.5);
    const double rp = radius(rng), tp = angle(rng), rz = zero(rng), tz = angle(rng), g = gain(rng);
    Biquad q;
    // A conjugate pole pair at radius rp and angle tp gives the denominator 1 - 2 rp cos(tp) z^-1
    // + rp^2 z^-2. With rp at most 0.97, a2 stays below 0.941 and the section is stable.
    q.a1 = -2.0 * rp * std::cos(tp);
    q.a2 = rp * rp;
    q.b0 = g;
    // The zeros form the same kind of pair, with all three coefficients scaled by g. They may lie
    // outside the unit circle (rz up to 1.2), which does not affect stability.
    q.b1 = -2.0 * g * rz * std::cos(tz);
    q.b2 = g * rz * rz;
    return q;
}

// The references: the difference equation and the convolution sum, in double.
std::vector<double> biquadReference(const std::vector<double>& x, const std::vector<Biquad>& cascade)
{
    // The sections run in series over one buffer: each pass reads the output of the section before
    // it. An empty cascade returns the input unchanged.
    std::vector<double> y = x;
    for (const auto& q : cascade)
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : y)
        {
            // The input has to be kept before v is overwritten, because it becomes x1 for the next
            // sample.
            const double in = v;
            const double out = q.b0 * in + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    return y;
}

std::vector<double> convolutionReference(const std::vector<double>& x, const Signal& h)
{
    // No taps means no FIR stage rather than a silent one, so the signal passes through. The
    // biquad-only and gain-only cases depend on this.
    if (h.empty())
        return x;
    std::vector<double> y(x.size(), 0.0);
    for (size_t t = 0; t < x.size(); ++t)
    {
        double sum = 0.0;
        // Input before sample 0 counts as silence, so at t = 2 a longer response uses only taps 0
        // to 2. The limit also keeps the unsigned t - k from wrapping.
        const size_t kEnd = std::min(h.size(), t + 1);
        for (size_t k = 0; k < kEnd; ++k)
            sum += (double) h[k] * x[t - k];
        y[t] = sum;
    }
    return y;
}

// Models one ear: its biquads, then its FIR, then the gain shared by both ears. Everything stays
// in double, so that rounding in the reference is negligible against the tolerances of the tests.
std::vector<double> reference(const Signal& x, const HeadphoneEqualisation& eq, int ear)
{
    std::vector<double> y(x.begin(), x.end());
    y = biquadReference(y, eq.biquads[(size_t) ear]);
    y = convolutionReference(y, eq.fir[(size_t) ear]);
    for (auto& v : y)
        v *= eq.outputGain;
    return y;
}

// Runs both ears through the filter in the block sizes given (cycled).
void runBlocks(HeadphoneFilter& filter, Signal& left, Signal& right, const std::vector<int>& blocks)
{
    // The length is taken from the left ear, so the right one must be at least as long. The block
    // list must not be empty and needs positive sizes, or the loop would not advance.
    const int length = (int) left.size();
    size_t which = 0;
    for (int pos = 0; pos < length;)
    {
        // The last block is cut to what remains: 1000 samples with blocks { 333, 1, 4096 } run as
        // 333, 1 and 666.
        const int n = std::min(blocks[which++ % blocks.size()], length - pos);
        filter.process(left.data() + pos, right.data() + pos, n);
        pos += n;
    }
}

// Largest |y - ref| over samples [from, end), relative to the reference's peak there.
double relativeError(const Signal& y, const std::vector<double>& ref, int from)
{
    double error = 0.0, peak = 0.0;
    for (size_t i = (size_t) from; i < y.size(); ++i)
    {
        error = std::max(error, std::abs((double) y[i] - ref[i]));
        peak = std::max(peak, std::abs(ref[i]));
    }
    // The floor avoids dividing by zero when the reference is silent; any real error then gives a
    // huge ratio and fails the test.
    return error / std::max(peak, 1.0e-30);
}

// Largest jump between neighbouring samples in [from, to). The step into sample `from` counts too,
// which is why the start is held at 1 or above: sample 0 has no predecessor.
double largestStep(const Signal& y, int from, int to)
{
    double step = 0.0;
    for (int i = std::max(from, 1); i < to; ++i)
        step = std::max(step, (double) std::abs(y[(size_t) i] - y[(size_t) i - 1]));
    return step;
}

// The audio cookbook's peaking equaliser.
Biquad peaking(double rate, double frequency, double q, double gainDb)
{
    // A is the square root of the linear gain at the centre frequency: 6 dB gives A = 1.413 and a
    // peak gain of A * A = 1.995.
    const double A = std::pow(10.0, gainDb / 40.0), w = 2.0 * M_PI * frequency / rate, alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha / A;
    // Dividing by a0 normalises the section, since Biquad holds only b0, b1, b2, a1 and a2, in
    // that order. The feedback terms keep the sign that biquadReference() subtracts.
    return { (1.0 + alpha * A) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha * A) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha / A) / a0 };
}

// Builds a correction without biquads. The ears get different noise seeds, so mixing them up would
// show in a comparison; zero taps leave both FIRs empty.
HeadphoneEqualisation firOnly(int taps, unsigned seed, float gain = 1.0f)
{
    HeadphoneEqualisation eq;
    eq.sampleRate = 48000.0;
    for (int e = 0; e < 2; ++e)
    {
        // Decaying like a real correction, so that late taps still matter but
        // the output stays in range.
        eq.fir[(size_t) e] = noise(taps, seed + 17u * (unsigned) e, 1.0f);
        // The envelope falls from 1 at the first tap to about exp(-3) = 0.05 at the last, whatever
        // the length.
        for (int k = 0; k < taps; ++k)
            eq.fir[(size_t) e][(size_t) k] *= (float) std::exp(-3.0 * k / std::max(taps, 1));
    }
    eq.outputGain = gain;
    return eq;
}

// Works on its own copy of the correction and appends to it. One generator serves both ears in
// turn, so their cascades differ.
HeadphoneEqualisation withBiquads(HeadphoneEqualisation eq, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    for (auto& cascade : eq.biquads)
        for (int i = 0; i < count; ++i)
            cascade.push_back(randomBiquad(rng));
    return eq;
}
} // namespace

//==============================================================================
// The filtering against direct double-precision references

TEST(HeadphoneFilter, FirMatchesDirectConvolutionForEveryLengthAndBlocking)
{
    // Both sides of the head's end and of where the late partitions begin.
    const int late = HeadphoneFilter::latePartition;
    const std::vector<int> lengths = { 1, head - 1, head, head + 1, 1000, late, late + 1, 2 * late + 1, HeadphoneEqualisation::maxFirTaps };
    const std::vector<std::vector<int>> blockings = { { 1 }, { 7 }, { 64 }, { 512 }, { 8192 }, { 1, 300, 7, 8192, 129, 64, 2, 1000 } };
    for (const int taps : lengths)
    {
        const auto eq = firOnly(taps, (unsigned) taps);
        // At least three times the response length, so that even the longest FIR is compared well
        // after all its taps have come into play. The extra fade makes up for the samples the
        // comparison skips.
        const int length = std::max(3 * taps, 6000) + fade;
        const Signal inLeft = noise(length, 1), inRight = noise(length, 2);
        const auto refLeft = reference(inLeft, eq, 0), refRight = reference(inRight, eq, 1);
        for (const auto& blocks : blockings)
        {
            // A new filter for each blocking starts with empty history and the same first fade, so
            // the results depend on the block sizes alone.
            HeadphoneFilter filter;
            ASSERT_TRUE(filter.load(eq));
            Signal left = inLeft, right = inRight;
            runBlocks(filter, left, right, blocks);
            // The first fade mixes in the dry signal; the filter ran from sample 0.
            const std::string where = std::to_string(taps) + " taps, first block " + std::to_string(blocks[0]);
            EXPECT_LT(relativeError(left, refLeft, fade), 1.0e-5) << where;
            EXPECT_LT(relativeError(right, refRight, fade), 1.0e-5) << where;
        }
    }
}

TEST(HeadphoneFilter, AClickGivesTheFirstTapInTheSameSample)
{
    for (const int taps : { 1, 200, HeadphoneEqualisation::maxFirTaps })
    {
        auto eq = firOnly(taps, 5);
        // The first taps are set to known values that differ in size and sign, so that a late
        // output or swapped ears cannot pass.
        eq.fir[0][0] = 0.75f;
        eq.fir[1][0] = -0.5f;
        HeadphoneFilter filter;
        ASSERT_TRUE(filter.load(eq));
        const int clickAt = 2 * fade + 37; // past the fade, inside a partition
        Signal left((size_t) clickAt + 300, 0.0f), right = left;
        left[(size_t) clickAt] = right[(size_t) clickAt] = 1.0f;
        runBlocks(filter, left, right, { 100 });
        // Exact zero is required before the click: the input is silent there, so any output would
        // mean that the filter answers early.
        for (int i = 0; i < clickAt; ++i)
            ASSERT_EQ(left[(size_t) i], 0.0f) << i;
        EXPECT_FLOAT_EQ(left[(size_t) clickAt], 0.75f);
        EXPECT_FLOAT_EQ(right[(size_t) clickAt], -0.5f);
        // The buffer holds 300 samples from the click on, so k stops at 299 at most. With one tap
        // the loop does not run.
        for (int k = 1; k < std::min(taps, 300); ++k)
            ASSERT_NEAR(left[(size_t) (clickAt + k)], eq.fir[0][(size_t) k], 1.0e-6) << k;
    }
}

TEST(HeadphoneFilter, BiquadsFirAndGainMatchTheirDifferenceEquations)
{
    struct Case
    {
        const char* name;
        int biquads, taps;
        float gain;
    };
    // Each stage is tried alone and then all three together. A count of zero leaves the cascade or
    // FIR empty, which reference() treats as pass-through.
    for (const Case c : { Case{ "ten biquads", 10, 0, 1.0f }, Case{ "the largest cascade", HeadphoneEqualisation::maxBiquads, 0, 1.0f },
                          Case{ "biquads, FIR and gain", 10, 1024, 0.6f }, Case{ "gain alone", 0, 0, 0.25f } })
    {
        const auto eq = withBiquads(firOnly(c.taps, 9, c.gain), c.biquads, 3);
        const int length = 20000;
        const Signal inLeft = noise(length, 4), inRight = noise(length, 5);
        HeadphoneFilter filter;
        ASSERT_TRUE(filter.load(eq));
        Signal left = inLeft, right = inRight;
        runBlocks(filter, left, right, { 333, 1, 4096 });
        EXPECT_LT(relativeError(left, reference(inLeft, eq, 0), fade), 1.0e-5) << c.name;
        EXPECT_LT(relativeError(right, reference(inRight, eq, 1), fade), 1.0e-5) << c.name;
    }
}

TEST(HeadphoneFilter, DecayingBiquadsFlushTheirStatesToZero)
{
    // A resonance left to ring out in silence: the state must reach exact zero
    // instead of lingering in the denormal range.
    HeadphoneEqualisation eq;
    // The poles have radius sqrt(0.95) = 0.975, so the ringing shrinks by about 2.5 % per sample.
    // It falls below the smallest normal float after some 3,400 samples and below the smallest
    // normal double after some 28,000, long before the final 512 samples that must be exactly
    // zero.
    eq.biquads[0] = eq.biquads[1] = { Biquad{ 1.0, 0.0, 0.0, -1.9, 0.95 } };
    HeadphoneFilter filter;
    ASSERT_TRUE(filter.load(eq));
    Signal left(200000, 0.0f), right = left;
    left[1000] = right[1000] = 1.0f;
    runBlocks(filter, left, right, { 512 });
    for (size_t i = left.size() - 512; i < left.size(); ++i)
        ASSERT_EQ(left[i], 0.0f) << i;
    // On the way down, each output sample must be either zero or a normal float, never a denormal.
    for (const float v : left)
        ASSERT_TRUE(v == 0.0f || std::abs(v) >= std::numeric_limits<float>::min());
}

//==============================================================================
// Pass-through, hand-over and crossfades

TEST(HeadphoneFilter, WithoutACorrectionSamplesPassUntouched)
{
    // NaN, infinity and a denormal are values that arithmetic could alter or spread, so they
    // reveal any processing on a path that should leave the samples alone.
    Signal left = noise(3000, 6), right = noise(3000, 7);
    left[10] = std::numeric_limits<float>::quiet_NaN();
    right[20] = -std::numeric_limits<float>::infinity();
    left[30] = 1.0e-40f; // a denormal
    const Signal inLeft = left, inRight = right;
    // Compares bytes because NaN is unequal to itself and == would not tell -0.0f from 0.0f.
    auto bitExact = [](const Signal& a, const Signal& b) { return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0; };

    HeadphoneFilter untouched;
    runBlocks(untouched, left, right, { 100, 1, 8192 });
    EXPECT_TRUE(bitExact(left, inLeft) && bitExact(right, inRight)) << "never loaded";

    // After a correction was cleared, or bypassed, and its fade has ended.
    for (const bool bypass : { false, true })
    {
        HeadphoneFilter filter;
        ASSERT_TRUE(filter.load(withBiquads(firOnly(500, 8), 2, 1)));
        // These 2000 samples must outlast a fade, both here for the fade in and again below for
        // the fade out; otherwise the bit comparison would meet mixed samples.
        Signal settleLeft(2000, 0.1f), settleRight = settleLeft;
        runBlocks(filter, settleLeft, settleRight, { 256 });
        if (bypass)
            filter.setBypassed(true);
        else
            filter.clear();
        runBlocks(filter, settleLeft, settleRight, { 256 }); // the fade out
        // Processing is in place, so the inputs are restored before each comparison.
        left = inLeft;
        right = inRight;
        runBlocks(filter, left, right, { 100, 1, 8192 });
        EXPECT_FALSE(filter.isProcessing());
        EXPECT_TRUE(bitExact(left, inLeft) && bitExact(right, inRight)) << (bypass ? "bypassed" : "cleared");
    }
}

TEST(HeadphoneFilter, SwitchesCrossfadeWithoutSteps)
{
    // A low tone through corrections of different gain and colour. Every switch
    // must move from one output to the other with no step larger than the
    // outputs' own; a cut would step by their difference (about 0.3).
    // Shaped like real corrections: a peak and a dip of moderate Q, and short
    // decaying FIRs.
    auto a = firOnly(64, 10, 0.9f);
    a.biquads[0] = a.biquads[1] = { peaking(48000.0, 2000.0, 2.0, 6.0), peaking(48000.0, 300.0, 1.0, -4.0) };
    auto b = firOnly(40, 12, 0.35f);
    // Shrinks the taps after the first on top of the decay from firOnly(): tap 1 is scaled by 0.1
    // * exp(-1/6) = 0.085. With the first tap at 1, each FIR is mostly the direct signal with
    // slight colour.
    for (auto& fir : { &a.fir[0], &a.fir[1], &b.fir[0], &b.fir[1] })
    {
        for (size_t k = 0; k < fir->size(); ++k)
            (*fir)[k] *= 0.1f * std::exp(-(float) k / 6.0f);
        (*fir)[0] = 1.0f;
    }
    // One period is 320 samples, so the input itself steps by at most about 0.8 * 2 pi / 320 =
    // 0.016 per sample. That is small enough for a hard cut to stand out.
    const double tone = 150.0 / 48000.0;
    const int settle = 4 * fade;

    struct Switch
    {
        const char* name;
        // `before` sets up a new filter ahead of any audio; `change` is applied once between two
        // blocks while the tone runs.
        std::function<void(HeadphoneFilter&)> before, change;
    };
    auto loadA = [&](HeadphoneFilter& f) { ASSERT_TRUE(f.load(a)); };
    auto loadB = [&](HeadphoneFilter& f) { ASSERT_TRUE(f.load(b)); };
    const std::vector<Switch> switches = {
        { "none to a correction", [](HeadphoneFilter&) {}, loadA },
        { "one correction to another", loadA, loadB },
        { "a correction to none", loadA, [](HeadphoneFilter& f) { f.clear(); } },
        { "bypass on", loadA, [](HeadphoneFilter& f) { f.setBypassed(true); } },
        { "bypass off",
          [&](HeadphoneFilter& f)
          {
              f.load(a);
              f.setBypassed(true);
          },
          [](HeadphoneFilter& f) { f.setBypassed(false); } },
    };
    for (const auto& s : switches)
    {
        for (const int block : { 64, 700 })
        {
            HeadphoneFilter filter;
            s.before(filter);
            const int length = 3 * settle;
            Signal left = sine(length, tone), right = sine(length, tone, 1.0);
            // Rounded down to a multiple of the block size, because the loop below tests pos ==
            // changeAt and would otherwise miss the change. A settle of 2048 with blocks of 700,
            // for instance, would give 1400.
            const int changeAt = settle - settle % block; // at a block start
            for (int pos = 0; pos < length; pos += block)
            {
                if (pos == changeAt)
                    s.change(filter);
                const int n = std::min(block, length - pos);
                filter.process(left.data() + pos, right.data() + pos, n);
            }
            // The steady steps are measured clear of both fades: after the first one, and again a
            // full settle time after the change. The larger of the two sets the limit, as the
            // louder output has the larger steps of its own.
            const double before = largestStep(left, fade, changeAt);
            const double after = largestStep(left, changeAt + settle, length);
            // Starts one sample early, so that the join between the last old block and the first
            // new one is included.
            const double during = largestStep(left, changeAt - 1, changeAt + settle);
            EXPECT_LE(during, 1.25 * std::max(before, after)) << s.name << ", blocks of " << block;
            // And the change was heard: the level moved.
            double peakBefore = 0, peakAfter = 0;
            for (int i = changeAt - settle / 2; i < changeAt; ++i)
                peakBefore = std::max(peakBefore, (double) std::abs(left[(size_t) i]));
            for (int i = length - settle / 2; i < length; ++i)
                peakAfter = std::max(peakAfter, (double) std::abs(left[(size_t) i]));
            // Without this check, a switch that did nothing would pass the step test.
            EXPECT_GT(std::abs(peakAfter - peakBefore), 0.05) << s.name;
        }
    }
}

TEST(HeadphoneFilter, RefusedCorrectionsLeaveThePlayingOneAlone)
{
    const auto good = firOnly(200, 13, 0.8f);
    struct Case
    {
        const char* name;
        // Applied to a copy of the good correction, so that each case has a single reason to be
        // refused.
        std::function<void(HeadphoneEqualisation&)> spoil;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        { "NaN tap", [](HeadphoneEqualisation& e) { e.fir[1][5] = std::numeric_limits<float>::quiet_NaN(); } },
        { "infinite tap", [](HeadphoneEqualisation& e) { e.fir[0][0] = std::numeric_limits<float>::infinity(); } },
        { "NaN coefficient",
          [nan](HeadphoneEqualisation& e) {
              e.biquads[0] = { Biquad{ 1.0, nan, 0.0, 0.0, 0.0 } };
          } },
        { "pole on the circle",
          [](HeadphoneEqualisation& e) {
              // With a1 = 0 and a2 = -1 the poles solve z^2 = 1 and sit at +1 and -1, so the
              // section would never decay.
              e.biquads[1] = { Biquad{ 1.0, 0.0, 0.0, 0.0, -1.0 } };
          } },
        { "pole outside",
          [](HeadphoneEqualisation& e) {
              // The poles solve z^2 - 2.1 z + 1 = 0, giving about 1.37 and 0.73. One pole outside
              // the circle is enough to make the output grow.
              e.biquads[0] = { Biquad{ 1.0, 0.0, 0.0, -2.1, 1.0 } };
          } },
        { "too many biquads", [](HeadphoneEqualisation& e) { e.biquads[0].resize(HeadphoneEqualisation::maxBiquads + 1); } },
        { "too many taps", [](HeadphoneEqualisation& e) { e.fir[0].resize(HeadphoneEqualisation::maxFirTaps + 1, 0.0f); } },
        { "gain above 1", [](HeadphoneEqualisation& e) { e.outputGain = 1.5f; } },
        { "negative gain", [](HeadphoneEqualisation& e) { e.outputGain = -0.5f; } },
        { "NaN gain", [](HeadphoneEqualisation& e) { e.outputGain = std::numeric_limits<float>::quiet_NaN(); } },
    };
    const Signal inLeft = noise(6000, 14), inRight = noise(6000, 15);
    const auto refLeft = reference(inLeft, good, 0);
    for (const auto& c : cases)
    {
        HeadphoneFilter filter;
        ASSERT_TRUE(filter.load(good));
        auto bad = good;
        c.spoil(bad);
        // No audio runs between the two loads, so a refusal must also leave intact a correction
        // that has not started playing. The output is then compared with the reference of the good
        // one.
        EXPECT_FALSE(filter.load(bad)) << c.name;
        Signal left = inLeft, right = inRight;
        runBlocks(filter, left, right, { 512 });
        EXPECT_LT(relativeError(left, refLeft, fade), 1.0e-5) << c.name;
    }
}

TEST(HeadphoneFilter, NonFiniteInputIsForgottenAfterResetSignalState)
{
    // Uses both kinds of memory: a NaN in a biquad's feedback would stay forever, and one in the
    // FIR history would last for 3000 samples.
    const auto eq = withBiquads(firOnly(3000, 16), 4, 17);
    HeadphoneFilter filter, fresh;
    ASSERT_TRUE(filter.load(eq));
    ASSERT_TRUE(fresh.load(eq));
    Signal left(2 * fade, 0.0f), right = left;
    runBlocks(filter, left, right, { 256 });
    runBlocks(fresh, left, right, { 256 });

    Signal poisonLeft = noise(300, 18), poisonRight = noise(300, 19);
    poisonLeft[100] = std::numeric_limits<float>::quiet_NaN();
    poisonRight[7] = std::numeric_limits<float>::infinity();
    filter.process(poisonLeft.data(), poisonRight.data(), 300);
    // Confirms that the bad values reached the filter's memory: the last sample comes 199 after
    // the NaN and is still not finite.
    EXPECT_FALSE(std::isfinite(poisonLeft[299]));

    AllocationCounter::ScopedWatch watch;
    filter.resetSignalState();
    // The untouched filter is reset as well, so both start from the same state and their outputs
    // can be compared from the first sample.
    fresh.resetSignalState();
    EXPECT_EQ(watch.total(), 0);
    Signal a = noise(8000, 20), b = noise(8000, 21), c = a, d = b;
    runBlocks(filter, a, b, { 77 });
    runBlocks(fresh, c, d, { 77 });
    for (size_t i = 0; i < a.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(a[i]) && std::isfinite(b[i])) << i;
        ASSERT_NEAR(a[i], c[i], 1.0e-6) << i;
        ASSERT_NEAR(b[i], d[i], 1.0e-6) << i;
    }
}

//==============================================================================
// The audio thread's rules while loaders work

TEST(HeadphoneFilter, LoadsOnAnotherThreadWhileAudioRuns)
{
    // Corrections told apart by their gain; the loader overtakes itself often
    // (several loads per block) and sometimes clears or bypasses.
    std::vector<HeadphoneEqualisation> corrections;
    // Even entries have 5000 taps and odd ones 64, the gains run from 0.3 to 0.8, and there are 0
    // to 2 biquads per ear. Random picks therefore switch between long and short FIRs.
    for (int i = 0; i < 6; ++i)
        corrections.push_back(
            withBiquads(firOnly(i % 2 == 0 ? 5000 : 64, 30u + (unsigned) i, 0.3f + 0.1f * (float) i), i % 3, 40u + (unsigned) i));

    HeadphoneFilter filter;
    std::atomic<bool> stop{ false };
    std::atomic<int> loads{ 0 };
    // The lambda holds references to the locals above, so the thread has to be joined before they
    // go out of scope.
    std::thread loader(
        [&]
        {
            std::mt19937 rng(50);
            while (! stop.load())
            {
                // Of eight equally likely picks, six load a correction, one clears and one sets
                // the bypass at random.
                const int pick = (int) (rng() % 8);
                if (pick < 6)
                    ASSERT_TRUE(filter.load(corrections[(size_t) pick]));
                else if (pick == 6)
                    filter.clear();
                else
                    filter.setBypassed(rng() % 2 == 0);
                loads.fetch_add(1);
                if (rng() % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    Signal left = noise(8192, 51), right = noise(8192, 52);
    std::mt19937 rng(53);
    int64_t allocations = 0;
    bool finite = true;
    // Runs until both minimums are met, at least 3000 blocks and 500 loader rounds, so a slow
    // loader still overlaps with the audio.
    for (int block = 0; block < 3000 || loads.load() < 500; ++block)
    {
        const int n = 1 + (int) (rng() % 1024);
        AllocationCounter::ScopedWatch watch;
        filter.process(left.data(), right.data(), n);
        // Results are collected here and checked after the join. A failed ASSERT would return from
        // the test with the thread still joinable, and its destructor would then end the program.
        allocations += watch.total();
        finite = finite && std::isfinite(left[(size_t) n - 1]);
        // The block was overwritten by its own output; refilling it keeps the input level constant
        // instead of filtering the same samples again and again.
        std::fill(left.begin(), left.begin() + n, 0.25f);
        std::fill(right.begin(), right.begin() + n, -0.25f);
    }
    // The flag must be set before the join, because the loader leaves its loop only when it sees
    // it.
    stop.store(true);
    loader.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(finite);

    // The last load wins: afterwards the filter plays exactly what a filter that
    // only ever got that correction plays.
    filter.setBypassed(false);
    // Bypass is switched off just above because the loader may have left it on. The two loads
    // follow each other without audio in between, so the second has to replace one that was never
    // played.
    ASSERT_TRUE(filter.load(corrections[1]));
    ASSERT_TRUE(filter.load(corrections[4]));
    HeadphoneFilter only;
    ASSERT_TRUE(only.load(corrections[4]));
    // The compared last 2000 samples begin 4 * fade + 13000 samples in. By then the fades are over
    // and the 5000-tap history holds only input that both filters have received.
    const int length = 4 * fade + 3 * 5000;
    Signal a = noise(length, 54), b = noise(length, 55), c = a, d = b;
    runBlocks(filter, a, b, { fade });
    runBlocks(only, c, d, { fade });
    for (int i = length - 2000; i < length; ++i)
        ASSERT_NEAR(a[(size_t) i], c[(size_t) i], 1.0e-5) << i;
}

TEST(HeadphoneFilter, NothingIsAllocatedOnTheAudioThread)
{
    HeadphoneFilter filter;
    // The signals, and the thread objects later, may allocate on this thread as well, so the test
    // compares with a count taken in each round instead of expecting zero.
    AllocationCounter::ScopedWatch watch;
    Signal left = noise(8192, 60), right = noise(8192, 61);
    for (int round = 0; round < 4; ++round)
    {
        {
            // Loads happen off the watched thread.
            std::thread loader([&]
                               { filter.load(withBiquads(firOnly(HeadphoneEqualisation::maxFirTaps, 62u + (unsigned) round), 10, 63)); });
            // Joining at once means that the new correction is fully loaded before the first
            // process() call of the round, so that call meets it in every round.
            loader.join();
        }
        const int64_t before = watch.total();
        // The sizes range from a single sample to the whole buffer. Output is fed back as input,
        // which does no harm because only allocations are checked.
        for (const int n : { 1, 8192, 64, 700 })
            filter.process(left.data(), right.data(), n);
        // Bypass goes on in rounds 1 and 3 and off in 0 and 2, so the load in round 2 arrives
        // while the filter is bypassed. The next process() call then covers the change.
        filter.setBypassed(round % 2 == 1);
        filter.process(left.data(), right.data(), 1000);
        filter.resetSignalState();
        EXPECT_EQ(watch.total(), before) << round;
    }
}
