/*
 * Shifts the filter spectra of a finished decoder design so that its third-octave levels and level
 * differences between the ears approach those of the measurement. The unknown is a tapered change
 * in time on each ear and channel, starting at zero, that is, at the design itself. Targets, bin
 * shares, penalty scales and baseline cross-spectra are worked out once; then a local function
 * turns a change into spectra, an objective and a gradient, and an L-BFGS loop calls it
 * repeatedly. Both share the work buffers, so the spectra written back at the end are those of the
 * latest evaluation.
 */
#include "BandLevelRefinement.h"

#include "design/DesignFft.h"
#include "design/SphericalHarmonics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <deque>
#include <stdexcept>

namespace
{
using Complex = std::complex<double>;

// Third-octave bands on base-2 centres 1000 * 2^(n/3) up to 16 kHz, as the
// accuracy report's.
constexpr int lastBandIndex = 12;
constexpr double dbPerNeper = 10.0 / 2.302585092994046; // 10 log10(P) = dbPerNeper * ln(P)

// The defaults describe an empty range, so loops from first to last do nothing. Shares are indexed
// by k - first, not by the bin number itself.
struct Band
{
    int first = 0, last = -1;   // bins
    std::vector<double> shares; // part of each bin inside the band, first..last
    double shareSum = 0.0;
};

// Takes its length from a, so b must be at least as long.
double dot(const std::vector<double>& a, const std::vector<double>& b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += a[i] * b[i];
    return sum;
}
} // namespace

// The spectra are both the starting point and the result. They are overwritten at the very end, so
// an exception or the early return for no fitted bands leaves them as they came.
void BandLevelRefinement::refine(const MagLsDesigner& designer, DecoderSpectra& spectra) const
{
    const int fftSize = spectra.fftSize, numBins = spectra.numBins, numChannels = spectra.numChannels;
    // The taper is indexed by tap up to fftSize in every evaluation. Its default, an empty vector,
    // is rejected here too.
    if ((int) taper.size() != fftSize)
        throw std::invalid_argument("the taper must have one weight per tap of the design's FFT");
    const auto& measurement = designer.getMeasurement();
    const int numDirections = measurement.getNumDirections();
    const double binWidth = designer.getSampleRate() / fftSize;

    std::vector<double> harmonics((size_t) numDirections * (size_t) numChannels);
    for (int q = 0; q < numDirections; ++q)
    {
        const auto& d = measurement.getDirection(q);
        SphericalHarmonics::evaluateSn3d(spectra.order, d.x, d.y, d.z, harmonics.data() + (size_t) q * (size_t) numChannels);
    }
    // Scaled to a sum of 1, so sums over directions below are weighted means and the penalty
    // weights do not depend on how the quadrature is normalised.
    std::vector<double> weights = designer.getWeights();
    double weightSum = 0.0;
    for (auto w : weights)
        weightSum += w;
    for (auto& w : weights)
        w /= weightSum;

    // The fitted bands and the share of each bin (a bin spans half a bin either
    // side of its centre) that lies inside a band.
    std::vector<Band> bands;
    // Each bin counts as held until a band claims part of it. DC stays held because bands start at
    // bin 1 or higher.
    std::vector<bool> held((size_t) numBins, true);
    for (int n = -10; n <= lastBandIndex; ++n)
    {
        const double centre = 1000.0 * std::pow(2.0, n / 3.0);
        if (centre < fromHz)
            continue;
        const double low = centre * std::pow(2.0, -1.0 / 6.0), high = centre * std::pow(2.0, 1.0 / 6.0);
        Band band;
        // A bin covers half a bin width either side of its centre, so these are the bins that
        // contain the band's two edges. For example, at 48 kHz with 1024 taps a bin is 46.875 Hz
        // wide; the 1 kHz band runs from 890.9 to 1122.5 Hz, which gives bins 19 to 24. Bins 20 to
        // 23 have share 1, bin 19 about 0.49 and bin 24 about 0.45, so shareSum is about 4.94.
        band.first = std::max(1, (int) std::floor(low / binWidth + 0.5));
        band.last = std::min(numBins - 1, (int) std::ceil(high / binWidth - 0.5));
        for (int k = band.first; k <= band.last; ++k)
        {
            const double share = std::fmax(0.0, std::fmin(high, (k + 0.5) * binWidth) - std::fmax(low, (k - 0.5) * binWidth)) / binWidth;
            band.shares.push_back(share);
            band.shareSum += share;
            // A bin with even a small part in a band is free to move; one that rounding added with
            // no share stays held.
            if (share > 0.0)
                held[(size_t) k] = false;
        }
        bands.push_back(std::move(band));
    }
    const int numBands = (int) bands.size();
    // Nothing to fit, and the objective below divides by the number of bands.
    if (numBands == 0)
        return;

    // The head's band levels, [ear][band][direction].
    std::vector<double> targets((size_t) (2 * numBands * numDirections));
    for (int ear = 0; ear < 2; ++ear)
        for (int b = 0; b < numBands; ++b)
        {
            const auto& band = bands[(size_t) b];
            double* level = targets.data() + ((size_t) ear * (size_t) numBands + (size_t) b) * (size_t) numDirections;
            for (int k = band.first; k <= band.last; ++k)
            {
                const Complex* h = designer.getMeasuredSpectra(ear, k);
                const double share = band.shares[(size_t) (k - band.first)];
                for (int q = 0; q < numDirections; ++q)
                    level[q] += share * std::norm(h[q]);
            }
            // The floor of 1e-30, or -300 dB, keeps the logarithm finite. The evaluation below
            // applies the same floor, so silence on both sides compares as equal.
            for (int q = 0; q < numDirections; ++q)
                level[q] = dbPerNeper * std::log(std::fmax(level[q] / band.shareSum, 1.0e-30));
        }

    // The designed spectra, [ear][bin][channel], and a scale for the held bins'
    // change: the mean power per bin over the channels.
    const size_t perEar = (size_t) numBins * (size_t) numChannels;
    // The channels of one bin lie next to each other here, unlike in the spectra, because the
    // inner loops sum over channels for a fixed ear and bin. All the spectrum buffers below share
    // this layout.
    std::vector<Complex> designed(2 * perEar);
    double meanPower = 0.0;
    for (int ear = 0; ear < 2; ++ear)
        for (int c = 0; c < numChannels; ++c)
            for (int k = 0; k < numBins; ++k)
            {
                const Complex value = spectra.get(ear, c)[k];
                designed[(size_t) ear * perEar + (size_t) k * (size_t) numChannels + (size_t) c] = value;
                meanPower += std::norm(value);
            }
    // The mean runs over ears and bins, while the channels stay summed. With a holdWeight of 1000,
    // a total squared change of 0.1 % of this power in the held bins adds 1 to the objective.
    meanPower /= 2.0 * numBins;
    const double holdScale = holdWeight / std::fmax(meanPower, 1.0e-30);

    // The time differences are read below about 1.5 kHz (the accuracy check
    // low-passes the ears' cross-correlation there, eighth order): where a fitted
    // bin still counts for them, each direction's interaural cross-spectrum is
    // held to the fit's, weighted by that low-pass.
    // A bin on the edge of two bands is held in the lower one only.
    std::vector<double> timingWeights((size_t) numBins, 0.0);
    std::vector<int> timingBands((size_t) numBins, -1);
    // Runs from the highest band down so that the lowest one writes last and keeps a shared bin.
    // In the 48 kHz example bin 24 belongs to the bands at 1 kHz and 1.26 kHz and ends up with the
    // former; without this its timing penalty would count twice.
    for (int b = numBands - 1; b >= 0; --b)
        for (int k = bands[(size_t) b].first; k <= bands[(size_t) b].last; ++k)
            if (bands[(size_t) b].shares[(size_t) (k - bands[(size_t) b].first)] > 0.0)
                timingBands[(size_t) k] = b;
    for (int k = 0; k < numBins; ++k)
        if (! held[(size_t) k])
        {
            // The weight is one half at 1.5 kHz and falls below 1e-4 near 4.74 kHz (1500 *
            // 10^0.5), where it is set to zero to save the work. Held bins keep weight zero, since
            // their own penalty already fixes them.
            const double lowpass = 1.0 / (1.0 + std::pow(k * binWidth / 1500.0, 8.0));
            timingWeights[(size_t) k] = lowpass > 1.0e-4 ? lowpass : 0.0;
        }
    // Taken from the design, not from the measurement, so the penalty is zero at the start.
    // Entries of bins without a timing weight stay zero and are not read.
    std::vector<Complex> baselineCross((size_t) numDirections * (size_t) numBins);
    double crossScale = 0.0, crossWeightSum = 0.0;
    for (int q = 0; q < numDirections; ++q)
    {
        const double* y = harmonics.data() + (size_t) q * (size_t) numChannels;
        for (int k = 0; k < numBins; ++k)
            if (timingWeights[(size_t) k] > 0.0)
            {
                Complex r[2];
                for (int ear = 0; ear < 2; ++ear)
                {
                    const Complex* f = designed.data() + (size_t) ear * perEar + (size_t) k * (size_t) numChannels;
                    for (int c = 0; c < numChannels; ++c)
                        r[ear] += y[c] * f[c];
                }
                const Complex cross = r[0] * std::conj(r[1]);
                baselineCross[(size_t) q * (size_t) numBins + (size_t) k] = cross;
                crossScale += weights[(size_t) q] * timingWeights[(size_t) k] * std::norm(cross);
                crossWeightSum += weights[(size_t) q] * timingWeights[(size_t) k];
            }
    }
    // Divides by the weighted mean cross-spectrum power, which makes the penalty relative: a
    // change of 10 % in each cross-spectrum costs 0.01 * timingHoldWeight * crossWeightSum. With
    // no timed bins the term vanishes instead of dividing zero by zero.
    const double timingScale = crossWeightSum > 0.0 ? timingHoldWeight * crossWeightSum / std::fmax(crossScale, 1.0e-60) : 0.0;

    DesignFft fft(fftSize);
    const size_t numVariables = 2 * (size_t) numChannels * (size_t) fftSize;
    std::vector<double> delta((size_t) fftSize);
    std::vector<Complex> bins((size_t) numBins);
    std::vector<Complex> current(2 * perEar), gradient(2 * perEar);
    size_t widestBand = 0;
    for (const auto& band : bands)
        widestBand = std::max(widestBand, band.shares.size());
    // Holds one direction's responses in one band at a time. The gradient steps reuse them, so
    // they must be filled for both ears first.
    std::vector<Complex> responses[2] = { std::vector<Complex>(widestBand), std::vector<Complex>(widestBand) };

    // Objective and gradient at x, the change in time ([ear][channel][tap]).
    auto evaluate = [&](const std::vector<double>& x, std::vector<double>& gradientOut)
    {
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < numChannels; ++c)
            {
                const double* change = x.data() + ((size_t) ear * (size_t) numChannels + (size_t) c) * (size_t) fftSize;
                // The taper is applied here and not to x, so a tap with weight 0 cannot alter the
                // filters whatever value x has there.
                for (int n = 0; n < fftSize; ++n)
                    delta[(size_t) n] = taper[(size_t) n] * change[n];
                fft.forward(delta.data(), fftSize, bins.data());
                for (int k = 0; k < numBins; ++k)
                {
                    const size_t index = (size_t) ear * perEar + (size_t) k * (size_t) numChannels + (size_t) c;
                    current[index] = designed[index] + bins[(size_t) k];
                }
            }
        std::fill(gradient.begin(), gradient.end(), Complex());

        double objective = 0.0;
        // The division recovers the bin from the flat index: with 16 channels, an offset of 35
        // within an ear is bin 2, channel 3. The complex gradient holds the derivative by the real
        // part plus i times that by the imaginary part, so |c|^2 gives 2c.
        for (size_t i = 0; i < current.size(); ++i)
            if (held[(i % perEar) / (size_t) numChannels])
            {
                const Complex change = current[i] - designed[i];
                objective += holdScale * std::norm(change);
                gradient[i] += 2.0 * holdScale * change;
            }

        for (int b = 0; b < numBands; ++b)
        {
            const auto& band = bands[(size_t) b];
            const double perBand = 1.0 / numBands;
            for (int q = 0; q < numDirections; ++q)
            {
                const double* y = harmonics.data() + (size_t) q * (size_t) numChannels;
                double errors[2], powers[2];
                for (int ear = 0; ear < 2; ++ear)
                {
                    double power = 0.0;
                    for (int k = band.first; k <= band.last; ++k)
                    {
                        const Complex* f = current.data() + (size_t) ear * perEar + (size_t) k * (size_t) numChannels;
                        double re = 0.0, im = 0.0;
                        for (int c = 0; c < numChannels; ++c)
                        {
                            re += y[c] * f[c].real();
                            im += y[c] * f[c].imag();
                        }
                        responses[ear][(size_t) (k - band.first)] = { re, im };
                        power += band.shares[(size_t) (k - band.first)] * (re * re + im * im);
                    }
                    powers[ear] = std::fmax(power / band.shareSum, 1.0e-30);
                    errors[ear] = dbPerNeper * std::log(powers[ear]) -
                                  targets[((size_t) ear * (size_t) numBands + (size_t) b) * (size_t) numDirections + (size_t) q];
                }
                // Needs both ears' responses, hence its place after the loop over ears. Unlike the
                // level terms it is not divided by the number of bands.
                for (int k = band.first; k <= band.last; ++k)
                    if (timingWeights[(size_t) k] > 0.0 && timingBands[(size_t) k] == b)
                    {
                        const Complex left = responses[0][(size_t) (k - band.first)], right = responses[1][(size_t) (k - band.first)];
                        const Complex change = left * std::conj(right) - baselineCross[(size_t) q * (size_t) numBins + (size_t) k];
                        const double scale = timingScale * weights[(size_t) q] * timingWeights[(size_t) k];
                        objective += scale * std::norm(change);
                        // Derivatives of |L R* - B|^2 in the same convention: 2 (L R* - B) R for
                        // the left ear and 2 conj(L R* - B) L for the right.
                        const Complex towardsLeft = 2.0 * scale * change * right, towardsRight = 2.0 * scale * std::conj(change) * left;
                        Complex* gl = gradient.data() + (size_t) k * (size_t) numChannels;
                        Complex* gr = gradient.data() + perEar + (size_t) k * (size_t) numChannels;
                        for (int c = 0; c < numChannels; ++c)
                        {
                            gl[c] += towardsLeft * y[c];
                            gr[c] += towardsRight * y[c];
                        }
                    }

                const double w = weights[(size_t) q] * perBand;
                const double ild = errors[0] - errors[1];
                // Squares for the ears' levels; for the ILD a pseudo-Huber loss,
                // squares below the softness and absolute values above it.
                const double root = std::sqrt(1.0 + (ild / ildSoftnessDb) * (ild / ildSoftnessDb));
                // The derivative of the loss by the ILD error; its size stays below the softness.
                // With a softness of 0.5 dB, an error of 0.5 dB gives 0.35 and one of 5 dB gives
                // 0.498, so large errors pull hardly harder than moderate ones.
                const double slopeIld = ild / root;
                objective += w * (ildWeight * ildSoftnessDb * ildSoftnessDb * (root - 1.0) +
                                  0.25 * levelWeight * (errors[0] * errors[0] + errors[1] * errors[1]));
                // The ILD is left minus right, so its slope enters the right ear with the opposite
                // sign.
                const double slopes[2] = { w * (0.5 * levelWeight * errors[0] + ildWeight * slopeIld),
                                           w * (0.5 * levelWeight * errors[1] - ildWeight * slopeIld) };
                for (int ear = 0; ear < 2; ++ear)
                {
                    // Chain rule from dB to the response: dbPerNeper / P for the logarithm, then 2
                    // * share * response / shareSum for the band power. The share and the response
                    // follow per bin below.
                    const double perPower = slopes[ear] * dbPerNeper / powers[ear] * 2.0 / band.shareSum;
                    for (int k = band.first; k <= band.last; ++k)
                    {
                        const Complex scaled =
                            perPower * band.shares[(size_t) (k - band.first)] * responses[ear][(size_t) (k - band.first)];
                        Complex* g = gradient.data() + (size_t) ear * perEar + (size_t) k * (size_t) numChannels;
                        for (int c = 0; c < numChannels; ++c)
                            g[c] += scaled * y[c];
                    }
                }
            }
        }

        // Back to time: d/dx_n of a bin's real and imaginary part is the cosine and
        // minus the sine of its phase at n, so the gradient is Re sum_k G_k e^{i w_k n},
        // an inverse transform with DC and Nyquist counted once.
        gradientOut.assign(numVariables, 0.0);
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < numChannels; ++c)
            {
                for (int k = 0; k < numBins; ++k)
                    bins[(size_t) k] = gradient[(size_t) ear * perEar + (size_t) k * (size_t) numChannels + (size_t) c];
                bins[0] *= 2.0;
                bins[(size_t) (numBins - 1)] *= 2.0;
                fft.inverse(bins.data(), delta.data());
                double* out = gradientOut.data() + ((size_t) ear * (size_t) numChannels + (size_t) c) * (size_t) fftSize;
                // The factor 0.5 * fftSize undoes the inverse's scaling and its double count of
                // the inner bins, which is why the two end bins were doubled above. The taper
                // appears again because x passes through it on the way in; leaving it out would
                // make the gradient disagree with the objective.
                for (int n = 0; n < fftSize; ++n)
                    out[n] = 0.5 * fftSize * delta[(size_t) n] * taper[(size_t) n];
            }
        return objective;
    };

    // Limited-memory BFGS with a backtracking line search, a fixed number of
    // steps (the design is deterministic).
    constexpr int memory = 8;
    std::vector<double> x(numVariables, 0.0), g, trialGradient;
    double objective = evaluate(x, g);
    std::deque<std::vector<double>> steps, changes;
    std::deque<double> curvatures;
    std::vector<double> direction(numVariables), trial(numVariables);
    std::vector<double> alphas;

    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        direction = g;
        alphas.assign(steps.size(), 0.0);
        // First half of the two-loop recursion, newest pair to oldest. The second half must run
        // the other way and reuse these alphas.
        for (int i = (int) steps.size() - 1; i >= 0; --i)
        {
            alphas[(size_t) i] = dot(steps[(size_t) i], direction) / curvatures[(size_t) i];
            for (size_t j = 0; j < numVariables; ++j)
                direction[j] -= alphas[(size_t) i] * changes[(size_t) i][j];
        }
        // Once there is history, s.y / y.y of the newest pair estimates the inverse curvature and
        // gives the step a sensible length.
        double scale;
        if (steps.empty())
        {
            // The first step: small against the filters (the designed taps are of
            // the order of the spectra's RMS / sqrt(fftSize)).
            const double norm = std::sqrt(dot(g, g));
            scale = norm > 0.0 ? 1.0e-3 * std::sqrt(meanPower / numChannels) / norm : 0.0;
        }
        else
            scale = curvatures.back() / dot(changes.back(), changes.back());
        for (auto& d : direction)
            d *= scale;
        for (size_t i = 0; i < steps.size(); ++i)
        {
            const double beta = dot(changes[i], direction) / curvatures[i];
            for (size_t j = 0; j < numVariables; ++j)
                direction[j] += (alphas[i] - beta) * steps[i][j];
        }
        for (auto& d : direction)
            d = -d;

        const double slope = dot(g, direction);
        // Written as a negation so that a NaN slope also stops the loop. A zero gradient ends here
        // too and leaves the design as it was.
        if (! (slope < 0.0))
            break;
        double step = 1.0, trialObjective = 0.0;
        bool accepted = false;
        // Halves the step until the objective falls by at least a small part of what the slope
        // promises. The last try is at 2^-29, about 2e-9 of the full step, and each try costs a
        // full evaluation.
        for (int tries = 0; tries < 30; ++tries)
        {
            for (size_t j = 0; j < numVariables; ++j)
                trial[j] = x[j] + step * direction[j];
            trialObjective = evaluate(trial, trialGradient);
            if (trialObjective <= objective + 1.0e-4 * step * slope)
            {
                accepted = true;
                break;
            }
            step *= 0.5;
        }
        // x and g still describe the last accepted point, but `current` holds the rejected trial;
        // the evaluation after the loop puts that right.
        if (! accepted)
            break;

        std::vector<double> s(numVariables), yv(numVariables);
        for (size_t j = 0; j < numVariables; ++j)
        {
            s[j] = trial[j] - x[j];
            yv[j] = trialGradient[j] - g[j];
        }
        const double curvature = dot(s, yv);
        x = trial;
        g = trialGradient;
        objective = trialObjective;
        // The line search does not ensure positive curvature. A pair without it could turn the
        // next direction uphill, and the recursion divides by this value, so the pair is dropped
        // while the step itself is kept.
        if (curvature > 1.0e-300)
        {
            steps.push_back(std::move(s));
            changes.push_back(std::move(yv));
            curvatures.push_back(curvature);
            // The three queues are matched by index and must be trimmed together.
            if ((int) steps.size() > memory)
            {
                steps.pop_front();
                changes.pop_front();
                curvatures.pop_front();
            }
        }
    }
    evaluate(x, g); // leaves `current` at the result
    // Held bins are written back as well, with whatever small change their penalty let through.
    for (int ear = 0; ear < 2; ++ear)
        for (int c = 0; c < numChannels; ++c)
            for (int k = 0; k < numBins; ++k)
                spectra.get(ear, c)[k] = current[(size_t) ear * perEar + (size_t) k * (size_t) numChannels + (size_t) c];
}
