#include "engine/RealFft.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if SFERAVOX_USE_FFTW
#include <fftw3.h>
#else
#include <kiss_fftr.h>
#endif

AlignedFloats::AlignedFloats(size_t n)
{
    if (! allocate(n))
        throw std::bad_alloc();
}

AlignedFloats::~AlignedFloats()
{
    std::free(ptr);
}

bool AlignedFloats::allocate(size_t n)
{
    std::free(ptr);
    ptr = nullptr;
    count = 0;
    const size_t bytes = ((n * sizeof(float) + 63) / 64) * 64;
    auto* p = static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
    if (p == nullptr)
        return false;
    std::memset(p, 0, bytes == 0 ? 64 : bytes);
    ptr = p;
    count = n;
    return true;
}

#if SFERAVOX_USE_FFTW

namespace
{
// The FFTW planner is not thread-safe; execution of a finished plan is.
std::mutex& plannerMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

struct RealFft::Impl
{
    fftwf_plan plan = nullptr;
};

RealFft::RealFft(Direction direction) : impl(new Impl)
{
    AlignedFloats time(size), spectrum(spectrumFloats);
    float* re = spectrum.data();
    float* im = re + binStride;
    fftwf_iodim dim { size, 1, 1 };

    std::lock_guard<std::mutex> lock(plannerMutex());
    // Planning with FFTW_MEASURE overwrites the arrays, so plan on scratch ones.
    // The plan is later run on other arrays with the same alignment and the same
    // distance between the real and imaginary halves, as FFTW requires.
    if (direction == Direction::forward)
        impl->plan = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, time.data(), re, im, FFTW_MEASURE);
    else
        impl->plan = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, re, im, time.data(), FFTW_MEASURE);
}

RealFft::~RealFft()
{
    if (impl != nullptr && impl->plan != nullptr)
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        fftwf_destroy_plan(impl->plan);
    }
    delete impl;
}

bool RealFft::isValid() const noexcept
{
    return impl != nullptr && impl->plan != nullptr;
}

void RealFft::forward(const float* time, float* spectrum) noexcept
{
    fftwf_execute_split_dft_r2c(impl->plan, const_cast<float*>(time), spectrum, spectrum + binStride);
}

void RealFft::inverse(float* spectrum, float* time) noexcept
{
    fftwf_execute_split_dft_c2r(impl->plan, spectrum, spectrum + binStride, time);
}

const char* RealFft::backendName() noexcept
{
    return "FFTW";
}

#else

struct RealFft::Impl
{
    kiss_fftr_cfg plan = nullptr;
    kiss_fft_cpx bins[numBins];
};

RealFft::RealFft(Direction direction) : impl(new Impl)
{
    impl->plan = kiss_fftr_alloc(size, direction == Direction::inverse ? 1 : 0, nullptr, nullptr);
}

RealFft::~RealFft()
{
    if (impl != nullptr)
        kiss_fftr_free(impl->plan);
    delete impl;
}

bool RealFft::isValid() const noexcept
{
    return impl != nullptr && impl->plan != nullptr;
}

void RealFft::forward(const float* time, float* spectrum) noexcept
{
    float* re = spectrum;
    float* im = spectrum + binStride;
    kiss_fftr(impl->plan, time, impl->bins);
    for (int i = 0; i < numBins; ++i)
    {
        re[i] = impl->bins[i].r;
        im[i] = impl->bins[i].i;
    }
}

void RealFft::inverse(float* spectrum, float* time) noexcept
{
    const float* re = spectrum;
    const float* im = spectrum + binStride;
    for (int i = 0; i < numBins; ++i)
    {
        impl->bins[i].r = re[i];
        impl->bins[i].i = im[i];
    }
    kiss_fftri(impl->plan, impl->bins, time);
}

const char* RealFft::backendName() noexcept
{
    return "KISS FFT";
}

#endif
