#pragma once

#include <complex>
#include <map>
#include <memory>

// Real FFTs of one size in double precision (FFTW, estimated plans) for building
// and analysing the scenes of SceneCheck. The buffers the plans run on belong to
// the instance; callers hand in and get back plain arrays.
//
// Threads: SceneCheck is single-threaded. An instance, and the planner behind
// it, must only ever be used by one thread.
class SceneFft
{
public:
    using Complex = std::complex<double>;

    // size: even and at least 2. Throws std::bad_alloc when a buffer or a plan
    // cannot be made.
    explicit SceneFft(int size);
    ~SceneFft();
    SceneFft(const SceneFft&) = delete;
    SceneFft& operator=(const SceneFft&) = delete;

    int getSize() const noexcept { return size; }
    int getBins() const noexcept { return size / 2 + 1; }

    // getBins() bins of the first `length` samples of `input` (at most getSize()),
    // zero-padded to the size; unscaled.
    void forward(const double* input, int length, Complex* spectrum) noexcept;

    // getSize() samples from getBins() bins: the inverse of forward (scaled by 1 / size).
    void inverse(const Complex* spectrum, double* output) noexcept;

    // The smallest size of the form 2^a 3^b 5^c that is even and at least `atLeast`:
    // sizes FFTW transforms quickly.
    static int goodSize(int atLeast) noexcept;

    // One transform per size, made when first asked for and kept for the program's run.
    static SceneFft& ofSize(int size);

private:
    void release() noexcept;

    int size;
    double* timeBuffer = nullptr;
    void* binBuffer = nullptr; // fftw_complex[size / 2 + 1]
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};
