#pragma once

#include "SceneFft.h"
#include "SceneHarmonics.h"
#include "SceneHead.h"

#include <array>
#include <vector>

// A sound field made of plane waves from measured directions, held twice: as
// the ambiX signal that carries it (third order; the first 4 or 9 channels are
// the same field at first or second order) and as what the measured head hears
// of it, each plane wave convolved with its direction's two responses.
//
// The ear signals are accumulated as spectra over an FFT long enough for the
// whole convolution, so nothing wraps around: ear() gives exactly the first
// getLength() samples of the linear convolution.
//
// Threads: SceneCheck is single-threaded; a mix belongs to the code that builds it.
class SceneMix
{
public:
    using Complex = SceneFft::Complex;

    // A silent field of `length` samples heard by `head` (which must outlive the mix).
    SceneMix(const SceneHead& head, int length);

    int getLength() const noexcept { return length; }

    // Adds `signal` times `gain` arriving from measured direction `direction`.
    // Samples beyond getLength() are dropped.
    void addPlaneWave(const std::vector<double>& signal, int direction, double gain = 1.0);

    // Adds another mix of the same head and length.
    void add(const SceneMix& other);

    // ACN channel 0..15 (SN3D), getLength() samples.
    const std::vector<double>& ambix(int channel) const noexcept { return channels[(size_t) channel]; }

    // What ear 0 (left) or 1 (right) of the head hears, getLength() samples.
    std::vector<double> ear(int e) const;

private:
    const SceneHead* head;
    int length;
    SceneFft* fft;
    std::array<std::vector<double>, SceneHarmonics::numChannels> channels;
    std::array<std::vector<Complex>, 2> earSpectra;
    std::vector<Complex> signalSpectrum, responseSpectrum;
};
