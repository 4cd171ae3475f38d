#pragma once
// Memory for the small objects every frame makes and lets go of again (command buffers, encoders,
// pass descriptors, the shared pointers' control blocks of a drawable's hand-out): a block let go of
// is kept, up to a few of each size, for the next object of that size, so that a steady frame makes
// them without calling the allocator. NSRecycledAllocator hands it to std::allocate_shared and to
// the shared_ptr constructors that take an allocator.
//
// Kept per thread, without locks; any thread may allocate and deallocate, and one thread may let go
// of what another made. What a thread keeps is let go of when it ends.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <cstddef>
#include <new>

class KQ_EXPORT NSRecycledMemory {
public:
    // A block of at least `bytes` bytes, aligned for any fundamental type; throws std::bad_alloc
    // as operator new does when none is kept and the allocator has none either.
    static void* allocate(std::size_t bytes);
    // Takes back a block allocate answered for the same size.
    static void deallocate(void* block, std::size_t bytes) noexcept;
};

template <class T> struct NSRecycledAllocator {
    using value_type = T;

    NSRecycledAllocator() noexcept = default;
    template <class U> NSRecycledAllocator(const NSRecycledAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t),
                      "recycled blocks have the allocator's alignment");
        return static_cast<T*>(NSRecycledMemory::allocate(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept { NSRecycledMemory::deallocate(block, n * sizeof(T)); }

    template <class U> bool operator==(const NSRecycledAllocator<U>&) const noexcept { return true; }
};
