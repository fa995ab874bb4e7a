// Plane waves rendered through the processor with each built-in family sound like
// the measured head: a source on the left reaches the left ear first and louder,
// and front and back differ at high frequencies the way the measurement does.

#include "tests/support/ProcessorTestUtils.h"

#include "design/Sn3dEncoding.h"
#include "engine/Ambisonics.h"
#include "tests/support/ProcessorTestAccess.h"

using ProcessorTestUtils::lagOf;

#include <netcdf.h>

#include <cmath>
#include <complex>
#include <random>

namespace
{
constexpr double pi = Ambisonics::pi;
constexpr int responseLength = 1024;

// Real SN3D harmonics in ACN order up to order 3, from their closed form.
std::vector<float> encode(double azimuthDegrees, double elevationDegrees, int order)
{
    const double a = azimuthDegrees * pi / 180.0, e = elevationDegrees * pi / 180.0;
    double all[Sn3dEncoding::numChannels];
    Sn3dEncoding::encodeAngles(a, e, all);
    const int count = Ambisonics::channelsForOrder(order);
    return std::vector<float>(all, all + count);
}

struct EarResponses
{
    std::vector<double> left, right;
};

// The binaural response of the processor to an impulse from one direction.
EarResponses render(int filterType, int order, double azimuth, double elevation)
{
    const int channels = Ambisonics::channelsForOrder(order);
    auto processor = std::make_unique<SferavoxProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::ambisonic(order));
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(processor->setBusesLayout(layout));
    ProcessorTestAccess::filterFamily(*processor) = filterType;
    processor->prepareToPlay(48000.0, 512);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(channels, 8192);
    for (int i = 0; i < 2; ++i) // the rotation settles and the chosen filters take over
    {
        buffer.clear();
        processor->processBlock(buffer, midi);
    }

    buffer.setSize(channels, responseLength + 512);
    buffer.clear();
    const auto gains = encode(azimuth, elevation, order);
    for (int ch = 0; ch < channels; ++ch)
        buffer.setSample(ch, 0, gains[(size_t) ch]);
    processor->processBlock(buffer, midi);

    EarResponses r;
    for (int i = 0; i < responseLength; ++i)
    {
        r.left.push_back(buffer.getSample(0, 512 + i));
        r.right.push_back(buffer.getSample(1, 512 + i));
    }
    return r;
}

double energy(const std::vector<double>& x)
{
    double sum = 0.0;
    for (double v : x)
        sum += v * v;
    return sum;
}

// Energy in a frequency band from a direct DFT.
double bandEnergy(const std::vector<double>& x, double rate, double low, double high)
{
    const int n = (int) x.size();
    double sum = 0.0;
    for (int k = (int) std::ceil(low * n / rate); k <= (int) std::floor(high * n / rate); ++k)
    {
        std::complex<double> bin = 0.0;
        for (int i = 0; i < n; ++i)
            bin += x[(size_t) i] * std::polar(1.0, -2.0 * pi * k * i / n);
        sum += std::norm(bin);
    }
    return sum;
}

double decibels(double ratio)
{
    return 10.0 * std::log10(ratio);
}

// Front minus back at 4..10 kHz, in dB, averaged over both ears, of the measured
// head: read straight from the SOFA file with netCDF.
double measuredFrontBackDifference()
{
    int file = 0;
    EXPECT_EQ(nc_open(SFERAVOX_SOFA_DIR "/FHK_HRIR_L2354.sofa", NC_NOWRITE, &file), NC_NOERR);
    int irVar = 0, posVar = 0, mDim = 0, nDim = 0;
    size_t m = 0, n = 0;
    nc_inq_dimid(file, "M", &mDim);
    nc_inq_dimid(file, "N", &nDim);
    nc_inq_dimlen(file, mDim, &m);
    nc_inq_dimlen(file, nDim, &n);
    nc_inq_varid(file, "Data.IR", &irVar);
    nc_inq_varid(file, "SourcePosition", &posVar);
    std::vector<double> ir(m * 2 * n), pos(m * 3);
    nc_get_var_double(file, irVar, ir.data());
    nc_get_var_double(file, posVar, pos.data());
    nc_close(file);

    auto nearest = [&](double azimuth)
    {
        size_t best = 0;
        double bestDistance = 1e9;
        for (size_t j = 0; j < m; ++j)
        {
            const double da = std::abs(std::remainder(pos[j * 3] - azimuth, 360.0));
            const double d = da + std::abs(pos[j * 3 + 1]);
            if (d < bestDistance)
            {
                bestDistance = d;
                best = j;
            }
        }
        return best;
    };
    auto band = [&](size_t j)
    {
        double sum = 0.0;
        for (int ear = 0; ear < 2; ++ear)
        {
            std::vector<double> x(ir.begin() + (long) ((j * 2 + (size_t) ear) * n), ir.begin() + (long) ((j * 2 + (size_t) ear + 1) * n));
            x.resize(responseLength, 0.0);
            sum += bandEnergy(x, 48000.0, 4000.0, 10000.0);
        }
        return sum;
    };
    return decibels(band(nearest(0.0)) / band(nearest(180.0)));
}
} // namespace

TEST(Sound, EveryFamilySoundsLikeTheMeasuredHead)
{
    const double measured = measuredFrontBackDifference();
    ASSERT_GT(std::abs(measured), 1.0) << "the measured head has a clear front/back difference";

    const struct
    {
        const char* name;
        int type;
    } families[] = { { "Stellhorn", Stellhorn }, { "Youtube 360", Youtube360 }, { "Facebook 360", Facebook360 } };

    for (const auto& family : families)
    {
        for (const int order : { 1, 3 })
        {
            SCOPED_TRACE(std::string(family.name) + ", order " + std::to_string(order));

            const auto left = render(family.type, order, 90.0, 0.0);
            EXPECT_GT(decibels(energy(left.left) / energy(left.right)), 6.0) << "a source on the left is louder in the left ear";
            const int lag = lagOf(left.left, left.right);
            EXPECT_GE(lag, 10) << "the right ear hears a source on the left later (about 0.3..0.8 ms)";
            EXPECT_LE(lag, 40);

            const auto front = render(family.type, order, 0.0, 0.0);
            EXPECT_NEAR(decibels(energy(front.left) / energy(front.right)), 0.0, 1.5) << "a source in front is heard alike by both ears";

            const auto above = render(family.type, order, 0.0, 90.0);
            EXPECT_GT(energy(above.left), 0.0);
            EXPECT_NEAR(decibels(energy(above.left) / energy(above.right)), 0.0, 1.5);

            const auto back = render(family.type, order, 180.0, 0.0);
            const double decoded =
                decibels((bandEnergy(front.left, 48000.0, 4000.0, 10000.0) + bandEnergy(front.right, 48000.0, 4000.0, 10000.0)) /
                         (bandEnergy(back.left, 48000.0, 4000.0, 10000.0) + bandEnergy(back.right, 48000.0, 4000.0, 10000.0)));
            EXPECT_GT(decoded * measured, 0.0) << "front/back difference has the measured sign: decoded " << decoded << " dB, measured "
                                               << measured << " dB";
            if (order == 3)
            {
                EXPECT_NEAR(decoded, measured, 0.5 * std::abs(measured) + 1.0);
            }
        }
    }
}

// The parametric decoder through the processor: it plays for first- and
// second-order input and not for third, the host sees the same latency, its
// output stays aligned with the linear decoder's, and a source on the left
// comes out further on the left than the first-order linear decoder puts it
// (the measured head's level difference at high frequencies is large).
TEST(Sound, TheParametricDecoderPlaysAlignedWithTheLinearOneAndSharpensFirstOrder)
{
    for (const int order : { 1, 2, 3 })
    {
        SCOPED_TRACE(order);
        const int channels = Ambisonics::channelsForOrder(order);
        const auto gains = encode(70.0, 10.0, order);
        const int length = 48000;
        std::vector<std::vector<float>> input((size_t) channels, std::vector<float>((size_t) length));
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (int t = 0; t < length; ++t)
        {
            const float s = noise(rng);
            for (int c = 0; c < channels; ++c)
                input[(size_t) c][(size_t) t] = gains[(size_t) c] * s;
        }

        std::vector<std::vector<float>> outputs[2];
        for (const DecoderMode mode : { DecoderMode::linear, DecoderMode::parametric })
        {
            auto processor = ProcessorTestUtils::makePrepared(channels, 2);
            processor->chooseDecoder(mode);
            outputs[(int) mode] = ProcessorTestUtils::runBlocks(*processor, input, { 480, 64, 1000 });
            EXPECT_EQ(processor->getLatencySamples(), 512);
            EXPECT_EQ(processor->getDiagnostics().parametricPlaying, mode == DecoderMode::parametric && order < 3);
        }

        const auto tail = [](const std::vector<float>& x) { return std::vector<double>(x.begin() + 12000, x.end()); };
        const auto linearLeft = tail(outputs[0][0]), parametricLeft = tail(outputs[1][0]);
        EXPECT_LE(std::abs(lagOf(linearLeft, parametricLeft)), 1);
        const auto highLevelDifference = [&](const std::vector<std::vector<float>>& out)
        {
            const auto piece = [](const std::vector<float>& x) { return std::vector<double>(x.end() - 4096, x.end()); };
            return decibels(bandEnergy(piece(out[0]), 48000.0, 4000.0, 12000.0) / bandEnergy(piece(out[1]), 48000.0, 4000.0, 12000.0));
        };
        const double linear = highLevelDifference(outputs[0]), parametric = highLevelDifference(outputs[1]);
        if (order == 3)
        {
            // The same decoder (plans measured per engine round differently, by about 1e-7).
            double worst = 0.0;
            for (int e = 0; e < 2; ++e)
                for (size_t i = 0; i < (size_t) length; ++i)
                    worst = std::max(worst, (double) std::abs(outputs[0][(size_t) e][i] - outputs[1][(size_t) e][i]));
            EXPECT_LT(worst, 1.0e-5);
        }
        else if (order == 1)
        {
            EXPECT_GT(parametric, linear + 3.0) << linear;
        }
        EXPECT_GT(parametric, 6.0);
    }
}

// At every rate the processor runs, with the tables it converts for that rate,
// the parametric decoder plays a first-order field at about the linear
// decoder's level, with nothing but finite samples.
TEST(Sound, TheParametricDecoderPlaysAtEveryRate)
{
    for (const double rate : { 8000.0, 44100.0, 96000.0, 192000.0, 384000.0 })
    {
        SCOPED_TRACE(rate);
        const auto input = ProcessorTestUtils::randomSignal(4, (int) rate / 2, 9, 0.2f);
        double power[2] = {};
        for (const DecoderMode mode : { DecoderMode::linear, DecoderMode::parametric })
        {
            auto processor = ProcessorTestUtils::makePrepared(4, 2, rate, 512);
            processor->chooseDecoder(mode);
            const auto out = ProcessorTestUtils::runBlocks(*processor, input, { 512 });
            EXPECT_EQ(processor->getDiagnostics().parametricPlaying, mode == DecoderMode::parametric);
            for (int e = 0; e < 2; ++e)
                for (size_t i = out[0].size() / 2; i < out[0].size(); ++i)
                {
                    ASSERT_TRUE(std::isfinite(out[(size_t) e][i]));
                    power[(int) mode] += (double) out[(size_t) e][i] * out[(size_t) e][i];
                }
        }
        EXPECT_NEAR(decibels(power[1] / power[0]), 0.0, 3.0);
    }
}
