#include "Platform/Foundation/NSRecycledMemory.h"

#include <array>
#include <mutex>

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

struct Pool {
    std::mutex mutex;
    std::array<Kept, kSizes> sizes;
    std::size_t used = 0;

    Kept* find(std::size_t bytes) {
        for (std::size_t i = 0; i < used; ++i) {
            if (sizes[i].bytes == bytes) {
                return &sizes[i];
            }
        }
        return nullptr;
    }
};

// Never destroyed: objects let go of during the program's exit still give their blocks back.
Pool& pool() {
    static auto* kept = new Pool();
    return *kept;
}

} // namespace

void* NSRecycledMemory::allocate(std::size_t bytes) {
    Pool& p = pool();
    {
        std::lock_guard guard(p.mutex);
        if (Kept* kept = p.find(bytes); kept && kept->count > 0) {
            return kept->blocks[--kept->count];
        }
    }
    return ::operator new(bytes);
}

void NSRecycledMemory::deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) {
        return;
    }
    Pool& p = pool();
    {
        std::lock_guard guard(p.mutex);
        Kept* kept = p.find(bytes);
        if (!kept && p.used < kSizes) {
            kept = &p.sizes[p.used++];
            kept->bytes = bytes;
        }
        if (kept && kept->count < kKeptPerSize) {
            kept->blocks[kept->count++] = block;
            return;
        }
    }
    ::operator delete(block);
}
