/*
 * Turns measured head responses into binaural decoder filters, one spectrum per ear and harmonic
 * channel. The MagLsDesigner constructor transforms every response once and derives from the
 * result what each design shares: mirrored spectra, equalisation and onsets. design() only reads
 * that state: it builds a projection from directions to channels, then walks the bins upward, each
 * magnitude-only bin starting from the decoder left by the bin below. Mirroring, the covariance
 * mix and the equalisation then follow in that order. The MagLsGrid functions rate a measurement
 * grid beforehand, giving its weights and the order it can carry.
 */
#include "design/MagLsDesign.h"
#include "engine/Ambisonics.h"

#include "design/DesignFft.h"
#include "design/SphericalHarmonics.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace
{
constexpr double pi = Ambisonics::pi;

// Largest boost and cut of the diffuse-field equalisation.
constexpr double equalisationLimitDb = 12.0;

// Hermitian 2x2 matrices and the ear mix of the covariance constraint.
using Matrix2c = Eigen::Matrix2cd;

// Lower Cholesky factor of a Hermitian positive definite 2x2 matrix.
Matrix2c choleskyLower(const Matrix2c& a)
{
    // Reads only the real parts of the diagonal and a(1, 0), never a(0, 1), so a caller has to
    // fill the lower off-diagonal entry.
    Matrix2c l = Matrix2c::Zero();
    // The floor keeps the division below finite for a silent ear: a zero matrix gives 1e-150 on
    // the diagonal rather than 0.
    const double l00 = std::sqrt(std::fmax(a(0, 0).real(), 1.0e-300));
    l(0, 0) = l00;
    l(1, 0) = a(1, 0) / l00;
    // What is left of the second ear's power once the part coherent with the first is taken out.
    // For fully coherent ears such as [[4, 2], [2, 1]] it is 1 - 1 = 0, and rounding may push it
    // below 0, hence the floor before the square root.
    const double rest = a(1, 1).real() - std::norm(l(1, 0));
    l(1, 1) = std::sqrt(std::fmax(rest, 1.0e-300));
    return l;
}

// The mix M with M * decoded * M^H = target that changes the decoded ear signals
// least (optimal mixing with the identity as prototype): M = Ky P Kx^-1, P = V U^H
// from the singular value decomposition Kx^H Ky = U S V^H.
Matrix2c computeCovarianceMix(const Matrix2c& decoded, const Matrix2c& target)
{
    // Fully coherent or silent ears make the decoded matrix singular, and Kx has to be inverted.
    // The mix meets the target exactly for the loaded matrix, so the true decoded signals miss it
    // by about a billionth of their power.
    const double loading = 1.0e-9 * (decoded(0, 0).real() + decoded(1, 1).real());
    Matrix2c regularised = decoded;
    regularised(0, 0) += loading;
    regularised(1, 1) += loading;

    const Matrix2c kx = choleskyLower(regularised);
    const Matrix2c ky = choleskyLower(target);
    // Every unitary P would satisfy the constraint, because P P^H cancels in M * decoded * M^H;
    // the decomposition picks the one that alters the signals least. If target equals decoded, Kx
    // and Ky agree, P becomes the identity and so, up to the loading, does the mix.
    const Eigen::JacobiSVD<Matrix2c> svd(kx.adjoint() * ky, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Matrix2c unitary = svd.matrixV() * svd.matrixU().adjoint();
    return ky * unitary * kx.inverse();
}
} // namespace

// Keeps a reference to the measurement, not a copy, so the measurement has to outlive the
// designer. The weights need one entry per direction. An FFT size of 512 gives 257 bins, 0 to 256.
MagLsDesigner::MagLsDesigner(const MeasuredHrirs& hrirs, std::vector<double> quadratureWeights, int size)
    : measurement(hrirs), weights(std::move(quadratureWeights)), fftSize(size), numBins(size / 2 + 1),
      numDirections(hrirs.getNumDirections()), sampleRate(hrirs.getSampleRate())
{
    if (hrirs.getLength() > fftSize)
        throw std::invalid_argument("the responses are longer than the design's FFT");

    DesignFft fft(fftSize);
    std::vector<std::complex<double>> spectrum((size_t) numBins);
    spectra.assign((size_t) (2 * numBins * numDirections), {});
    for (int ear = 0; ear < 2; ++ear)
        for (int q = 0; q < numDirections; ++q)
        {
            fft.forward(hrirs.getResponse(q, ear), hrirs.getLength(), spectrum.data());
            // Direction is the innermost index, so a fit at one bin reads its directions in one
            // contiguous run. With 257 bins and 100 directions, ear 1, bin 2, direction 3 sits at
            // (257 + 2) * 100 + 3 = 25903.
            for (int k = 0; k < numBins; ++k)
                spectra[((size_t) ear * (size_t) numBins + (size_t) k) * (size_t) numDirections + (size_t) q] = spectrum[(size_t) k];
        }

    if (hrirs.isGridMirrorSymmetric())
    {
        // Filled for a mirror-symmetric grid only. design() takes an empty array as the sign that
        // a symmetric design is impossible.
        mirroredSpectra.assign((size_t) (numBins * numDirections), {});
        for (int k = 0; k < numBins; ++k)
            for (int q = 0; q < numDirections; ++q)
                mirroredSpectra[(size_t) k * (size_t) numDirections + (size_t) q] =
                    spectra[(size_t) k * (size_t) numDirections + (size_t) hrirs.getMirror(q)];
    }

    // Needs the spectra filled above. The onsets come from the time responses alone and don't
    // depend on this step.
    computeEqualisation();
    computeOnsets();
}

void MagLsDesigner::computeOnsets()
{
    // Where each response first reaches a tenth of its peak.
    onsets.assign((size_t) (2 * numDirections), 0.0);
    for (int ear = 0; ear < 2; ++ear)
        for (int q = 0; q < numDirections; ++q)
        {
            const double* h = measurement.getResponse(q, ear);
            double peak = 0.0;
            for (int i = 0; i < measurement.getLength(); ++i)
                peak = std::fmax(peak, std::fabs(h[i]));
            int first = 0;
            // Stops at the peak at the latest. With a peak of 0.8 the threshold is 0.08, so
            // samples 0.01, 0.05, 0.2 give onset 2. An all-zero response stops at once with onset
            // 0, because 0 < 0 is false.
            while (first < measurement.getLength() && std::fabs(h[first]) < 0.1 * peak)
                ++first;
            onsets[(size_t) (ear * numDirections + q)] = first;
        }
}

const std::complex<double>* MagLsDesigner::getTarget(int ear, int bin, bool symmetric) const
{
    // Only the right ear changes in the symmetric case, where it reads the left ear's responses
    // from the mirrored directions. This array has no ear index, unlike the one below.
    if (symmetric && ear == 1)
        return mirroredSpectra.data() + (size_t) bin * (size_t) numDirections;
    return spectra.data() + ((size_t) ear * (size_t) numBins + (size_t) bin) * (size_t) numDirections;
}

void MagLsDesigner::computeEqualisation()
{
    // Diffuse-field power: the quadrature mean over the sphere of both ears' power.
    double weightSum = 0.0;
    for (auto w : weights)
        weightSum += w;

    std::vector<double> power((size_t) numBins, 0.0);
    for (int k = 0; k < numBins; ++k)
    {
        double sum = 0.0;
        for (int ear = 0; ear < 2; ++ear)
        {
            // Takes both measured ears even when the grid is symmetric, so one equalisation serves
            // symmetric and unsymmetric designs alike.
            const auto* h = getTarget(ear, k, false);
            for (int q = 0; q < numDirections; ++q)
                sum += weights[(size_t) q] * std::norm(h[q]);
        }
        // The 2 averages the ears, and dividing by the weight sum makes the result independent of
        // how the weights are scaled.
        power[(size_t) k] = sum / (2.0 * weightSum);
    }

    // Third-octave smoothing of the power, then the inverse magnitude, limited.
    std::vector<double> logMagnitude((size_t) numBins);
    equalisationMagnitude.assign((size_t) numBins, 1.0);
    for (int k = 0; k < numBins; ++k)
    {
        // The window spans a sixth of an octave to each side. Bin 10 covers 8.9 to 11.2, so bins 9
        // to 11 are averaged; bin 1 covers only itself, as does bin 0. Near the top the window is
        // cut off at the last bin.
        const double low = k * std::pow(2.0, -1.0 / 6.0), high = k * std::pow(2.0, 1.0 / 6.0);
        double sum = 0.0;
        int count = 0;
        for (int j = (int) std::ceil(low); j <= (int) std::floor(high) && j < numBins; ++j)
        {
            sum += power[(size_t) j];
            ++count;
        }
        const double smoothed = count > 0 ? sum / count : power[(size_t) k];
        // Power to inverse gain: a smoothed power of 0.25 gives +6 dB, a factor of 2, while 0.01
        // would give +20 dB and is held at +12. The floor avoids the logarithm of zero, and such a
        // bin also ends at the upper limit.
        double gainDb = -10.0 * std::log10(std::fmax(smoothed, 1.0e-30));
        gainDb = std::fmax(-equalisationLimitDb, std::fmin(equalisationLimitDb, gainDb));
        // Natural logarithm of the gain, since the cepstrum step below reverses it with exp.
        logMagnitude[(size_t) k] = gainDb * std::log(10.0) / 20.0;
        equalisationMagnitude[(size_t) k] = std::exp(logMagnitude[(size_t) k]);
    }

    // Minimum phase from the real cepstrum: fold the cepstrum of log|EQ| onto
    // positive times and exponentiate its spectrum.
    DesignFft fft(fftSize);
    std::vector<std::complex<double>> spectrum((size_t) numBins);
    for (int k = 0; k < numBins; ++k)
        spectrum[(size_t) k] = logMagnitude[(size_t) k];
    std::vector<double> cepstrum((size_t) fftSize);
    fft.inverse(spectrum.data(), cepstrum.data());
    // Times 0 and fftSize / 2 are their own mirror images, so they are neither doubled nor
    // cleared. For size 8, times 1 to 3 are doubled, 5 to 7 cleared, 0 and 4 kept. The real part
    // of the spectrum, the log magnitude, survives this folding, and the imaginary part becomes
    // the minimum phase.
    for (int n = 1; n < fftSize / 2; ++n)
    {
        cepstrum[(size_t) n] *= 2.0;
        cepstrum[(size_t) (fftSize - n)] = 0.0;
    }
    fft.forward(cepstrum.data(), fftSize, spectrum.data());
    equalisation.resize((size_t) numBins);
    for (int k = 0; k < numBins; ++k)
        equalisation[(size_t) k] = std::exp(spectrum[(size_t) k]);
}

std::vector<double> MagLsDesigner::getSmoothedMagnitudes(int ear, int bin, bool symmetric, double octaves) const
{
    std::vector<double> magnitudes((size_t) numDirections, 0.0);
    // Half the width goes to each side of the bin: a third of an octave around bin 100 reaches
    // from 89.1 to 112.2, so bins 90 to 112 are used.
    const double halfWidth = std::pow(2.0, 0.5 * octaves);
    int first = (int) std::ceil(bin / halfWidth), last = (int) std::floor(bin * halfWidth);
    // Bin 0 stays out of the average, and the bin itself is always in it. The bin asked for must
    // be at least 1, or the window would be empty; design() calls this only for magnitude-only
    // bins, which start at 1.
    first = std::max(1, std::min(first, bin));
    last = std::min(numBins - 1, std::max(last, bin));
    for (int k = first; k <= last; ++k)
    {
        const auto* h = getTarget(ear, k, symmetric);
        for (int q = 0; q < numDirections; ++q)
            magnitudes[(size_t) q] += std::norm(h[q]);
    }
    // The mean is taken over power: magnitudes 1 and 3 give sqrt(5), about 2.24, not 2.
    for (auto& m : magnitudes)
        m = std::sqrt(m / (last - first + 1));
    return magnitudes;
}

DecoderSpectra MagLsDesigner::design(const DesignSettings& settings) const
{
    if (settings.order < 1 || settings.order > SphericalHarmonics::maxOrder)
        throw std::invalid_argument("order out of range");
    if (settings.symmetric && mirroredSpectra.empty())
        throw std::invalid_argument("a symmetric design needs a grid that is symmetric left/right");

    const int numChannels = SphericalHarmonics::getNumChannels(settings.order);
    const size_t numQ = (size_t) numDirections;

    // Harmonics of every direction, [direction][channel].
    std::vector<double> harmonics(numQ * (size_t) numChannels);
    for (int q = 0; q < numDirections; ++q)
    {
        const auto& d = measurement.getDirection(q);
        SphericalHarmonics::evaluateSn3d(settings.order, d.x, d.y, d.z, harmonics.data() + (size_t) q * (size_t) numChannels);
    }

    // Weighted least squares: F = (Y^T W Y)^-1 Y^T W H = projection * H.
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(numChannels, numChannels);
    Eigen::MatrixXd weightedHarmonics(numChannels, numDirections);
    for (int q = 0; q < numDirections; ++q)
    {
        const double* y = harmonics.data() + (size_t) q * (size_t) numChannels;
        for (int a = 0; a < numChannels; ++a)
        {
            // The same weights enter here and in the Gram matrix, so their overall scale cancels
            // in the fit.
            weightedHarmonics(a, q) = weights[(size_t) q] * y[a];
            for (int b = 0; b < numChannels; ++b)
                gram(a, b) += weights[(size_t) q] * y[a] * y[b];
        }
    }
    std::vector<double> projection(numQ * (size_t) numChannels); // [channel][direction]
    auto fillProjection = [&](const Eigen::MatrixXd& normalMatrix, const Eigen::MatrixXd& weightedBasis, std::vector<double>& out)
    {
        // Solving against the identity gives the inverse once, after which fitting a target costs
        // only one product per channel and direction. Both inputs are real, so the projection is
        // real too and can serve real and imaginary parts separately.
        const Eigen::MatrixXd inverse = normalMatrix.ldlt().solve(Eigen::MatrixXd::Identity(numChannels, numChannels));
        for (int c = 0; c < numChannels; ++c)
            for (int q = 0; q < numDirections; ++q)
            {
                double sum = 0.0;
                for (int a = 0; a < numChannels; ++a)
                    sum += inverse(c, a) * weightedBasis(a, q);
                out[(size_t) c * numQ + (size_t) q] = sum;
            }
    };
    // Tikhonov: a multiple of the identity scaled to the matrix's mean diagonal.
    auto regularise = [&](Eigen::MatrixXd& normalMatrix)
    {
        if (settings.regularisation > 0.0)
        {
            // Scaling by the mean diagonal makes the setting independent of the weights' scale:
            // 0.01 with a mean diagonal of 0.5 adds 0.005 to each diagonal entry.
            const double loading = settings.regularisation * normalMatrix.trace() / numChannels;
            for (int a = 0; a < numChannels; ++a)
                normalMatrix(a, a) += loading;
        }
    };
    {
        // The loading goes onto a copy because the covariance step below needs the plain Gram
        // matrix to compute the energy that is really decoded.
        Eigen::MatrixXd normalMatrix = gram;
        regularise(normalMatrix);
        fillProjection(normalMatrix, weightedHarmonics, projection);
    }

    DecoderSpectra result;
    result.order = settings.order;
    result.numChannels = numChannels;
    result.fftSize = fftSize;
    result.numBins = numBins;
    result.bins.assign((size_t) (2 * numChannels * numBins), {});

    std::vector<double> targetRe(numQ), targetIm(numQ);
    std::vector<double> decoderRe((size_t) numChannels), decoderIm((size_t) numChannels);
    std::vector<double> balancedProjection(settings.levelBalance > 0.0 ? projection.size() : 0);
    // fitTarget reads whichever projection this points to, so every bin sets it before fitting.
    // The balanced one has storage only when levelBalance is above 0.
    const double* activeProjection = projection.data();

    auto fitTarget = [&]()
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const double* p = activeProjection + (size_t) c * numQ;
            double re = 0.0, im = 0.0;
            for (size_t q = 0; q < numQ; ++q)
            {
                re += p[q] * targetRe[q];
                im += p[q] * targetIm[q];
            }
            decoderRe[(size_t) c] = re;
            decoderIm[(size_t) c] = im;
        }
    };

    // Projection of the level-balanced fit of one bin: (Y^T V Y)^-1 Y^T V with
    // v_q = w_q / (m_q^2 + balance * mean m^2) for the magnitudes m fitted.
    auto makeBalancedProjection = [&](const std::vector<double>& m)
    {
        double weightSum = 0.0, meanPower = 0.0;
        for (size_t q = 0; q < numQ; ++q)
        {
            weightSum += weights[q];
            meanPower += weights[q] * m[q] * m[q];
        }
        meanPower /= weightSum;

        Eigen::MatrixXd balancedGram = Eigen::MatrixXd::Zero(numChannels, numChannels);
        Eigen::MatrixXd weighted(numChannels, numDirections);
        for (int q = 0; q < numDirections; ++q)
        {
            // The balance term limits how far a quiet direction can rise. With balance 0.1 and
            // mean power 1, magnitude 2 gets w / 4.1 and magnitude 0.1 gets w / 0.11, about 37
            // times as much; magnitude 0 gets w / 0.1.
            const double v = weights[(size_t) q] / (m[(size_t) q] * m[(size_t) q] + settings.levelBalance * meanPower);
            const double* y = harmonics.data() + (size_t) q * (size_t) numChannels;
            for (int a = 0; a < numChannels; ++a)
            {
                weighted(a, q) = v * y[a];
                for (int b = 0; b < numChannels; ++b)
                    balancedGram(a, b) += v * y[a] * y[b];
            }
        }
        regularise(balancedGram);
        fillProjection(balancedGram, weighted, balancedProjection);
    };

    // Magnitude iterations from the decoder held in decoderRe / decoderIm: the
    // fit of the bin below (or of the previous iteration) lends its phase to the
    // measured magnitudes.
    auto iterateMagnitudes = [&](const std::vector<double>& fitted)
    {
        for (int iteration = 0; iteration < settings.iterations; ++iteration)
        {
            for (size_t q = 0; q < numQ; ++q)
            {
                const double* y = harmonics.data() + q * (size_t) numChannels;
                double re = 0.0, im = 0.0;
                for (int c = 0; c < numChannels; ++c)
                {
                    re += y[c] * decoderRe[(size_t) c];
                    im += y[c] * decoderIm[(size_t) c];
                }
                const double reconstructed = std::sqrt(re * re + im * im);
                // Keeps the phase of the current fit and replaces its magnitude: a fit of 3 + 4i
                // with a measured magnitude of 2 becomes 1.2 + 1.6i. A direction where the fit
                // vanishes has no phase to lend and takes phase 0 instead of a division by zero.
                if (reconstructed > 1.0e-300)
                {
                    targetRe[q] = fitted[q] * re / reconstructed;
                    targetIm[q] = fitted[q] * im / reconstructed;
                }
                else
                {
                    targetRe[q] = fitted[q];
                    targetIm[q] = 0.0;
                }
            }
            fitTarget();
        }
    };

    // The early/late split: per ear the onset times of the two parts (near the
    // earliest and the latest onsets, a twentieth of the directions left out at
    // each end) and each direction's share of the late part, rising over the
    // middle quarter between them so that few directions are shared.
    constexpr double splitOutlierFraction = 0.05, splitRampSteepness = 4.0;
    std::vector<std::complex<double>> earlyPart((size_t) numChannels), latePart((size_t) numChannels), sum((size_t) numChannels);
    std::vector<double> lateShare(numQ), partMagnitudes(numQ);
    double earlyTime = 0.0, lateTime = 0.0;
    bool splitStarted = false;

    // A symmetric design fits the left ear only; the right ear's bins stay zero until
    // mirrorLeftEar fills them.
    const int numDesignedEars = settings.symmetric ? 1 : 2;
    std::vector<double> magnitudes(numQ);
    for (int ear = 0; ear < numDesignedEars; ++ear)
    {
        std::fill(decoderRe.begin(), decoderRe.end(), 0.0);
        std::fill(decoderIm.begin(), decoderIm.end(), 0.0);
        // The two parts still hold the previous ear's filters here, so the first magnitude-only
        // bin of this ear must seed them afresh from its own complex fit.
        splitStarted = false;
        if (settings.earlyLateSplit)
        {
            const auto first = onsets.begin() + (std::ptrdiff_t)((size_t) ear * numQ);
            std::vector<double> sorted(first, first + (std::ptrdiff_t) numQ);
            std::sort(sorted.begin(), sorted.end());
            // Rounded down: 50 directions leave out 2 at each end, so the times come from
            // sorted[2] and sorted[47]. Fewer than 20 directions leave out none.
            const size_t outliers = (size_t) (splitOutlierFraction * (double) numQ);
            earlyTime = sorted[outliers];
            lateTime = sorted[numQ - 1 - outliers];
            for (size_t q = 0; q < numQ; ++q)
            {
                // With early time 20 and late time 60, an onset of 40 is shared half and half,
                // onsets up to 35 belong wholly to the early part and those from 45 on to the late
                // one. The lower bound of 1 covers equal times, where a direction at that onset
                // gets position 0 and goes to the early part.
                const double position = (onsets[(size_t) ear * numQ + q] - earlyTime) / std::fmax(1.0, lateTime - earlyTime);
                lateShare[q] = std::clamp(0.5 + splitRampSteepness * (position - 0.5), 0.0, 1.0);
            }
        }

        // The bins have to run upward, because a magnitude-only bin takes its starting phase from
        // the fit just below it.
        for (int k = 0; k < numBins; ++k)
        {
            const auto* h = getTarget(ear, k, false);
            // Bin 0 is always a complex fit, so there is a starting decoder even with a cutoff of
            // 0. At 48 kHz and size 512 the bins are 93.75 Hz apart, and a cutoff of 2000 Hz makes
            // bin 22 (2062.5 Hz) the first magnitude-only one.
            const bool magnitudeOnly = k > 0 && getBinFrequency(k) >= settings.cutoffHz;

            if (! magnitudeOnly)
            {
                // Complex least squares of the measured responses.
                activeProjection = projection.data();
                for (size_t q = 0; q < numQ; ++q)
                {
                    targetRe[q] = h[q].real();
                    targetIm[q] = h[q].imag();
                }
                fitTarget();
            }
            else
            {
                if (settings.magnitudeSmoothingOctaves > 0.0)
                    magnitudes = getSmoothedMagnitudes(ear, k, false, settings.magnitudeSmoothingOctaves);
                else
                    for (size_t q = 0; q < numQ; ++q)
                        magnitudes[q] = std::abs(h[q]);

                if (settings.levelBalance > 0.0)
                {
                    // Built once per bin from the whole magnitudes; the early part, the late part
                    // and their sum are all fitted with it.
                    makeBalancedProjection(magnitudes);
                    activeProjection = balancedProjection.data();
                }
                else
                    activeProjection = projection.data();

                if (! settings.earlyLateSplit)
                    iterateMagnitudes(magnitudes);
                else
                {
                    const double omega = 2.0 * pi * k / fftSize;
                    if (! splitStarted)
                    {
                        // Both parts start from the fit below the cutoff, each
                        // seen from its own time.
                        splitStarted = true;
                        for (int c = 0; c < numChannels; ++c)
                        {
                            const std::complex<double> f(decoderRe[(size_t) c], decoderIm[(size_t) c]);
                            // Advancing by the part's onset takes its delay out of the phase. The
                            // parts are carried from bin to bin in this form, and the delay is put
                            // back with each bin's own omega, so an onset of 32 samples at size
                            // 512 turns the phase by pi / 8 per bin.
                            earlyPart[(size_t) c] = f * std::polar(1.0, omega * earlyTime);
                            latePart[(size_t) c] = f * std::polar(1.0, omega * lateTime);
                        }
                    }
                    std::fill(sum.begin(), sum.end(), std::complex<double>());
                    for (int late = 0; late < 2; ++late)
                    {
                        auto& part = late != 0 ? latePart : earlyPart;
                        // The shares split power, hence the square root: a late share of 0.25
                        // scales the magnitudes by 0.5 and 0.87, whose squares add up to 1.
                        for (size_t q = 0; q < numQ; ++q)
                            partMagnitudes[q] = magnitudes[q] * std::sqrt(late != 0 ? lateShare[q] : 1.0 - lateShare[q]);
                        for (int c = 0; c < numChannels; ++c)
                        {
                            // iterateMagnitudes works in place on decoderRe and decoderIm, so each
                            // part is loaded into them, refined and copied back.
                            decoderRe[(size_t) c] = part[(size_t) c].real();
                            decoderIm[(size_t) c] = part[(size_t) c].imag();
                        }
                        iterateMagnitudes(partMagnitudes);
                        const auto delay = std::polar(1.0, -omega * (late != 0 ? lateTime : earlyTime));
                        for (int c = 0; c < numChannels; ++c)
                        {
                            part[(size_t) c] = { decoderRe[(size_t) c], decoderIm[(size_t) c] };
                            sum[(size_t) c] += part[(size_t) c] * delay;
                        }
                    }
                    // Where both parts overlap they interfere; iterating the sum on
                    // the whole magnitudes restores the levels and keeps the timing
                    // its phase carries.
                    for (int c = 0; c < numChannels; ++c)
                    {
                        decoderRe[(size_t) c] = sum[(size_t) c].real();
                        decoderIm[(size_t) c] = sum[(size_t) c].imag();
                    }
                    iterateMagnitudes(magnitudes);
                }
            }

            for (int c = 0; c < numChannels; ++c)
                result.get(ear, c)[k] = { decoderRe[(size_t) c], decoderIm[(size_t) c] };
        }
    }

    // A symmetric head's right ear is its left ear mirrored.
    auto mirrorLeftEar = [&]
    {
        for (int c = 0; c < numChannels; ++c)
        {
            // Swapping left and right either keeps a real harmonic or negates it, so one sign per
            // channel yields the right ear without another fit.
            const double sign = SphericalHarmonics::getMirrorSign(c);
            for (int k = 0; k < numBins; ++k)
                result.get(1, c)[k] = sign * result.get(0, c)[k];
        }
    };
    if (settings.symmetric)
        mirrorLeftEar();

    if (settings.covarianceConstraint)
    {
        double weightSum = 0.0;
        for (auto w : weights)
            weightSum += w;

        for (int k = 0; k < numBins; ++k)
        {
            // Leave the complex fit below the cutoff (and its time differences)
            // alone; fade the constraint in over the half octave below it.
            const double octavesBelowCutoff = std::log2(settings.cutoffHz / std::max(getBinFrequency(k), 1.0));
            // Full strength from the cutoff upward, none from half an octave below it. With a
            // cutoff of 2000 Hz, 1682 Hz is a quarter octave below and gets 0.5, and 1414 Hz gets
            // 0. The frequency is held at 1 Hz or more above so that bin 0 doesn't divide by zero.
            const double strength = std::fmax(0.0, std::fmin(1.0, 1.0 - 2.0 * octavesBelowCutoff));
            if (strength <= 0.0)
                continue;

            // Target: the measured (or mirrored) responses over the sphere.
            const auto* left = getTarget(0, k, settings.symmetric);
            const auto* right = getTarget(1, k, settings.symmetric);
            Matrix2c target = Matrix2c::Zero();
            for (size_t q = 0; q < numQ; ++q)
            {
                const double w = weights[q] / weightSum;
                target(0, 0) += w * std::norm(left[q]);
                target(1, 1) += w * std::norm(right[q]);
                target(0, 1) += w * left[q] * std::conj(right[q]);
            }
            // choleskyLower reads this entry, not its conjugate above the diagonal.
            target(1, 0) = std::conj(target(0, 1));

            // Decoded: sum over channel pairs of F_i,a G_ab conj(F_j,b).
            Matrix2c decoded = Matrix2c::Zero();
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                {
                    // The Gram matrix already holds the weighted sums over the directions, so the
                    // decoded energy follows from channel pairs without decoding any direction.
                    // Dividing by the weight sum puts it on the same scale as the target.
                    std::complex<double> entry = 0.0;
                    for (int a = 0; a < numChannels; ++a)
                        for (int b = 0; b < numChannels; ++b)
                            entry += result.get(i, a)[k] * gram(a, b) * std::conj(result.get(j, b)[k]);
                    decoded(i, j) = entry / weightSum;
                }

            // Blending covariances rather than filters lets the mix approach the identity as the
            // strength approaches 0, so there is no jump where the constraint sets in.
            const Matrix2c aim = (1.0 - strength) * decoded + strength * target;
            const Matrix2c mix = computeCovarianceMix(decoded, aim);
            for (int c = 0; c < numChannels; ++c)
            {
                // Both old values are taken first, because the right ear's line still needs the
                // left one after it has been overwritten.
                const auto l = result.get(0, c)[k], r = result.get(1, c)[k];
                result.get(0, c)[k] = mix(0, 0) * l + mix(0, 1) * r;
                result.get(1, c)[k] = mix(1, 0) * l + mix(1, 1) * r;
            }
        }

        // Keep the mirror symmetry exact.
        if (settings.symmetric)
            mirrorLeftEar();
    }

    // Comes after the covariance step, whose target is the unequalised head. Both ears get the
    // same factor, so their level difference and coherence stay as they were set.
    if (settings.diffuseFieldEqualisation)
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < numChannels; ++c)
                for (int k = 0; k < numBins; ++k)
                    result.get(ear, c)[k] *= equalisation[(size_t) k];

    return result;
}

namespace MagLsGrid
{
namespace
{
// Smallest eigenvalue of the normal matrix of the orthonormal harmonics up to
// `order`, weights scaled to the full sphere: 1 for a perfect quadrature, near 0
// when some combination of harmonics goes unseen by the grid.
double smallestNormalEigenvalue(const std::vector<MeasuredHrirs::Direction>& directions, const std::vector<double>& weights, int order)
{
    const int numChannels = SphericalHarmonics::getNumChannels(order);
    double weightSum = 0.0;
    for (auto w : weights)
        weightSum += w;
    // Also true for a NaN sum. The 0 returned is below the limit findSupportedOrder asks for, so
    // the order is rejected.
    if (! (weightSum > 0.0))
        return 0.0;

    Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(numChannels, numChannels);
    std::vector<double> y((size_t) numChannels);
    for (size_t q = 0; q < directions.size(); ++q)
    {
        const auto& d = directions[q];
        // Rounding can leave a unit vector's z slightly beyond 1, for which asin would return NaN.
        SphericalHarmonics::evaluateOrthonormal(order, std::atan2(d.y, d.x), std::asin(std::fmax(-1.0, std::fmin(1.0, d.z))), y.data());
        const double w = weights[q] * 4.0 * pi / weightSum;
        for (int a = 0; a < numChannels; ++a)
            for (int b = 0; b < numChannels; ++b)
                normal(a, b) += w * y[(size_t) a] * y[(size_t) b];
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(normal, Eigen::EigenvaluesOnly);
    // The solver sorts eigenvalues in increasing order, so the first is the smallest.
    return solver.eigenvalues()(0);
}
} // namespace

std::vector<double> computeWeights(const std::vector<MeasuredHrirs::Direction>& directions)
{
    auto area = SphericalHarmonics::computeAreaWeights(directions);
    const int numPoints = (int) directions.size();

    // Exactness to an order the grid has several points per harmonic for.
    int exactOrder = std::min(12, (int) std::floor(std::sqrt(numPoints / 3.0)) - 1);
    // The order above leaves at least three points per harmonic: 108 points give sqrt(36) - 1 = 5,
    // with 36 harmonics. Grids under 48 points fall below order 3 and keep their area weights.
    if (exactOrder >= 3)
    {
        auto exact = SphericalHarmonics::computeQuadratureWeights(directions, exactOrder, area);
        if (! exact.empty())
        {
            // Keep the refinement only where it stays close to the areas: a
            // grid with a gap would need weights far from them to fake its
            // missing part.
            double largestChange = 0.0, total = 0.0;
            for (size_t q = 0; q < exact.size(); ++q)
            {
                largestChange = std::fmax(largestChange, std::fabs(exact[q] - area[q]) / area[q]);
                total += area[q];
            }
            // Both tests must pass: no weight moved by half its area or more, and areas that add
            // up to over 98 % of the sphere's 4 pi.
            if (largestChange < 0.5 && total > 0.98 * 4.0 * pi)
                return exact;
        }
    }
    return area;
}

int findSupportedOrder(const std::vector<MeasuredHrirs::Direction>& directions, const std::vector<double>& weights, int requestedOrder)
{
    constexpr double leastEigenvalue = 0.02;
    int order = std::clamp(requestedOrder, 1, SphericalHarmonics::maxOrder);
    // Order 1 is returned without a test. The cheap count comes first and spares the eigenvalue
    // solve: with 40 directions, order 4 needs 2 * 25 = 50 and is skipped, while order 3 needs 32
    // and goes on to the eigenvalue test.
    for (; order > 1; --order)
    {
        const int numChannels = SphericalHarmonics::getNumChannels(order);
        if ((int) directions.size() >= 2 * numChannels && smallestNormalEigenvalue(directions, weights, order) >= leastEigenvalue)
            break;
    }
    return order;
}
} // namespace MagLsGrid
