#pragma once

#include <cstdint>

// Counts the C allocation calls (malloc, calloc, realloc, free and the aligned
// ones) that the calling thread makes while a ScopedWatch is alive on it: what C
// libraries allocate, which the operator new counter (AllocationCounter) never
// sees. The program that compiles MallocCounter.cpp replaces those functions
// with ones that count and forward to the C library's own.
//
// Sanitizers replace the same functions, so under them nothing is replaced:
// available is false and a watch counts nothing.
namespace MallocCounter
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool available = false;
#else
inline constexpr bool available = true;
#endif

class ScopedWatch
{
public:
    ScopedWatch() noexcept;
    ~ScopedWatch();
    ScopedWatch(const ScopedWatch&) = delete;
    ScopedWatch& operator=(const ScopedWatch&) = delete;

    // Calls that return or resize memory, and calls that free it (free of null
    // is not counted).
    int64_t allocations() const noexcept;
    int64_t deallocations() const noexcept;
    int64_t total() const noexcept { return allocations() + deallocations(); }

private:
    int64_t allocationsAtStart, deallocationsAtStart;
    bool wasWatching;
};
} // namespace MallocCounter
