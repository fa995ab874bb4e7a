/*
 * Turns a set of measured ear responses into a model with magnitudes and an interaural delay per
 * direction, plus a diffuse-field covariance per frequency. build wraps buildModel and turns its
 * exceptions into a Result. buildModel picks the usable measurements, weights their directions,
 * sizes two transforms, fills the model in one pass over the directions, then prepares the lookup
 * and checks the outcome. The chosen measurements, directions, weights and per-direction arrays
 * share the index q, so none may be reordered or filtered alone.
 */
#include "design/DirectionalHrtfsDesign.h"

#include "design/DesignFft.h"
#include "design/FilterDesign.h"
#include "design/MagLsDesign.h"
#include "design/MeasuredHrirs.h"
#include "engine/Ambisonics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>
#include <vector>

namespace DirectionalHrtfsDesign
{
namespace
{
constexpr double pi = Ambisonics::pi;
// Stops the doubling of the delay transform. At 25 Hz spacing it only takes effect for rates above
// 1638400 Hz, where the bins are then wider.
constexpr int largestDelayFftSize = 1 << 16;

// A measurement worth a place in the model: its responses are numbers and not
// silent in both ears.
bool carriesResponse(const HrirSet& set, int measurement) noexcept
{
    // One non-zero sample in either ear is enough. A single NaN or infinity rejects the whole
    // measurement, as it would spread through the transform into the diffuse sums that all
    // directions share.
    bool heard = false;
    for (int ear = 0; ear < 2; ++ear)
    {
        const float* in = set.getResponse(measurement, ear);
        for (int i = 0; i < set.getNumSamples(); ++i)
        {
            if (! std::isfinite(in[i]))
                return false;
            heard = heard || in[i] != 0.0f;
        }
    }
    return heard;
}

// One ear's response as the transforms take it: cut to `length` samples, the
// cut end faded out.
void fetchResponse(const HrirSet& set, int measurement, int ear, int length, std::vector<double>& out)
{
    const float* in = set.getResponse(measurement, ear);
    const int count = std::min(length, set.getNumSamples());
    out.assign((size_t) count, 0.0);
    for (int i = 0; i < count; ++i)
        out[(size_t) i] = in[i];
    // Only a cut response is faded. With 5000 samples cut to 4096, samples 4064..4095 are scaled
    // by about 0.998 down to exactly 0, so the cut leaves no step.
    if (set.getNumSamples() > length)
    {
        const int fade = std::min(cutFadeLength, count);
        for (int i = 0; i < fade; ++i)
            out[(size_t) (count - fade + i)] *= 0.5 + 0.5 * std::cos(pi * (i + 1) / fade);
    }
}

std::unique_ptr<DirectionalHrtfs> buildModel(const HrirSet& set, Result& result)
{
    // Set first, so that an early return reports an unusable set unless it says otherwise.
    // std::bad_alloc is left to build.
    result = Result::nothingUsable;
    if (! set.holdsSet() || set.getSampleRate() == 0 || set.getNumSamples() < 1)
        return nullptr;
    const double rate = (double) set.getSampleRate();

    std::vector<int> chosen;
    for (int m : magLsMeasurementsOf(set))
        if (carriesResponse(set, m))
            chosen.push_back(m);
    if (chosen.empty())
        return nullptr;

    std::vector<MeasuredHrirs::Direction> directions(chosen.size());
    for (size_t q = 0; q < chosen.size(); ++q)
        directions[q] = MeasuredHrirs::fromAngles(set.getAzimuths()[chosen[q]], set.getElevations()[chosen[q]]);
    const auto weights = MagLsGrid::computeWeights(directions);
    double weightSum = 0.0;
    for (double w : weights)
        weightSum += w;
    // The negated comparison also refuses a NaN sum; the weights are divided by this sum below.
    if (weights.size() != directions.size() || ! (weightSum > 0.0))
        return nullptr;

    const int fftSize = fftSizeFor(set.getNumSamples());
    const int numBins = fftSize / 2 + 1;
    // The same samples are zero-padded further for a finer phase step. At 48 kHz with 128 samples,
    // 256 points give 187.5 Hz bins, so the size doubles to 2048 (23.4 Hz) and the delay band
    // becomes bins 9..64.
    int delayFftSize = fftSize;
    while (rate / delayFftSize > delayBinSpacingHz && delayFftSize < largestDelayFftSize)
        delayFftSize *= 2;
    const double delayBinHz = rate / delayFftSize;
    const int firstDelayBin = std::max(1, (int) std::ceil(delayBandLowHz / delayBinHz));
    const int lastDelayBin = std::min(delayFftSize / 2, (int) std::floor(delayBandHighHz / delayBinHz));

    auto model = std::make_unique<DirectionalHrtfs>();
    const size_t numDirections = chosen.size();
    model->numDirections = (int) numDirections;
    model->numFrequencies = numBins;
    model->frequencyStep = rate / fftSize;
    model->highestFrequency = highestFrequencyShare * rate;
    model->directions.resize(numDirections * 3);
    // Ordered by direction, then ear, then bin: with 129 bins, the right ear of direction 2 starts
    // at (2 * 2 + 1) * 129 = 645.
    model->magnitudes.resize(numDirections * 2 * (size_t) numBins);
    model->interauralDelays.resize(numDirections);
    model->diffuse.resize((size_t) numBins * 4);

    DesignFft fft(fftSize), delayFft(delayFftSize);
    std::vector<double> samples;
    std::vector<std::complex<double>> spectra[2], delaySpectra[2];
    for (int ear = 0; ear < 2; ++ear)
    {
        spectra[ear].resize((size_t) numBins);
        delaySpectra[ear].resize((size_t) delayFft.getNumBins());
    }
    // Summed in double and rounded to float once at the end, so small weighted terms are not lost
    // over many directions.
    std::vector<double> diffuse((size_t) numBins * 4, 0.0);

    for (size_t q = 0; q < numDirections; ++q)
    {
        const int m = chosen[q];
        for (int ear = 0; ear < 2; ++ear)
        {
            fetchResponse(set, m, ear, fftSize, samples);
            fft.forward(samples.data(), (int) samples.size(), spectra[ear].data());
            delayFft.forward(samples.data(), (int) samples.size(), delaySpectra[ear].data());
            float* magnitude = model->magnitudes.data() + (q * 2 + (size_t) ear) * (size_t) numBins;
            for (int k = 0; k < numBins; ++k)
                magnitude[k] = (float) std::abs(spectra[ear][(size_t) k]);
        }

        model->directions[q * 3] = (float) directions[q].x;
        model->directions[q * 3 + 1] = (float) directions[q].y;
        model->directions[q * 3 + 2] = (float) directions[q].z;

        // The phase of C = H_left H_right* falls by 2 pi f (left delay - right
        // delay); the angle of sum C(k + 1) C(k)* is its mean step per bin,
        // weighted by the cross power, and needs no unwrapping.
        std::complex<double> turn = 0.0;
        // Stops one short of the last bin because each step reads bin k + 1.
        for (int k = firstDelayBin; k < lastDelayBin; ++k)
        {
            const auto here = delaySpectra[0][(size_t) k] * std::conj(delaySpectra[1][(size_t) k]);
            const auto next = delaySpectra[0][(size_t) k + 1] * std::conj(delaySpectra[1][(size_t) k + 1]);
            turn += next * std::conj(here);
        }
        // Positive when the left ear is later. A lag of 0.5 ms at 23.4375 Hz per bin turns the
        // phase by -0.0736 rad, which this converts back to 0.0005 s. With one ear silent the sum
        // is zero and has no angle, so the delay is taken as 0.
        const double ownDelay = std::abs(turn) > 0.0 ? -std::arg(turn) / (2.0 * pi * delayBinHz) : 0.0;
        const double leftOnset = set.getDelays()[2 * m], rightOnset = set.getDelays()[2 * m + 1];
        model->interauralDelays[q] = (float) ((leftOnset - rightOnset) / rate + ownDelay);

        // The onsets are part of the responses a diffuse field brings: their
        // difference turns the cross term's phase.
        const double w = weights[q] / weightSum;
        // Radians per bin: an onset difference of 24 samples at 256 points turns the cross term by
        // -0.589 rad from each bin to the next. The two powers need no such turn, since a delay
        // leaves them unchanged.
        const double onsetStep = -2.0 * pi * (leftOnset - rightOnset) / fftSize;
        for (int k = 0; k < numBins; ++k)
        {
            const auto& left = spectra[0][(size_t) k];
            const auto& right = spectra[1][(size_t) k];
            const auto cross = left * std::conj(right) * std::polar(1.0, onsetStep * k);
            double* out = diffuse.data() + (size_t) k * 4;
            out[0] += w * std::norm(left);
            out[1] += w * std::norm(right);
            out[2] += w * cross.real();
            out[3] += w * cross.imag();
        }
    }
    for (size_t i = 0; i < diffuse.size(); ++i)
        model->diffuse[i] = (float) diffuse[i];

    if (! model->prepareLookup())
    {
        result = Result::outOfMemory;
        return nullptr;
    }
    // Values beyond float's range (a set made in memory at an absurd scale).
    if (! model->isUsable())
        return nullptr;
    result = Result::built;
    return model;
}
} // namespace

int fftSizeFor(int numSamples) noexcept
{
    // Doubling from 256 lands exactly on 4096, so the cap is never overshot: 128 gives 256, 257
    // gives 512, 5000 gives 4096.
    int size = minFftSize;
    while (size < numSamples && size < maxFftSize)
        size *= 2;
    return size;
}

std::unique_ptr<DirectionalHrtfs> build(const HrirSet& set, Result* result) noexcept
{
    Result outcome = Result::nothingUsable;
    std::unique_ptr<DirectionalHrtfs> model;
    // Nothing may escape a noexcept function, or the process would terminate. The outcome is set
    // again in each handler because buildModel may have left another value before it threw.
    try
    {
        model = buildModel(set, outcome);
    }
    catch (const std::bad_alloc&)
    {
        outcome = Result::outOfMemory;
        model.reset();
    }
    catch (...)
    {
        outcome = Result::nothingUsable;
        model.reset();
    }
    if (result != nullptr)
        *result = outcome;
    return model;
}
} // namespace DirectionalHrtfsDesign
