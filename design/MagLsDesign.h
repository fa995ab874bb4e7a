#pragma once

#include "design/MeasuredHrirs.h"

#include <complex>
#include <vector>

// How one decoder filter set is designed from the measured head.
struct DesignSettings
{
    int order = 3;

    // Design the left ear from the left-ear responses only and take the right ear
    // as its mirror image (the left ear at azimuth -a stands for the right ear at a).
    bool symmetric = false;

    // Below cutoffHz a complex least-squares fit of the responses; above it a fit of
    // the magnitudes only, whose phase is found by iterating from the bin below.
    double cutoffHz = 2000.0;
    int iterations = 10;

    // Above the cutoff, weight each direction by 1 / (|H|^2 + levelBalance * mean |H|^2)
    // (|H| as fitted) on top of its quadrature weight, so quiet (contralateral) directions count
    // nearly as much as loud ones: a fit of relative level rather than of
    // absolute magnitude. 0 turns the weighting off.
    double levelBalance = 0.0;

    // Above the cutoff, fit the magnitudes as two parts, one timed at the early
    // onsets of the ear's responses (the near side) and one at the late ones (the
    // far side), each direction shared between them by its own onset, and sum
    // them; then iterate the sum on the whole magnitudes. A single magnitude fit
    // takes its phase from the bin below, so above the cutoff every direction's
    // energy arrives at one time and the far ear's is too early, which moves the
    // interaural time difference of the envelope (broadband) toward the wrong
    // side on heads whose energy lies mostly just above the cutoff.
    bool earlyLateSplit = false;

    // Above the cutoff the magnitudes fitted are the measured ones smoothed over
    // this fraction of an octave (power mean), since the ear resolves levels in
    // bands, not bins. 0 fits the raw magnitudes.
    double magnitudeSmoothingOctaves = 0.0;

    // Correct each bin above the cutoff by a 2x2 ear mix so the set's
    // diffuse-field covariance (the energy of each ear and their coherence)
    // equals the measured head's; faded in over the half octave below the cutoff.
    bool covarianceConstraint = false;

    // Tikhonov regularisation of every fit: this fraction of the normal matrix's
    // mean diagonal is added to its diagonal, which keeps the filters bounded
    // where a grid has no measurements (a gap below the head) at the cost of a
    // little accuracy elsewhere. 0 for a full-sphere quadrature.
    double regularisation = 0.0;

    // Divide by the head's diffuse-field response (third-octave smoothed,
    // minimum phase, limited), so a diffuse sound field reaches the ears flat.
    bool diffuseFieldEqualisation = false;
};

// The designed decoder in the frequency domain at the measurement's rate:
// for ear e and ACN channel c the filter's spectrum over bins 0 .. fftSize / 2.
struct DecoderSpectra
{
    int order = 0;
    int numChannels = 0;
    int fftSize = 0;
    int numBins = 0;
    std::vector<std::complex<double>> bins; // [ear][channel][bin]

    std::complex<double>* get(int ear, int channel)
    {
        return bins.data() + ((size_t) ear * (size_t) numChannels + (size_t) channel) * (size_t) numBins;
    }
    const std::complex<double>* get(int ear, int channel) const
    {
        return bins.data() + ((size_t) ear * (size_t) numChannels + (size_t) channel) * (size_t) numBins;
    }
};

// Magnitude-least-squares design of binaural decoders from a measured HRIR set on
// a full-sphere grid with quadrature weights: for each ear and frequency,
// filters F_c with sum_c Y_c(d) F_c(f) ~ H(d, f) over all directions d, where Y_c
// are the SN3D harmonics a plane wave from d is encoded with.
//
// Threads: none of its own. Made on one thread (the design tool's main thread or
// a plug-in's filter loader, never the audio thread: it allocates); design() is
// const and may then run on that thread.
class MagLsDesigner
{
public:
    // weights: one quadrature weight per direction of the measurement.
    MagLsDesigner(const MeasuredHrirs& measurement, std::vector<double> weights, int fftSize);

    DecoderSpectra design(const DesignSettings& settings) const;

    int getFftSize() const noexcept { return fftSize; }
    int getNumBins() const noexcept { return numBins; }
    double getBinFrequency(int bin) const noexcept { return bin * sampleRate / fftSize; }
    double getSampleRate() const noexcept { return sampleRate; }

    // Magnitude of the diffuse-field equalisation (per bin), as applied by designs
    // with diffuseFieldEqualisation.
    const std::vector<double>& getEqualisationMagnitude() const noexcept { return equalisationMagnitude; }

    // What the design fits: the measurement, its quadrature weights and the
    // measured spectra of one ear at one bin, one per direction.
    const MeasuredHrirs& getMeasurement() const noexcept { return measurement; }
    const std::vector<double>& getWeights() const noexcept { return weights; }
    const std::complex<double>* getMeasuredSpectra(int ear, int bin) const { return getTarget(ear, bin, false); }

private:
    const std::complex<double>* getTarget(int ear, int bin, bool symmetric) const;
    void computeEqualisation();
    void computeOnsets();

    const MeasuredHrirs& measurement;
    std::vector<double> weights;
    int fftSize;
    int numBins;
    int numDirections;
    double sampleRate;

    std::vector<double> getSmoothedMagnitudes(int ear, int bin, bool symmetric, double octaves) const;

    std::vector<std::complex<double>> spectra;         // [ear][bin][direction]
    std::vector<std::complex<double>> mirroredSpectra; // left ear at the mirrored direction: [bin][direction]
    std::vector<double> equalisationMagnitude;
    std::vector<std::complex<double>> equalisation; // minimum phase, [bin]
    std::vector<double> onsets;                     // in samples, [ear][direction]
};

// The grid of a measured set that is not a designed quadrature (real sets:
// irregular spacing, gaps below the head, dense horizontal rings).
//
// Threads: plain functions without shared state; any thread but the audio thread
// (they allocate).
namespace MagLsGrid
{
// Quadrature weights for any grid: area weights (SphericalHarmonics::
// computeAreaWeights), refined to integrate the harmonics up to a moderate order
// exactly when the grid allows that with positive weights (a full-sphere grid);
// for a grid with gaps the area weights stay.
std::vector<double> computeWeights(const std::vector<MeasuredHrirs::Direction>& directions);

// The highest order up to `requestedOrder` (1..7) that the weighted grid carries:
// enough directions per harmonic and a fit whose normal matrix stays well
// conditioned. At least 1 (regularisation keeps a first-order fit bounded even on
// a poor grid).
int findSupportedOrder(const std::vector<MeasuredHrirs::Direction>& directions, const std::vector<double>& weights, int requestedOrder);
} // namespace MagLsGrid
