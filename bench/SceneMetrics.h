#pragma once

#include "SceneFft.h"

#include <complex>
#include <vector>

// How close a rendered ear signal pair is to the true one, in third-octave
// bands from 100 Hz to 16 kHz on a short-time spectrum (1024-sample Hann
// frames, hop 512, bin powers summed per band), and where the rendered signal
// lines up with the true one.
//
// Threads: SceneCheck is single-threaded; the analyses share the FFT of their size.
namespace SceneMetrics
{
constexpr int frameSize = 1024;
constexpr int hopSize = 512;

// The bins of each third-octave band: centres 1000 * 10^(k / 10) Hz for k = -10..12
// (nominal 100 Hz .. 16 kHz), edges a twentieth of a decade either side. A band
// too narrow to hold a bin's centre frequency (below about 200 Hz at 1024 points
// and 48 kHz) takes the bin nearest to its centre.
struct Bands
{
    std::vector<double> centres;
    std::vector<std::vector<int>> bins;

    explicit Bands(double sampleRate);
    int size() const noexcept { return (int) centres.size(); }
};

// Per frame and band: each ear's energy and the cross spectrum of left with
// right, sum of X_L conj(X_R) over the band's bins. Frames start at `start` and
// lie wholly before `end`.
class BandAnalysis
{
public:
    BandAnalysis(const Bands& bands, const double* left, const double* right, int start, int end);

    int getNumFrames() const noexcept { return numFrames; }
    int getNumBands() const noexcept { return numBands; }
    double energy(int ear, int frame, int band) const noexcept { return energies[(size_t) ear][index(frame, band)]; }
    std::complex<double> cross(int frame, int band) const noexcept { return crosses[index(frame, band)]; }

    // Over all frames.
    double totalEnergy(int ear, int band) const noexcept;
    std::complex<double> totalCross(int band) const noexcept;

    // |sum of X_L conj(X_R)| / sqrt(sum |X_L|^2 * sum |X_R|^2) over all frames and the band's bins.
    double coherence(int band) const noexcept;

private:
    size_t index(int frame, int band) const noexcept { return (size_t) frame * (size_t) numBands + (size_t) band; }

    int numFrames = 0, numBands = 0;
    std::vector<double> energies[2];
    std::vector<std::complex<double>> crosses;
};

struct Figures
{
    double levelDb = 0.0;    // mean over bands and ears of |10 log10(E rendered / E true)|
    double ildDb = 0.0;      // mean over bands of |ILD rendered - ILD true|, whole signal
    double frameIldDb = 0.0; // the same per frame, over frames within 30 dB of the band's loudest
    double coherence = 0.0;  // mean over bands of |coherence rendered - coherence true|
};

// A frame counts for the per-frame ILD when the true energy of both ears in
// the band is within this many dB of the band's loudest frame.
constexpr double frameRangeDb = 30.0;

// Rendered against true; the two analyses must have the same frames and bands.
Figures compare(const BandAnalysis& rendered, const BandAnalysis& truth);

// The cross-correlation of rendered signals with one true signal over the
// samples [start, end): sum of rendered[n + lag] * truth[n] for every lag in
// -maxLag..maxLag, by FFT. start must be at least maxLag.
class CorrelationTarget
{
public:
    CorrelationTarget(const double* truth, int start, int end, int maxLag);

    // Adds the correlation at every lag to sums[lag + maxLag] (2 maxLag + 1 of
    // them); `rendered` must hold at least end + maxLag samples.
    void accumulate(const float* rendered, std::vector<double>& sums) const;

private:
    int start, end, maxLag;
    SceneFft* fft;
    std::vector<SceneFft::Complex> truthSpectrum;
};

// The lag of the largest sum.
int bestLag(const std::vector<double>& sums, int maxLag) noexcept;
} // namespace SceneMetrics
