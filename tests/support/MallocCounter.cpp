#include "tests/support/MallocCounter.h"

#include <cerrno>
#include <cstddef>

namespace
{
// Constant-initialised thread-locals of the program itself: reading them never
// allocates (the first malloc of a thread may come before anything else runs).
thread_local bool watching = false;
thread_local int64_t allocationCount = 0;
thread_local int64_t deallocationCount = 0;

inline void noteAllocation() noexcept
{
    if (watching)
        ++allocationCount;
}

inline void noteDeallocation(void* p) noexcept
{
    if (watching && p != nullptr)
        ++deallocationCount;
}
} // namespace

namespace MallocCounter
{
ScopedWatch::ScopedWatch() noexcept : allocationsAtStart(allocationCount), deallocationsAtStart(deallocationCount), wasWatching(watching)
{
    watching = true;
}

ScopedWatch::~ScopedWatch()
{
    watching = wasWatching;
}

int64_t ScopedWatch::allocations() const noexcept
{
    return allocationCount - allocationsAtStart;
}

int64_t ScopedWatch::deallocations() const noexcept
{
    return deallocationCount - deallocationsAtStart;
}
} // namespace MallocCounter

#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
// glibc's own entry points behind its malloc, free and the rest. Memory from any
// of them may be freed by any other, so what the library allocates inside itself
// (through these or not) is freed correctly here.
extern "C"
{
    void* __libc_malloc(std::size_t size) noexcept;
    void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
    void* __libc_realloc(void* p, std::size_t size) noexcept;
    void __libc_free(void* p) noexcept;
    void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;

    void* malloc(std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_malloc(size);
    }

    void* calloc(std::size_t count, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_calloc(count, size);
    }

    void* realloc(void* p, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_realloc(p, size);
    }

    void free(void* p) noexcept
    {
        noteDeallocation(p);
        __libc_free(p);
    }

    void* memalign(std::size_t alignment, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
    {
        noteAllocation();
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
    {
        noteAllocation();
        if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
}
#endif
