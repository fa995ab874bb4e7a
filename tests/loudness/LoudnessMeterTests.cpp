#include "loudness/LoudnessMeter.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/MallocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// One stretch of a stereo sine, the same on both ears.
struct Segment
{
    double dbfs; // peak amplitude in dB relative to full scale
    double seconds;
};

// Feeds the segments one after the other (the phase runs on) in blocks of
// blockSize, calling check(meter, secondsSoFar) after each block.
template <typename Check>
void playSine(LoudnessMeter& meter, double rate, double hz, const std::vector<Segment>& segments, int blockSize, Check&& check)
{
    std::vector<float> left((size_t) blockSize), right((size_t) blockSize);
    long long t = 0;
    for (const auto& s : segments)
    {
        const double amplitude = std::pow(10.0, s.dbfs / 20.0);
        const auto total = (long long) std::llround(s.seconds * rate);
        for (long long done = 0; done < total;)
        {
            const int n = (int) std::min<long long>(blockSize, total - done);
            for (int i = 0; i < n; ++i)
            {
                const double x = amplitude * std::sin(2.0 * pi * hz * (double) (t + i) / rate);
                left[(size_t) i] = right[(size_t) i] = (float) x;
            }
            meter.add(left.data(), right.data(), n);
            t += n;
            done += n;
            check(meter, (double) t / rate);
        }
    }
}

void playSine(LoudnessMeter& meter, double rate, double hz, const std::vector<Segment>& segments, int blockSize = 480)
{
    playSine(meter, rate, hz, segments, blockSize, [](const LoudnessMeter&, double) {});
}

// Loudness of a 1 kHz sine on both ears alternating between two levels, over a
// window that holds whole periods of the alternation: the mean of the two
// powers, with the -23 dBFS sine at -23 LUFS.
double alternatingLoudness(double dbA, double secondsA, double dbB, double secondsB)
{
    const double power = (secondsA * std::pow(10.0, dbA / 10.0) + secondsB * std::pow(10.0, dbB / 10.0)) / (secondsA + secondsB);
    return 10.0 * std::log10(power);
}

constexpr LoudnessMeter::Use uses[] = { LoudnessMeter::Use::programme, LoudnessMeter::Use::monitor };

const char* useName(LoudnessMeter::Use use)
{
    return use == LoudnessMeter::Use::monitor ? "monitor" : "programme";
}
} // namespace

//==============================================================================
// The stereo sine and gating cases of the loudness test set: 1 kHz on both ears.

TEST(LoudnessReference, SteadySinesReadTheirLevelInEveryWindow)
{
    for (const auto use : uses)
        for (double level : { -23.0, -33.0 })
        {
            SCOPED_TRACE(level);
            SCOPED_TRACE(useName(use));
            LoudnessMeter meter;
            ASSERT_TRUE(meter.prepare(48000.0, use));
            // Every reading once both windows are full.
            playSine(meter, 48000.0, 1000.0, { { level, 20.0 } }, 480,
                     [&](const LoudnessMeter& m, double t)
                     {
                         if (t > 0.4)
                         {
                             ASSERT_NEAR(m.momentaryLufs(), level, 0.1) << t;
                         }
                         if (t > 3.0)
                         {
                             ASSERT_NEAR(m.shortTermLufs(), level, 0.1) << t;
                         }
                     });
            EXPECT_NEAR(meter.integratedLufs(), level, 0.1);
            // A sine's true and sample peaks are its amplitude (1 kHz: 48 samples a
            // period, the peak sampled exactly).
            EXPECT_NEAR(meter.maxSamplePeakDbfs(), level, 0.01);
            EXPECT_NEAR(meter.maxTruePeakDbtp(), level, 0.05);
        }
}

TEST(LoudnessReference, GatingLeavesQuietStretchesOut)
{
    struct Case
    {
        const char* name;
        std::vector<Segment> segments;
    };
    const Case cases[] = {
        // Relative gate: -36 is 13 LU below.
        { "-36 / -23 / -36", { { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 } } },
        // Absolute gate too: -72 is below -70 LUFS.
        { "-72 / -36 / -23 / -36 / -72", { { -72.0, 10.0 }, { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 }, { -72.0, 10.0 } } },
        // Nothing is gated: -26 and -20 power-averaged.
        { "-26 / -20 / -26", { { -26.0, 20.0 }, { -20.0, 20.1 }, { -26.0, 20.0 } } },
    };
    for (const auto use : uses)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(useName(use));
            LoudnessMeter meter;
            ASSERT_TRUE(meter.prepare(48000.0, use));
            playSine(meter, 48000.0, 1000.0, c.segments);
            EXPECT_NEAR(meter.integratedLufs(), -23.0, 0.1);
        }
}

TEST(LoudnessReference, AlternatingLevelsReadConstantOverWholePeriods)
{
    // 0.18 s at -20 and 0.22 s at -30 fill the 400 ms window exactly; 1.34 s and
    // 1.66 s the 3 s one. Both read about -23 at every moment once filled.
    {
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(48000.0));
        const double expected = alternatingLoudness(-20.0, 0.18, -30.0, 0.22);
        std::vector<Segment> segments;
        for (int k = 0; k < 15; ++k)
            segments.insert(segments.end(), { { -20.0, 0.18 }, { -30.0, 0.22 } });
        playSine(meter, 48000.0, 1000.0, segments, 48,
                 [&](const LoudnessMeter& m, double t)
                 {
                     if (t > 1.0)
                     {
                         ASSERT_NEAR(m.momentaryLufs(), expected, 0.1) << t;
                     }
                 });
        EXPECT_NEAR(expected, -23.0, 0.1);
    }
    {
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(48000.0));
        const double expected = alternatingLoudness(-20.0, 1.34, -30.0, 1.66);
        std::vector<Segment> segments;
        for (int k = 0; k < 5; ++k)
            segments.insert(segments.end(), { { -20.0, 1.34 }, { -30.0, 1.66 } });
        playSine(meter, 48000.0, 1000.0, segments, 480,
                 [&](const LoudnessMeter& m, double t)
                 {
                     if (t > 3.0)
                     {
                         ASSERT_NEAR(m.shortTermLufs(), expected, 0.1) << t;
                     }
                 });
        EXPECT_NEAR(expected, -23.0, 0.1);
    }
}

TEST(LoudnessReference, WindowsHoldTheirLengthOfAudio)
{
    // A 400 ms burst at -20 dBFS after 3 s of silence: the momentary window holds
    // all of it, the short-term window 0.4 of its 3 s; 100 ms of silence later the
    // momentary window holds 0.3 s of it. Readings between two 100 ms stay.
    LoudnessMeter meter;
    ASSERT_TRUE(meter.prepare(48000.0));
    std::vector<float> silence(4800, 0.0f);
    for (int k = 0; k < 30; ++k)
        meter.add(silence.data(), silence.data(), 4800);
    EXPECT_EQ(meter.momentaryLufs(), LoudnessMeter::noValue);
    playSine(meter, 48000.0, 1000.0, { { -20.0, 0.4 } }, 4800);
    EXPECT_NEAR(meter.momentaryLufs(), -20.0, 0.1);
    EXPECT_NEAR(meter.shortTermLufs(), -20.0 + 10.0 * std::log10(0.4 / 3.0), 0.1);

    meter.add(silence.data(), silence.data(), 4799);
    EXPECT_NEAR(meter.momentaryLufs(), -20.0, 0.1);
    meter.add(silence.data(), silence.data(), 1);
    EXPECT_NEAR(meter.momentaryLufs(), -20.0 + 10.0 * std::log10(0.3 / 0.4), 0.1);
    EXPECT_NEAR(meter.shortTermLufs(), -20.0 + 10.0 * std::log10(0.4 / 3.0), 0.1);

    // 3 s later the burst has left both windows (the filters' tail is far below
    // anything audible).
    for (int k = 0; k < 30; ++k)
        meter.add(silence.data(), silence.data(), 4800);
    EXPECT_LT(meter.momentaryLufs(), -150.0);
    EXPECT_LT(meter.shortTermLufs(), -150.0);
    // The gating blocks (400 ms every 100 ms) that overlap the burst hold 1/4,
    // 2/4, 3/4, 4/4, 3/4, 2/4 and 1/4 of it, all within both gates: their mean.
    EXPECT_NEAR(meter.integratedLufs(), -20.0 + 10.0 * std::log10(4.0 / 7.0), 0.1);
}

TEST(LoudnessReference, EveryRateOfTheSystemReadsTheSameSine)
{
    for (double rate : { 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 384000.0 })
    {
        SCOPED_TRACE(rate);
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(rate));
        EXPECT_EQ(meter.getSampleRate(), rate);
        playSine(meter, rate, 1000.0, { { -23.0, 5.0 } }, 1000);
        EXPECT_NEAR(meter.momentaryLufs(), -23.0, 0.1);
        EXPECT_NEAR(meter.shortTermLufs(), -23.0, 0.1);
        EXPECT_NEAR(meter.integratedLufs(), -23.0, 0.1);
    }
}

TEST(LoudnessReference, BlockSizesDoNotChangeTheMeasurement)
{
    LoudnessMeter whole;
    ASSERT_TRUE(whole.prepare(48000.0));
    playSine(whole, 48000.0, 997.0, { { -30.0, 4.0 }, { -18.0, 3.0 } }, 48000 * 7);
    const auto expected = whole.read();
    for (int blockSize : { 1, 7, 511, LoudnessMeter::chunkFrames, LoudnessMeter::chunkFrames + 1, 8192 })
    {
        SCOPED_TRACE(blockSize);
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(48000.0));
        playSine(meter, 48000.0, 997.0, { { -30.0, 4.0 }, { -18.0, 3.0 } }, blockSize);
        const auto r = meter.read();
        EXPECT_DOUBLE_EQ(r.momentaryLufs, expected.momentaryLufs);
        EXPECT_DOUBLE_EQ(r.shortTermLufs, expected.shortTermLufs);
        EXPECT_DOUBLE_EQ(r.integratedLufs, expected.integratedLufs);
        EXPECT_DOUBLE_EQ(r.loudnessRangeLu, expected.loudnessRangeLu);
        EXPECT_DOUBLE_EQ(r.maxTruePeakDbtp, expected.maxTruePeakDbtp);
        EXPECT_DOUBLE_EQ(r.maxSamplePeakDbfs, expected.maxSamplePeakDbfs);
    }
}

TEST(LoudnessReference, EarsAddAsPowers)
{
    // One ear alone at -23 dBFS is 3 dB below both ears at that level; the
    // two ears are weighted alike.
    LoudnessMeter meter;
    ASSERT_TRUE(meter.prepare(48000.0));
    const int n = 48000 * 5;
    std::vector<float> tone((size_t) n), silence((size_t) n, 0.0f);
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    for (int i = 0; i < n; ++i)
        tone[(size_t) i] = (float) (amplitude * std::sin(2.0 * pi * 1000.0 * i / 48000.0));
    meter.add(tone.data(), silence.data(), n);
    const double leftOnly = meter.integratedLufs();
    ASSERT_TRUE(meter.prepare(48000.0));
    meter.add(silence.data(), tone.data(), n);
    EXPECT_NEAR(leftOnly, -23.0 - 10.0 * std::log10(2.0), 0.1);
    EXPECT_NEAR(meter.integratedLufs(), leftOnly, 1e-9);
}

//==============================================================================
// True peak: sines whose samples miss the crest by a known phase. The true peak
// is the amplitude; the tolerance is +0.2 / -0.4 dB.

TEST(TruePeakReference, SinesBetweenTheirSamplesReadTheirAmplitude)
{
    struct Case
    {
        double rate, hz, phaseDegrees, dbfs;
    };
    const Case cases[] = {
        { 48000.0, 12000.0, 0.0, -6.0 },                                    // fs/4, the crest on a sample
        { 48000.0, 12000.0, 45.0, -6.0 },                                   // fs/4, samples 3 dB below the crest
        { 48000.0, 8000.0, 60.0, -6.0 },                                    // fs/6
        { 48000.0, 6000.0, 67.5, -6.0 },                                    // fs/8
        { 48000.0, 12000.0, 45.0, 3.0 },                                    // samples at 0 dBFS, +3 dBTP between them
        { 44100.0, 11025.0, 45.0, -6.0 }, { 96000.0, 24000.0, 45.0, -6.0 }, // 2x oversampled at this rate
        { 96000.0, 12000.0, 22.5, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hz << " Hz sine at " << c.phaseDegrees << " deg, " << c.dbfs);
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(c.rate));
        const int n = (int) c.rate; // one second
        std::vector<float> x((size_t) n);
        const double amplitude = std::pow(10.0, c.dbfs / 20.0), phase = c.phaseDegrees * pi / 180.0;
        double samplePeak = 0.0;
        // A 10 ms fade-in: a sine that starts at full level at once really does
        // peak higher between its first samples (by up to 0.7 dB here).
        const int fade = (int) (0.01 * c.rate);
        for (int i = 0; i < n; ++i)
        {
            const double ramp = std::min(1.0, (double) i / fade);
            x[(size_t) i] = (float) (ramp * amplitude * std::sin(2.0 * pi * c.hz * i / c.rate + phase));
            samplePeak = std::max(samplePeak, (double) std::abs(x[(size_t) i]));
        }
        meter.add(x.data(), x.data(), n);
        const double truePeak = meter.maxTruePeakDbtp();
        EXPECT_LE(truePeak, c.dbfs + 0.2);
        EXPECT_GE(truePeak, c.dbfs - 0.4);
        EXPECT_NEAR(meter.maxSamplePeakDbfs(), 20.0 * std::log10(samplePeak), 1e-4);
    }
}

TEST(TruePeakReference, ThePeakOfEitherEarIsTheMaximumAndStays)
{
    LoudnessMeter meter;
    ASSERT_TRUE(meter.prepare(48000.0));
    std::vector<float> quiet(4800, 0.01f), loud(4800, 0.01f);
    loud[1000] = -0.5f; // one sample on the right at -6.02 dBFS
    meter.add(quiet.data(), loud.data(), 4800);
    for (int k = 0; k < 10; ++k)
        meter.add(quiet.data(), quiet.data(), 4800);
    EXPECT_NEAR(meter.maxSamplePeakDbfs(), 20.0 * std::log10(0.5), 1e-6);
    // An impulse rings between samples: the true peak is at least the sample's.
    EXPECT_GE(meter.maxTruePeakDbtp(), 20.0 * std::log10(0.5) - 1e-9);
    EXPECT_LE(meter.maxTruePeakDbtp(), 20.0 * std::log10(0.5) + 0.2);
}

//==============================================================================
// Loudness range: 1 kHz sines on both ears, 20 s at each level; tolerance 1 LU.

TEST(LoudnessRangeReference, LevelStepsGiveTheirSpread)
{
    struct Case
    {
        std::vector<Segment> segments;
        double expectedLu;
    };
    const Case cases[] = {
        { { { -20.0, 20.0 }, { -30.0, 20.0 } }, 10.0 },
        { { { -20.0, 20.0 }, { -15.0, 20.0 } }, 5.0 },
        { { { -40.0, 20.0 }, { -20.0, 20.0 } }, 20.0 },
        { { { -50.0, 20.0 }, { -35.0, 20.0 }, { -20.0, 20.0 }, { -35.0, 20.0 }, { -50.0, 20.0 } }, 15.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expectedLu);
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(48000.0));
        playSine(meter, 48000.0, 1000.0, c.segments, 4800);
        EXPECT_NEAR(meter.loudnessRangeLu(), c.expectedLu, 1.0);
    }
}

//==============================================================================
// No value, hostile samples and rates.

TEST(LoudnessNoValue, SilenceAndNothingReadAsNoValue)
{
    LoudnessMeter unprepared;
    LoudnessMeter silent;
    ASSERT_TRUE(silent.prepare(48000.0));
    std::vector<float> zeros(48000, 0.0f);
    for (int k = 0; k < 5; ++k)
        silent.add(zeros.data(), zeros.data(), 48000);
    LoudnessMeter fresh;
    ASSERT_TRUE(fresh.prepare(48000.0));
    // Below the absolute gate: momentary and short-term have a value, integrated
    // none.
    LoudnessMeter veryQuiet;
    ASSERT_TRUE(veryQuiet.prepare(48000.0));
    playSine(veryQuiet, 48000.0, 1000.0, { { -75.0, 5.0 } });

    for (const LoudnessMeter* m : { &unprepared, &silent, &fresh })
    {
        const auto r = m->read();
        EXPECT_EQ(r.momentaryLufs, LoudnessMeter::noValue);
        EXPECT_EQ(r.shortTermLufs, LoudnessMeter::noValue);
        EXPECT_EQ(r.integratedLufs, LoudnessMeter::noValue);
        EXPECT_EQ(r.loudnessRangeLu, 0.0);
        EXPECT_EQ(r.maxTruePeakDbtp, LoudnessMeter::noValue);
        EXPECT_EQ(r.maxSamplePeakDbfs, LoudnessMeter::noValue);
    }
    EXPECT_NEAR(veryQuiet.shortTermLufs(), -75.0, 0.1);
    EXPECT_EQ(veryQuiet.integratedLufs(), LoudnessMeter::noValue);
    EXPECT_TRUE(std::isinf(LoudnessMeter::noValue) && LoudnessMeter::noValue < 0.0);
}

TEST(LoudnessHostile, NonFiniteSamplesAreMeasuredAsSilenceAndCounted)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    LoudnessMeter meter;
    ASSERT_TRUE(meter.prepare(48000.0));
    playSine(meter, 48000.0, 1000.0, { { -23.0, 10.0 } });

    std::vector<float> left(512), right(512);
    for (int i = 0; i < 512; ++i)
    {
        left[(size_t) i] = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
        right[(size_t) i] = i % 2 == 0 ? -nan : 0.1f;
    }
    meter.add(left.data(), right.data(), 512);
    EXPECT_EQ(meter.nonFiniteSamples(), 512 + 256);
    for (double v : { meter.momentaryLufs(), meter.shortTermLufs(), meter.integratedLufs(), meter.maxTruePeakDbtp() })
        EXPECT_TRUE(std::isfinite(v)) << v;

    playSine(meter, 48000.0, 1000.0, { { -23.0, 10.0 } });
    EXPECT_NEAR(meter.momentaryLufs(), -23.0, 0.1);
    EXPECT_NEAR(meter.shortTermLufs(), -23.0, 0.1);
    EXPECT_NEAR(meter.integratedLufs(), -23.0, 0.1);
    EXPECT_NEAR(meter.loudnessRangeLu(), 0.0, 1.0);
    // The right ear's 0.1 samples are the largest: -20 dBFS.
    EXPECT_NEAR(meter.maxSamplePeakDbfs(), -20.0, 0.01);
}

TEST(LoudnessHostile, HugeFiniteSamplesPassAndTheWindowsRecover)
{
    for (float huge : { 1.0e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max() })
    {
        SCOPED_TRACE(huge);
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(48000.0));
        std::vector<float> burst(256, huge);
        for (size_t i = 1; i < burst.size(); i += 2)
            burst[i] = -huge; // the steepest the true-peak filter can see
        meter.add(burst.data(), burst.data(), 256);
        // The rest of the first 100 ms in silence, so the windows hold the burst.
        std::vector<float> silence(4800 - 256, 0.0f);
        meter.add(silence.data(), silence.data(), (int) silence.size());
        EXPECT_EQ(meter.nonFiniteSamples(), 0);
        EXPECT_FALSE(std::isnan(meter.maxTruePeakDbtp()));
        EXPECT_GT(meter.maxTruePeakDbtp(), 500.0);
        EXPECT_GT(meter.momentaryLufs(), 500.0);

        playSine(meter, 48000.0, 1000.0, { { -23.0, 4.0 } });
        EXPECT_NEAR(meter.momentaryLufs(), -23.0, 0.1);
        EXPECT_NEAR(meter.shortTermLufs(), -23.0, 0.1);
        EXPECT_FALSE(std::isnan(meter.integratedLufs()));
        EXPECT_FALSE(std::isnan(meter.loudnessRangeLu()));
    }
}

TEST(LoudnessHostile, RatesOutsideTheSystemsAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double rate : { 0.0, -48000.0, 7999.0, 384001.0, 1.0e12, nan, inf, -inf })
    {
        SCOPED_TRACE(rate);
        LoudnessMeter meter;
        ASSERT_TRUE(meter.prepare(48000.0));
        EXPECT_FALSE(meter.prepare(rate));
        EXPECT_FALSE(meter.isPrepared());
        std::vector<float> x(1000, 0.5f);
        meter.add(x.data(), x.data(), 1000); // ignored
        meter.add(nullptr, nullptr, 1000);
        EXPECT_EQ(meter.integratedLufs(), LoudnessMeter::noValue);
        EXPECT_EQ(meter.maxSamplePeakDbfs(), LoudnessMeter::noValue);
        EXPECT_EQ(meter.getSampleRate(), 0.0);
    }
}

TEST(LoudnessHostile, PrepareStartsAfresh)
{
    LoudnessMeter meter;
    ASSERT_TRUE(meter.prepare(48000.0));
    playSine(meter, 48000.0, 1000.0, { { -10.0, 4.0 } });
    ASSERT_TRUE(meter.prepare(44100.0));
    EXPECT_EQ(meter.integratedLufs(), LoudnessMeter::noValue);
    EXPECT_EQ(meter.maxTruePeakDbtp(), LoudnessMeter::noValue);
    playSine(meter, 44100.0, 1000.0, { { -30.0, 4.0 } });
    EXPECT_NEAR(meter.integratedLufs(), -30.0, 0.1);
    EXPECT_NEAR(meter.maxSamplePeakDbfs(), -30.0, 0.05);
}

//==============================================================================
// Real time: adding and reading allocate nothing, through operator new or the C
// library. prepare() is seen allocating through both, so the counters see the
// library.

TEST(LoudnessRealTime, AddingAndReadingNeverAllocate)
{
    const double rates[] = { 8000.0, 48000.0, 384000.0 };
    for (double rate : rates)
    {
        SCOPED_TRACE(rate);
        LoudnessMeter meter;
        int64_t prepareMallocs = 0;
        {
            MallocCounter::ScopedWatch watch;
            ASSERT_TRUE(meter.prepare(rate, LoudnessMeter::Use::monitor));
            prepareMallocs = watch.allocations();
        }
        if (MallocCounter::available)
        {
            EXPECT_GT(prepareMallocs, 0);
        }

        // 30 s of a level that steps every second: many gating blocks and
        // short-term values; odd block lengths.
        const int blockSizes[] = { 1, 37, 512, 4096, 8192 };
        std::vector<float> left(8192), right(8192);
        AllocationCounter::ScopedWatch news;
        MallocCounter::ScopedWatch mallocs;
        double sink = 0.0;
        long long t = 0;
        for (int k = 0; t < (long long) (30.0 * rate); ++k)
        {
            const int n = blockSizes[k % 5];
            const double amplitude = std::pow(10.0, (-40.0 + (double) ((t / (long long) rate) % 30)) / 20.0);
            for (int i = 0; i < n; ++i)
            {
                left[(size_t) i] = (float) (amplitude * std::sin(2.0 * pi * 440.0 * (double) (t + i) / rate));
                right[(size_t) i] = -left[(size_t) i];
            }
            left[0] = k % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : left[0];
            meter.add(left.data(), right.data(), n);
            t += n;
            if (k % 50 == 0)
            {
                const auto r = meter.read();
                sink += r.momentaryLufs + r.shortTermLufs + r.integratedLufs + r.loudnessRangeLu + r.maxTruePeakDbtp;
            }
        }
        EXPECT_EQ(news.total(), 0);
        EXPECT_EQ(mallocs.total(), 0);
        // The gating tables were really filled: -40..-11 dBFS steps, the loudest
        // seconds dominating.
        EXPECT_GT(meter.integratedLufs(), -25.0);
        EXPECT_EQ(meter.loudnessRangeLu(), 0.0); // monitoring measures no range
        EXPECT_FALSE(std::isnan(sink));
    }
}

TEST(LoudnessRealTime, TheMallocCounterSeesCAllocations)
{
    if (! MallocCounter::available)
        GTEST_SKIP() << "the sanitizers own malloc in this build";
    MallocCounter::ScopedWatch watch;
    // Through a pointer the compiler cannot see through, so the calls stay.
    void* (*volatile allocate)(std::size_t) = &std::malloc;
    void (*volatile release)(void*) = &std::free;
    void* p = allocate(100);
    release(p);
    EXPECT_EQ(watch.allocations(), 1);
    EXPECT_EQ(watch.deallocations(), 1);
}
