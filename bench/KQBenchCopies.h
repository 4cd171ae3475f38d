#pragma once
// Bytes a device has copied between CPU memory and its textures, where the device counts them (the
// Vulkan device; the software device's textures are CPU memory, so nothing crosses).

#include "Platform/Metal/MTLDevice.h"

#if KQ_DEVICE_VULKAN
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#endif

struct KQBenchCopies {
    bool known = false;
    NSUInteger uploaded = 0;
    NSUInteger readBack = 0;
};

inline KQBenchCopies KQBenchCopiesOf(const MTLDevice& device) {
#if KQ_DEVICE_VULKAN
    if (const auto* vulkan = dynamic_cast<const MTLDeviceVulkan*>(&device)) {
        return {true, vulkan->bytesUploaded(), vulkan->bytesReadBack()};
    }
#endif
    (void)device;
    return {};
}
