#pragma once

#include "design/HrirRecord.h"
#include "engine/DirectionalHrtfs.h"

#include <memory>

// Makes the parametric decoder's model of a measured head (engine/
// DirectionalHrtfs.h) from an HRIR set as the SOFA reader fills it.
//
// - Directions: the measurements the magnitude-least-squares design fits
//   (magLsMeasurementsOf: every one with a finite position, a very dense grid
//   thinned), less those whose responses are silent in both ears.
// - Magnitudes: |FFT| of each response as it is (its onset delay changes only
//   the phase), at fftSizeFor(N) points: frequencyStep = rate / size. Responses
//   longer than maxFftSize are cut there, the last cutFadeLength samples faded
//   out with a half-Hann window.
// - Interaural delay: the onset delays' difference plus the responses' own
//   delay, from the slope of the phase of H_left H_right* over delayBandLowHz ..
//   delayBandHighHz.
// - Diffuse covariance: the mean over the directions, weighted by the grid's
//   quadrature weights (MagLsGrid::computeWeights, as the filter design uses:
//   area weights where the grid has gaps, whose missing part counts for no one),
//   of |H_left|^2, |H_right|^2 and H_left H_right*, each response delayed by its
//   onset delay.
//
// Threads: plain functions without shared state. They allocate, make FFT plans
// (under DesignFft's process-wide lock) and take some tens of milliseconds to a
// second: loader threads and offline tools only, never the audio thread.
namespace DirectionalHrtfsDesign
{
constexpr int minFftSize = 256;
constexpr int maxFftSize = 4096;
constexpr int cutFadeLength = 32;
constexpr double highestFrequencyShare = 0.45; // of the sample rate
constexpr double delayBandLowHz = 200.0;
constexpr double delayBandHighHz = 1500.0;
// The delay's transform is long enough for bins at most this far apart, so the
// phase of H_left H_right* turns by well under half a cycle from bin to bin for
// any head's delay (a cycle per 1 / spacing seconds).
constexpr double delayBinSpacingHz = 25.0;

enum class Result : int
{
    built = 0,
    outOfMemory = -1,  // an array, a plan or the weights could not be had
    nothingUsable = -2 // an empty set, no rate, no placed direction or only silent responses
};

// The magnitudes' transform size for responses of `numSamples`:
// max(minFftSize, the next power of two >= numSamples), at most maxFftSize.
int fftSizeFor(int numSamples) noexcept;

// The model of `set`, lookup prepared, or nullptr with the reason in `result`
// (when given). Never throws.
std::unique_ptr<DirectionalHrtfs> build(const HrirSet& set, Result* result = nullptr) noexcept;
} // namespace DirectionalHrtfsDesign
