// The same sound at every sample rate: the built-in tables at rates between the
// bands, and the bass boost's curve.

#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineTestUtils.h"
#include "tests/support/ProcessorTestUtils.h"

#include "design/RateAdaptedTables.h"
#include "engine/Ambisonics.h"
#include "engine/BuiltInFilters.h"
#include "tests/support/ProcessorTestAccess.h"

#include <cmath>
#include <complex>
#include <cstring>

using namespace ProcessorTestUtils;

namespace
{
constexpr double pi = Ambisonics::pi;

// Amplitude and phase of the tone at `frequency` in x[from, from + count), where
// the span holds a whole number of its periods.
std::complex<double> toneOf(const std::vector<float>& x, int from, int count, double frequency, double rate)
{
    std::complex<double> sum;
    for (int i = 0; i < count; ++i)
    {
        const double phase = 2.0 * pi * frequency * (double) (from + i) / rate;
        sum += (double) x[(size_t) (from + i)] * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * sum / (double) count;
}

// Tones at multiples of 50 Hz from 200 to 3500 Hz with fixed pseudo-random phases.
std::vector<double> toneFrequencies()
{
    std::vector<double> f;
    for (double v = 200.0; v <= 3500.0; v += 50.0)
        f.push_back(v);
    return f;
}

std::vector<float> multitone(const std::vector<double>& frequencies, int length, double rate, double amplitude)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * pi);
    std::vector<float> x((size_t) length);
    for (const double f : frequencies)
    {
        const double phase = angle(rng);
        for (int i = 0; i < length; ++i)
            x[(size_t) i] += (float) (amplitude * std::sin(2.0 * pi * f * i / rate + phase));
    }
    return x;
}

struct Interaural
{
    double itdMicroseconds; // positive when the right ear lags
    double ildDecibels;     // left over right
};

// A third-order plane wave from the left (azimuth 90 degrees) through the default
// Stellhorn set at `rate`. The ITD is the lag of the maximum of the ears' cross-
// correlation below 1.5 kHz, evaluated from the tones' phasors on a 1 us grid; the
// ILD the ratio of the powers of the tones from 500 Hz to 3.5 kHz, a band every
// rate from 8 kHz carries.
Interaural sourceOnTheLeft(int rate)
{
    auto processor = makePrepared(16, 2, rate);
    ProcessorTestAccess::inputOrder(*processor) = 2;
    ProcessorTestAccess::inputOrderChanged(*processor) = true;
    processor->selectDecoderFilters();

    const auto frequencies = toneFrequencies();
    const int settle = rate / 2, window = (int) (0.4 * rate); // 0.4 s: whole periods of every tone
    const auto signal = multitone(frequencies, settle + window, rate, 0.01);
    const auto gains = EngineTestUtils::encodeSn3d(EngineTestUtils::directionFromAngles(pi / 2.0, 0.0));
    std::vector<std::vector<float>> field(16, std::vector<float>(signal.size()));
    for (size_t ch = 0; ch < 16; ++ch)
        for (size_t i = 0; i < signal.size(); ++i)
            field[ch][i] = (float) (gains[ch] * signal[i]);
    const auto ears = runBlocks(*processor, field, { 512 });

    std::vector<std::pair<double, std::complex<double>>> cross; // frequency, L conj(R)
    double left = 0.0, right = 0.0;
    for (const double f : frequencies)
    {
        const auto l = toneOf(ears[0], settle, window, f, rate);
        const auto r = toneOf(ears[1], settle, window, f, rate);
        if (f <= 1500.0)
            cross.emplace_back(f, l * std::conj(r));
        if (f >= 500.0)
        {
            left += std::norm(l);
            right += std::norm(r);
        }
    }
    double itd = 0.0, best = -1e300;
    for (int us = -1500; us <= 1500; ++us)
    {
        double c = 0.0;
        for (const auto& [f, lr] : cross)
            c += std::real(lr * std::polar(1.0, -2.0 * pi * f * us * 1e-6));
        if (c > best)
        {
            best = c;
            itd = us;
        }
    }
    return { itd, 10.0 * std::log10(left / right) };
}
} // namespace

TEST(SampleRates, TablesBetweenTheBandsAreResampledFromTheNearest)
{
    const struct
    {
        int rate, band;
        bool resampled;
        int length;
    } cases
        [] = {
            { 44100, 0, false, 512 }, { 48000, 1, false, 512 },  { 88200, 2, false, 512 },  { 96000, 3, false, 512 },
            { 176400, 4, true, 512 }, { 192000, 4, false, 512 }, { 8000, 0, true, 512 },    { 22050, 0, true, 512 },
            { 32000, 0, true, 512 },  { 64000, 1, true, 1024 },  { 130000, 3, true, 1024 }, { 384000, 4, true, 1024 },
            { 4000, 0, false, 512 },  { 768000, 4, false, 512 }, // outside 8..384 kHz: the nearest band as it stands
        };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        RateAdaptedTables tables;
        ASSERT_TRUE(tables.prepare(c.rate));
        EXPECT_EQ(tables.getBand(), c.band);
        EXPECT_EQ(tables.isResampled(), c.resampled);
        const auto table = tables.get(BuiltInFilters::stellhornFirstOrder + 2);
        EXPECT_EQ(table.length, c.length);
        if (! c.resampled)
        {
            EXPECT_EQ(table.taps, BuiltInFilters::table(c.band, BuiltInFilters::stellhornFirstOrder + 2));
        }

        // The processor plays them, and says when the rate is beyond what it supports.
        auto processor = makePrepared(16, 2, c.rate);
        EXPECT_EQ(processor->getSnapshot().rateSupported, c.rate >= 8000 && c.rate <= 384000);
        EXPECT_EQ(processor->getEngine().getStagedLength(), c.length);
        const auto first = tables.get(BuiltInFilters::stellhornFirstOrder);
        EXPECT_EQ(std::memcmp(processor->getEngine().getStagedTable(), first.taps, sizeof(float) * 32 * (size_t) first.length), 0);
    }
}

TEST(SampleRates, ResampledTablesKeepTheBandsFrequencyResponse)
{
    // W to the left ear of the Stellhorn third-order set: the same gain at 22.05 kHz
    // (from the 44.1 kHz band) and at 384 kHz (from 192 kHz) as at the band's own
    // rate, over the frequencies both carry.
    for (const auto& [rate, band] : { std::pair{ 22050, 0 }, std::pair{ 32000, 0 }, std::pair{ 384000, 4 } })
    {
        SCOPED_TRACE(rate);
        RateAdaptedTables tables;
        ASSERT_TRUE(tables.prepare(rate));
        const auto converted = tables.get(BuiltInFilters::stellhornFirstOrder + 2);
        const float* original = BuiltInFilters::table(band, BuiltInFilters::stellhornFirstOrder + 2);
        const double bandRate = BuiltInFilters::rateOfBand(band);
        for (const double f : { 200.0, 1000.0, 4000.0, 9000.0 })
        {
            auto response = [f](const float* taps, int length, double at)
            {
                std::complex<double> sum;
                for (int i = 0; i < length; ++i)
                    sum += (double) taps[i] * std::polar(1.0, -2.0 * pi * f * i / at);
                return std::abs(sum);
            };
            const double expected = response(original, 512, bandRate), actual = response(converted.taps, converted.length, rate);
            EXPECT_NEAR(20.0 * std::log10(actual / expected), 0.0, 0.1) << f << " Hz";
        }
    }
}

TEST(SampleRates, ASourceOnTheLeftKeepsItsTimeAndLevelDifferences)
{
    const auto reference = sourceOnTheLeft(48000);
    EXPECT_GT(reference.itdMicroseconds, 500.0); // the far (right) ear lags
    EXPECT_GT(reference.ildDecibels, 3.0);
    for (const int rate : { 8000, 16000, 22050, 32000, 176400, 192000, 384000 })
    {
        const auto at = sourceOnTheLeft(rate);
        EXPECT_NEAR(at.itdMicroseconds, reference.itdMicroseconds, 0.1 * reference.itdMicroseconds) << rate;
        EXPECT_NEAR(at.ildDecibels, reference.ildDecibels, 1.0) << rate;
        std::cout << rate << " Hz: ITD " << at.itdMicroseconds << " us (48 kHz " << reference.itdMicroseconds << "), ILD " << at.ildDecibels
                  << " dB (48 kHz " << reference.ildDecibels << ")\n";
    }
}

TEST(SampleRates, AnOrderChangeAtAResampledRateAllocatesNothing)
{
    auto processor = makePrepared(16, 2, 22050);
    juce::AudioBuffer<float> buffer(16, 512);
    buffer.clear();
    buffer.setSample(9, 10, 0.5f); // third-order signal: the automatic order rises here
    juce::MidiBuffer midi;
    {
        AllocationCounter::ScopedWatch watch;
        processor->processBlock(buffer, midi);
        EXPECT_EQ(watch.total(), 0);
    }
    EXPECT_EQ(processor->getInputOrderInUse(), 2);
    RateAdaptedTables tables;
    ASSERT_TRUE(tables.prepare(22050));
    const auto third = tables.get(BuiltInFilters::stellhornFirstOrder + 2);
    EXPECT_EQ(std::memcmp(processor->getEngine().getStagedTable(), third.taps, sizeof(float) * 32 * (size_t) third.length), 0);
}

TEST(SampleRates, BassBoostHasTheSameCurveAtEveryRate)
{
    // Gain of the boost (output with it over output without) at 30, 100, 300 and
    // 1000 Hz, measured over a second of a steady multitone in W.
    const double frequencies[] = { 30.0, 100.0, 300.0, 1000.0 };
    auto boost = [&](int rate, int choice)
    {
        std::vector<double> decibels;
        std::vector<std::complex<double>> plain;
        for (const int c : { 0, choice })
        {
            auto processor = makePrepared(4, 2, rate);
            processor->setBassBoost(c);
            const int settle = rate / 2;
            std::vector<std::vector<float>> field(4, std::vector<float>((size_t) (settle + rate)));
            for (const double f : frequencies)
                for (size_t i = 0; i < field[0].size(); ++i)
                    field[0][i] += (float) (0.05 * std::sin(2.0 * pi * f * (double) i / rate));
            const auto ears = runBlocks(*processor, field, { 512 });
            for (size_t k = 0; k < std::size(frequencies); ++k)
            {
                const auto tone = toneOf(ears[0], settle, rate, frequencies[k], rate);
                if (c == 0)
                    plain.push_back(tone);
                else
                    decibels.push_back(20.0 * std::log10(std::abs(tone) / std::abs(plain[k])));
            }
        }
        return decibels;
    };

    for (const int choice : { 1, 2, 3 })
    {
        SCOPED_TRACE(choice);
        // At 48 kHz the curve of y[n] = 0.99 y[n-1] + 0.01 x[n] added g times, from its closed form.
        const double g = choice == 1 ? 1.0 : choice == 2 ? 2.0 : 4.0;
        const auto at48 = boost(48000, choice);
        for (size_t k = 0; k < std::size(frequencies); ++k)
        {
            const auto z = std::polar(1.0, -2.0 * pi * frequencies[k] / 48000.0);
            const double expected = 20.0 * std::log10(std::abs(1.0 + g * 0.01 / (1.0 - 0.99 * z)));
            EXPECT_NEAR(at48[k], expected, 0.02) << frequencies[k] << " Hz";
        }
        for (const int rate : { 44100, 96000, 192000 })
        {
            const auto at = boost(rate, choice);
            for (size_t k = 0; k < std::size(frequencies); ++k)
            {
                EXPECT_NEAR(at[k], at48[k], 0.3) << rate << " Hz, " << frequencies[k] << " Hz";
                std::cout << "boost " << choice << " at " << rate << " Hz: " << frequencies[k] << " Hz " << at[k] << " dB (48 kHz "
                          << at48[k] << ")\n";
            }
        }
    }
}
