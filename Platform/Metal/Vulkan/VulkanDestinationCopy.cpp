/*
 * Keeps two image slots, chosen by pixel format, into which regions of a render target are copied
 * for a later fragment shader to sample. The record method has make build a bigger image when the
 * slot's own does not fit, then puts a barrier, the copy and a second barrier into the caller's
 * command buffer. The slot's tracked layout links one call to the next, so command buffers must
 * execute in the order they were recorded.
 */
#include "Platform/Metal/Vulkan/VulkanDestinationCopy.h"

#include <algorithm>

// Destroys at once without waiting for the GPU, so submitted work must be done with the images.
// The closures given to retire hold this object's pointer and must have run by now.
VulkanDestinationCopy::~VulkanDestinationCopy() {
    for (auto& image : images_) {
        destroy(image);
    }
}

std::uint64_t VulkanDestinationCopy::bytesHeld() const {
    std::uint64_t bytes = retiringBytes_;
    for (const auto& image : images_) {
        bytes += image.held ? image.held->bytes() : 0;
    }
    return bytes;
}

// Skips handles that are null, so make can call it on a half-built image. The view goes before the
// image it refers to, and the image before the memory bound to it.
void VulkanDestinationCopy::destroy(Image& image) const {
    if (image.view != VK_NULL_HANDLE) {
        vkDestroyImageView(context_.device, image.view, nullptr);
    }
    if (image.image != VK_NULL_HANDLE) {
        vkDestroyImage(context_.device, image.image, nullptr);
    }
    if (image.memory != VK_NULL_HANDLE) {
        vkFreeMemory(context_.device, image.memory, nullptr);
    }
    image = Image{}; // the ledger last, once the memory is free
}

// Builds into a local Image and moves it to out only at the end, so on failure out is untouched
// and whatever was made has been destroyed.
bool VulkanDestinationCopy::make(Image& out, VkFormat format, uint32_t width, uint32_t height,
                                 std::string* failure) const {
    const std::string what = "the " + std::to_string(width) + "x" + std::to_string(height) +
                             " copy of the target a blending draw reads";
    Image image;
    image.format = format;
    image.width = width;
    image.height = height;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = vkCreateImage(context_.device, &info, nullptr, &image.image);
    if (result != VK_SUCCESS) {
        image.image = VK_NULL_HANDLE;
        *failure = VulkanFailureInWords(result, what);
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(context_.device, image.image, &requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex =
        context_.memoryType(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (allocate.memoryTypeIndex == UINT32_MAX) {
        *failure = "the device has no device-local memory for " + what;
        destroy(image);
        return false;
    }
    SoftwareMemoryBudget::Reservation held;
    // The ledger is asked for the driver's own size, which can exceed the plain pixel bytes, and
    // before any memory is allocated.
    if (context_.faults->admit(requirements.size, what, &held, failure) != VK_SUCCESS) {
        destroy(image);
        return false;
    }
    // Stored before the allocation is tried, so that destroy on the failure path gives the
    // reservation back too.
    image.held = std::make_shared<SoftwareMemoryBudget::Reservation>(std::move(held));
    result = vkAllocateMemory(context_.device, &allocate, nullptr, &image.memory);
    if (result != VK_SUCCESS) {
        // A failed call may leave the handle undefined; null keeps destroy from freeing it.
        image.memory = VK_NULL_HANDLE;
        *failure = VulkanFailureInWords(result, what);
        destroy(image);
        return false;
    }
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Memory has to be bound to the image before a view of it can be made.
    result = vkBindImageMemory(context_.device, image.image, image.memory, 0);
    if (result == VK_SUCCESS) {
        result = vkCreateImageView(context_.device, &viewInfo, nullptr, &image.view);
    }
    if (result != VK_SUCCESS) {
        image.view = VK_NULL_HANDLE;
        *failure = VulkanFailureInWords(result, what);
        destroy(image);
        return false;
    }
    out = std::move(image);
    return true;
}

VkImageView VulkanDestinationCopy::record(VkCommandBuffer commands, VkImage source, VkFormat format,
                                          uint32_t width, uint32_t height, const VkRect2D& region,
                                          const std::function<void(std::function<void()>)>& retire,
                                          std::string* failure) {
    // BGRA8 has slot 0 and all other formats share slot 1, where a change of format replaces the
    // image just as a larger size does.
    Image& image = images_[format == VK_FORMAT_B8G8R8A8_UNORM ? 0 : 1];
    if (image.format != format || image.width < width || image.height < height) {
        Image larger;
        // Each side grows on its own: an 800x600 copy asked for 640x1000 becomes 800x1000. If make
        // fails, the old image stays in its slot.
        if (!make(larger, format, std::max(width, image.width), std::max(height, image.height), failure)) {
            return VK_NULL_HANDLE;
        }
        if (image.image != VK_NULL_HANDLE) {
            const std::uint64_t bytes = image.held ? image.held->bytes() : 0;
            retiringBytes_ += bytes;
            // The byte count is read above, before the move empties image.held. std::function
            // needs a copyable closure, which this is because held is a shared_ptr.
            retire([this, old = std::move(image), bytes]() mutable {
                destroy(old);
                retiringBytes_ -= bytes;
            });
        }
        image = std::move(larger);
    }
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // A fresh image has no earlier reads to wait for. Later calls name the real old layout,
    // because UNDEFINED would let the driver drop the pixels outside the region.
    barrier.srcAccessMask = image.layout == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_SHADER_READ_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.oldLayout = image.layout;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = copy.srcSubresource;
    copy.srcOffset = {region.offset.x, region.offset.y, 0};
    copy.dstOffset = copy.srcOffset;
    copy.extent = {region.extent.width, region.extent.height, 1};
    vkCmdCopyImage(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Widened before multiplying: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits.
    copiedPixels_ += std::uint64_t{region.extent.width} * region.extent.height;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
    image.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return image.view;
}
