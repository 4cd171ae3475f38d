/*
 * Numbers each announced allocation from one shared atomic counter and throws at the number that
 * has been armed.
 */
#include "Platform/Foundation/NSAllocation.h"

#include <atomic>
#include <new>

namespace {

std::atomic<NSUInteger> announced{0};
std::atomic<NSUInteger> failAt{0}; // the announcement number that fails, 0 for none

} // namespace

void NSWillAllocate(std::size_t /*bytes*/) {
    const NSUInteger number = announced.fetch_add(1, std::memory_order_relaxed) + 1;
    NSUInteger expected = number;
    // The exchange disarms the switch, so one thread throws once, and a number armed meanwhile is
    // not wiped.
    if (failAt.load(std::memory_order_relaxed) == number &&
        failAt.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
}

void NSFailAllocationForTesting(NSUInteger nth) {
    // With 5 announced, nth 2 arms number 7.
    failAt.store(nth == 0 ? 0 : announced.load(std::memory_order_relaxed) + nth, std::memory_order_relaxed);
}

NSUInteger NSAllocationsAnnouncedForTesting() {
    return announced.load(std::memory_order_relaxed);
}
