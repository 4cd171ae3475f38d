#include "Platform/Metal/Vulkan/MTLBufferVulkan.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"

#include <cstring>

std::shared_ptr<MTLBufferVulkan> MTLBufferVulkan::create(std::shared_ptr<MTLDeviceVulkan> device,
                                                         const void* bytes, NSUInteger length,
                                                         std::string* failure) {
    auto storage =
        device->context().hostBuffer(length,
                                     VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     "a buffer", failure);
    if (!storage) {
        return nullptr;
    }
    if (bytes) {
        std::memcpy(storage->mapped, bytes, length);
    } else {
        std::memset(storage->mapped, 0, length);
    }
    return std::make_shared<MTLBufferVulkan>(std::move(device), length, std::move(storage));
}

MTLBufferVulkan::MTLBufferVulkan(std::shared_ptr<MTLDeviceVulkan> device, NSUInteger length,
                                 std::unique_ptr<VulkanHostBuffer> storage)
    : MTLBuffer(device, length), vulkan_(*device), storage_(std::move(storage)) {}

MTLBufferVulkan::~MTLBufferVulkan() {
    // Given back to the ledger now, as a texture's memory is: the host has let go of it, and what
    // work in flight still reads is the device's to see through.
    storage_->held = SoftwareMemoryBudget::Reservation();
    // A shared_ptr, because the retire list holds copyable functions.
    std::shared_ptr<VulkanHostBuffer> storage(storage_.release());
    vulkan_.retire([storage] {});
}
