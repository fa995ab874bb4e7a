#pragma once

#include <cstddef>
#include <utility>

// Aligned float storage for spectra and frames. Allocated once, never resized.
// Large buffers are placed on huge pages where the system allows it, which
// matters for the filter banks the engine streams through every partition, and
// are mapped from the system directly, so that freeing one gives its memory back
// at once instead of leaving it to the heap.
class AlignedFloats
{
public:
    AlignedFloats() = default;
    explicit AlignedFloats(size_t count);
    ~AlignedFloats();
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;

    bool allocate(size_t count); // zero-filled; false if out of memory
    void swap(AlignedFloats& other) noexcept
    {
        std::swap(ptr, other.ptr);
        std::swap(count, other.count);
        std::swap(mappedBytes, other.mappedBytes);
    }
    float* data() noexcept { return ptr; }
    const float* data() const noexcept { return ptr; }
    size_t size() const noexcept { return count; }
    float& operator[](size_t i) noexcept { return ptr[i]; }
    const float& operator[](size_t i) const noexcept { return ptr[i]; }

private:
    void release() noexcept;

    float* ptr = nullptr;
    size_t count = 0;
    size_t mappedBytes = 0; // 0 when the heap holds it
};

// A real FFT in one direction, 1024 points unless told otherwise (any power of
// two from 32 on). Spectra are kept split into real and imaginary parts in chunks
// of 16 bins: chunk c holds the real parts of bins 16c..16c+15 followed by their
// imaginary parts, and chunks lie `chunkStride` floats apart, so that the engine
// can interleave the chunks of many spectra and stream through them in order.
// Bins past the last (n/2) in the last chunk are zero. Neither direction is
// normalised.
//
// Threads: constructing and destroying plans may happen on any non-audio thread
// (plan creation is serialised internally). One object must only be used by one
// thread at a time, because it carries its own scratch memory; forward() and
// inverse() allocate nothing and take no lock.
class RealFft
{
public:
    // The engine's partition transform.
    static constexpr int size = 1024;
    static constexpr int numBins = size / 2 + 1;
    static constexpr int chunkBins = 16;
    static constexpr int chunkFloats = 2 * chunkBins;
    static constexpr int chunksFor(int fftSize) noexcept { return (fftSize / 2 + 1 + chunkBins - 1) / chunkBins; }
    static constexpr int numChunks = (numBins + chunkBins - 1) / chunkBins; // 33

    enum class Direction
    {
        forward,
        inverse
    };

    explicit RealFft(Direction direction, int fftSize = size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    bool isValid() const noexcept;
    int getSize() const noexcept { return length; }
    int getNumChunks() const noexcept { return chunksFor(length); }

    // time (getSize() samples) -> chunked split spectrum
    void forward(const float* time, float* spectrum, size_t chunkStride) noexcept;

    // chunked split spectrum -> time (getSize() samples)
    void inverse(const float* spectrum, size_t chunkStride, float* time) noexcept;

    // "FFTW" or "KISS FFT": what this build uses on the audio path.
    static const char* backendName() noexcept;

private:
    struct Impl;
    Impl* impl = nullptr;
    int length = size;
};
