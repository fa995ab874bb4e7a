#pragma once

#include <cstddef>

// Aligned float storage for spectra and frames. Allocated once, never resized.
class AlignedFloats
{
public:
    AlignedFloats() = default;
    explicit AlignedFloats(size_t count);
    ~AlignedFloats();
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;

    bool allocate(size_t count); // zero-filled; false if out of memory
    float* data() noexcept { return ptr; }
    const float* data() const noexcept { return ptr; }
    size_t size() const noexcept { return count; }
    float& operator[](size_t i) noexcept { return ptr[i]; }
    const float& operator[](size_t i) const noexcept { return ptr[i]; }

private:
    float* ptr = nullptr;
    size_t count = 0;
};

// A 1024-point real FFT in one direction, on split spectra: one array of
// 2 * binStride floats holds the 513 real parts at 0 and the 513 imaginary parts
// at binStride (bins 513..527 of each half are padding the engine keeps at zero).
// The fixed distance between the halves is part of the plan. Neither direction
// is normalised.
//
// Threads: constructing and destroying plans may happen on any non-audio thread
// (plan creation is serialised internally). One object must only be used by one
// thread at a time, because it carries its own scratch memory; forward() and
// inverse() allocate nothing and take no lock.
// All arrays passed in must be 64-byte aligned.
class RealFft
{
public:
    static constexpr int size = 1024;
    static constexpr int numBins = 513;
    static constexpr int binStride = 528;

    enum class Direction
    {
        forward,
        inverse
    };

    explicit RealFft(Direction direction);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    bool isValid() const noexcept;

    static constexpr int spectrumFloats = 2 * binStride;

    // time (1024) -> split spectrum
    void forward(const float* time, float* spectrum) noexcept;

    // split spectrum -> time (1024). May overwrite the spectrum.
    void inverse(float* spectrum, float* time) noexcept;

    // "FFTW" or "KISS FFT": what this build uses on the audio path.
    static const char* backendName() noexcept;

private:
    struct Impl;
    Impl* impl = nullptr;
};
