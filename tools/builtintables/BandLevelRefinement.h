#pragma once

#include "design/MagLsDesign.h"

#include <vector>

// Refines a magnitude-least-squares decoder towards the head's third-octave band
// levels in dB, both ears together. The fit per bin matches linear magnitudes,
// one ear at a time; the ear judges level and the interaural level difference
// per band, in dB. Starting from the fit, the refinement minimises over the
// measured directions (quadrature weights) and the fitted bands
//
//     ildWeight * rho(ILD error) + levelWeight * (left error^2 + right error^2) / 4
//
// (errors in dB; rho(e) = e^2 / 2 up to ildSoftnessDb and grows with |e| beyond,
// so the many directions with a moderate error count more than a few large
// ones), plus penalties that keep what the fit got right:
//   - the bins outside the fitted bands keep their values (holdWeight);
//   - each direction's interaural cross-spectrum keeps its value where the
//     interaural time difference is read, below about 1.5 kHz (timingHoldWeight);
//   - the change is a sum of filters inside `taper` (design time), so it
//     survives the shortest table the design is cut to.
// A fixed number of L-BFGS steps keeps the result reproducible bit for bit.
//
// Threads: none of its own; the single-threaded design tool.
struct BandLevelRefinement
{
    double fromHz = 1000.0; // the third octaves whose centre lies at or above this are fitted
    double ildWeight = 8.0;
    double ildSoftnessDb = 0.5;
    double levelWeight = 0.5;
    double holdWeight = 1.0e3;     // per unit of (change / mean power per bin of the set)
    double timingHoldWeight = 1.0; // per unit of (change / mean cross-spectrum power)
    int iterations = 1500;

    // One weight in 0..1 per tap of the design's FFT (circular, the design's own
    // time): where and how much the filters may change.
    std::vector<double> taper;

    void refine(const MagLsDesigner& designer, DecoderSpectra& spectra) const;
};
