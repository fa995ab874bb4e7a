#include "SupportFit.h"

#include "design/DesignFft.h"

#include <cmath>
#include <complex>
#include <stdexcept>

namespace
{
constexpr double weightFloorHz = 50.0;

// Penalty on g (relative to the mean weight): large enough to keep g bounded
// where the window is small, small enough not to bias the fit.
constexpr double relativePenalty = 1.0e-3;
} // namespace

SupportFit::SupportFit(double sampleRate, const std::vector<double>& taper, int longestInput) : length((int) taper.size()), window(taper)
{
    // Large enough that the correlations below do not wrap.
    fftSize = 1;
    while (fftSize < 2 * (length + longestInput))
        fftSize *= 2;

    const int numBins = fftSize / 2 + 1;
    weights.resize((size_t) numBins);
    for (int k = 0; k < numBins; ++k)
        weights[(size_t) k] = 1.0 / std::max(k * sampleRate / fftSize, weightFloorHz);

    // Normal equations: the Toeplitz matrix of the weights' autocorrelation.
    DesignFft fft(fftSize);
    std::vector<std::complex<double>> spectrum(weights.begin(), weights.end());
    std::vector<double> correlation((size_t) fftSize);
    fft.inverse(spectrum.data(), correlation.data());

    const double penalty = relativePenalty * correlation[0];
    Eigen::MatrixXd matrix(length, length);
    for (int i = 0; i < length; ++i)
        for (int j = 0; j < length; ++j)
            matrix(i, j) = window[(size_t) i] * correlation[(size_t) std::abs(i - j)] * window[(size_t) j] + (i == j ? penalty : 0.0);
    normalEquations = std::make_unique<Eigen::LLT<Eigen::MatrixXd>>(matrix);
    if (normalEquations->info() != Eigen::Success)
        throw std::runtime_error("support fit: normal equations are not positive definite");
}

std::vector<double> SupportFit::fit(const std::vector<double>& input) const
{
    // Right-hand side: the weighted correlation of the input, taps 0 .. length - 1.
    DesignFft fft(fftSize);
    std::vector<std::complex<double>> spectrum((size_t) fft.getNumBins());
    fft.forward(input.data(), (int) input.size(), spectrum.data());
    for (size_t k = 0; k < spectrum.size(); ++k)
        spectrum[k] *= weights[k];
    std::vector<double> correlation((size_t) fftSize);
    fft.inverse(spectrum.data(), correlation.data());

    Eigen::VectorXd rightHandSide(length);
    for (int n = 0; n < length; ++n)
        rightHandSide(n) = window[(size_t) n] * correlation[(size_t) n];
    const Eigen::VectorXd solution = normalEquations->solve(rightHandSide);
    std::vector<double> result((size_t) length);
    for (int n = 0; n < length; ++n)
        result[(size_t) n] = window[(size_t) n] * solution(n);
    return result;
}
