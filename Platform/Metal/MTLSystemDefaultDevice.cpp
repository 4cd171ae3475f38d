// The one place that chooses which device the system's default is.

#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include <mutex>

namespace {

struct DefaultDeviceFactory {
    std::mutex mutex;
    std::function<std::shared_ptr<MTLDevice>()> factory;
};

DefaultDeviceFactory& defaultDeviceFactory() {
    static DefaultDeviceFactory shared;
    return shared;
}

} // namespace

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
    std::function<std::shared_ptr<MTLDevice>()> factory;
    {
        std::lock_guard lock(defaultDeviceFactory().mutex);
        factory = defaultDeviceFactory().factory;
    }
    if (factory) {
        return factory();
    }
    return MTLDeviceSoftware::create();
}

void MTLSetSystemDefaultDeviceFactoryForTesting(std::function<std::shared_ptr<MTLDevice>()> factory) {
    std::lock_guard lock(defaultDeviceFactory().mutex);
    defaultDeviceFactory().factory = std::move(factory);
}
