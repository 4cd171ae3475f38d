// The one place that chooses which device the system's default is.

#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#if KQ_DEVICE_VULKAN
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The mutex guards the factory, which one thread may replace while another asks for the default
// device.
struct DefaultDeviceFactory {
    std::mutex mutex;
    std::function<std::shared_ptr<MTLDevice>()> factory;
};

// A function-local static is built on first use and only once, even when threads race to it.
DefaultDeviceFactory& defaultDeviceFactory() {
    static DefaultDeviceFactory shared;
    return shared;
}

// The match is exact and case-sensitive: unset, "Vulkan" or any other text means Automatic.
MTLDeviceKind kindFromEnvironment() {
    const char* value = std::getenv("KQ_DEVICE");
    if (value && std::strcmp(value, "software") == 0) {
        return MTLDeviceKind::Software;
    }
    if (value && std::strcmp(value, "vulkan") == 0) {
        return MTLDeviceKind::Vulkan;
    }
    return MTLDeviceKind::Automatic;
}

} // namespace

std::shared_ptr<MTLDevice> MTLCreateDevice(MTLDeviceKind kind) {
    switch (kind) {
    case MTLDeviceKind::Software:
        return MTLDeviceSoftware::create();
    case MTLDeviceKind::Vulkan:
#if KQ_DEVICE_VULKAN
        // Asked for by name, a CPU implementation of Vulkan is accepted too, unlike in the
        // automatic choice below.
        return MTLDeviceVulkan::create(MTLDeviceVulkan::Choice::AnyDevice);
#else
        // An explicit request is not quietly met with the software device; the caller gets null.
        return nullptr;
#endif
    case MTLDeviceKind::Automatic:
        break;
    }
#if KQ_DEVICE_VULKAN
    // A CPU implementation of Vulkan (lavapipe) draws slower than the software device, which is
    // built for exactly this work, so only a real GPU wins.
    if (auto device = MTLDeviceVulkan::create(MTLDeviceVulkan::Choice::HardwareOnly)) {
        return device;
    }
#endif
    return MTLDeviceSoftware::create();
}

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
    std::function<std::shared_ptr<MTLDevice>()> factory;
    {
        // The factory is copied under the lock but called after it is released, so it may itself
        // call the setter without deadlocking.
        std::lock_guard lock(defaultDeviceFactory().mutex);
        factory = defaultDeviceFactory().factory;
    }
    if (factory) {
        return factory();
    }
    return MTLCreateDevice(kindFromEnvironment());
}

// An empty function brings back the choice by environment. Devices already handed out are
// unaffected.
void MTLSetSystemDefaultDeviceFactoryForTesting(std::function<std::shared_ptr<MTLDevice>()> factory) {
    std::lock_guard lock(defaultDeviceFactory().mutex);
    defaultDeviceFactory().factory = std::move(factory);
}
