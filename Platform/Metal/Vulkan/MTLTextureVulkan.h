#pragma once
// The Vulkan device's texture: a device-local image with its view and, for a render target, its
// framebuffer. The image is kept in the layout of its last use (copy, sampling or drawing) and
// changed as the next use needs. Copies in go through the device's staging ring and are recorded
// ahead of the next commit's passes; copies out wait for the work recorded so far. Owned like any
// texture; its Vulkan handles are destroyed once no recorded work uses them.

#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/Software/SoftwareMemoryBudget.h"

#include <memory>
#include <string>
#include <vulkan/vulkan.h>

class MTLDeviceVulkan;

class MTLTextureVulkan final : public MTLTexture {
public:
    // Null, with the reason in *failure, when the image or its memory cannot be had. The pixels
    // start as zeros.
    static std::shared_ptr<MTLTextureVulkan> create(std::shared_ptr<MTLDeviceVulkan> device,
                                                    NSUInteger pixelFormat, NSUInteger width,
                                                    NSUInteger height, NSUInteger usage,
                                                    std::string* failure);
    ~MTLTextureVulkan() override;

    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }
    VkFramebuffer framebuffer() const { return framebuffer_; }
    VkFormat format() const { return format_; }
    // The layout the recorded work leaves the image in; read and changed under the device's lock.
    VkImageLayout layout() const { return layout_; }
    void setLayout(VkImageLayout layout) const { layout_ = layout; }

    // Use create; public only so that make_shared can reach it.
    MTLTextureVulkan(std::shared_ptr<MTLDeviceVulkan> device, NSUInteger pixelFormat, NSUInteger width,
                     NSUInteger height, NSUInteger usage);

private:
    bool make(std::string* failure);
    bool replaceRegionImpl(const MTLRegion& region, const void* bytes, NSUInteger bytesPerRow) override;
    bool getBytesImpl(void* bytes, NSUInteger bytesPerRow, const MTLRegion& region) const override;

    MTLDeviceVulkan& vulkan_;
    VkFormat format_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
    mutable VkImageLayout layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    SoftwareMemoryBudget::Reservation held_; // the image's memory on the device's ledger
};
