#include "Platform/Foundation/NSRecycledMemory.h"

#include <array>

namespace {

// A frame makes a handful of objects of each kind, and a few frames may be in flight at once; the
// sizes are those of a few classes, so a short list is searched.
constexpr std::size_t kSizes = 24;
constexpr std::size_t kKeptPerSize = 16;

struct Kept {
    std::size_t bytes = 0;
    std::size_t count = 0;
    std::array<void*, kKeptPerSize> blocks{};
};

// Kept per thread, so that neither side takes a lock: a block let go of on another thread than the
// one that made it (a completion thread, say) joins that thread's blocks. Whatever a thread keeps
// goes back to the allocator when it ends.
struct Pool {
    std::array<Kept, kSizes> sizes;
    std::size_t used = 0;

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    Kept* find(std::size_t bytes) {
        for (std::size_t i = 0; i < used; ++i) {
            if (sizes[i].bytes == bytes) {
                return &sizes[i];
            }
        }
        return nullptr;
    }
};

// Trivially destructible, so that it can still be read once the thread's pool is gone: objects let
// go of after that (during the thread's or the program's exit) go straight to the allocator.
thread_local bool poolGone = false;
thread_local Pool pool;

Pool::~Pool() {
    poolGone = true;
    for (std::size_t i = 0; i < used; ++i) {
        for (std::size_t j = 0; j < sizes[i].count; ++j) {
            ::operator delete(sizes[i].blocks[j]);
        }
        sizes[i].count = 0;
    }
}

} // namespace

void* NSRecycledMemory::allocate(std::size_t bytes) {
    if (!poolGone) {
        if (Kept* kept = pool.find(bytes); kept && kept->count > 0) {
            return kept->blocks[--kept->count];
        }
    }
    return ::operator new(bytes);
}

void NSRecycledMemory::deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) {
        return;
    }
    if (!poolGone) {
        Kept* kept = pool.find(bytes);
        if (!kept && pool.used < kSizes) {
            kept = &pool.sizes[pool.used++];
            kept->bytes = bytes;
        }
        if (kept && kept->count < kKeptPerSize) {
            kept->blocks[kept->count++] = block;
            return;
        }
    }
    ::operator delete(block);
}
