#pragma once

#include "design/HeadphoneCorrection.h"
#include "engine/HeadphoneEqualisation.h"

#include <string>
#include <vector>

// A headphone correction designed for one sample rate.
//
// Parametric filters become the audio-EQ cookbook's biquads (peaking, low and
// high shelf, with the file's Q as the cookbook's Q), the same for both ears,
// with the preamp folded into the first one; a filter at or above the Nyquist
// frequency of the rate cannot be placed and is left out (the result lists it).
// Graphic points (interpolated in dB over log frequency, flat beyond the first
// and last point) and impulse responses (resampled to the rate, their magnitude
// held flat above 90 % of their own Nyquist frequency when the rate is higher)
// become a minimum-phase FIR per ear, made by the real cepstrum on a fine
// grid, cut where less than -70 dB of its energy remains (at most maxFirTaps)
// and faded out with a half window; the preamp scales its taps. An impulse
// response at the rate it is stored at plays as stored (it is minimum phase).
//
// The level guard evaluates the net response of both ears (preamp included) on a
// 1/48-octave grid from 20 Hz to 20 kHz (or the Nyquist frequency) and at every
// filter's frequency; where it boosts, outputGain undoes the largest boost.
//
// Threads: plain functions; any thread but the audio thread (they allocate and
// make FFT plans under DesignFft's lock).
namespace HeadphoneDesign
{
struct Result
{
    HeadphoneEqualisation equalisation;
    // The largest net gain of either ear on the guard's grid before the guard, dB
    // (negative when the correction only cuts); outputGain undoes it when positive.
    double largestBoostDb = 0.0;
    // Indices of parametric filters left out: at or above the Nyquist frequency.
    std::vector<int> filtersLeftOut;
    // Empty when designed; otherwise why not (the equalisation is then empty).
    std::string error;
};

// `correction` as parse() or an import hands it out; `sampleRate` 8 kHz..768 kHz.
Result design(const HeadphoneCorrection& correction, double sampleRate);

// The designed magnitude response of one ear (0 left, 1 right) in dB at the given
// frequencies in Hz, output gain included: what the window's plot draws. Flat
// for an equalisation without a rate; empty for another ear.
std::vector<double> responseDb(const HeadphoneEqualisation& equalisation, int ear, const std::vector<double>& frequencies);

// The minimum-phase response with the magnitude of `response` (same rate), cut
// as described above to at most maxTaps taps. Empty for a silent response.
std::vector<double> minimumPhaseOf(const std::vector<double>& response, int maxTaps);

// The same from magnitudes: bins 0..size/2 of a transform of `size` points (a
// power of two of at least fineGridSizeFor(the response's length)). Empty for
// magnitudes that are all 0 or not of that many bins.
std::vector<double> minimumPhaseFromMagnitude(const std::vector<double>& magnitude, int size, int maxTaps);
// The transform size minimum-phase responses of up to `taps` taps are made on:
// 65536 or twice the taps, whichever is larger, as a power of two.
int fineGridSizeFor(size_t taps);

// Where minimum-phase responses are cut: the remaining energy below this part
// of the whole.
constexpr double residualEnergy = 1.0e-7;
} // namespace HeadphoneDesign
