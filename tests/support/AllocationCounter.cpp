/*
 * Replaces the global operator new and delete so that a test can count the heap calls of its own
 * thread. The operators all funnel into a few helpers, which update thread-local counters while
 * watching is set and then pass the request to the C heap. A ScopedWatch turns watching on and
 * reports how far the counters have moved since it was constructed.
 */
#include "tests/support/AllocationCounter.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace
{
// Plain thread-locals with constant initialisation: reading them never allocates.
thread_local bool watching = false;
// Runs on across watches and is not reset; a watch subtracts its starting value, so nested watches
// can share it.
thread_local int64_t allocationCount = 0;
thread_local int64_t deallocationCount = 0;

inline void noteAllocation() noexcept
{
    if (watching)
        ++allocationCount;
}

inline void noteDeallocation(void* p) noexcept
{
    // Deleting a null pointer frees nothing, so it is not counted.
    if (watching && p != nullptr)
        ++deallocationCount;
}

void* allocate(std::size_t size) noexcept
{
    // Counted before the heap is asked, so a failed attempt counts too.
    noteAllocation();
    // malloc(0) may return null, which allocateOrThrow would take for exhaustion; asking for one
    // byte avoids that.
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    noteAllocation();
    // posix_memalign rejects alignments below the size of a pointer: with 8-byte pointers, a
    // request for 4 is raised to 8.
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* p = nullptr;
    if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0)
        return nullptr;
    return p;
}

void release(void* p) noexcept
{
    noteDeallocation(p);
    // free accepts memory from both malloc and posix_memalign, so one release serves the plain and
    // aligned forms.
    std::free(p);
}

void* allocateOrThrow(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace AllocationCounter
{
ScopedWatch::ScopedWatch() noexcept : allocationsAtStart(allocationCount), deallocationsAtStart(deallocationCount), wasWatching(watching)
{
    watching = true;
}

ScopedWatch::~ScopedWatch()
{
    // Restores the earlier state rather than false, so an inner watch that ends leaves an outer
    // one counting.
    watching = wasWatching;
}

int64_t ScopedWatch::allocations() const noexcept
{
    // If the counter stood at 5 at construction and is now 8, this gives 3, including allocations
    // made under nested watches.
    return allocationCount - allocationsAtStart;
}

int64_t ScopedWatch::deallocations() const noexcept
{
    return deallocationCount - deallocationsAtStart;
}
} // namespace AllocationCounter

// Replacements of the global allocation functions.

void* operator new(std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
// The size is not needed, since free takes only the pointer.
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
