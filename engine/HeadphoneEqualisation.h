#pragma once

#include <array>
#include <vector>

// A headphone correction as designed for one sample rate, ready for the ear
// signals: per ear a cascade of biquads (run first) and a minimum-phase FIR (run
// after them), and one output gain that keeps the correction's largest net boost
// from raising the level. Plain data: the designer (design/) fills it on a
// loader thread and the engine's headphone stage copies it into buffers it
// allocated before, so it may be built and destroyed on any thread but the audio
// thread.
struct HeadphoneEqualisation
{
    static constexpr int numEars = 2;
    // Bounds the audio thread's buffers are allocated for.
    static constexpr int maxBiquads = 32;
    static constexpr int maxFirTaps = 16384;

    // y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 (a0 normalised to 1).
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    double sampleRate = 0.0;
    std::array<std::vector<Biquad>, numEars> biquads; // at most maxBiquads each
    std::array<std::vector<float>, numEars> fir;      // empty: none; at most maxFirTaps
    // Linear, at most 1: the level guard (the largest net boost undone) and nothing else.
    float outputGain = 1.0f;

    bool isEmpty() const noexcept { return biquads[0].empty() && biquads[1].empty() && fir[0].empty() && fir[1].empty(); }
};
