#pragma once

#include <fftw3.h>

#include <complex>
#include <cstring>
#include <mutex>
#include <new>

// A real FFT of one size in double precision (FFTW).
//
// Plans use FFTW_ESTIMATE | FFTW_NO_SIMD: chosen without timing and without
// machine-dependent vector code, so a transform rounds the same on every x86-64
// machine and the designed tables are reproducible bit for bit.
//
// Threads: an object belongs to the thread that made it. FFTW's planner is not
// thread-safe, so making and destroying plans is serialised process-wide (two
// plug-in instances may design at once); transforms run unlocked.
class DesignFft
{
public:
    // Throws std::bad_alloc when the buffers or the plans cannot be made (the
    // designs report that as out of memory); nothing is kept then.
    explicit DesignFft(int fftSize) : size(fftSize)
    {
        const std::lock_guard<std::mutex> lock(getPlannerMutex());
        timeBuffer = fftw_alloc_real((size_t) size);
        spectrumBuffer = fftw_alloc_complex((size_t) (size / 2 + 1));
        if (timeBuffer != nullptr && spectrumBuffer != nullptr)
        {
            forwardPlan = fftw_plan_dft_r2c_1d(size, timeBuffer, spectrumBuffer, FFTW_ESTIMATE | FFTW_NO_SIMD);
            inversePlan = fftw_plan_dft_c2r_1d(size, spectrumBuffer, timeBuffer, FFTW_ESTIMATE | FFTW_NO_SIMD);
        }
        if (forwardPlan == nullptr || inversePlan == nullptr)
        {
            destroy();
            throw std::bad_alloc();
        }
    }

    ~DesignFft()
    {
        const std::lock_guard<std::mutex> lock(getPlannerMutex());
        destroy();
    }

    DesignFft(const DesignFft&) = delete;
    DesignFft& operator=(const DesignFft&) = delete;

    int getSize() const noexcept { return size; }
    int getNumBins() const noexcept { return size / 2 + 1; }

    // input: numSamples <= size samples, zero-padded to size. out: size / 2 + 1 bins.
    void forward(const double* input, int numSamples, std::complex<double>* out)
    {
        std::memset(timeBuffer, 0, sizeof(double) * (size_t) size);
        std::memcpy(timeBuffer, input, sizeof(double) * (size_t) numSamples);
        fftw_execute(forwardPlan);
        std::memcpy(static_cast<void*>(out), spectrumBuffer, sizeof(fftw_complex) * (size_t) getNumBins());
    }

    // in: size / 2 + 1 bins (the imaginary parts of DC and Nyquist are ignored).
    // out: size samples, scaled by 1 / size (a true inverse).
    void inverse(const std::complex<double>* in, double* out)
    {
        std::memcpy(spectrumBuffer, static_cast<const void*>(in), sizeof(fftw_complex) * (size_t) getNumBins());
        fftw_execute(inversePlan);
        const double scale = 1.0 / size;
        for (int n = 0; n < size; ++n)
            out[n] = timeBuffer[n] * scale;
    }

private:
    // Under the planner mutex.
    void destroy() noexcept
    {
        if (forwardPlan != nullptr)
            fftw_destroy_plan(forwardPlan);
        if (inversePlan != nullptr)
            fftw_destroy_plan(inversePlan);
        fftw_free(timeBuffer);
        fftw_free(spectrumBuffer);
        forwardPlan = inversePlan = nullptr;
        timeBuffer = nullptr;
        spectrumBuffer = nullptr;
    }

    static std::mutex& getPlannerMutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    int size;
    double* timeBuffer = nullptr;
    fftw_complex* spectrumBuffer = nullptr;
    fftw_plan forwardPlan = nullptr;
    fftw_plan inversePlan = nullptr;
};
