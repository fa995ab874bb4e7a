#pragma once

#include "SceneHead.h"

#include <cstdint>
#include <random>
#include <vector>

// The source signals of SceneCheck's scenes, all deterministic for a seed: the
// same numbers on every platform (std::mt19937_64 is specified to the bit; the
// standard library's distributions are not, so the draws below are our own).
//
// Threads: SceneCheck is single-threaded; a Random belongs to whoever made it.
namespace SceneSignals
{
class Random
{
public:
    explicit Random(uint64_t seed) : engine(seed) {}

    uint64_t nextSeed() { return engine(); }
    double uniform(); // [0, 1)
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    double gaussian();             // zero mean, unit variance
    SceneHead::Vector direction(); // uniform over the sphere

private:
    std::mt19937_64 engine;
    double spareGaussian = 0.0;
    bool hasSpare = false;
};

// Pink-ish noise: Gaussian noise falling by 3 dB per octave from 40 Hz to about
// 16 kHz (pole-zero pairs an octave apart), unit RMS over the whole length.
std::vector<double> pinkNoise(int length, double sampleRate, uint64_t seed);

// Speech-like noise: a long-term spectrum that rises to about 150 Hz, falls by
// 3 dB per octave to about 700 Hz and by 9 dB per octave above, switched on and
// off as syllables are (on 120..260 ms with 25 ms ramps, a level per syllable
// within +-6 dB, off 40..160 ms: about 3.5 syllables per second). Unit RMS over
// the whole length, pauses included.
std::vector<double> speechLike(int length, double sampleRate, uint64_t seed);

// The energy (sum of squares) of a signal.
double energy(const std::vector<double>& signal);
} // namespace SceneSignals
