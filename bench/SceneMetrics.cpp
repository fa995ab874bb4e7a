/*
 * Measures how far a rendered ear pair is from the true one, and by how many samples it is
 * shifted. A Bands built for the sample rate maps FFT bins to bands; one BandAnalysis per signal
 * pair reduces the samples to energies and cross spectra per frame and band, and compare()
 * condenses two of those into mean differences. Alignment is a separate path: accumulate() adds
 * correlations into a caller's vector, which can gather several signals, and bestLag() reads the
 * peak from it.
 */
#include "SceneMetrics.h"

#include <algorithm>
#include <cmath>

namespace SceneMetrics
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// Keeps the logarithms finite for a band that is silent in one signal.
constexpr double tinyEnergy = 1.0e-30;

double decibels(double ratio)
{
    // The factor is 10 because the ratios are of energies: 100 gives 20 dB. The floor stops the
    // result at -300 dB.
    return 10.0 * std::log10(std::max(ratio, tinyEnergy));
}

double ild(double left, double right)
{
    return decibels((left + tinyEnergy) / (right + tinyEnergy));
}
} // namespace

Bands::Bands(double sampleRate)
{
    const double binHz = sampleRate / frameSize;
    const int numBins = frameSize / 2 + 1;
    for (int k = -10; k <= 12; ++k)
    {
        const double centre = 1000.0 * std::pow(10.0, k / 10.0);
        const double low = centre * std::pow(10.0, -0.05), high = centre * std::pow(10.0, 0.05);
        std::vector<int> inBand;
        for (int b = 0; b < numBins; ++b)
            if (b * binHz >= low && b * binHz < high)
                inBand.push_back(b);
        // At 48 kHz bins are 46.875 Hz apart, and the band at 158.5 Hz runs from 141.3 to 177.8
        // Hz, between bins 3 (140.6 Hz) and 4 (187.5 Hz). It takes bin 3, which the band below
        // holds too. The clamp keeps the index valid when a centre lies above half the sample
        // rate.
        if (inBand.empty())
            inBand.push_back(std::clamp((int) std::lround(centre / binHz), 0, numBins - 1));
        centres.push_back(centre);
        bins.push_back(inBand);
    }
}

BandAnalysis::BandAnalysis(const Bands& bands, const double* left, const double* right, int start, int end)
    : numFrames(std::max(0, (end - start - frameSize) / hopSize + 1)), numBands(bands.size())
{
    auto& fft = SceneFft::ofSize(frameSize);
    std::vector<double> window((size_t) frameSize), frame((size_t) frameSize);
    // Dividing by frameSize, not frameSize - 1, makes two windows half a frame apart sum to 1
    // where they overlap.
    for (int i = 0; i < frameSize; ++i)
        window[(size_t) i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / frameSize);
    std::vector<SceneFft::Complex> spectra[2];
    for (auto& spectrum : spectra)
        spectrum.resize((size_t) fft.getBins());
    for (auto& e : energies)
        e.assign((size_t) numFrames * (size_t) numBands, 0.0);
    crosses.assign((size_t) numFrames * (size_t) numBands, {});

    const double* ears[2] = { left, right };
    for (int f = 0; f < numFrames; ++f)
    {
        const int first = start + f * hopSize;
        for (int e = 0; e < 2; ++e)
        {
            for (int i = 0; i < frameSize; ++i)
                frame[(size_t) i] = window[(size_t) i] * ears[e][first + i];
            fft.forward(frame.data(), frameSize, spectra[e].data());
        }
        for (int b = 0; b < numBands; ++b)
        {
            double l = 0.0, r = 0.0;
            std::complex<double> x;
            for (const int bin : bands.bins[(size_t) b])
            {
                const auto xl = spectra[0][(size_t) bin], xr = spectra[1][(size_t) bin];
                l += std::norm(xl);
                r += std::norm(xr);
                // Summed as complex numbers, so bins whose phase differences between the ears
                // disagree partly cancel; that is what lowers the coherence.
                x += xl * std::conj(xr);
            }
            energies[0][index(f, b)] = l;
            energies[1][index(f, b)] = r;
            crosses[index(f, b)] = x;
        }
    }
}

double BandAnalysis::totalEnergy(int ear, int band) const noexcept
{
    double sum = 0.0;
    for (int f = 0; f < numFrames; ++f)
        sum += energy(ear, f, band);
    return sum;
}

std::complex<double> BandAnalysis::totalCross(int band) const noexcept
{
    std::complex<double> sum;
    for (int f = 0; f < numFrames; ++f)
        sum += cross(f, band);
    return sum;
}

double BandAnalysis::coherence(int band) const noexcept
{
    const double denominator = std::sqrt(totalEnergy(0, band) * totalEnergy(1, band));
    // Lies between 0 and 1 apart from rounding; a silent ear gives 0 instead of 0 / 0.
    return denominator > 0.0 ? std::abs(totalCross(band)) / denominator : 0.0;
}

Figures compare(const BandAnalysis& rendered, const BandAnalysis& truth)
{
    Figures figures;
    const int numBands = truth.getNumBands(), numFrames = std::min(truth.getNumFrames(), rendered.getNumFrames());
    const double frameRange = std::pow(10.0, -frameRangeDb / 10.0);
    double frameIldSum = 0.0;
    long long framesCounted = 0;
    for (int b = 0; b < numBands; ++b)
    {
        double rendered2[2], truth2[2];
        for (int e = 0; e < 2; ++e)
        {
            rendered2[e] = rendered.totalEnergy(e, b);
            truth2[e] = truth.totalEnergy(e, b);
            figures.levelDb += std::abs(decibels((rendered2[e] + tinyEnergy) / (truth2[e] + tinyEnergy)));
        }
        figures.ildDb += std::abs(ild(rendered2[0], rendered2[1]) - ild(truth2[0], truth2[1]));
        figures.coherence += std::abs(rendered.coherence(b) - truth.coherence(b));

        // The truth alone decides which frames count, so the rendering cannot change the
        // selection. With a loudest energy of 5, frames from 0.005 up count.
        double loudest = 0.0;
        for (int f = 0; f < numFrames; ++f)
            loudest = std::max(loudest, truth.energy(0, f, b) + truth.energy(1, f, b));
        for (int f = 0; f < numFrames; ++f)
        {
            // A band silent in the truth is skipped, as 0 >= 0 would otherwise admit its frames.
            if (! (truth.energy(0, f, b) + truth.energy(1, f, b) >= loudest * frameRange) || loudest <= 0.0)
                continue;
            frameIldSum +=
                std::abs(ild(rendered.energy(0, f, b), rendered.energy(1, f, b)) - ild(truth.energy(0, f, b), truth.energy(1, f, b)));
            ++framesCounted;
        }
    }
    // Two ears were added per band, hence the 2. The per-frame ILD is averaged over counted frames
    // instead, so a band with more of them weighs more.
    figures.levelDb /= 2.0 * numBands;
    figures.ildDb /= numBands;
    figures.coherence /= numBands;
    figures.frameIldDb = framesCounted > 0 ? frameIldSum / (double) framesCounted : 0.0;
    return figures;
}

CorrelationTarget::CorrelationTarget(const double* truth, int first, int last, int lagRange)
    : start(first), end(last), maxLag(lagRange), fft(&SceneFft::ofSize(SceneFft::goodSize(last - first + 2 * lagRange)))
{
    truthSpectrum.resize((size_t) fft->getBins());
    fft->forward(truth + start, end - start, truthSpectrum.data());
    // Conjugating one factor turns the spectral product into a correlation rather than a
    // convolution. Done once here, it serves each accumulate() call.
    for (auto& bin : truthSpectrum)
        bin = std::conj(bin);
}

void CorrelationTarget::accumulate(const float* rendered, std::vector<double>& sums) const
{
    // The rendered samples from start - maxLag on: correlation index k is lag k - maxLag.
    const int segment = end - start + 2 * maxLag;
    std::vector<double> samples(rendered + start - maxLag, rendered + start - maxLag + segment);
    std::vector<SceneFft::Complex> spectrum((size_t) fft->getBins());
    fft->forward(samples.data(), segment, spectrum.data());
    for (size_t k = 0; k < spectrum.size(); ++k)
        spectrum[k] *= truthSpectrum[k];
    std::vector<double> correlation((size_t) fft->getSize());
    fft->inverse(spectrum.data(), correlation.data());
    for (int k = 0; k <= 2 * maxLag; ++k)
        sums[(size_t) k] += correlation[(size_t) k];
}

// With maxLag 40, a peak at index 43 is lag 3. Of equal peaks the first wins, which is the most
// negative lag.
int bestLag(const std::vector<double>& sums, int maxLag) noexcept
{
    const auto best = std::max_element(sums.begin(), sums.end());
    return (int) (best - sums.begin()) - maxLag;
}
} // namespace SceneMetrics
