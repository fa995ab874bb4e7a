// The headphone correction in the processor's output: what it does to the ears
// equals its difference equations applied to the uncorrected output, a correction
// that overflows leaves silence, and loads on another thread never make the audio
// thread allocate.

#include "tests/support/AllocationCounter.h"
#include "tests/support/MallocCounter.h"
#include "tests/support/ProcessorTestUtils.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace ProcessorTestUtils;

namespace
{
// A correction drawn by hand: one peak of +6 dB at 1 kHz (Q 1.4, from the audio
// cookbook), a short FIR and a level guard, different per ear.
HeadphoneEqualisation handDesigned()
{
    HeadphoneEqualisation eq;
    eq.sampleRate = 48000.0;
    // A is the square root of the peak's gain: 10^(6/40) is about 1.413, and its square about
    // 1.995, which is +6 dB. w is the centre frequency in radians per sample, about 0.131.
    const double A = std::pow(10.0, 6.0 / 40.0), w = 2.0 * M_PI * 1000.0 / 48000.0, alpha = std::sin(w) / (2.0 * 1.4);
    const double a0 = 1.0 + alpha / A;
    // All five coefficients are divided by a0, so the feedback side starts with an implied 1, as
    // the difference equation in applyReference expects. Their order is b0, b1, b2, a1, a2.
    const HeadphoneEqualisation::Biquad peak{ (1.0 + alpha * A) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha * A) / a0,
                                              -2.0 * std::cos(w) / a0, (1.0 - alpha / A) / a0 };
    // Only the first ear is given the peak, and the FIRs differ as well, so swapped ears could not
    // pass.
    eq.biquads[0] = { peak };
    eq.fir[0] = { 0.9f, 0.2f, -0.1f, 0.05f, 0.0f, -0.02f };
    eq.fir[1] = { 0.7f, -0.3f, 0.1f };
    eq.outputGain = 0.5f;
    return eq;
}

// The plain, slow form of the correction, in double precision: the biquads in series, then the
// FIR, then the gain. An ear with an empty FIR would come out silent, so both need at least one
// tap.
std::vector<double> applyReference(const std::vector<float>& x, const HeadphoneEqualisation& eq, int ear)
{
    std::vector<double> y(x.begin(), x.end());
    for (const auto& q : eq.biquads[(size_t) ear])
    {
        // Each section starts from rest, as if silence came before the first sample.
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : y)
        {
            const double out = q.b0 * v + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
            // The older values move first, and v is overwritten last because x1 still needs the
            // section's input. The result left in v is the next section's input.
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    const auto& h = eq.fir[(size_t) ear];
    std::vector<double> z(y.size(), 0.0);
    // k stops at t, so nothing before the first sample is read: at t = 1 only taps 0 and 1
    // contribute.
    for (size_t t = 0; t < y.size(); ++t)
        for (size_t k = 0; k < h.size() && k <= t; ++k)
            z[t] += (double) h[k] * y[t - k];
    for (auto& v : z)
        v *= eq.outputGain;
    return z;
}
} // namespace

TEST(HeadphoneCorrection, TheEarsGetTheCorrectionsResponseWithoutLatency)
{
    auto plain = makePrepared(4, 2);
    auto corrected = makePrepared(4, 2);
    // Both must have settled on their filters before audio runs, or the outputs could differ by
    // more than the correction.
    plain->waitForFilterSelections();
    corrected->waitForFilterSelections();
    const auto eq = handDesigned();
    ASSERT_TRUE(corrected->setHeadphoneEqualisation(eq));

    const auto input = randomSignal(4, 12000, 7);
    // Lengths from a single sample to 4096 make the filters carry their state over very uneven
    // block edges.
    const std::vector<int> blocks = { 512, 1, 333, 4096 };
    const auto reference = runBlocks(*plain, input, blocks);
    const auto output = runBlocks(*corrected, input, blocks);
    for (int e = 0; e < 2; ++e)
    {
        const auto expected = applyReference(reference[(size_t) e], eq, e);
        double error = 0.0, peak = 0.0;
        // After the first crossfade; the correction ran from the first sample.
        for (size_t i = HeadphoneFilter::fadeSamples; i < expected.size(); ++i)
        {
            error = std::max(error, std::abs(output[(size_t) e][i] - expected[i]));
            peak = std::max(peak, std::abs(expected[i]));
        }
        EXPECT_GT(peak, 0.01) << e;
        // Output and reference are compared at the same index, so a delay of even one sample would
        // fail. The bound is relative to the peak, 100 dB below it.
        EXPECT_LT(error, 1.0e-5 * peak) << "ear " << e;
    }

    // Bypassed, the output returns to the uncorrected one exactly.
    corrected->setHeadphoneCorrectionBypassed(true);
    plain->setHeadphoneCorrectionBypassed(true); // no correction: changes nothing
    // Both processors have had the same input so far, so whatever they still hold from the first
    // run matches and the comparison below can be exact.
    const auto input2 = randomSignal(4, 4000, 8);
    const auto plainAgain = runBlocks(*plain, input2, { 512 });
    const auto bypassed = runBlocks(*corrected, input2, { 512 });
    for (int e = 0; e < 2; ++e)
        for (size_t i = 2 * HeadphoneFilter::fadeSamples; i < plainAgain[0].size(); ++i)
            ASSERT_EQ(bypassed[(size_t) e][i], plainAgain[(size_t) e][i]) << i;
}

TEST(HeadphoneCorrection, ACorrectionThatOverflowsLeavesSilenceNotInfinity)
{
    auto p = makePrepared(4, 2);
    p->waitForFilterSelections();
    HeadphoneEqualisation eq;
    // Below the largest float, about 3.4e38, so the set is accepted; but two such taps on
    // full-scale samples already add up to 6e38.
    eq.fir[0] = eq.fir[1] = std::vector<float>(300, 3.0e38f); // finite, yet its sums are not
    ASSERT_TRUE(p->setHeadphoneEqualisation(eq));
    const auto out = runBlocks(*p, randomSignal(4, 4000, 9), { 512 });
    for (const auto& ear : out)
        for (const float v : ear)
            ASSERT_TRUE(std::isfinite(v));

    // Once cleared, the output is the uncorrected one again.
    p->clearHeadphoneEqualisation();
    auto plain = makePrepared(4, 2);
    plain->waitForFilterSelections();
    const auto input = randomSignal(4, 20000, 10);
    const auto after = runBlocks(*p, input, { 512 });
    const auto expected = runBlocks(*plain, input, { 512 });
    double peak = 0.0;
    // p still holds the tail of its earlier input while plain starts fresh, so the first 16000
    // samples are left out. An infinity or NaN kept in p's state would still show here.
    for (size_t i = 16000; i < after[0].size(); ++i)
    {
        peak = std::max(peak, (double) std::abs(expected[0][i]));
        ASSERT_NEAR(after[0][i], expected[0][i], 1.0e-6) << i;
    }
    EXPECT_GT(peak, 0.01);
}

TEST(HeadphoneCorrection, LoadsOnAnotherThreadNeverMakeProcessBlockAllocate)
{
    auto p = makePrepared(4, 2);
    p->waitForFilterSelections();
    std::atomic<bool> stop{ false };
    std::atomic<int> loads{ 0 };
    std::thread loader(
        [&]
        {
            auto eq = handDesigned();
            // Stretched to the longest FIR allowed, so that loads alternate between very long and
            // very short filters.
            eq.fir[0].resize(HeadphoneEqualisation::maxFirTaps, 0.001f);
            int round = 0;
            while (! stop.load())
            {
                switch (round++ % 4)
                {
                    case 0:
                        p->setHeadphoneEqualisation(eq);
                        break;
                    case 1:
                        p->setHeadphoneEqualisation(handDesigned());
                        break;
                    case 2:
                        // round has already been incremented: the third pass sees 3 and bypasses,
                        // the seventh sees 7 and does not, so the bypass goes on and off by turns.
                        p->setHeadphoneCorrectionBypassed(round % 8 < 4);
                        break;
                    default:
                        p->clearHeadphoneEqualisation();
                        break;
                }
                loads.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });

    const auto in = randomSignal(4, 8192, 11);
    juce::AudioBuffer<float> buffer(4, 8192);
    juce::MidiBuffer midi;
    int64_t calls = 0;
    const int sizes[] = { 1, 64, 480, 512, 8192, 3 };
    // Goes on past 300 blocks until 40 loads have been made, ten turns through the four cases, so
    // a slow loader cannot leave the test without any overlap.
    for (int round = 0; round < 300 || loads.load() < 40; ++round)
    {
        const int n = sizes[round % 6];
        for (int ch = 0; ch < 4; ++ch)
            buffer.copyFrom(ch, 0, in[(size_t) ch].data(), n);
        // A view of n samples on buffer's own memory, made before the watches start so that its
        // set-up is not counted.
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 4, n);
        // The loader allocates all the while, yet the sum must be zero, so both watches have to
        // count the calling thread alone.
        AllocationCounter::ScopedWatch news;
        MallocCounter::ScopedWatch mallocs;
        p->processBlock(view, midi);
        calls += news.total() + mallocs.total();
    }
    stop = true;
    // The loader uses p and the atomics by reference, and a std::thread destroyed unjoined ends
    // the program, so it is joined before the test ends.
    loader.join();
    EXPECT_EQ(calls, 0);
}
