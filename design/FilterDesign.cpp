#include "design/FilterDesign.h"
#include "engine/Ambisonics.h"

#include "design/DesignFft.h"
#include "design/MagLsDesign.h"
#include "design/Resample.h"
#include "engine/BuiltInFilters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace FilterDesign
{
namespace
{
constexpr float fadeFactors[fadeLength] = { 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f };

// Multiplies samples 51190..51199 of the buffer by 0.9, 0.8, ..., 0.
void fadeEnd(float* samples) noexcept
{
    for (int j = 0; j < fadeLength; ++j)
        samples[maxLength - fadeLength + j] *= fadeFactors[j];
}
} // namespace

// clang-format off
// Azimuth, elevation, target azimuth, target elevation.
const Direction directions[numDirections] = {
    { 25.849850f, 2.749789f, 25, 2 },
    { -25.849850f, -2.749789f, 335, -2 },
    { 3.054976f, -25.817890f, 3, -25 },
    { -3.054976f, 25.817890f, 357, 25 },
    { 154.150146f, -2.749789f, 154, -2 },
    { -154.150146f, 2.749789f, 206, 2 },
    { 176.945023f, 25.817890f, 176, 25 },
    { -176.945023f, -25.817890f, 184, -25 },
    { 86.945023f, 25.817890f, 86, 25 },
    { 93.054977f, -25.817890f, 93, -25 },
    { 115.849854f, 2.749789f, 115, 2 },
    { 64.150146f, -2.749789f, 64, -2 },
    { -93.054977f, 25.817890f, 267, 25 },
    { -86.945023f, -25.817890f, 274, -25 },
    { -64.150146f, 2.749789f, 296, 2 },
    { -115.849854f, -2.749789f, 245, -2 },
    { 6.286152f, 64.014313f, 6, 64 },
    { -173.713852f, 64.014313f, 187, 64 },
    { -83.713844f, 64.014313f, 277, 64 },
    { 96.286156f, 64.014313f, 96, 64 },
    { -6.286152f, -64.014313f, 354, -64 },
    { 173.713852f, -64.014313f, 173, -64 },
    { 83.713844f, -64.014313f, 83, -64 },
    { -96.286156f, -64.014313f, 264, -64 },
    { 45.000000f, 35.264389f, 45, 35 },
    { 45.000000f, -35.264389f, 45, -35 },
    { -45.000000f, 35.264389f, 315, 35 },
    { -45.000000f, -35.264389f, 315, -35 },
    { 135.000000f, 35.264389f, 135, 35 },
    { 135.000000f, -35.264389f, 135, -35 },
    { -135.000000f, 35.264389f, 225, 35 },
    { -135.000000f, -35.264389f, 225, -35 },
};
// One row per direction, one column per ACN channel 0..15.
const float decoderMatrix[numDirections][Ambisonics::tableChannels] = {
    { 0.031723f, 0.042041f, 0.003297f, 0.085281f, 0.106196f, 0.005299f, -0.078353f, 0.012756f, 0.084988f, 0.169809f, 0.015788f, -0.057347f, -0.011519f, -0.120304f, 0.013869f, 0.037418f },
    { 0.031723f, -0.042041f, -0.003297f, 0.085281f, -0.106196f, 0.005299f, -0.078353f, -0.012756f, 0.084988f, -0.169809f, 0.015788f, 0.057347f, 0.011519f, -0.120304f, -0.013869f, 0.037418f },
    { 0.030867f, 0.005915f, -0.041175f, 0.083916f, 0.010146f, -0.004168f, -0.033670f, -0.101915f, 0.109022f, 0.022230f, -0.015886f, -0.000280f, 0.098402f, -0.006752f, -0.146553f, 0.124774f },
    { 0.030867f, -0.005915f, 0.041175f, 0.083916f, -0.010146f, -0.004168f, -0.033670f, 0.101915f, 0.109022f, -0.022230f, -0.015886f, 0.000280f, -0.098402f, -0.006752f, 0.146553f, 0.124774f },
    { 0.032169f, 0.041125f, -0.003416f, -0.087163f, -0.109758f, -0.005001f, -0.078322f, 0.013545f, 0.085345f, 0.173165f, 0.015668f, -0.058268f, 0.011696f, 0.118379f, -0.014740f, -0.037311f },
    { 0.032169f, -0.041125f, 0.003416f, -0.087163f, 0.109758f, -0.005001f, -0.078322f, -0.013545f, 0.085345f, -0.173165f, 0.015668f, 0.058268f, -0.011696f, 0.118379f, 0.014740f, -0.037311f },
    { 0.032234f, 0.005829f, 0.042126f, -0.086212f, -0.010360f, 0.003885f, -0.033573f, -0.109091f, 0.109554f, 0.022266f, -0.015753f, -0.000368f, -0.099824f, 0.004401f, 0.152174f, -0.124233f },
    { 0.032234f, -0.005829f, -0.042125f, -0.086212f, 0.010360f, 0.003885f, -0.033573f, 0.109091f, 0.109554f, -0.022266f, -0.015754f, 0.000368f, 0.099824f, 0.004401f, -0.152174f, -0.124233f },
    { 0.031624f, 0.085108f, 0.041607f, 0.006559f, 0.012200f, 0.105552f, -0.033616f, 0.006060f, -0.109488f, -0.124596f, 0.017211f, -0.005532f, -0.099048f, 0.000387f, -0.149338f, -0.024206f },
    { 0.031481f, 0.085022f, -0.041643f, -0.005189f, -0.008310f, -0.105360f, -0.033626f, 0.001992f, -0.109093f, -0.124439f, 0.014427f, -0.005620f, 0.099102f, 0.001032f, 0.149306f, 0.020298f },
    { 0.031327f, 0.085764f, 0.003377f, -0.041111f, -0.107337f, 0.012949f, -0.078382f, -0.004918f, -0.083685f, -0.035698f, -0.015484f, -0.119803f, -0.011638f, 0.058298f, -0.014133f, 0.169790f },
    { 0.032568f, 0.086680f, -0.003331f, 0.042086f, 0.108616f, -0.013338f, -0.078293f, -0.005388f, -0.086654f, -0.039042f, -0.015973f, -0.118882f, 0.011569f, -0.057286f, 0.014468f, -0.173193f },
    { 0.031481f, -0.085022f, 0.041643f, -0.005189f, 0.008310f, -0.105360f, -0.033626f, -0.001992f, -0.109093f, 0.124439f, 0.014427f, 0.005620f, -0.099102f, 0.001032f, -0.149306f, 0.020298f },
    { 0.031624f, -0.085108f, -0.041607f, 0.006559f, -0.012200f, 0.105552f, -0.033616f, -0.006060f, -0.109488f, 0.124596f, 0.017211f, 0.005532f, 0.099048f, 0.000387f, 0.149338f, -0.024206f },
    { 0.032568f, -0.086680f, 0.003331f, 0.042086f, -0.108616f, -0.013338f, -0.078293f, 0.005388f, -0.086654f, 0.039042f, -0.015973f, 0.118882f, -0.011569f, -0.057286f, -0.014468f, -0.173193f },
    { 0.031327f, -0.085764f, -0.003377f, -0.041111f, 0.107337f, 0.012949f, -0.078382f, 0.004918f, -0.083685f, 0.035698f, -0.015484f, 0.119803f, 0.011638f, 0.058298f, 0.014133f, 0.169790f },
    { 0.029938f, 0.004113f, 0.081498f, 0.038610f, 0.007617f, 0.011472f, 0.109712f, 0.103106f, 0.024189f, 0.008310f, 0.016183f, 0.018178f, 0.103773f, 0.171984f, 0.067948f, 0.013180f },
    { 0.030629f, -0.004048f, 0.082440f, -0.039537f, 0.007817f, -0.011203f, 0.109761f, -0.106037f, 0.027339f, -0.008662f, 0.016030f, -0.018112f, 0.102364f, -0.172925f, 0.073539f, -0.014437f },
    { 0.030286f, -0.039095f, 0.081906f, 0.004052f, -0.008713f, -0.104709f, 0.109737f, 0.012552f, -0.026054f, 0.013997f, -0.017510f, -0.172475f, 0.103163f, 0.018122f, -0.071086f, -0.009653f },
    { 0.030282f, 0.039029f, 0.082008f, -0.004114f, -0.006721f, 0.104342f, 0.109736f, -0.010136f, -0.025481f, -0.013665f, -0.014705f, 0.172410f, 0.103010f, -0.018174f, -0.070387f, 0.007318f },
    { 0.029938f, -0.004113f, -0.081498f, 0.038610f, -0.007617f, 0.011472f, 0.109712f, -0.103106f, 0.024189f, -0.008310f, 0.016183f, -0.018178f, -0.103773f, 0.171984f, -0.067948f, 0.013180f },
    { 0.030629f, 0.004048f, -0.082440f, -0.039537f, -0.007817f, -0.011203f, 0.109761f, 0.106038f, 0.027339f, 0.008662f, 0.016030f, 0.018112f, -0.102364f, -0.172925f, -0.073539f, -0.014437f },
    { 0.030286f, 0.039095f, -0.081906f, 0.004052f, 0.008713f, -0.104709f, 0.109737f, -0.012552f, -0.026054f, -0.013997f, -0.017510f, 0.172475f, -0.103163f, 0.018122f, 0.071086f, -0.009653f },
    { 0.030282f, -0.039029f, -0.082008f, -0.004114f, 0.006721f, 0.104342f, 0.109736f, 0.010136f, -0.025481f, 0.013665f, -0.014705f, -0.172410f, -0.103010f, -0.018174f, 0.070387f, 0.007318f },
    { 0.031259f, 0.052698f, 0.054858f, 0.053924f, 0.088891f, 0.088925f, 0.002226f, 0.093126f, 0.007185f, 0.070596f, 0.164564f, 0.054202f, -0.082092f, 0.055401f, 0.007433f, -0.058826f },
    { 0.031287f, 0.052715f, -0.054874f, 0.054002f, 0.088747f, -0.092323f, 0.002227f, -0.089632f, -0.004105f, 0.063480f, -0.164464f, 0.054186f, 0.082115f, 0.055513f, 0.000871f, -0.066001f },
    { 0.031287f, -0.052715f, 0.054874f, 0.054002f, -0.088747f, -0.092323f, 0.002227f, 0.089632f, -0.004105f, -0.063480f, -0.164464f, -0.054186f, -0.082115f, 0.055513f, -0.000871f, -0.066001f },
    { 0.031259f, -0.052698f, -0.054858f, 0.053924f, -0.088891f, 0.088925f, 0.002226f, -0.093126f, 0.007185f, -0.070596f, 0.164564f, -0.054202f, 0.082092f, 0.055401f, -0.007433f, -0.058826f },
    { 0.031149f, 0.053842f, 0.055674f, -0.052497f, -0.089210f, 0.092546f, 0.002218f, -0.088022f, -0.007043f, 0.059453f, -0.162146f, 0.055319f, -0.083313f, -0.053998f, -0.007584f, 0.071018f },
    { 0.031176f, 0.053825f, -0.055690f, -0.052607f, -0.089062f, -0.088869f, 0.002220f, 0.091611f, 0.003979f, 0.066447f, 0.162050f, 0.055335f, 0.083337f, -0.054078f, -0.000939f, 0.064064f },
    { 0.031176f, -0.053825f, 0.055690f, -0.052607f, 0.089062f, -0.088869f, 0.002220f, -0.091611f, 0.003979f, -0.066447f, 0.162050f, -0.055335f, -0.083337f, -0.054078f, 0.000939f, 0.064064f },
    { 0.031149f, -0.053842f, -0.055674f, -0.052497f, 0.089210f, 0.092546f, 0.002218f, 0.088022f, -0.007043f, -0.059453f, -0.162146f, -0.055319f, 0.083313f, -0.053998f, 0.007584f, 0.071018f },
};
// clang-format on

int delayOf(const HrirSet& set, int measurement, int ear) noexcept
{
    // Sets made in memory are taken as given; keep their delays inside the buffers.
    return std::clamp((int) set.getDelays()[2 * measurement + ear], 0, maxLength);
}

int findNearestMeasurement(const HrirSet& set, int targetAzimuth, int targetElevation, float distance) noexcept
{
    if (! set.holdsSet())
        return -1;
    return findNearestMeasurement(set.getAzimuths(), set.getElevations(), set.getDistances(), set.getNumMeasurements(), targetAzimuth,
                                  targetElevation, distance);
}

int findNearestMeasurement(const float* azimuths, const float* elevations, const float* distances, int count, int targetAzimuth,
                           int targetElevation, float distance) noexcept
{
    float best = 1000.0f;
    int index = 0;
    for (int j = 0; j < count; ++j)
    {
        float azimuthDifference = std::fmod(std::abs(azimuths[j] - (float) targetAzimuth), 360.0f);
        if (azimuthDifference > 180.0f)
            azimuthDifference = 360.0f - azimuthDifference;
        const float mismatch = std::abs(elevations[j] - (float) targetElevation) + azimuthDifference + std::abs(distances[j] - distance);
        if (mismatch <= best)
        {
            best = mismatch;
            index = j;
        }
    }
    return index;
}

int countUncoveredDirections(const HrirSet& set, float withinDegrees) noexcept
{
    constexpr double degree = Ambisonics::pi / 180.0;
    const auto unitVector = [](double azimuth, double elevation)
    {
        return std::array<double, 3>{ std::cos(elevation * degree) * std::cos(azimuth * degree),
                                      std::cos(elevation * degree) * std::sin(azimuth * degree), std::sin(elevation * degree) };
    };
    const double leastCosine = std::cos((double) withinDegrees * degree);

    int uncovered = 0;
    for (const auto& direction : directions)
    {
        const auto target = unitVector(direction.azimuth, direction.elevation);
        bool covered = false;
        for (int m = 0; m < set.getNumMeasurements() && ! covered; ++m)
        {
            const auto measured = unitVector(set.getAzimuths()[m], set.getElevations()[m]);
            covered = target[0] * measured[0] + target[1] * measured[1] + target[2] * measured[2] >= leastCosine;
        }
        uncovered += covered ? 0 : 1;
    }
    return uncovered;
}

void fetchNearestHrir(const HrirSet& set, float* left, float* right, int targetAzimuth, int targetElevation, float distance) noexcept
{
    std::fill(left, left + maxLength, 0.0f);
    std::fill(right, right + maxLength, 0.0f);

    const int j = findNearestMeasurement(set, targetAzimuth, targetElevation, distance);
    if (j < 0)
        return;

    const int n = set.getNumSamples();
    const int leftDelay = delayOf(set, j, 0), rightDelay = delayOf(set, j, 1);
    float* ears[2] = { left, right };
    for (int ear = 0; ear < 2; ++ear)
    {
        const int delay = ear == 0 ? leftDelay : rightDelay;
        const int count = std::min(n, maxLength - delay);
        if (count > 0)
            std::memcpy(ears[ear] + delay, set.getResponse(j, ear), sizeof(float) * (size_t) count);
    }

    if (maxLength - std::max(leftDelay, rightDelay) < n)
    {
        fadeEnd(left);
        fadeEnd(right);
    }
}
} // namespace FilterDesign

using namespace FilterDesign;

namespace
{
constexpr size_t scratchSize = (size_t) 2 * maxLength;
constexpr size_t responsesSize = (size_t) 2 * numDirections * maxLength;
// Filters of `channels` ACN channels per ear.
constexpr size_t filtersSizeFor(int channels) noexcept
{
    return (size_t) 2 * (size_t) channels * maxLength;
}
constexpr int spectrumSize = 65536; // the first power of two above maxLength
constexpr float silencePeak = 1.0e-9f;
constexpr double levelBandLow = 100.0, levelBandHigh = 16000.0;
constexpr double rolledOffDb = 10.0;
constexpr double pi = Ambisonics::pi;

// Index of the largest magnitude among the first n samples (the first on ties)
// and that magnitude.
int peakOf(const float* samples, int n, float& magnitude) noexcept
{
    int index = 0;
    magnitude = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float value = std::abs(samples[i]);
        if (value > magnitude)
        {
            magnitude = value;
            index = i;
        }
    }
    return index;
}

// Spectra of both ears of ACN channel c of a set of `channels` per ear (`length`
// taps, zero-padded to the transform's size): the left ear's bins from bins[0],
// the right ear's from bins[fft.getNumBins()]. `samples` holds at least
// `length` values.
void transformBothEars(DesignFft& fft, const float* taps, int channels, int length, size_t stride, int c, double* samples,
                       std::complex<double>* bins)
{
    for (int ear = 0; ear < 2; ++ear)
    {
        const float* source = taps + (size_t) (ear * channels + c) * stride;
        std::copy(source, source + length, samples);
        fft.forward(samples, length, bins + (size_t) ear * (size_t) fft.getNumBins());
    }
}

// Diffuse-field binaural level of a filter set (taps[(ear * channels + c) * stride + i],
// `length` taps) played at `order`: sum over the channels c of that order of
// |H_ear,c|^2 / (2 l_c + 1), averaged over both ears and the bins of 100 Hz..16 kHz.
//
// Why those weights: a diffuse field is a sum of uncorrelated plane waves of
// equal power from all directions, and a wave from u puts Y_c(u) on channel c.
// The channels' cross-powers are the sphere means of Y_c Y_c', zero because the
// harmonics are orthogonal, so the ear's power is the sum of |H_c|^2 times the
// sphere mean of Y_c^2. In SN3D, Y_c = N3D_c / sqrt(2l + 1) and every N3D
// harmonic has the sphere mean square of W (1): channel c carries 1 / (2l + 1) of
// W's power.
double diffuseFieldLevel(const float* taps, int channels, int length, size_t stride, int order, double sampleRate, double* samples,
                         std::complex<double>* bins)
{
    int size = 1024;
    while (size < length)
        size *= 2;
    const int first = std::max(1, (int) std::ceil(levelBandLow * size / sampleRate));
    const int last = std::min(size / 2, (int) std::floor(levelBandHigh * size / sampleRate));
    if (last < first)
        return 0.0;

    DesignFft fft(size);
    const std::complex<double>* right = bins + fft.getNumBins();
    double sum = 0.0;
    for (int c = 0; c < Ambisonics::channelsForOrder(order); ++c)
    {
        transformBothEars(fft, taps, channels, length, stride, c, samples, bins);

        const int channelOrder = (int) std::sqrt((double) c + 0.5);
        double power = 0.0;
        for (int k = first; k <= last; ++k)
            power += std::norm(bins[k]) + std::norm(right[k]);
        sum += power / (double) (2 * channelOrder + 1);
    }
    return 0.5 * sum / (double) (last - first + 1);
}

// Diffuse-field power spectrum of a filter set played at `order` (the sum in
// diffuseFieldLevel, bin by bin), in `power` (size / 2 + 1 bins of a
// transform of `size` points).
void diffuseFieldSpectrum(const float* taps, int channels, int length, size_t stride, int order, int size, double* samples,
                          std::complex<double>* bins, std::vector<double>& power)
{
    DesignFft fft(size);
    const std::complex<double>* right = bins + fft.getNumBins();
    power.assign((size_t) fft.getNumBins(), 0.0);
    for (int c = 0; c < Ambisonics::channelsForOrder(order); ++c)
    {
        transformBothEars(fft, taps, channels, length, stride, c, samples, bins);
        const int channelOrder = (int) std::sqrt((double) c + 0.5);
        for (int k = 0; k < fft.getNumBins(); ++k)
            power[(size_t) k] += 0.5 * (std::norm(bins[k]) + std::norm(right[k])) / (double) (2 * channelOrder + 1);
    }
}

// The mean of `power` (bins of `binHz`) over the third octave around `hz`.
double thirdOctaveMean(const std::vector<double>& power, double binHz, double hz) noexcept
{
    const double edge = std::pow(2.0, 1.0 / 6.0);
    const int first = std::max(0, (int) std::ceil(hz / edge / binHz));
    const int last = std::min((int) power.size() - 1, (int) std::floor(hz * edge / binHz));
    if (last < first)
        return power[(size_t) std::clamp((int) std::lround(hz / binHz), 0, (int) power.size() - 1)];
    double sum = 0.0;
    for (int k = first; k <= last; ++k)
        sum += power[(size_t) k];
    return sum / (double) (last - first + 1);
}

// A transform size with bins of at most 4 Hz at `rate` (as far as the work
// buffer allows) that holds `length` taps.
int boundTransformSize(int length, double rate) noexcept
{
    int size = 1024;
    while (size < spectrumSize && (size < length || rate / size > 4.0))
        size *= 2;
    return size;
}
} // namespace

bool DecoderFilterDesigner::allocate(int channels) noexcept
{
    channelCount = Ambisonics::tableChannels;
    if (filters != nullptr && channels <= filterCapacity)
    {
        std::fill(responses.get(), responses.get() + responsesSize, 0.0f);
        std::fill(filters.get(), filters.get() + filtersSizeFor(filterCapacity), 0.0f);
        return true;
    }
    filters.reset();
    if (scratch == nullptr)
    {
        scratch.reset(new (std::nothrow) float[scratchSize]());
        responses.reset(new (std::nothrow) float[responsesSize]());
        samples.reset(new (std::nothrow) double[spectrumSize]);
        spectrum.reset(new (std::nothrow) std::complex<double>[spectrumSize + 2]);
    }
    else
        std::fill(responses.get(), responses.get() + responsesSize, 0.0f);
    filterCapacity = channels;
    filters.reset(new (std::nothrow) float[filtersSizeFor(channels)]());
    if (scratch != nullptr && responses != nullptr && filters != nullptr && samples != nullptr && spectrum != nullptr)
        return true;
    release();
    return false;
}

void DecoderFilterDesigner::release() noexcept
{
    scratch.reset();
    responses.reset();
    filters.reset();
    samples.reset();
    spectrum.reset();
    filterCapacity = 0;
    channelCount = Ambisonics::tableChannels;
    length = responseLength = onset = largestShift = 0;
    levelGain = 1.0f;
    std::fill(std::begin(peaks), std::end(peaks), 0);
}

int DecoderFilterDesigner::getPartitionCount() const noexcept
{
    return (length + DecoderFilters::partitionSize - 1) / DecoderFilters::partitionSize;
}

DecoderFilterDesigner::Result DecoderFilterDesigner::design(const HrirSet& set, int sampleRate, int order, CustomDesign method) noexcept
{
    length = responseLength = onset = largestShift = designedOrder = 0;
    levelGain = 1.0f;
    largestExcessDb = 0.0;
    std::fill(std::begin(peaks), std::end(peaks), 0);
    if (order < 1 || order > Ambisonics::maxOrder)
        order = Ambisonics::tableOrder;
    // The classic decoder's 32 loudspeakers carry third order at most.
    const bool magnitudeLs = method == CustomDesign::magnitudeLs && ! holdsRoomResponses(set);
    const int classicOrder = std::min(order, (int) Ambisonics::tableOrder);
    if (! allocate(magnitudeLs ? std::max(Ambisonics::channelsForOrder(order), (int) Ambisonics::tableChannels)
                               : Ambisonics::tableChannels))
        return outOfMemory;
    if (! hasPlausibleTails(set))
        return implausible;
    if (magnitudeLs)
        return designMagnitudeLs(set, sampleRate, order);
    return designClassic(set, sampleRate, classicOrder);
}

DecoderFilterDesigner::Result DecoderFilterDesigner::designClassic(const HrirSet& set, int sampleRate, int order) noexcept
{
    float* left = scratch.get();
    float* right = scratch.get() + maxLength;

    // At the file's rate each response needs its own samples plus its delay.
    int longestDelay = 0;
    for (const auto& d : directions)
    {
        const int j = findNearestMeasurement(set, d.targetAzimuth, d.targetElevation, targetDistance);
        if (j >= 0)
            longestDelay = std::max({ longestDelay, delayOf(set, j, 0), delayOf(set, j, 1) });
    }
    const int available = set.holdsSet() ? (int) std::min<int64_t>((int64_t) set.getNumSamples() + longestDelay, maxLength) : 0;

    // The 32 direction responses at the processing rate, n samples each. A file
    // rate of 0 counts as the processing rate.
    const uint32_t fileRate = set.getSampleRate();
    int n = 0;
    if (sampleRate > 0 && (fileRate == 0 || fileRate == (uint32_t) sampleRate))
    {
        n = available;
        for (int l = 0; l < numDirections; ++l)
        {
            fetchNearestHrir(set, left, right, directions[l].targetAzimuth, directions[l].targetElevation, targetDistance);
            std::memcpy(response(0, l), left, sizeof(float) * maxLength);
            std::memcpy(response(1, l), right, sizeof(float) * maxLength);
        }
    }
    else if (sampleRate > 0)
    {
        const double outputs = std::floor((double) available * (double) sampleRate / (double) fileRate);
        n = (int) std::min(outputs, (double) maxLength);
        for (int l = 0; l < numDirections && n > 0; ++l)
        {
            fetchNearestHrir(set, left, right, directions[l].targetAzimuth, directions[l].targetElevation, targetDistance);
            if (! Resample::resampleResponse(left, available, fileRate, response(0, l), n, sampleRate) ||
                ! Resample::resampleResponse(right, available, fileRate, response(1, l), n, sampleRate))
                return outOfMemory;
        }
    }
    responseLength = n;

    // Onset: each direction's peak is that of its louder ear; D is the latest.
    for (int l = 0; l < numDirections; ++l)
    {
        float leftPeak = 0.0f, rightPeak = 0.0f;
        const int leftIndex = peakOf(response(0, l), n, leftPeak);
        const int rightIndex = peakOf(response(1, l), n, rightPeak);
        peaks[l] = leftPeak > rightPeak ? leftIndex : rightIndex;
        onset = std::max(onset, peaks[l]);
    }

    // Alignment and decoding. Shifting direction l by D - peak moves its louder-ear
    // peak to D and keeps its interaural delay; the shifted responses are summed
    // straight into the filters, in the order of the directions.
    int shifts[numDirections];
    int counts[numDirections];
    for (int l = 0; l < numDirections; ++l)
    {
        const int shift = onset - peaks[l];
        shifts[l] = shift;
        largestShift = std::max(largestShift, shift);
        if (n + shift <= maxLength)
        {
            counts[l] = n;
        }
        else
        {
            // Pushed past the end: the last ten samples of the shifted response fade out.
            counts[l] = maxLength - shift;
            for (int ear = 0; ear < 2; ++ear)
            {
                float* faded = response(ear, l);
                for (int j = 0; j < fadeLength; ++j)
                {
                    const int i = maxLength - fadeLength + j - shift;
                    if (i >= 0)
                        faded[i] *= fadeFactors[j];
                }
            }
        }
    }
    length = std::min(n + largestShift, maxLength);

    float peak = 0.0f;
    for (int ear = 0; ear < 2; ++ear)
    {
        for (int c = 0; c < Ambisonics::tableChannels; ++c)
        {
            float* filter = filters.get() + (size_t) (ear * Ambisonics::tableChannels + c) * filterStride;
            for (int l = 0; l < numDirections; ++l)
            {
                const float weight = decoderMatrix[l][c];
                const float* source = response(ear, l);
                float* target = filter + shifts[l];
                for (int i = 0; i < counts[l]; ++i)
                    target[i] += weight * source[i];
            }
            float magnitude = 0.0f;
            peakOf(filter, length, magnitude);
            peak = std::max(peak, magnitude);
        }
    }
    if (length == 0 || ! (peak >= silencePeak))
        return silent;
    return matchLevel(sampleRate, order);
}

DecoderFilterDesigner::Result DecoderFilterDesigner::matchLevel(int sampleRate, int order) noexcept
{
    // Level: measured sets differ by tens of dB, so the diffuse-field level is
    // brought to that of the built-in set of the same order and rate.
    // Above third order the reference is the built-in set of that order, decoded
    // here if no one has yet; without it, the third-order set and its order.
    const int band = BuiltInFilters::bandForRate(sampleRate);
    if (order > Ambisonics::tableOrder && ! BuiltInFilters::prepareHighOrders(band))
        order = Ambisonics::tableOrder;
    const auto builtIn = BuiltInFilters::lookup(band, BuiltInFilters::slotFor(Stellhorn, order - 1));
    if (BuiltInFilters::orderOfSlot(builtIn.slot) != order)
        order = BuiltInFilters::orderOfSlot(builtIn.slot);
    const float* reference = builtIn.taps;
    double target = 0.0, level = 0.0;
    try
    {
        target = diffuseFieldLevel(reference, builtIn.channels, DecoderFilters::tableLength, DecoderFilters::tableLength, order,
                                   BuiltInFilters::rateOfBand(band), samples.get(), spectrum.get());
        level = diffuseFieldLevel(filters.get(), channelCount, length, filterStride, order, sampleRate, samples.get(), spectrum.get());
    }
    catch (...)
    {
        return outOfMemory;
    }
    if (level > 0.0 && target > 0.0)
        levelGain = (float) std::sqrt(target / level);
    for (int filter = 0; filter < 2 * channelCount; ++filter)
    {
        float* taps = filters.get() + (size_t) filter * filterStride;
        for (int i = 0; i < length; ++i)
            taps[i] *= levelGain;
    }

    // The match counts only the band where ears are most sensitive, so energy
    // outside it (a DC offset, a tail that never decays, garbage) would pass
    // unmeasured. Over the whole band, third octave by third octave, the set
    // may not exceed the built-in set's diffuse-field level by more than
    // maxExcessDb; one that does is no head's response and is not played.
    // Where the built-in set has rolled off (towards Nyquist at the higher
    // rates, 50 to 80 dB down), the bound is taken from its matched level less
    // rolledOffDb instead: a resampled set keeps some energy there, and the
    // built-in set's near silence would refuse every one.
    const double rolledOff = std::pow(10.0, -rolledOffDb / 10.0);
    try
    {
        const double referenceRate = BuiltInFilters::rateOfBand(band);
        const int referenceSize = boundTransformSize(DecoderFilters::tableLength, referenceRate);
        const int size = boundTransformSize(length, sampleRate);
        std::vector<double> referencePower, power;
        diffuseFieldSpectrum(reference, builtIn.channels, DecoderFilters::tableLength, DecoderFilters::tableLength, order, referenceSize,
                             samples.get(), spectrum.get(), referencePower);
        diffuseFieldSpectrum(filters.get(), channelCount, length, filterStride, order, size, samples.get(), spectrum.get(), power);
        largestExcessDb = -std::numeric_limits<double>::infinity();
        const double highest = 0.5 * std::min((double) sampleRate, referenceRate) / std::pow(2.0, 1.0 / 6.0);
        for (double hz = lowestBoundHz; hz <= highest; hz *= std::pow(2.0, 1.0 / 6.0))
        {
            const double ours = thirdOctaveMean(power, sampleRate / (double) size, hz);
            const double theirs = std::max(thirdOctaveMean(referencePower, referenceRate / (double) referenceSize, hz), target * rolledOff);
            const double excess = 10.0 * std::log10(std::max(ours, 1.0e-30) / std::max(theirs, 1.0e-30));
            largestExcessDb = std::max(largestExcessDb, excess);
        }
    }
    catch (...)
    {
        return outOfMemory;
    }
    if (! (largestExcessDb <= maxExcessDb))
        return implausible;
    return designed;
}

namespace
{
// Responses longer than this (at the set's rate) are cut with a fade: room
// reflections are no part of a head's response, and the design's work grows
// with the FFT. A set with more than roomEnergyShare of its energy beyond the
// cut holds room responses, which the classic design keeps whole instead.
constexpr int magLsMaxTaps = 1024;
constexpr double roomEnergyShare = 1.0e-4; // -40 dB
constexpr int magLsMaxDirections = 4608;   // denser grids are thinned (designMeasurementsOf)
constexpr int magLsMinFftSize = 512;
constexpr int magLsOnsetMargin = 4;         // taps kept before the earliest onset, for the responses' own rise
constexpr double magLsPeakSeconds = 2.0e-3; // where the W peak is placed, as in the built-in set
constexpr double magLsFadeSeconds = 0.5e-3; // half-Hann fade at the end of every filter
// A set's tails, judged over the last quarter of its responses when that starts
// this late: the offset there (mean over peak, averaged with its sign over the
// set) is below 0.5 % in every measured set we know and the energy share below
// 0.3 %. A DC offset or a tail that never decays shows as far more.
constexpr double tailStartSeconds = 1.5e-3;
constexpr double maxTailOffset = 0.02;
constexpr double maxTailShare = 0.1;

// Some regularisation for every custom grid; a little more on grids with gaps.
double regularisationFor(const std::vector<double>& weights) noexcept
{
    double covered = 0.0;
    for (auto w : weights)
        covered += w;
    const double uncovered = std::fmax(0.0, 1.0 - covered / (4.0 * pi));
    return 1.0e-3 + 0.05 * uncovered;
}

// The earliest onset over all responses (first sample within 20 dB of the
// response's peak, plus its delay) less a small margin: the delay common to all.
int commonOnsetOf(const HrirSet& set) noexcept
{
    const int numSamples = set.getNumSamples();
    int common = std::numeric_limits<int>::max();
    for (int m = 0; m < set.getNumMeasurements(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* in = set.getResponse(m, ear);
            float magnitude = 0.0f;
            peakOf(in, numSamples, magnitude);
            int first = 0;
            while (first < numSamples && std::abs(in[first]) < 0.1f * magnitude)
                ++first;
            common = std::min(common, delayOf(set, m, ear) + first);
        }
    return std::max(0, common - magLsOnsetMargin);
}

// The measurements the design fits: all of them, or for a grid denser than
// magLsMaxDirections one per cell of an equal-area grid (bands of equal height
// on the vertical axis, each cut into equal azimuth sectors), the first found.
// A few thousand directions carry a third-order fit many times over, while the
// design's time and memory grow with every direction kept.
std::vector<int> designMeasurementsOf(const HrirSet& set)
{
    // A direction that is no number (a damaged position) has no place in the fit,
    // where it would turn every filter into NaN.
    const auto placed = [&set](int m) { return std::isfinite(set.getAzimuths()[m]) && std::isfinite(set.getElevations()[m]); };
    const int numMeasurements = set.getNumMeasurements();
    std::vector<int> chosen;
    if (numMeasurements <= magLsMaxDirections)
    {
        for (int m = 0; m < numMeasurements; ++m)
            if (placed(m))
                chosen.push_back(m);
        return chosen;
    }
    constexpr int bands = 48, sectors = 96;
    std::vector<int> owner((size_t) (bands * sectors), -1);
    for (int m = 0; m < numMeasurements; ++m)
    {
        if (! placed(m))
            continue;
        const auto d = MeasuredHrirs::fromAngles(set.getAzimuths()[m], set.getElevations()[m]);
        const int band = std::clamp((int) std::floor((d.z + 1.0) * 0.5 * bands), 0, bands - 1);
        const double turn = (std::atan2(d.y, d.x) + pi) / (2.0 * pi);
        const int sector = std::clamp((int) std::floor(turn * sectors), 0, sectors - 1);
        int& cell = owner[(size_t) (band * sectors + sector)];
        if (cell < 0)
            cell = m;
    }
    for (int m : owner)
        if (m >= 0)
            chosen.push_back(m);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

std::vector<MeasuredHrirs::Direction> directionsOf(const HrirSet& set, const std::vector<int>& chosen)
{
    std::vector<MeasuredHrirs::Direction> result(chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k)
        result[k] = MeasuredHrirs::fromAngles(set.getAzimuths()[chosen[k]], set.getElevations()[chosen[k]]);
    return result;
}
} // namespace

bool hasPlausibleTails(const HrirSet& set) noexcept
{
    if (! set.holdsSet())
        return true;
    // The last quarter of each response, where it starts late enough for the
    // head's own response to have died away; shorter sets have no tail to judge.
    const int numSamples = set.getNumSamples();
    const double rate = set.getSampleRate() > 0 ? (double) set.getSampleRate() : 48000.0;
    const int tailStart = numSamples - numSamples / 4;
    if (tailStart < (int) std::ceil(tailStartSeconds * rate) || tailStart >= numSamples)
        return true;

    double offsetSum = 0.0, shareSum = 0.0;
    int counted = 0;
    for (int m = 0; m < set.getNumMeasurements(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* in = set.getResponse(m, ear);
            double peak = 0.0, total = 0.0, tail = 0.0, tailSum = 0.0;
            for (int i = 0; i < numSamples; ++i)
            {
                const double x = in[i];
                peak = std::max(peak, std::abs(x));
                total += x * x;
                if (i >= tailStart)
                {
                    tail += x * x;
                    tailSum += x;
                }
            }
            if (! (peak > 0.0))
                continue;
            offsetSum += tailSum / (double) (numSamples - tailStart) / peak;
            shareSum += tail / total;
            ++counted;
        }
    if (counted == 0)
        return true;
    return std::abs(offsetSum / counted) <= maxTailOffset && shareSum / counted <= maxTailShare;
}

bool holdsRoomResponses(const HrirSet& set) noexcept
{
    if (! set.holdsSet())
        return false;
    const int numSamples = set.getNumSamples();
    const int end = commonOnsetOf(set) + magLsMaxTaps; // first delayed sample the fit leaves out
    double total = 0.0, beyond = 0.0;
    for (int m = 0; m < set.getNumMeasurements(); ++m)
        for (int ear = 0; ear < 2; ++ear)
        {
            const float* in = set.getResponse(m, ear);
            const int firstBeyond = std::clamp(end - delayOf(set, m, ear), 0, numSamples);
            for (int i = 0; i < numSamples; ++i)
            {
                const double energy = (double) in[i] * in[i];
                total += energy;
                if (i >= firstBeyond)
                    beyond += energy;
            }
        }
    return total > 0.0 && beyond > roomEnergyShare * total;
}

std::vector<int> magLsMeasurementsOf(const HrirSet& set)
{
    return designMeasurementsOf(set);
}

int findMagLsSupportedOrder(const HrirSet& set, int requestedOrder)
{
    if (! set.holdsSet())
        return 0;
    try
    {
        const auto directions = directionsOf(set, designMeasurementsOf(set));
        return MagLsGrid::findSupportedOrder(directions, MagLsGrid::computeWeights(directions), requestedOrder);
    }
    catch (...)
    {
        return 0;
    }
}

HrirRecord<double> alignedForMagnitudeLs(const HrirSet& set, const std::vector<int>& measurements, int taps, int commonDelay, double rate)
{
    const size_t count = measurements.size();
    HrirRecord<double>::Arrays arrays{ std::make_unique<double[]>(count), std::make_unique<double[]>(count),
                                       std::make_unique<double[]>(count), std::make_unique<double[]>(2 * count),
                                       std::make_unique<double[]>(count * 2 * (size_t) taps) };
    const int numSamples = set.getNumSamples();
    const int fadeTaps = std::min(taps, 32);
    for (size_t k = 0; k < count; ++k)
    {
        const int m = measurements[k];
        arrays.azimuths[k] = set.getAzimuths()[m];
        arrays.elevations[k] = set.getElevations()[m];
        arrays.distances[k] = set.getDistances()[m];
        for (int ear = 0; ear < 2; ++ear)
        {
            double* out = arrays.impulseResponses.get() + (k * 2 + (size_t) ear) * (size_t) taps;
            const int delay = delayOf(set, m, ear) - commonDelay; // may be negative: samples before it are skipped
            const float* in = set.getResponse(m, ear);
            bool cut = false;
            for (int i = 0; i < numSamples; ++i)
            {
                const int at = delay + i;
                if (at >= taps)
                {
                    cut = true;
                    break;
                }
                if (at >= 0)
                    out[at] = in[i];
            }
            if (cut)
                for (int i = 0; i < fadeTaps; ++i)
                    out[taps - fadeTaps + i] *= 0.5 + 0.5 * std::cos(pi * (i + 1) / fadeTaps);
        }
    }
    HrirRecord<double> aligned;
    aligned.adopt(HrirRecord<double>::inMemoryId, rate, (int) count, taps, std::move(arrays));
    return aligned;
}

DecoderFilterDesigner::Result DecoderFilterDesigner::designMagnitudeLs(const HrirSet& set, int sampleRate, int order) noexcept
{
    if (! set.holdsSet() || sampleRate <= 0)
        return silent;

    try
    {
        const double fileRate = set.getSampleRate() > 0 ? (double) set.getSampleRate() : (double) sampleRate;
        const int numMeasurements = set.getNumMeasurements();
        int longestDelay = 0;
        for (int m = 0; m < numMeasurements; ++m)
            longestDelay = std::max({ longestDelay, delayOf(set, m, 0), delayOf(set, m, 1) });
        // As in the classic design: a set with nothing left at this rate is silent.
        if (std::floor((double) (set.getNumSamples() + longestDelay) * sampleRate / fileRate) < 1.0)
            return silent;
        const int taps = std::min(set.getNumSamples() + longestDelay, magLsMaxTaps);
        int fftSize = magLsMinFftSize;
        while (fftSize < 2 * taps)
            fftSize *= 2;

        // The delay common to every response (the distance to the source, the
        // measuring system) is taken out: above the cutoff the magnitude fit keeps
        // the phase of the bin below instead of the phase that such a delay turns
        // with frequency, which would move the high frequencies ahead of the low
        // ones, differently for each ear. The W peak is placed afresh below.
        const int commonDelay = commonOnsetOf(set);

        const auto chosen = designMeasurementsOf(set);
        if (chosen.empty())
            return silent;
        MeasuredHrirs measured;
        measured.assign(alignedForMagnitudeLs(set, chosen, taps, commonDelay, fileRate));
        const auto weights = MagLsGrid::computeWeights(measured.getDirections());
        designedOrder = MagLsGrid::findSupportedOrder(measured.getDirections(), weights, order);
        channelCount = std::max(Ambisonics::channelsForOrder(designedOrder), (int) Ambisonics::tableChannels);

        // The built-in set's method: complex fit to 1.5 kHz, relative-level
        // weighted magnitude fit above with sixth-octave smoothing, and below
        // third order the diffuse-field covariance constraint.
        DesignSettings settings;
        settings.order = designedOrder;
        // Above third order, as the built-in sets of those orders, the complex fit
        // reaches 2 kHz: such a decoder follows the head's phase that far.
        settings.cutoffHz = designedOrder > Ambisonics::tableOrder ? 2000.0 : 1500.0;
        settings.iterations = 10;
        settings.levelBalance = 0.25;
        settings.magnitudeSmoothingOctaves = 1.0 / 6.0;
        settings.covarianceConstraint = designedOrder < 3;
        settings.regularisation = regularisationFor(weights);
        // Unlike the built-in tables, the magnitude fit comes in an early and a late
        // part, which keeps the broadband interaural time difference of heads
        // whose energy lies just above the cutoff. A first-order decoder has too
        // little direction in it to keep the parts apart: there the split moves
        // the lag of some heads further the wrong way.
        settings.earlyLateSplit = designedOrder >= 2;
        const MagLsDesigner designer(measured, weights, fftSize);
        const DecoderSpectra spectra = designer.design(settings);

        // Time domain, W peak moved about 2 ms in: the magnitude fit's pre-ringing
        // lands before it instead of wrapping round to the end.
        DesignFft fft(fftSize);
        std::vector<double> prototypes((size_t) (2 * spectra.numChannels * fftSize));
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < spectra.numChannels; ++c)
                fft.inverse(spectra.get(ear, c), prototypes.data() + (size_t) (ear * spectra.numChannels + c) * (size_t) fftSize);
        int peak = 0;
        double peakMagnitude = -1.0;
        for (int ear = 0; ear < 2; ++ear)
            for (int i = 0; i < fftSize; ++i)
            {
                const double value = std::fabs(prototypes[(size_t) (ear * spectra.numChannels) * (size_t) fftSize + (size_t) i]);
                if (value > peakMagnitude)
                {
                    peakMagnitude = value;
                    peak = i;
                }
            }
        const int wanted = std::min((int) std::lround(magLsPeakSeconds * fileRate), fftSize / 4);
        const int shift = peak < wanted ? wanted - peak : (peak > fftSize / 2 ? fftSize - peak + wanted : 0);
        const int fade = std::max(2, std::min((int) std::lround(magLsFadeSeconds * fileRate), fftSize / 8));

        const bool convert = fileRate != (double) sampleRate;
        const int outputs = convert ? std::min((int) std::floor(fftSize * (double) sampleRate / fileRate), maxLength) : fftSize;
        if (outputs <= 0)
            return silent;
        std::vector<float> shifted((size_t) fftSize);
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < spectra.numChannels; ++c)
            {
                const double* prototype = prototypes.data() + (size_t) (ear * spectra.numChannels + c) * (size_t) fftSize;
                for (int i = 0; i < fftSize; ++i)
                {
                    double value = prototype[(i - shift + fftSize) % fftSize];
                    const int fromEnd = fftSize - 1 - i;
                    if (fromEnd < fade)
                        value *= 0.5 - 0.5 * std::cos(pi * (fromEnd + 0.5) / fade);
                    shifted[(size_t) i] = (float) value;
                }
                float* filter = filters.get() + (size_t) (ear * channelCount + c) * filterStride;
                if (! convert)
                    std::memcpy(filter, shifted.data(), sizeof(float) * (size_t) fftSize);
                else if (! Resample::resampleResponse(shifted.data(), fftSize, fileRate, filter, outputs, sampleRate))
                    return outOfMemory;
            }
        length = responseLength = outputs;
        onset = (int) std::lround((peak + shift) % fftSize * (double) sampleRate / fileRate);

        float largest = 0.0f;
        for (int filter = 0; filter < 2 * channelCount; ++filter)
        {
            float magnitude = 0.0f;
            peakOf(filters.get() + (size_t) filter * filterStride, length, magnitude);
            largest = std::max(largest, magnitude);
        }
        if (! (largest >= silencePeak))
            return silent;
        // Up to third order the level is matched at the input's order, as the
        // 16-channel layout plays it; above, at the order the set plays.
        return matchLevel(sampleRate,
                          designedOrder > Ambisonics::tableOrder ? designedOrder : std::min(order, (int) Ambisonics::tableOrder));
    }
    catch (...)
    {
        return outOfMemory;
    }
}
