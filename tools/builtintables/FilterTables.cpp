#include "FilterTables.h"

#include "BandLevelRefinement.h"
#include "SupportFit.h"
#include "design/DesignFft.h"
#include "design/Resample.h"
#include "design/SphericalHarmonics.h"
#include "engine/Ambisonics.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace FilterTables
{
namespace
{
constexpr double pi = Ambisonics::pi;

// Fade at the end of every filter: half a Hann window over 0.5 ms, but over at
// most half the span between the W peak and the end.
constexpr double fadeSeconds = 0.5e-3;

// Common to every set: complex fit up to 1.5 kHz, magnitude fit above it with 10
// phase iterations per bin, relative-level weighting and sixth-octave smoothing
// of the magnitudes fitted (see DesignSettings).
DesignSettings makeSettings(int order, bool symmetric, bool covariance, bool equalise)
{
    DesignSettings settings;
    settings.order = order;
    settings.symmetric = symmetric;
    settings.cutoffHz = 1500.0;
    settings.iterations = 10;
    settings.levelBalance = 0.25;
    settings.magnitudeSmoothingOctaves = 1.0 / 6.0;
    settings.covarianceConstraint = covariance;
    settings.diffuseFieldEqualisation = equalise;
    return settings;
}

// The Stellhorn sets above third order: the measured head, the fit alone (their
// coherence is the head's within 0.04 without the constraint), the complex fit
// up to 2 kHz instead of 1.5 (an order-5 decoder follows the head's phase well
// past 1.5 kHz, and the interaural time difference of the broadband envelope
// gains from it: 4 instead of 10 µs), and 30 phase iterations per bin, where
// the level fit of the many channels keeps improving past 10.
DesignSettings makeHighOrderSettings(int order)
{
    DesignSettings settings = makeSettings(order, false, false, false);
    settings.cutoffHz = 2000.0;
    settings.iterations = 30;
    return settings;
}

// W peak of the Stellhorn sets per band. In bands 0..3 they are placed from 96.4
// taps at 48 kHz (2.0 ms), the point whose position at each rate rounds to these
// taps. A 192 kHz table spans only 2.67 ms: at 2.0 ms the far ear's response
// would be cut 0.67 ms after the peak, so band 4 puts the peak at 0.83 ms (tap
// 160, as Youtube 360), which leaves 1.83 ms after it and loses about as little
// of the set's early pre-ringing before tap 0 as of its tail after the end.
constexpr std::array<int, numBands> stellhornPeaks{ 89, 96, 177, 193, 160 };

const std::array<SlotDefinition, numSlots> slots{ {
    // family, name, lengths per band, design, W peak at 48 kHz, fixed W peaks
    { Family::startupSet, "StartupSet", { 118, 128, 236, 256, 512 }, makeSettings(3, false, false, false), 32.0, {} },
    { Family::youtube360, "Youtube360", { 245, 256, 487, 512, 512 }, makeSettings(1, true, false, false), 40.0, {} },
    { Family::youtube360, "Youtube360", { 245, 256, 487, 512, 512 }, makeSettings(2, true, false, false), 40.0, {} },
    { Family::youtube360, "Youtube360", { 243, 256, 487, 512, 512 }, makeSettings(3, true, false, false), 40.0, {} },
    { Family::stellhorn, "Stellhorn", { 236, 256, 471, 509, 512 }, makeSettings(1, false, true, false), 96.4, stellhornPeaks },
    { Family::stellhorn, "Stellhorn", { 242, 256, 481, 510, 512 }, makeSettings(2, false, true, false), 96.4, stellhornPeaks },
    { Family::stellhorn, "Stellhorn", { 242, 256, 481, 511, 512 }, makeSettings(3, false, false, false), 96.4, stellhornPeaks },
    { Family::facebook360, "Facebook360", { 171, 189, 348, 406, 512 }, makeSettings(2, true, true, true), 32.0, {} },
    { Family::facebook360, "Facebook360", { 166, 185, 340, 370, 512 }, makeSettings(3, true, true, true), 32.0, {} },
    { Family::stellhorn, "Stellhorn", { 242, 256, 481, 511, 512 }, makeHighOrderSettings(4), 96.4, stellhornPeaks, true },
    { Family::stellhorn, "Stellhorn", { 242, 256, 481, 511, 512 }, makeHighOrderSettings(5), 96.4, stellhornPeaks, true },
    { Family::stellhorn, "Stellhorn", { 242, 256, 481, 511, 512 }, makeHighOrderSettings(6), 96.4, stellhornPeaks, true },
    { Family::stellhorn, "Stellhorn", { 242, 256, 481, 511, 512 }, makeHighOrderSettings(7), 96.4, stellhornPeaks, true },
} };

float* filterAt(std::vector<float>& table, int channels, int ear, int channel)
{
    return table.data() + ((size_t) ear * (size_t) channels + (size_t) channel) * tableLength;
}

const float* filterAt(const float* table, int channels, int ear, int channel)
{
    return table + ((size_t) ear * (size_t) channels + (size_t) channel) * tableLength;
}

// Sub-sample position of the largest |value| of channel 0 over both ears, from a
// parabola through the largest sample and its neighbours. In a circular buffer
// (an inverse FFT) positions past the middle count as negative times.
double findWPeak(const std::vector<double>& left, const std::vector<double>& right, bool circular)
{
    const std::vector<double>* best = &left;
    int bestIndex = 0;
    for (const auto* buffer : { &left, &right })
        for (int n = 0; n < (int) buffer->size(); ++n)
            if (std::fabs((*buffer)[(size_t) n]) > std::fabs((*best)[(size_t) bestIndex]))
            {
                best = buffer;
                bestIndex = n;
            }

    const int size = (int) best->size();
    const double a = std::fabs((*best)[(size_t) ((bestIndex + size - 1) % size)]);
    const double b = std::fabs((*best)[(size_t) bestIndex]);
    const double c = std::fabs((*best)[(size_t) ((bestIndex + 1) % size)]);
    const double denominator = a - 2.0 * b + c;
    const double offset = denominator < 0.0 ? 0.5 * (a - c) / denominator : 0.0;
    const double position = bestIndex + offset;
    return circular && position > size / 2 ? position - size : position;
}

int getFadeLength(double rate, int length, int peakTap)
{
    const int nominal = (int) std::lround(fadeSeconds * rate);
    const int limit = (length - 1 - peakTap) / 2;
    return std::max(4, std::min(nominal, limit));
}

// Where the W peak of a design lies in its own circular time (its inverse FFT).
double findDesignedWPeak(const DecoderSpectra& spectra)
{
    DesignFft fft(spectra.fftSize);
    std::vector<double> left((size_t) spectra.fftSize), right((size_t) spectra.fftSize);
    fft.inverse(spectra.get(0, 0), left.data());
    fft.inverse(spectra.get(1, 0), right.data());
    return findWPeak(left, right, true);
}

// The band-level refinement of the Stellhorn sets above third order, from the
// 1 kHz band up. Its change lies within 0.8 ms before and 1.8 ms after the W
// peak, with quarter-millisecond Hann ramps: the room the shortest table has
// (192 kHz: 0.83 ms before its peak, 1.83 ms after), so every band keeps the
// change whole. A later end (2.2 ms) gains nothing at 48 kHz that the 192 kHz
// table keeps.
BandLevelRefinement makeBandLevelRefinement(const DecoderSpectra& spectra, double rate)
{
    constexpr double beforePeakSeconds = 0.8e-3, afterPeakSeconds = 1.8e-3, rampSeconds = 0.25e-3;
    const double peak = findDesignedWPeak(spectra);

    BandLevelRefinement refinement;
    refinement.taper.assign((size_t) spectra.fftSize, 0.0);
    const double before = beforePeakSeconds * rate, after = afterPeakSeconds * rate, ramp = rampSeconds * rate;
    for (int n = 0; n < spectra.fftSize; ++n)
    {
        double t = n - peak; // taps from the peak, circular
        t -= spectra.fftSize * std::round(t / spectra.fftSize);
        double weight = 0.0;
        if (t >= -before && t <= after)
        {
            weight = 1.0;
            if (t < -before + ramp)
                weight = 0.5 * (1.0 - std::cos(pi * (t + before) / ramp));
            if (t > after - ramp)
                weight = 0.5 * (1.0 - std::cos(pi * (after - t) / ramp));
        }
        refinement.taper[(size_t) n] = weight;
    }
    return refinement;
}
} // namespace

const std::array<SlotDefinition, numSlots>& getSlots()
{
    return slots;
}

int measureLength(const float* table, int channels)
{
    int length = 0;
    for (int ear = 0; ear < numEars; ++ear)
        for (int channel = 0; channel < channels; ++channel)
        {
            const float* filter = filterAt(table, channels, ear, channel);
            for (int n = tableLength - 1; n >= length; --n)
                if (filter[n] != 0.0f)
                {
                    length = n + 1;
                    break;
                }
        }
    return length;
}

int findPeakTap(const float* table, int channels)
{
    int peak = 0;
    float largest = -1.0f;
    for (int ear = 0; ear < numEars; ++ear)
    {
        const float* filter = filterAt(table, channels, ear, 0);
        for (int n = 0; n < tableLength; ++n)
            if (std::fabs(filter[n]) > largest)
            {
                largest = std::fabs(filter[n]);
                peak = n;
            }
    }
    return peak;
}

SlotTables buildSlot(const MagLsDesigner& designer, const SlotDefinition& slot)
{
    DecoderSpectra spectra = designer.design(slot.design);
    const int fftSize = spectra.fftSize;
    if (slot.refineBandLevels)
        makeBandLevelRefinement(spectra, designer.getSampleRate()).refine(designer, spectra);
    const int usedChannels = spectra.numChannels;
    const int channels = getTableChannels(slot.design.order);
    const int numConverted = slot.design.symmetric ? 1 : 2; // the right ear of a symmetric set is copied at the end
    const double designRate = designer.getSampleRate();
    DesignFft fft(fftSize);

    // First guess of the delay: the W peak of the undelayed design moved to the
    // slot's position.
    const double firstDelay = slot.peakTapAt48k * designRate / 48000.0 - findDesignedWPeak(spectra);

    // All filters of the set delayed by `delay` taps at the design rate, converted
    // to `rate` and fitted to the table's length and fade.
    std::vector<std::complex<double>> delayed((size_t) spectra.numBins);
    std::vector<double> prototype((size_t) fftSize);
    auto makeFilters = [&](double delay, double rate, const SupportFit& supportFit)
    {
        std::vector<std::vector<double>> filters((size_t) (numConverted * usedChannels));
        for (int ear = 0; ear < numConverted; ++ear)
            for (int channel = 0; channel < usedChannels; ++channel)
            {
                const auto* bins = spectra.get(ear, channel);
                for (int k = 0; k < spectra.numBins; ++k)
                    delayed[(size_t) k] = bins[k] * std::polar(1.0, -2.0 * pi * k * delay / fftSize);
                fft.inverse(delayed.data(), prototype.data());
                const auto converted = rate == designRate ? prototype : Resample::resampleFilter(prototype, designRate, rate);
                auto fitted = supportFit.fit(converted);
                fitted.resize(tableLength, 0.0);
                filters[(size_t) (ear * usedChannels + channel)] = std::move(fitted);
            }
        return filters;
    };

    SlotTables result;
    for (int band = 0; band < numBands; ++band)
    {
        const double rate = bandRates[(size_t) band];
        const int length = slot.lengths[(size_t) band];
        const int targetPeak = slot.fixedPeakTaps[(size_t) band] > 0 ? slot.fixedPeakTaps[(size_t) band]
                                                                     : (int) std::lround(slot.peakTapAt48k * rate / 48000.0);

        // Flat, then half a Hann window down to the table's last tap, which keeps a
        // small non-zero weight so the length is exact.
        const int fade = getFadeLength(rate, length, targetPeak);
        std::vector<double> window((size_t) length, 1.0);
        for (int i = 0; i < fade; ++i)
            window[(size_t) (length - fade + i)] = 0.5 * (1.0 + std::cos(pi * (i + 1) / (fade + 1)));
        const SupportFit supportFit(rate, window, Resample::getOutputLength(fftSize, designRate, rate));

        // Place the W peak on its tap at this rate: measure where it landed and
        // correct the delay (by a fraction of a tap) until the largest |tap| is
        // the target one and lies within a quarter tap of it.
        double delay = firstDelay;
        std::vector<std::vector<double>> filters;
        for (int pass = 0; pass < 4; ++pass)
        {
            filters = makeFilters(delay, rate, supportFit);
            const auto& wLeft = filters[0];
            const auto& wRight = numConverted == 2 ? filters[(size_t) usedChannels] : filters[0];
            const double position = findWPeak(wLeft, wRight, false);
            if (std::lround(position) == targetPeak && std::fabs(position - targetPeak) < 0.25)
                break;
            delay += (targetPeak - position) * designRate / rate;
        }

        auto& table = result.tables[(size_t) band];
        table.assign((size_t) (numEars * channels * tableLength), 0.0f);
        for (int ear = 0; ear < numConverted; ++ear)
            for (int channel = 0; channel < usedChannels; ++channel)
            {
                const auto& filter = filters[(size_t) (ear * usedChannels + channel)];
                float* out = filterAt(table, channels, ear, channel);
                for (int n = 0; n < tableLength; ++n)
                    out[n] = (float) filter[(size_t) n];
            }

        if (slot.design.symmetric)
            for (int channel = 0; channel < usedChannels; ++channel)
            {
                const float* left = filterAt(table, channels, 0, channel);
                float* right = filterAt(table, channels, 1, channel);
                const bool negate = SphericalHarmonics::getMirrorSign(channel) < 0.0;
                for (int n = 0; n < tableLength; ++n)
                    right[n] = negate ? -left[n] : left[n];
            }

        result.fadeLengths[(size_t) band] = fade;
    }
    return result;
}

std::vector<std::string> validateTable(const float* table, const SlotDefinition& slot, int band)
{
    std::vector<std::string> problems;
    char text[200];

    const int channels = getTableChannels(slot.design.order);
    const int expectedLength = slot.lengths[(size_t) band];
    const int length = measureLength(table, channels);
    if (length != expectedLength)
    {
        std::snprintf(text, sizeof(text), "length %d, expected %d", length, expectedLength);
        problems.emplace_back(text);
    }

    const int usedChannels = SphericalHarmonics::getNumChannels(slot.design.order);
    for (int ear = 0; ear < numEars; ++ear)
        for (int channel = 0; channel < channels; ++channel)
        {
            const float* filter = filterAt(table, channels, ear, channel);
            bool anyNonZero = false, allFinite = true;
            for (int n = 0; n < tableLength; ++n)
            {
                anyNonZero = anyNonZero || filter[n] != 0.0f;
                allFinite = allFinite && std::isfinite(filter[n]);
            }
            if (! allFinite)
            {
                std::snprintf(text, sizeof(text), "ear %d channel %d is not finite", ear, channel);
                problems.emplace_back(text);
            }
            if (anyNonZero != (channel < usedChannels))
            {
                std::snprintf(text, sizeof(text), "ear %d channel %d should be %s", ear, channel, anyNonZero ? "zero" : "non-zero");
                problems.emplace_back(text);
            }
        }

    int mirroredChannels = 0;
    for (int channel = 0; channel < usedChannels; ++channel)
    {
        const float* left = filterAt(table, channels, 0, channel);
        const float* right = filterAt(table, channels, 1, channel);
        const bool negate = SphericalHarmonics::getMirrorSign(channel) < 0.0;
        bool mirrored = true;
        for (int n = 0; n < tableLength && mirrored; ++n)
            mirrored = right[n] == (negate ? -left[n] : left[n]);
        mirroredChannels += mirrored ? 1 : 0;
    }
    if (slot.design.symmetric && mirroredChannels != usedChannels)
        problems.emplace_back("right ear is not the exact mirror of the left ear");
    if (! slot.design.symmetric && mirroredChannels != 0)
    {
        std::snprintf(text, sizeof(text), "%d channels are mirror images of the other ear", mirroredChannels);
        problems.emplace_back(text);
    }

    if (slot.fixedPeakTaps[(size_t) band] > 0)
    {
        const int peak = findPeakTap(table, channels);
        const int expected = slot.fixedPeakTaps[(size_t) band];
        if (std::abs(peak - expected) > 2)
        {
            std::snprintf(text, sizeof(text), "W peak at tap %d, expected %d +- 2", peak, expected);
            problems.emplace_back(text);
        }
    }
    return problems;
}
} // namespace FilterTables
