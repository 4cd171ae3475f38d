#pragma once
// The Vulkan device's buffer: host-visible, coherent memory mapped for the buffer's whole life, so
// that contents() is the memory the GPU reads vertices from.

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/Vulkan/VulkanContext.h"

#include <memory>

class MTLDeviceVulkan;

class MTLBufferVulkan final : public MTLBuffer {
public:
    // A copy of length bytes, or zeros when bytes is null; null, with the reason in *failure, when
    // the memory cannot be had.
    static std::shared_ptr<MTLBufferVulkan> create(std::shared_ptr<MTLDeviceVulkan> device, const void* bytes,
                                                   NSUInteger length, std::string* failure);
    ~MTLBufferVulkan() override;

    VkBuffer buffer() const { return storage_->buffer; }

    // Use create; public only so that make_shared can reach it.
    MTLBufferVulkan(std::shared_ptr<MTLDeviceVulkan> device, NSUInteger length,
                    std::unique_ptr<VulkanHostBuffer> storage);

private:
    void* contentsImpl() override { return storage_->mapped; }

    MTLDeviceVulkan& vulkan_;
    std::unique_ptr<VulkanHostBuffer> storage_;
};
