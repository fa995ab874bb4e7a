#include "engine/RealFft.h"

#include "engine/Multiversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if SFERAVOX_USE_FFTW
#include <fftw3.h>
#else
#include <kiss_fftr.h>
#endif

namespace
{
constexpr size_t hugePageSize = size_t(2) << 20;
} // namespace

// The member defaults are in place before this body runs, so the release() inside allocate() finds
// nothing to free.
AlignedFloats::AlignedFloats(size_t n)
{
    if (! allocate(n))
        throw std::bad_alloc();
}

AlignedFloats::~AlignedFloats()
{
    release();
}

// The memory must go back the way it came: a non-zero mappedBytes means munmap, anything else the
// heap. Clearing the members afterwards makes a second call harmless, since free() accepts null.
void AlignedFloats::release() noexcept
{
#if defined(__linux__)
    if (mappedBytes > 0)
        munmap(ptr, mappedBytes);
    else
#endif
        std::free(ptr);
    ptr = nullptr;
    count = 0;
    mappedBytes = 0;
}

bool AlignedFloats::allocate(size_t n)
{
    // The old buffer goes first, so pointers from data() die here even if the new allocation
    // fails; the object is then empty.
    release();

    // The limit is two huge pages, 4 MiB or 1048576 floats. Smaller buffers get cache-line
    // alignment from the heap.
    const bool huge = n * sizeof(float) >= 2 * hugePageSize;
    const size_t alignment = huge ? hugePageSize : 64;
    // Rounded up because aligned_alloc wants a multiple of the alignment: 1000 floats are 4000
    // bytes and become 4032. The outer maximum gives a request for zero floats one full unit, so
    // it too yields a real pointer.
    const size_t bytes = std::max<size_t>(((n * sizeof(float) + alignment - 1) / alignment) * alignment, alignment);
    float* p = nullptr;
#if defined(__linux__)
    if (huge)
    {
        // One huge page more than needed, then the unaligned ends are unmapped.
        void* mapped = mmap(nullptr, bytes + hugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return false;
        const auto start = reinterpret_cast<uintptr_t>(mapped);
        // Rounds up to the next 2 MiB boundary. With 4 MiB wanted and a mapping from 5 to 11 MiB,
        // the buffer becomes 6 to 10 MiB, and the 1 MiB on either side is returned.
        const uintptr_t aligned = (start + hugePageSize - 1) & ~(uintptr_t) (hugePageSize - 1);
        if (aligned > start)
            munmap(mapped, aligned - start);
        // If the mapping was aligned from the start, nothing is cut in front and the whole spare
        // huge page goes here.
        if (aligned + bytes < start + bytes + hugePageSize)
            munmap(reinterpret_cast<void*>(aligned + bytes), start + bytes + hugePageSize - (aligned + bytes));
        p = reinterpret_cast<float*>(aligned);
        // The trimmed length, since that is all release() still has to unmap.
        mappedBytes = bytes;
    }
#endif
    // Reached by small buffers, and by large ones on systems without the mapping branch;
    // mappedBytes stays 0 for both.
    if (p == nullptr)
    {
        p = static_cast<float*>(std::aligned_alloc(alignment, bytes));
        if (p == nullptr)
            return false;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (huge)
        madvise(p, bytes, MADV_HUGEPAGE); // a hint only: failure is harmless
#endif
    // Also touches every page now, so the audio thread never faults one in.
    std::memset(p, 0, bytes);
    ptr = p;
    count = n;
    return true;
}

namespace
{
// Whole chunks of interleaved (re, im) pairs into the split layout. The fixed
// count lets the compiler turn the strided reads into vector permutes.
SFERAVOX_MULTIVERSION
void scatterWholeChunks(const float* in, int chunks, float* spectrum, size_t chunkStride) noexcept
{
    for (int c = 0; c < chunks; ++c)
    {
        const float* pairs = in + (size_t) c * RealFft::chunkFloats;
        float* re = spectrum + (size_t) c * chunkStride;
        float* im = re + RealFft::chunkBins;
        for (int i = 0; i < RealFft::chunkBins; ++i)
        {
            re[i] = pairs[2 * i];
            im[i] = pairs[2 * i + 1];
        }
    }
}

// Interleaved (re, im) pairs <-> chunked split layout, for `bins` bins.
template <typename Complex> inline void scatter(const Complex* in, int bins, float* spectrum, size_t chunkStride) noexcept
{
    const int chunks = (bins + RealFft::chunkBins - 1) / RealFft::chunkBins;
    const int whole = bins / RealFft::chunkBins;
    static_assert(sizeof(Complex) == 2 * sizeof(float));
    scatterWholeChunks(reinterpret_cast<const float*>(in), whole, spectrum, chunkStride);
    for (int c = whole; c < chunks; ++c)
    {
        float* re = spectrum + (size_t) c * chunkStride;
        float* im = re + RealFft::chunkBins;
        const int first = c * RealFft::chunkBins;
        const int count = std::min(RealFft::chunkBins, bins - first);
        for (int i = 0; i < count; ++i)
        {
            re[i] = in[first + i][0];
            im[i] = in[first + i][1];
        }
        for (int i = count; i < RealFft::chunkBins; ++i)
            re[i] = im[i] = 0.0f;
    }
}

// The reverse of scatter(). Padding in the last chunk is not read, so whatever processing left
// there has no effect.
template <typename Complex> inline void gather(const float* spectrum, size_t chunkStride, int bins, Complex* out) noexcept
{
    const int chunks = (bins + RealFft::chunkBins - 1) / RealFft::chunkBins;
    for (int c = 0; c < chunks; ++c)
    {
        const float* re = spectrum + (size_t) c * chunkStride;
        const float* im = re + RealFft::chunkBins;
        const int first = c * RealFft::chunkBins;
        const int count = std::min(RealFft::chunkBins, bins - first);
        for (int i = 0; i < count; ++i)
        {
            out[first + i][0] = re[i];
            out[first + i][1] = im[i];
        }
    }
}

bool isUsableSize(int n) noexcept
{
    // A power of two has a single bit set, which n & (n - 1) removes: 1024 gives 0, while 48 gives
    // 32. The lower bound comes first and also rules out zero and negative sizes.
    return n >= 32 && (n & (n - 1)) == 0;
}
} // namespace

#if SFERAVOX_USE_FFTW

namespace
{
// FFTW's planner is not thread-safe unless told so, and in a host process other
// instances and other plug-ins plan with the same library at any time. Execution
// of a finished plan is thread-safe anyway.
void makePlannerThreadSafe()
{
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}
} // namespace

// The arrays the plan was made on. They serve as scratch memory in every transform, which is why
// one object cannot run two transforms at once.
struct RealFft::Impl
{
    fftwf_plan plan = nullptr;
    float* time = nullptr;
    fftwf_complex* bins = nullptr;
};

RealFft::RealFft(Direction direction, int fftSize) : impl(new Impl), length(fftSize)
{
    if (! isUsableSize(fftSize))
        return;
    makePlannerThreadSafe();
    // The arrays must exist before planning, because FFTW_MEASURE times trial transforms on them
    // and overwrites their contents.
    impl->time = fftwf_alloc_real((size_t) fftSize);
    impl->bins = fftwf_alloc_complex((size_t) fftSize / 2 + 1);
    if (impl->time == nullptr || impl->bins == nullptr)
        return;
    // Interleaved plans on the object's own arrays are markedly faster than
    // FFTW's split-array plans; the engine's layout is produced by scatter/gather.
    if (direction == Direction::forward)
        impl->plan = fftwf_plan_dft_r2c_1d(fftSize, impl->time, impl->bins, FFTW_MEASURE);
    else
        impl->plan = fftwf_plan_dft_c2r_1d(fftSize, impl->bins, impl->time, FFTW_MEASURE);
}

RealFft::~RealFft()
{
    if (impl != nullptr)
    {
        // An object whose constructor gave up early arrives here too, with a null plan.
        if (impl->plan != nullptr)
            fftwf_destroy_plan(impl->plan);
        fftwf_free(impl->time);
        fftwf_free(impl->bins);
    }
    delete impl;
}

bool RealFft::isValid() const noexcept
{
    return impl != nullptr && impl->plan != nullptr;
}

// A plan may run on other arrays than it was made for if their SIMD alignment is
// the same; the engine's frames are 64-byte aligned, so this saves a copy.
void RealFft::forward(const float* time, float* spectrum, size_t chunkStride) noexcept
{
    // FFTW's interface takes a non-const pointer, but an out-of-place real-to-complex transform
    // leaves its input as it was.
    auto* in = const_cast<float*>(time);
    if (fftwf_alignment_of(in) == fftwf_alignment_of(impl->time))
    {
        fftwf_execute_dft_r2c(impl->plan, in, impl->bins);
    }
    else
    {
        // The plan may use aligned SIMD loads, so a frame of other alignment goes through the
        // object's own array.
        std::memcpy(impl->time, time, sizeof(float) * (size_t) length);
        fftwf_execute(impl->plan);
    }
    scatter(impl->bins, length / 2 + 1, spectrum, chunkStride);
}

void RealFft::inverse(const float* spectrum, size_t chunkStride, float* time) noexcept
{
    // Refills every scratch bin on each call, so nothing depends on what the previous transform
    // left there. With no scaling in either direction, a 1024-point round trip returns the input
    // times 1024.
    gather(spectrum, chunkStride, length / 2 + 1, impl->bins);
    // c2r destroys its input, which is only the scratch bins here.
    if (fftwf_alignment_of(time) == fftwf_alignment_of(impl->time))
    {
        fftwf_execute_dft_c2r(impl->plan, impl->bins, time);
    }
    else
    {
        // Runs on the plan's own arrays first; the unaligned destination then receives a plain
        // copy.
        fftwf_execute(impl->plan);
        std::memcpy(time, impl->time, sizeof(float) * (size_t) length);
    }
}

const char* RealFft::backendName() noexcept
{
    return "FFTW";
}

#else

namespace
{
// Gives a KISS FFT bin the [0] and [1] access of fftwf_complex, so that the same scatter() and
// gather() templates serve both backends.
struct KissBin
{
    kiss_fft_cpx value;
    float& operator[](int i) noexcept { return i == 0 ? value.r : value.i; }
    const float& operator[](int i) const noexcept { return i == 0 ? value.r : value.i; }
};
} // namespace

// No time array is needed here, as this backend reads and writes the caller's frames directly.
struct RealFft::Impl
{
    kiss_fftr_cfg plan = nullptr;
    KissBin* bins = nullptr;
};

RealFft::RealFft(Direction direction, int fftSize) : impl(new Impl), length(fftSize)
{
    if (! isUsableSize(fftSize))
        return;
    impl->bins = new (std::nothrow) KissBin[(size_t) fftSize / 2 + 1];
    // The second argument fixes the direction, 1 for inverse. The two nulls make the library
    // allocate the state itself, which kiss_fftr_free() later releases.
    if (impl->bins != nullptr)
        impl->plan = kiss_fftr_alloc(fftSize, direction == Direction::inverse ? 1 : 0, nullptr, nullptr);
}

RealFft::~RealFft()
{
    if (impl != nullptr)
    {
        kiss_fftr_free(impl->plan);
        delete[] impl->bins;
    }
    delete impl;
}

bool RealFft::isValid() const noexcept
{
    return impl != nullptr && impl->plan != nullptr;
}

void RealFft::forward(const float* time, float* spectrum, size_t chunkStride) noexcept
{
    // The cast below walks an array of KissBin as an array of kiss_fft_cpx, which works as long as
    // the wrapper adds no bytes.
    static_assert(sizeof(KissBin) == sizeof(kiss_fft_cpx), "bins are reinterpreted in place");
    kiss_fftr(impl->plan, time, reinterpret_cast<kiss_fft_cpx*>(impl->bins));
    scatter(impl->bins, length / 2 + 1, spectrum, chunkStride);
}

void RealFft::inverse(const float* spectrum, size_t chunkStride, float* time) noexcept
{
    gather(spectrum, chunkStride, length / 2 + 1, impl->bins);
    kiss_fftri(impl->plan, reinterpret_cast<kiss_fft_cpx*>(impl->bins), time);
}

const char* RealFft::backendName() noexcept
{
    return "KISS FFT";
}

#endif
