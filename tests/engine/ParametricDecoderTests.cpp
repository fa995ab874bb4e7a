// The parametric decoder inside the engine: what it keeps of the linear decoder,
// what it renders of a head given in closed form, and how it behaves at the
// edges (silence, extreme levels, clicks, switching, every rate, third order,
// custom sets).

#include "tests/support/EngineTestUtils.h"
#include "tests/support/SyntheticHead.h"

#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

using namespace EngineTestUtils;

namespace
{
const std::vector<int> hostBlocks{ 64, 700, 1, 512, 8192, 333 };

std::unique_ptr<BinauralEngine> makeEngine(const DirectionalHrtfs* head, int rate, int order, DecoderMode mode)
{
    auto engine = std::make_unique<BinauralEngine>();
    engine->setBuiltInDirectionalHrtfs(head);
    const int slot = BuiltInFilters::stellhornFirstOrder + std::min(order, 3) - 1;
    EXPECT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, rate, BuiltInFilters::table(BuiltInFilters::bandForRate(rate), slot),
                                         DecoderFilters::tableLength),
              0);
    engine->setDecoderOrder(order);
    engine->setDecoderMode(mode);
    return engine;
}

// A plane wave of noise from a direction, encoded at an order.
Stream planeWave(const Vec3& direction, int order, int numSamples, uint32_t seed, float level = 0.3f)
{
    Stream stream(numSamples);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, level);
    const Harmonics h = encodeSn3d(direction);
    for (int t = 0; t < numSamples; ++t)
    {
        const float s = noise(rng);
        for (int k = 0; k < Ambisonics::channelsForOrder(order); ++k)
            stream.samples[(size_t) k][(size_t) t] = (float) h[(size_t) k] * s;
    }
    return stream;
}

// Energy per third-octave band of a signal, from an FFT of our own (radix 2).
void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const std::complex<double> w = std::polar(1.0, -2.0 * pi / (double) len);
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> v = 1.0;
            for (size_t k = 0; k < len / 2; ++k, v *= w)
            {
                const auto x = a[i + k], y = a[i + k + len / 2] * v;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

std::vector<double> bandEnergies(const std::vector<float>& signal, size_t begin, const std::vector<double>& centres, double rate)
{
    constexpr size_t frame = 4096;
    std::vector<double> energy(centres.size(), 0.0);
    for (size_t start = begin; start + frame <= signal.size(); start += frame / 2)
    {
        std::vector<std::complex<double>> a(frame);
        for (size_t i = 0; i < frame; ++i)
            a[i] = signal[start + i] * (0.5 - 0.5 * std::cos(2.0 * pi * (double) i / frame));
        fft(a);
        for (size_t b = 0; b < centres.size(); ++b)
            for (size_t k = 1; k < frame / 2; ++k)
            {
                const double f = (double) k * rate / frame;
                if (f >= centres[b] * std::pow(2.0, -1.0 / 6.0) && f < centres[b] * std::pow(2.0, 1.0 / 6.0))
                    energy[b] += std::norm(a[k]);
            }
    }
    return energy;
}

double maxAbs(const std::vector<float>& x, size_t begin = 0)
{
    double m = 0.0;
    for (size_t i = begin; i < x.size(); ++i)
        m = std::max(m, (double) std::abs(x[i]));
    return m;
}
} // namespace

TEST(ParametricDecoder, WithoutItsModelItIsTheLinearDecoder)
{
    const auto head = SyntheticHead::make();
    for (const int order : { 1, 2 })
    {
        SCOPED_TRACE(order);
        const int channels = Ambisonics::channelsForOrder(order);
        const Stream in = makeNoise(30000, channels, 11);
        auto linear = makeEngine(head.get(), 48000, order, DecoderMode::linear);
        auto parametric = makeEngine(head.get(), 48000, order, DecoderMode::parametric);
        parametric->setParametricModelInfluence(0.0f);
        const EarOutput expected = runEngine(*linear, in, channels, hostBlocks);
        const EarOutput actual = runEngine(*parametric, in, channels, hostBlocks);
        EXPECT_TRUE(parametric->isParametricPlaying());
        const double peak = maxAbs(expected.left);
        ASSERT_GT(peak, 0.01);
        // Past the warm-up, the short-time transform's overlap-add reproduces the convolution.
        double worst = 0.0;
        for (int e = 0; e < 2; ++e)
            for (size_t i = 4096; i < actual.size(); ++i)
                worst = std::max(worst, (double) std::abs(actual.ear(e)[i] - expected.ear(e)[i]));
        EXPECT_LT(worst, 2.0e-5 * peak);
    }
}

// The head's interaural level difference for a single wave, per band, whatever
// the linear filters make of that direction at this order.
TEST(ParametricDecoder, ASingleWaveGetsTheHeadsLevelDifference)
{
    const auto head = SyntheticHead::make();
    const std::vector<double> centres{ 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000 };
    struct Case
    {
        double azimuthDegrees, elevationDegrees;
        int order;
    };
    const Case cases[] = { { 30, 0, 1 }, { 90, 10, 1 }, { -60, 20, 1 }, { 135, -15, 1 }, { -110, 0, 2 }, { 45, 30, 2 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.azimuthDegrees);
        const Vec3 d = directionFromAngles(c.azimuthDegrees * pi / 180.0, c.elevationDegrees * pi / 180.0);
        const int channels = Ambisonics::channelsForOrder(c.order);
        const Stream in = planeWave(d, c.order, 48000, 5);
        auto engine = makeEngine(head.get(), 48000, c.order, DecoderMode::parametric);
        const EarOutput out = runEngine(*engine, in, channels, { 512 });
        const auto left = bandEnergies(out.left, 8192, centres, 48000.0);
        const auto right = bandEnergies(out.right, 8192, centres, 48000.0);
        double worst = 0.0;
        for (size_t b = 0; b < centres.size(); ++b)
        {
            const double expected =
                20.0 * std::log10(SyntheticHead::magnitude(0, d.y, centres[b]) / SyntheticHead::magnitude(1, d.y, centres[b]));
            worst = std::max(worst, std::abs(10.0 * std::log10(left[b] / right[b]) - expected));
        }
        EXPECT_LT(worst, 1.0);
    }
}

TEST(ParametricDecoder, SilenceStaysSilentAndNothingTurnsDenormal)
{
    const auto head = SyntheticHead::make();
    auto engine = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
    Stream in = makeNoise(96000, 4, 3);
    for (int k = 0; k < 4; ++k)
        std::fill(in.samples[(size_t) k].begin() + 24000, in.samples[(size_t) k].end(), 0.0f);
    const EarOutput out = runEngine(*engine, in, 4, hostBlocks);
    for (int e = 0; e < 2; ++e)
    {
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_FALSE(std::fpclassify(out.ear(e)[i]) == FP_SUBNORMAL) << i;
        // Once the last frame holding signal has left, the output is exactly zero.
        EXPECT_EQ(maxAbs(out.ear(e), 24000 + 4096), 0.0);
    }
    auto fresh = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
    EXPECT_EQ(maxAbs(runEngine(*fresh, Stream(20000), 4, hostBlocks).left), 0.0);
}

TEST(ParametricDecoder, ExtremeLevelsStayFiniteAndScaleWithTheInput)
{
    const auto head = SyntheticHead::make();
    const Vec3 d = directionFromAngles(0.7, 0.2);
    const Stream reference = planeWave(d, 1, 24000, 9, 1.0f);
    auto unitEngine = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
    const EarOutput unit = runEngine(*unitEngine, reference, 4, { 256 });
    for (const float level : { 1.0e-30f, 1.0e-12f, 1.0e6f, 1.0e18f, 1.0e30f })
    {
        SCOPED_TRACE(level);
        Stream in = reference;
        for (auto& channel : in.samples)
            for (float& s : channel)
                s *= level;
        auto engine = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
        const EarOutput out = runEngine(*engine, in, 4, { 256 });
        for (int e = 0; e < 2; ++e)
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(std::isfinite(out.ear(e)[i])) << i;
        // Where the energies can be held the rendering does not depend on the
        // level; beyond, the bins play the linear decoder, still at the level.
        const double ratio =
            std::sqrt(bandEnergies(out.left, 8192, { 2000.0 }, 48000.0)[0] / bandEnergies(unit.left, 8192, { 2000.0 }, 48000.0)[0]);
        if (level >= 1.0e-12f && level <= 1.0e6f)
        {
            EXPECT_NEAR(ratio / level, 1.0, 1.0e-3);
        }
        else if (level > 1.0e6f)
        {
            EXPECT_NEAR(20.0 * std::log10(ratio / level), 0.0, 6.0);
        }
    }
}

// A click after silence reaches the output no earlier than one frame ahead of
// where the linear decoder puts it (its latency), and the linear decoder's
// onset is never earlier than that.
TEST(ParametricDecoder, AClickHasNoPreEchoBeyondItsFrame)
{
    const auto head = SyntheticHead::make();
    for (const int clickAt : { 20000, 20077, 20511 })
    {
        SCOPED_TRACE(clickAt);
        Stream in(40000);
        const Harmonics h = encodeSn3d(directionFromAngles(1.0, 0.1));
        for (int k = 0; k < 4; ++k)
            in.samples[(size_t) k][(size_t) clickAt] = (float) h[(size_t) k];
        auto engine = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
        const EarOutput out = runEngine(*engine, in, 4, hostBlocks);
        for (int e = 0; e < 2; ++e)
        {
            for (int i = 0; i <= clickAt; ++i)
                ASSERT_EQ(out.ear(e)[(size_t) i], 0.0f) << i;
            EXPECT_GT(maxAbs(out.ear(e), (size_t) clickAt), 0.01);
        }
    }
}

TEST(ParametricDecoder, SwitchingCrossfadesWithoutAJump)
{
    const auto head = SyntheticHead::make();
    const int length = 48000;
    Stream in(length);
    const Harmonics h = encodeSn3d(directionFromAngles(-1.2, 0.0));
    for (int t = 0; t < length; ++t)
        for (int k = 0; k < 4; ++k)
            in.samples[(size_t) k][(size_t) t] = (float) (h[(size_t) k] * 0.5 * std::sin(2.0 * pi * 700.0 * t / 48000.0));
    auto engine = makeEngine(head.get(), 48000, 1, DecoderMode::linear);
    EarOutput out;
    const int switches[] = { 12000, 24000, 30000, 30100, length };
    int position = 0;
    for (const int next : switches)
    {
        runEngine(*engine, in, position, next, 4, { 100 }, out);
        engine->setDecoderMode(engine->getDecoderMode() == DecoderMode::linear ? DecoderMode::parametric : DecoderMode::linear);
        position = next;
    }
    // A 700 Hz sine of amplitude A moves at most 2 pi 700 A / 48000 per sample.
    for (int e = 0; e < 2; ++e)
    {
        const double amplitude = maxAbs(out.ear(e), 6000);
        double step = 0.0;
        for (size_t i = 6001; i < out.size(); ++i)
            step = std::max(step, (double) std::abs(out.ear(e)[i] - out.ear(e)[i - 1]));
        EXPECT_LT(step, 1.3 * 2.0 * pi * 700.0 / 48000.0 * amplitude);
    }
}

TEST(ParametricDecoder, ThirdOrderAndBareSetsKeepTheLinearDecoder)
{
    const auto head = SyntheticHead::make();
    const Stream in = makeNoise(20000, 16, 4);
    auto linear = makeEngine(head.get(), 48000, 3, DecoderMode::linear);
    auto parametric = makeEngine(head.get(), 48000, 3, DecoderMode::parametric);
    const EarOutput expected = runEngine(*linear, in, 16, hostBlocks);
    const EarOutput actual = runEngine(*parametric, in, 16, hostBlocks);
    EXPECT_FALSE(parametric->isParametricPlaying());
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.right, expected.right);

    // A set given as bare taps has no head to render with.
    auto bare = std::make_unique<BinauralEngine>();
    bare->setBuiltInDirectionalHrtfs(head.get());
    ASSERT_EQ(bare->loadFilterSet(BuiltInFilters::table(1, BuiltInFilters::stellhornFirstOrder), 512, 512), 0);
    bare->setDecoderMode(DecoderMode::parametric);
    runEngine(*bare, makeNoise(4096, 4, 2), 4, { 512 });
    EXPECT_FALSE(bare->isParametricPlaying());
}

TEST(ParametricDecoder, RunsAtEveryRate)
{
    const auto head = SyntheticHead::make();
    for (const int rate : { 8000, 22050, 44100, 48000, 96000, 192000, 384000 })
    {
        SCOPED_TRACE(rate);
        const Stream in = planeWave(directionFromAngles(0.4, -0.3), 1, 3 * 8192, 8);
        auto linear = makeEngine(head.get(), rate, 1, DecoderMode::linear);
        auto parametric = makeEngine(head.get(), rate, 1, DecoderMode::parametric);
        const EarOutput expected = runEngine(*linear, in, 4, hostBlocks);
        const EarOutput actual = runEngine(*parametric, in, 4, hostBlocks);
        EXPECT_TRUE(parametric->isParametricPlaying());
        double power = 0.0, reference = 0.0;
        for (int e = 0; e < 2; ++e)
            for (size_t i = 8192; i < actual.size(); ++i)
            {
                ASSERT_TRUE(std::isfinite(actual.ear(e)[i]));
                power += (double) actual.ear(e)[i] * actual.ear(e)[i];
                reference += (double) expected.ear(e)[i] * expected.ear(e)[i];
            }
        EXPECT_NEAR(10.0 * std::log10(power / reference), 0.0, 3.0);
    }
}

// The parametric decoder matches its head's level to the filters playing. After
// a pause (the linear decoder chosen meanwhile) the bank it played may hold
// other filters: it must not keep the level it found for the old ones.
TEST(ParametricDecoder, AfterAPauseItTakesTheLevelOfTheFiltersNowPlaying)
{
    const auto head = SyntheticHead::make();
    const Stream in = planeWave(directionFromAngles(0.9, 0.1), 1, 16384, 12);
    const int band = BuiltInFilters::bandForRate(48000);
    // The engine keeps three banks and reuses the one left last: the third set
    // lands in the bank the first one played from.
    const int slots[] = { BuiltInFilters::stellhornFirstOrder, BuiltInFilters::youtubeFirstOrder, BuiltInFilters::facebookSecondOrder };

    auto fresh = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
    ASSERT_EQ(fresh->loadDecoderFilters(HrirSource::BuiltIn, 48000, BuiltInFilters::table(band, slots[2])), 0);
    runSilence(*fresh, settleSamples, 4);
    const EarOutput expected = runEngine(*fresh, in, 4, { 512 });

    auto engine = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
    runEngine(*engine, in, 4, { 512 });
    engine->setDecoderMode(DecoderMode::linear);
    runSilence(*engine, settleSamples, 4); // the parametric decoder fades out and stops
    for (int s = 1; s < 3; ++s)
    {
        ASSERT_EQ(engine->loadDecoderFilters(HrirSource::BuiltIn, 48000, BuiltInFilters::table(band, slots[s])), 0);
        runSilence(*engine, settleSamples, 4);
    }
    engine->setDecoderMode(DecoderMode::parametric);
    runSilence(*engine, settleSamples, 4);
    const EarOutput actual = runEngine(*engine, in, 4, { 512 });
    double worst = 0.0;
    for (int e = 0; e < 2; ++e)
        for (size_t i = 8192; i < actual.size(); ++i)
            worst = std::max(worst, (double) std::abs(actual.ear(e)[i] - expected.ear(e)[i]));
    EXPECT_LT(worst, 1.0e-3 * maxAbs(expected.left));
}

// A head whose responses are wildly loud in one direction (a damaged or
// crafted measurement) cannot make a wave from there much louder than the
// linear decoder plays it, in any band: at most 30 dB.
TEST(ParametricDecoder, NoBandLeavesFarLouderThanTheLinearDecoderPlaysIt)
{
    auto head = SyntheticHead::make();
    const Vec3 d = directionFromAngles(1.1, 0.2);
    const auto near = head->findNeighbours((float) d.x, (float) d.y, (float) d.z);
    for (const int index : near.index)
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < head->numFrequencies; ++i)
                head->magnitudes[((size_t) index * 2 + (size_t) e) * (size_t) head->numFrequencies + (size_t) i] *= 1.0e4f;

    const std::vector<double> centres{ 1000, 2000, 4000, 8000, 12000 };
    const Stream in = planeWave(d, 1, 48000, 13);
    auto linear = makeEngine(head.get(), 48000, 1, DecoderMode::linear);
    auto parametric = makeEngine(head.get(), 48000, 1, DecoderMode::parametric);
    const EarOutput reference = runEngine(*linear, in, 4, { 512 });
    const EarOutput loud = runEngine(*parametric, in, 4, { 512 });
    // The bound holds for both ears together: a mix may well move level from
    // one ear to the other.
    std::vector<double> expected(centres.size()), actual(centres.size());
    for (int e = 0; e < 2; ++e)
    {
        const auto before = bandEnergies(reference.ear(e), 8192, centres, 48000.0);
        const auto after = bandEnergies(loud.ear(e), 8192, centres, 48000.0);
        for (size_t b = 0; b < centres.size(); ++b)
        {
            expected[b] += before[b];
            actual[b] += after[b];
        }
    }
    for (size_t b = 0; b < centres.size(); ++b)
        EXPECT_LT(10.0 * std::log10(actual[b] / expected[b]), 30.5) << centres[b] << " Hz";
}
