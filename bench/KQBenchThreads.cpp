#include "bench/KQBenchThreads.h"

#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include <algorithm>
#include <thread>

unsigned KQBenchThreadCount() {
    static const unsigned count = [] {
        // Another device has no workers of ours to match; the machine's cores stand in.
        auto device = std::dynamic_pointer_cast<MTLDeviceSoftware>(MTLCreateSystemDefaultDevice());
        const unsigned workers = device ? device->workerCount() : std::thread::hardware_concurrency();
        return std::max(1u, workers);
    }();
    return count;
}
