/*
 * Makes and releases the Vulkan objects behind a texture: image, memory, view and, for render
 * targets, a framebuffer. They are made in that order because each needs the one before it, and
 * destroyed in reverse through the device's retire queue. A creation that fails halfway leaves the
 * remaining handles null, and the destructor cleans up what exists. Pixel copies in both
 * directions are passed on to the device.
 */
#include "Platform/Metal/Vulkan/MTLTextureVulkan.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"

std::shared_ptr<MTLTextureVulkan> MTLTextureVulkan::create(std::shared_ptr<MTLDeviceVulkan> device,
                                                           NSUInteger pixelFormat, NSUInteger width,
                                                           NSUInteger height, NSUInteger usage,
                                                           std::string* failure) {
    auto texture = std::make_shared<MTLTextureVulkan>(std::move(device), pixelFormat, width, height, usage);
    // The image must be complete before the device can initialise it. If either step fails, the
    // last reference goes away here and the destructor retires whatever was made.
    if (!texture->make(failure) || !texture->vulkan_.initialise(*texture, failure)) {
        return nullptr;
    }
    return texture;
}

MTLTextureVulkan::MTLTextureVulkan(std::shared_ptr<MTLDeviceVulkan> device, NSUInteger pixelFormat,
                                   NSUInteger width, NSUInteger height, NSUInteger usage)
    : MTLTexture(device, pixelFormat, width, height, usage), vulkan_(*device),
      format_(VulkanFormat(pixelFormat)) {}

bool MTLTextureVulkan::make(std::string* failure) {
    const VulkanContext& context = vulkan_.context();
    const std::string what = "a " + std::to_string(width()) + "x" + std::to_string(height()) + " texture";
    // Writes the reason with the texture's size in it, such as "a 64x32 texture", and returns
    // false so that each error exit can return it directly.
    auto refuse = [&](VkResult result) {
        *failure = VulkanFailureInWords(result, what);
        return false;
    };
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format_;
    info.extent = {static_cast<uint32_t>(width()), static_cast<uint32_t>(height()), 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Every texture can be copied and sampled; a render target can be drawn into as well.
    info.usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (usage() & MTLTextureUsageRenderTarget) {
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The new image has no defined contents, and this matches the starting value of layout_. The
    // zeros come from initialise, after make.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = vkCreateImage(context.device, &info, nullptr, &image_);
    if (result != VK_SUCCESS) {
        // The handle is not to be relied on after a failed call, and the destructor takes any
        // non-null value for a live object. The same holds for the resets below.
        image_ = VK_NULL_HANDLE;
        return refuse(result);
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(context.device, image_, &requirements);
    const uint32_t type =
        context.memoryType(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    // UINT32_MAX means no suitable memory type was found, so this has to be tested before the
    // index is used in an allocation.
    if (type == UINT32_MAX) {
        *failure = "the device has no device-local memory for " + what;
        return false;
    }
    // The size is booked before allocating, using what the driver requires and not width times
    // height, since an image may need padding. A refusal here means Vulkan is not asked at all.
    if (context.faults->admit(requirements.size, what, &held_, failure) != VK_SUCCESS) {
        return false;
    }
    result = vkAllocateMemory(context.device, &allocate, nullptr, &memory_);
    if (result != VK_SUCCESS) {
        memory_ = VK_NULL_HANDLE;
        return refuse(result);
    }
    // Binding has to come before the view, which Vulkan only allows on an image that has memory.
    result = vkBindImageMemory(context.device, image_, memory_, 0);
    if (result != VK_SUCCESS) {
        return refuse(result);
    }
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image_;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format_;
    // The colour aspect, one mip level from 0 and one array layer from 0, which is the whole image
    // as created above.
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    result = vkCreateImageView(context.device, &viewInfo, nullptr, &view_);
    if (result != VK_SUCCESS) {
        view_ = VK_NULL_HANDLE;
        return refuse(result);
    }
    if (usage() & MTLTextureUsageRenderTarget) {
        VkFramebufferCreateInfo framebufferInfo{};
        framebufferInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        // The same load-and-store pass that the pipelines are made against, so a framebuffer and a
        // pipeline of equal format fit together.
        framebufferInfo.renderPass =
            vulkan_.renderPass(format_, MTLLoadActionLoad, MTLStoreActionStore, failure);
        if (framebufferInfo.renderPass == VK_NULL_HANDLE) {
            return false;
        }
        framebufferInfo.attachmentCount = 1;
        framebufferInfo.pAttachments = &view_;
        framebufferInfo.width = info.extent.width;
        framebufferInfo.height = info.extent.height;
        framebufferInfo.layers = 1;
        result = vkCreateFramebuffer(context.device, &framebufferInfo, nullptr, &framebuffer_);
        if (result != VK_SUCCESS) {
            framebuffer_ = VK_NULL_HANDLE;
            return refuse(result);
        }
    }
    return true;
}

MTLTextureVulkan::~MTLTextureVulkan() {
    VkDevice device = vulkan_.context().device;
    // Users go before what they use: framebuffer, view, image, then memory. The null checks cover
    // textures without a framebuffer and those whose creation stopped early.
    vulkan_.retire([device, image = image_, memory = memory_, view = view_, framebuffer = framebuffer_] {
        if (framebuffer != VK_NULL_HANDLE) {
            vkDestroyFramebuffer(device, framebuffer, nullptr);
        }
        if (view != VK_NULL_HANDLE) {
            vkDestroyImageView(device, view, nullptr);
        }
        if (image != VK_NULL_HANDLE) {
            vkDestroyImage(device, image, nullptr);
        }
        if (memory != VK_NULL_HANDLE) {
            vkFreeMemory(device, memory, nullptr);
        }
    });
}

bool MTLTextureVulkan::replaceRegionImpl(const MTLRegion& region, const void* bytes, NSUInteger bytesPerRow) {
    return vulkan_.upload(*this, region, bytes, bytesPerRow);
}

// Const for the caller, though reading back may move the image to another layout; layout_ is
// mutable for that reason.
bool MTLTextureVulkan::getBytesImpl(void* bytes, NSUInteger bytesPerRow, const MTLRegion& region) const {
    return vulkan_.readBack(*this, bytes, bytesPerRow, region);
}
