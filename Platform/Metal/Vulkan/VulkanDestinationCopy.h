#pragma once
// The copy of a render target that a draw blending source-over in its shader reads: one image per
// pixel format, as large as the largest target copied so far, grown (never shrunk) on demand. Its
// memory is on the device's ledger like a texture's, as the device's own working memory.
//
// Owned by MTLDeviceVulkan and used under its lock only. An image it outgrows is handed to the
// device's retire, so work recorded earlier that still samples it finishes first.

#include "Platform/Metal/Vulkan/VulkanContext.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class VulkanDestinationCopy {
public:
    explicit VulkanDestinationCopy(const VulkanContext& context) : context_(context) {}
    ~VulkanDestinationCopy();
    VulkanDestinationCopy(const VulkanDestinationCopy&) = delete;
    VulkanDestinationCopy& operator=(const VulkanDestinationCopy&) = delete;

    // Records the copy of the region of image (a width x height image of format, in the
    // transfer-source layout) to the same place in the copy, after all earlier work, and leaves the
    // copy ready to sample. The rest of the copy holds whatever an earlier copy left: a draw reads
    // the copy only where its scissor lets it write, so the region is the draw's scissor. Answers
    // the copy's view, or VK_NULL_HANDLE, with the reason in *failure, when the memory for a larger
    // copy cannot be had.
    VkImageView record(VkCommandBuffer commands, VkImage image, VkFormat format, uint32_t width,
                       uint32_t height, const VkRect2D& region,
                       const std::function<void(std::function<void()>)>& retire, std::string* failure);

    // Pixels copied since the device was made.
    std::uint64_t copiedPixels() const { return copiedPixels_; }
    // Bytes of the ledger the copies hold now, those waiting to be retired included.
    std::uint64_t bytesHeld() const;

private:
    struct Image {
        VkFormat format = VK_FORMAT_UNDEFINED;
        uint32_t width = 0;
        uint32_t height = 0;
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
        // The memory's place on the ledger, given back once the memory is freed; shared with the
        // retirement of an outgrown image.
        std::shared_ptr<SoftwareMemoryBudget::Reservation> held;
    };
    bool make(Image& image, VkFormat format, uint32_t width, uint32_t height, std::string* failure) const;
    void destroy(Image& image) const;

    const VulkanContext& context_;
    std::array<Image, 2> images_{}; // one for each format a target can have
    std::uint64_t copiedPixels_ = 0;
    std::uint64_t retiringBytes_ = 0; // of outgrown images not destroyed yet
};
