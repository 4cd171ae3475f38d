/*
 * Numbers each announced growth from one shared atomic counter and throws at the number armed in
 * advance.
 */
#include "KQDrawing/Shaders/KQShaderAllocation.h"

#include <atomic>
#include <new>

namespace {

std::atomic<uint64_t> announced{0};
std::atomic<uint64_t> failAt{0}; // the announcement number that fails, 0 for none

} // namespace

void KQShaderWillAllocate() {
    const uint64_t number = announced.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t expected = number;
    // The exchange clears the switch before the throw, yet spares a different number armed since
    // the load.
    if (failAt.load(std::memory_order_relaxed) == number &&
        failAt.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
}

extern "C" void kq_shader_fail_allocation_for_testing(uint64_t nth) {
    // With 5 growths announced, nth 1 stores 6, the next one's number.
    failAt.store(nth == 0 ? 0 : announced.load(std::memory_order_relaxed) + nth, std::memory_order_relaxed);
}

extern "C" uint64_t kq_shader_allocations_for_testing(void) {
    return announced.load(std::memory_order_relaxed);
}
