/*
 * Runs real transforms of one fixed size through FFTW. The plans are tied to the two buffers made
 * with them, so forward and inverse copy in, execute and copy out, and each call overwrites what
 * the last one left there. A shared table keeps one instance per size for repeated use.
 */
#include "SceneFft.h"

#include <fftw3.h>

#include <algorithm>
#include <new>

SceneFft::SceneFft(int fftSize) : size(fftSize)
{
    const size_t bins = (size_t) getBins();
    timeBuffer = fftw_alloc_real((size_t) size);
    binBuffer = fftw_alloc_complex(bins);
    if (timeBuffer != nullptr && binBuffer != nullptr)
    {
        auto* complexBins = static_cast<fftw_complex*>(binBuffer);
        forwardPlan = fftw_plan_dft_r2c_1d(size, timeBuffer, complexBins, FFTW_ESTIMATE);
        inversePlan = fftw_plan_dft_c2r_1d(size, complexBins, timeBuffer, FFTW_ESTIMATE);
    }
    // A failed allocation leaves both plans null and ends up here too. The destructor does not run
    // when a constructor throws, so whatever was made must be released first.
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        release();
        throw std::bad_alloc();
    }
}

SceneFft::~SceneFft()
{
    release();
}

void SceneFft::release() noexcept
{
    if (forwardPlan != nullptr)
        fftw_destroy_plan(static_cast<fftw_plan>(forwardPlan));
    if (inversePlan != nullptr)
        fftw_destroy_plan(static_cast<fftw_plan>(inversePlan));
    fftw_free(timeBuffer);
    fftw_free(binBuffer);
    forwardPlan = inversePlan = nullptr;
    timeBuffer = nullptr;
    binBuffer = nullptr;
}

void SceneFft::forward(const double* input, int length, Complex* spectrum) noexcept
{
    const int used = std::clamp(length, 0, size);
    std::copy(input, input + used, timeBuffer);
    std::fill(timeBuffer + used, timeBuffer + size, 0.0);
    fftw_execute(static_cast<fftw_plan>(forwardPlan));
    // std::complex<double> is laid out as double[2], as fftw_complex is.
    const auto* bins = reinterpret_cast<const Complex*>(binBuffer);
    std::copy(bins, bins + getBins(), spectrum);
}

void SceneFft::inverse(const Complex* spectrum, double* output) noexcept
{
    // The complex-to-real plan overwrites its input, hence the copy.
    std::copy(spectrum, spectrum + getBins(), reinterpret_cast<Complex*>(binBuffer));
    fftw_execute(static_cast<fftw_plan>(inversePlan));
    const double scale = 1.0 / (double) size;
    for (int i = 0; i < size; ++i)
        output[i] = timeBuffer[i] * scale;
}

int SceneFft::goodSize(int atLeast) noexcept
{
    int best = 2;
    while (best < atLeast)
        best *= 2;
    // Walks the odd parts 3^b 5^c and doubles each until it is large enough. For 1025 the start is
    // 2048, and 135 doubles up to 1080. An odd part not below the best size cannot improve on it.
    for (long long five = 1; five < best; five *= 5)
        for (long long three = five; three < best; three *= 3)
        {
            long long candidate = three * 2;
            while (candidate < atLeast)
                candidate *= 2;
            best = std::min(best, (int) candidate);
        }
    return best;
}

SceneFft& SceneFft::ofSize(int size)
{
    static std::map<int, std::unique_ptr<SceneFft>> transforms;
    // If making the transform throws, the entry stays null and the next call tries again.
    auto& transform = transforms[size];
    if (transform == nullptr)
        transform = std::make_unique<SceneFft>(size);
    return *transform;
}
