#pragma once

// An evaluation of a binaural decoder against the measured head it was made
// from, independent of the design code: plane waves from spread measured
// directions are encoded to ambiX (SN3D, ACN) with the shared encoder, played
// through the decoder's filters by direct convolution, and compared with the
// head's own responses in third-octave bands from 100 Hz to 16 kHz (one level
// offset over everything removed) and by the lag of the interaural
// cross-correlation below 1.5 kHz.

#include "design/HrirRecord.h"
#include "design/Sn3dEncoding.h"
#include "engine/Ambisonics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace BinauralCheck
{
constexpr double pi = Ambisonics::pi;

struct Errors
{
    double ildDb = 0.0;           // mean |ILD decoded - ILD measured| over bands and directions
    double levelDb = 0.0;         // mean |level error| over bands, ears and directions
    double levelHighDb = 0.0;     // the same over the bands from 2.5 kHz
    double itdMicroseconds = 0.0; // mean |ITD decoded - ITD measured|
    double offsetDb = 0.0;        // the level offset removed: decoded over measured, mean over bands, ears and directions
    int numDirections = 0;
};

inline void fft(std::vector<std::complex<double>>& x)
{
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t span = 2; span <= n; span <<= 1)
        for (size_t k = 0; k < span / 2; ++k)
        {
            const std::complex<double> w = std::polar(1.0, -2.0 * pi * (double) k / (double) span);
            for (size_t i = k; i < n; i += span)
            {
                const auto a = x[i], b = x[i + span / 2] * w;
                x[i] = a + b;
                x[i + span / 2] = a - b;
            }
        }
}

inline std::vector<double> unitVector(const HrirSet& set, int m)
{
    const double azimuth = set.getAzimuths()[m] * pi / 180.0, elevation = set.getElevations()[m] * pi / 180.0;
    return { std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation) };
}

// `count` measurements spread over the set's grid: each next one the farthest
// from those already taken, starting from the one nearest the front.
inline std::vector<int> spreadDirections(const HrirSet& set, int count)
{
    const int numMeasurements = set.getNumMeasurements();
    std::vector<std::vector<double>> vectors;
    for (int m = 0; m < numMeasurements; ++m)
        vectors.push_back(unitVector(set, m));
    std::vector<double> nearest((size_t) numMeasurements, 10.0);
    std::vector<int> chosen;
    int next = 0;
    for (int m = 0; m < numMeasurements; ++m)
        if (vectors[(size_t) m][0] > vectors[(size_t) next][0])
            next = m;
    while ((int) chosen.size() < std::min(count, numMeasurements))
    {
        chosen.push_back(next);
        for (int m = 0; m < numMeasurements; ++m)
        {
            const auto& a = vectors[(size_t) m];
            const auto& b = vectors[(size_t) next];
            const double distance = 1.0 - (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
            nearest[(size_t) m] = std::min(nearest[(size_t) m], distance);
        }
        next = (int) (std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
    }
    return chosen;
}

// out = in * filter, by the convolution sum.
inline std::vector<double> convolve(const std::vector<double>& in, const float* filter, int filterLength)
{
    std::vector<double> out(in.size() + (size_t) filterLength - 1, 0.0);
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i] != 0.0)
            for (int k = 0; k < filterLength; ++k)
                out[i + (size_t) k] += in[i] * (double) filter[k];
    return out;
}

// Evaluates filters[(ear * channels + channel) * stride + tap] (`length` taps,
// used up to `order`, 1..7) at the set's own rate against the set's responses.
inline Errors evaluate(const HrirSet& set, const float* filters, int length, size_t stride, int order, int numDirections = 64,
                       int channels = Ambisonics::tableChannels)
{
    const double rate = set.getSampleRate();
    const int numChannels = Ambisonics::channelsForOrder(order);
    int size = 1;
    while (size < std::max(length + 1, set.getNumSamples() * 2) || rate / size > 12.0)
        size *= 2;

    std::vector<double> centres;
    for (int k = 0; 100.0 * std::pow(2.0, k / 3.0) <= 16200.0; ++k)
        centres.push_back(100.0 * std::pow(2.0, k / 3.0));
    auto bandLevels = [&](const std::vector<double>& signal)
    {
        std::vector<std::complex<double>> x((size_t) size);
        for (size_t i = 0; i < signal.size() && i < x.size(); ++i)
            x[i] = signal[i];
        fft(x);
        std::vector<double> levels;
        for (double centre : centres)
        {
            int first = (int) std::ceil(centre * std::pow(2.0, -1.0 / 6.0) * size / rate);
            int last = (int) std::floor(centre * std::pow(2.0, 1.0 / 6.0) * size / rate);
            if (last < first)
                first = last = (int) std::lround(centre * size / rate);
            double energy = 0.0;
            for (int k = first; k <= last; ++k)
                energy += std::norm(x[(size_t) k]);
            levels.push_back(10.0 * std::log10(energy / (last - first + 1) + 1.0e-30));
        }
        return std::make_pair(levels, x);
    };
    // Lag of the cross-correlation maximum below 1.5 kHz, in seconds (left later: positive).
    auto itdOf = [&](const std::vector<std::complex<double>>& left, const std::vector<std::complex<double>>& right)
    {
        std::vector<std::complex<double>> cross((size_t) size);
        for (int k = 0; k <= size / 2; ++k)
        {
            const double f = k * rate / size;
            const auto value = f <= 1500.0 ? left[(size_t) k] * std::conj(right[(size_t) k]) : std::complex<double>();
            cross[(size_t) k] = std::conj(value);
            if (k > 0 && k < size / 2)
                cross[(size_t) (size - k)] = value;
        }
        fft(cross); // the inverse up to scale and direction, handled by the conjugates above
        const int range = (int) std::ceil(1.0e-3 * rate);
        int best = 0;
        double bestValue = -1.0e300;
        for (int lag = -range; lag <= range; ++lag)
        {
            const double value = cross[(size_t) ((lag + size) % size)].real();
            if (value > bestValue)
            {
                bestValue = value;
                best = lag;
            }
        }
        const double before = cross[(size_t) ((best - 1 + size) % size)].real(), after = cross[(size_t) ((best + 1 + size) % size)].real();
        const double curvature = before - 2.0 * bestValue + after;
        const double refinement = curvature < 0.0 ? 0.5 * (before - after) / curvature : 0.0;
        return (best + refinement) / rate;
    };

    std::vector<double> levelErrors[2], ildErrors;
    std::vector<bool> high;
    Errors errors;
    double itdSum = 0.0;
    const auto chosen = spreadDirections(set, numDirections);
    for (int m : chosen)
    {
        const auto v = unitVector(set, m);
        double gains[Sn3dEncoding::maxChannels];
        Sn3dEncoding::encodeVector(order, v[0], v[1], v[2], gains);

        // A unit impulse from the direction, encoded, then decoded channel by channel.
        std::vector<double> decodedLevels[2], measuredLevels[2];
        std::vector<std::complex<double>> decodedSpectra[2], measuredSpectra[2];
        for (int ear = 0; ear < 2; ++ear)
        {
            std::vector<double> decoded((size_t) length, 0.0);
            for (int c = 0; c < numChannels; ++c)
            {
                const std::vector<double> channelSignal{ gains[c] };
                const auto part = convolve(channelSignal, filters + (size_t) (ear * channels + c) * stride, length);
                for (int i = 0; i < length; ++i)
                    decoded[(size_t) i] += part[(size_t) i];
            }
            std::vector<double> measured((size_t) (set.getDelays()[2 * m + ear] + set.getNumSamples()), 0.0);
            for (int i = 0; i < set.getNumSamples(); ++i)
                measured[(size_t) (set.getDelays()[2 * m + ear] + i)] = set.getResponse(m, ear)[i];
            std::tie(decodedLevels[ear], decodedSpectra[ear]) = bandLevels(decoded);
            std::tie(measuredLevels[ear], measuredSpectra[ear]) = bandLevels(measured);
        }
        for (size_t b = 0; b < centres.size(); ++b)
        {
            for (int ear = 0; ear < 2; ++ear)
                levelErrors[ear].push_back(decodedLevels[ear][b] - measuredLevels[ear][b]);
            high.push_back(centres[b] >= 2400.0);
            ildErrors.push_back(std::fabs((decodedLevels[0][b] - decodedLevels[1][b]) - (measuredLevels[0][b] - measuredLevels[1][b])));
        }
        itdSum += std::fabs(itdOf(decodedSpectra[0], decodedSpectra[1]) - itdOf(measuredSpectra[0], measuredSpectra[1]));
    }

    double offset = 0.0;
    for (int ear = 0; ear < 2; ++ear)
        for (double e : levelErrors[ear])
            offset += e;
    offset /= (double) (2 * levelErrors[0].size());
    double all = 0.0, highSum = 0.0, ild = 0.0;
    int highCount = 0;
    for (size_t i = 0; i < ildErrors.size(); ++i)
    {
        for (int ear = 0; ear < 2; ++ear)
        {
            const double e = std::fabs(levelErrors[ear][i] - offset);
            all += e;
            if (high[i])
                highSum += e;
        }
        highCount += high[i] ? 2 : 0;
        ild += ildErrors[i];
    }
    errors.numDirections = (int) chosen.size();
    errors.offsetDb = offset;
    errors.levelDb = all / (double) (2 * ildErrors.size());
    errors.levelHighDb = highCount > 0 ? highSum / highCount : 0.0;
    errors.ildDb = ild / (double) ildErrors.size();
    errors.itdMicroseconds = 1.0e6 * itdSum / (double) chosen.size();
    return errors;
}
// Broadband lag in samples by which `late` follows `early` (for the two ears:
// right ear later, positive): the maximum of the cross-correlation within 1 ms of
// the two signals smoothed by a one-pole low-pass at 1.5 kHz, so that the band
// above 1.5 kHz counts too, falling off gently, not only the fine structure
// below it as in evaluate().
inline int broadbandLag(const std::vector<double>& early, const std::vector<double>& late, double rate)
{
    auto smooth = [rate](const std::vector<double>& x)
    {
        std::vector<double> y(x.size());
        double state = 0.0;
        const double k = 1.0 - std::exp(-2.0 * pi * 1500.0 / rate);
        for (size_t i = 0; i < x.size(); ++i)
            y[i] = state += k * (x[i] - state);
        return y;
    };
    const auto a = smooth(early), b = smooth(late);
    const int range = (int) std::ceil(1.0e-3 * rate);
    int best = 0;
    double bestValue = -1.0e300;
    for (int lag = -range; lag <= range; ++lag)
    {
        double sum = 0.0;
        for (int i = 0; i < (int) a.size(); ++i)
            if (i + lag >= 0 && i + lag < (int) b.size())
                sum += a[(size_t) i] * b[(size_t) (i + lag)];
        if (sum > bestValue)
        {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}
} // namespace BinauralCheck
