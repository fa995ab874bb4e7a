#pragma once

#include <cstdint>

// Counts the calls of the global operator new and operator delete (every overload,
// plain, array, sized, aligned and nothrow) that the calling thread makes while a
// ScopedWatch is alive on it. Allocations of other threads are never counted.
namespace AllocationCounter
{
class ScopedWatch
{
public:
    ScopedWatch() noexcept;
    ~ScopedWatch();
    ScopedWatch(const ScopedWatch&) = delete;
    ScopedWatch& operator=(const ScopedWatch&) = delete;

    int64_t allocations() const noexcept;
    int64_t deallocations() const noexcept;
    int64_t total() const noexcept { return allocations() + deallocations(); }

private:
    int64_t allocationsAtStart, deallocationsAtStart;
    bool wasWatching;
};
} // namespace AllocationCounter
