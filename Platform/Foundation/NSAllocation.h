#pragma once
// Allocations whose size comes from outside (an image's pixels, a window's, a drawable's copy) are
// announced here just before they are made, so that a test can make any one of them fail as the
// machine running out of memory would, and see its caller refuse instead of throwing through the
// host. Every such caller catches std::bad_alloc, whether it came from here or from the allocator.
//
// Process-wide; any thread may call these. The library announces its own such allocations (the
// read-back of a kept cursor texture) here too, and a host may arm a failure in its own tests.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <cstddef>

// Throws std::bad_alloc when this is the allocation a test asked to fail; otherwise does nothing.
KQ_EXPORT void NSWillAllocate(std::size_t bytes);

// The nth announced allocation from now (1 for the next) fails, once; 0 turns the switch off.
KQ_EXPORT void NSFailAllocationForTesting(NSUInteger nth);
// Allocations announced since the process began.
KQ_EXPORT NSUInteger NSAllocationsAnnouncedForTesting();
