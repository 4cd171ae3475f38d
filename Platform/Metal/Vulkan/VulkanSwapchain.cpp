// Shows a texture in an XCB window by blitting it into a swapchain image and presenting that. The
// surface is made at creation, the swapchain on the first present and again when the size differs
// or the old one went stale. Each present acquires an image, copies the whole frame or just the
// rectangles the history says that image lacks, and queues it for display; one semaphore holds the
// copy back until the image is free, another holds the display back until the copy is done. The
// define has to come before the Vulkan headers, which declare the XCB surface calls only when it
// is set.
#define VK_USE_PLATFORM_XCB_KHR 1
#include "Platform/Metal/Vulkan/VulkanSwapchain.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Platform/Metal/Vulkan/MTLTextureVulkan.h"

#include <algorithm>

namespace {

// Long enough for any display's turn, short enough that a window that never shows (unmapped,
// on a display that went away) gives its frame up rather than hanging the caller.
constexpr uint64_t kAcquireTimeout = 1'000'000'000;
// Moves the one mip level and layer of a colour image between layouts, without changing queue
// family. Passing UNDEFINED as the old layout lets the driver throw the contents away.
void imageBarrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags sourceAccess, VkAccessFlags targetAccess) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = sourceAccess;
    barrier.dstAccessMask = targetAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
}

} // namespace

// No swapchain is made yet, as the size arrives with the first present. The connection is kept as
// a bare pointer and used again if the surface is lost, so it and the window must outlive this
// object; the device is kept alive by the shared pointer.
std::unique_ptr<VulkanSwapchain> VulkanSwapchain::create(std::shared_ptr<MTLDeviceVulkan> device,
                                                         void* xcbConnection, uint32_t window) {
    if (!device || !device->context().swapchains || !xcbConnection || window == 0) {
        return nullptr;
    }
    std::unique_ptr<VulkanSwapchain> swapchain(new VulkanSwapchain(std::move(device), xcbConnection, window));
    if (!swapchain->makeSurface()) {
        return nullptr;
    }
    return swapchain;
}

VulkanSwapchain::~VulkanSwapchain() {
    const VulkanContext& context = device_->context();
    // The queue may still be copying into the images or waiting on the semaphores. After that the
    // order is fixed: Vulkan wants a surface's swapchains gone before the surface.
    vkDeviceWaitIdle(context.device);
    destroySwapchain(swapchain_);
    if (surface_ != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(context.instance, surface_, nullptr);
    }
}

// Overwrites surface_, so an earlier surface must have been destroyed by the caller. A surface
// that the device's queue family cannot present to is destroyed again and counts as a failure.
bool VulkanSwapchain::makeSurface() {
    const VulkanContext& context = device_->context();
    VkXcbSurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
    info.connection = static_cast<xcb_connection_t*>(connection_);
    info.window = window_;
    if (vkCreateXcbSurfaceKHR(context.instance, &info, nullptr, &surface_) != VK_SUCCESS) {
        surface_ = VK_NULL_HANDLE;
        return false;
    }
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(context.physicalDevice, context.queueFamily, surface_, &supported);
    if (!supported) {
        vkDestroySurfaceKHR(context.instance, surface_, nullptr);
        surface_ = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// The device must be idle, since semaphores in use may not be destroyed. The images belong to the
// swapchain and are only forgotten here. Members are emptied whatever handle is passed, but
// swapchain_ is left for the caller to clear.
void VulkanSwapchain::destroySwapchain(VkSwapchainKHR swapchain) {
    VkDevice device = device_->context().device;
    for (VkSemaphore s : acquired_) {
        vkDestroySemaphore(device, s, nullptr);
    }
    for (VkSemaphore s : copied_) {
        vkDestroySemaphore(device, s, nullptr);
    }
    acquired_.clear();
    copied_.clear();
    images_.clear();
    history_.reset(0, {0, 0});
    if (swapchain != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device, swapchain, nullptr);
    }
}

// Replaces the swapchain, its images, semaphores and history with ones that fit the surface now.
// width and height count only where the surface leaves the size open.
bool VulkanSwapchain::makeSwapchain(uint32_t width, uint32_t height) {
    const VulkanContext& context = device_->context();
    VkSurfaceCapabilitiesKHR capabilities;
    VkResult result =
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context.physicalDevice, surface_, &capabilities);
    if (result == VK_ERROR_SURFACE_LOST_KHR) {
        // A swapchain cannot outlive its surface, so both go and a new surface is made for the
        // same window before the capabilities are asked again.
        vkDeviceWaitIdle(context.device);
        destroySwapchain(swapchain_);
        swapchain_ = VK_NULL_HANDLE;
        vkDestroySurfaceKHR(context.instance, surface_, nullptr);
        surface_ = VK_NULL_HANDLE;
        if (!makeSurface()) {
            return false;
        }
        result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context.physicalDevice, surface_, &capabilities);
    }
    if (result != VK_SUCCESS || !(capabilities.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        return false;
    }
    VkExtent2D extent = capabilities.currentExtent;
    // This value means the surface takes its size from the swapchain, so the caller's size is
    // used, held within the limits: a width of 5000 with a maximum of 4096 becomes 4096.
    if (extent.width == UINT32_MAX) {
        extent.width =
            std::clamp(width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width);
        extent.height =
            std::clamp(height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) {
        return false; // nothing of the window shows
    }
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(context.physicalDevice, surface_, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(context.physicalDevice, surface_, &count, formats.data());
    if (formats.empty()) {
        return false;
    }
    // Prefers BGRA, then RGBA, then whatever comes first. A list of RGBA, BGRA moves on to BGRA,
    // while BGRA, RGBA stays put because RGBA does not replace a BGRA already chosen.
    VkSurfaceFormatKHR chosen = formats[0];
    for (const auto& f : formats) {
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM ||
            (f.format == VK_FORMAT_R8G8B8A8_UNORM && chosen.format != VK_FORMAT_B8G8R8A8_UNORM)) {
            chosen = f;
        }
    }
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    if (!(capabilities.supportedCompositeAlpha & alpha)) {
        // Without opaque support, takes the lowest bit that is supported: for a mask of 12, 12 &
        // -12 is 4. Exactly one bit may be set in the create info.
        alpha = static_cast<VkCompositeAlphaFlagBitsKHR>(capabilities.supportedCompositeAlpha &
                                                         -capabilities.supportedCompositeAlpha);
    }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface_;
    // Asks for two images, or more if the surface insists. A maximum of 0 means no limit, so it
    // must not be used as a cap: a minimum of 1 gives 2, or 1 when the maximum is 1.
    info.minImageCount = std::max(capabilities.minImageCount, 2u);
    if (capabilities.maxImageCount != 0) {
        info.minImageCount = std::min(info.minImageCount, capabilities.maxImageCount);
    }
    info.imageFormat = chosen.format;
    info.imageColorSpace = chosen.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = capabilities.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR; // always there, and never tears
    info.clipped = VK_TRUE;
    // Naming the swapchain in use lets the new one take over the window; a second one beside it
    // would be refused. It is null the first time.
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    const std::string what = "a swapchain for the " + std::to_string(extent.width) + "x" +
                             std::to_string(extent.height) + " window";
    result = context.faults->admit(0, what, nullptr, &failure_);
    if (result == VK_SUCCESS) {
        result = vkCreateSwapchainKHR(context.device, &info, nullptr, &made);
        if (result != VK_SUCCESS) {
            failure_ = VulkanFailureInWords(result, what);
        }
    }
    // The old one is retired either way; nothing of ours still uses its images.
    vkDeviceWaitIdle(context.device);
    // Has to run before the new images are stored, because it empties the same semaphore, image
    // and history members that are filled below.
    destroySwapchain(swapchain_);
    swapchain_ = VK_NULL_HANDLE;
    if (result != VK_SUCCESS) {
        return false;
    }
    swapchain_ = made;
    format_ = chosen.format;
    extent_ = extent;
    // The driver may make more images than the minimum asked for, so the count is read back.
    vkGetSwapchainImagesKHR(context.device, swapchain_, &count, nullptr);
    images_.resize(count);
    vkGetSwapchainImagesKHR(context.device, swapchain_, &count, images_.data());
    history_.reset(count, extent);
    VkSemaphoreCreateInfo semaphoreInfo{};
    semaphoreInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // Three images give seven semaphores: four for acquiring and three for finished copies. The
    // acquire ones are used in turn, since the image index is not known beforehand, and the spare
    // one covers that extra acquire. The copied ones go by image index: a present waits on one,
    // and it comes up again only when its image has been acquired again.
    for (uint32_t i = 0; i < 2 * count + 1; ++i) {
        VkSemaphore s = VK_NULL_HANDLE;
        if (vkCreateSemaphore(context.device, &semaphoreInfo, nullptr, &s) != VK_SUCCESS) {
            return false;
        }
        (i < count + 1 ? acquired_ : copied_).push_back(s);
    }
    stale_ = false;
    ++made_;
    return true;
}

// changed lists what differs from the frame shown before, in texture pixels, and may be null;
// wholeWindow holds back the hint to the display but not the saving in the copy. True means the
// frame was queued for display, not that it is visible yet.
bool VulkanSwapchain::present(const MTLTexture& texture, uint32_t width, uint32_t height,
                              const std::vector<VkRect2D>* changed, bool wholeWindow) {
    const auto* source = dynamic_cast<const MTLTextureVulkan*>(&texture);
    // A texture of another device cannot be used in this one's commands, so it is refused, as is
    // an empty size.
    if (!source || source->device() != std::static_pointer_cast<MTLDevice>(device_) || width == 0 ||
        height == 0) {
        return false;
    }
    // A lost device shows nothing more, nor does one whose work before this frame is being lost: no
    // image is acquired for it.
    if (device_->showsNothingMore()) {
        return false;
    }
    const VulkanContext& context = device_->context();
    uint32_t index = 0;
    VkSemaphore acquired = VK_NULL_HANDLE;
    // A second try after the swapchain is made again: an out-of-date or lost one is never shown.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (swapchain_ == VK_NULL_HANDLE || stale_ || extent_.width != width || extent_.height != height) {
            if (!makeSwapchain(width, height)) {
                return false;
            }
        }
        // Goes round the acquire semaphores, with four of them 0, 1, 2, 3, 0, and moves on after a
        // failed attempt too.
        acquired = acquired_[nextAcquire_++ % acquired_.size()];
        const VkResult result = vkAcquireNextImageKHR(context.device, swapchain_, kAcquireTimeout, acquired,
                                                      VK_NULL_HANDLE, &index);
        if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
            // A suboptimal image has still been acquired and its semaphore will be signalled, so
            // it is used for this frame and the swapchain is made again at the next present.
            stale_ = result == VK_SUBOPTIMAL_KHR;
            break;
        }
        if (result == VK_ERROR_SURFACE_LOST_KHR) {
            // The swapchain goes before its surface. With swapchain_ null, the second attempt
            // makes a new one on the new surface.
            vkDeviceWaitIdle(context.device);
            destroySwapchain(swapchain_);
            swapchain_ = VK_NULL_HANDLE;
            vkDestroySurfaceKHR(context.instance, surface_, nullptr);
            surface_ = VK_NULL_HANDLE;
            if (!makeSurface()) {
                return false;
            }
        } else if (result != VK_ERROR_OUT_OF_DATE_KHR || attempt == 1) {
            return false; // a timeout or a lost device: the window keeps its last frame
        }
        // Sends the second attempt through makeSwapchain. The semaphore is cleared so that running
        // out of attempts shows as null after the loop.
        stale_ = true;
        acquired = VK_NULL_HANDLE;
    }
    if (acquired == VK_NULL_HANDLE) {
        return false;
    }
    const VkImage target = images_[index];
    const VkExtent2D extent = extent_;
    const VkExtent2D sourceExtent{static_cast<uint32_t>(source->width()),
                                  static_cast<uint32_t>(source->height())};
    const bool unscaled = sourceExtent.width == extent.width && sourceExtent.height == extent.height;
    std::vector<VkRect2D> copies;
    // A frame stretched to the window is copied whole, and so is its history.
    const bool copyWhole = !unscaled || history_.rectanglesFor(index, changed, copies);
    const std::vector<VkRect2D>* change = unscaled ? changed : nullptr;
    // What the image held is kept only when part of it is copied over.
    const bool keeps = !copyWhole;
    history_.forgetImage(index); // until the present below has shown what the copy leaves in it
    // The copy waits for acquired, so it does not write while the display still reads the image,
    // and signals copied_[index] for the present below.
    const bool submitted = device_->submitWith(
        [&](VkCommandBuffer commands) {
            device_->transition(*source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // A partial copy relies on the pixels around it, so the image has to come from the
            // layout it was presented in; UNDEFINED would allow them to be lost.
            imageBarrier(commands, target,
                         keeps ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR : VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
            std::vector<VkImageBlit> blits;
            // A blit takes two corners, the second just outside the area: a 30x40 rectangle at
            // (10, 20) runs from (10, 20, 0) to (40, 60, 1).
            const auto blitOf = [](const VkRect2D& from, const VkRect2D& to) {
                VkImageBlit blit{};
                blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                blit.srcOffsets[0] = {from.offset.x, from.offset.y, 0};
                blit.srcOffsets[1] = {from.offset.x + static_cast<int32_t>(from.extent.width),
                                      from.offset.y + static_cast<int32_t>(from.extent.height), 1};
                blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                blit.dstOffsets[0] = {to.offset.x, to.offset.y, 0};
                blit.dstOffsets[1] = {to.offset.x + static_cast<int32_t>(to.extent.width),
                                      to.offset.y + static_cast<int32_t>(to.extent.height), 1};
                return blit;
            };
            // A 1280x720 texture in a 1920x1080 window is stretched by this one blit and counts as
            // 2073600 pixels, the size written and not the size read.
            if (copyWhole) {
                blits.push_back(blitOf({{0, 0}, sourceExtent}, {{0, 0}, extent}));
                pixelsCopied_ += uint64_t{extent.width} * extent.height;
            } else {
                // Source and target are the same rectangle, as partial copies happen only when the
                // sizes match.
                for (const VkRect2D& rect : copies) {
                    blits.push_back(blitOf(rect, rect));
                    pixelsCopied_ += uint64_t{rect.extent.width} * rect.extent.height;
                }
            }
            // A blit with no regions is not allowed. When the image already holds the frame, just
            // the layout changes are recorded, and it is presented all the same.
            if (!blits.empty()) {
                vkCmdBlitImage(commands, source->image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(blits.size()),
                               blits.data(), VK_FILTER_NEAREST);
            }
            // No target access is named: the display reads after waiting on the semaphore, which
            // makes the writes visible to it.
            imageBarrier(commands, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0);
        },
        acquired, copied_[index]);
    if (!submitted) {
        return false;
    }
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &copied_[index];
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain_;
    info.pImageIndices = &index;
    // The display is told what changed since the frame it shows, where it takes the hint: the
    // image holds the whole frame all the same.
    std::vector<VkRectLayerKHR> hint;
    // Declared out here with hint because info points to regions, regions to region and region to
    // hint's data, so they have to live until presentOnQueue returns.
    VkPresentRegionKHR region{};
    VkPresentRegionsKHR regions{};
    if (device_->context().incrementalPresent && changed && unscaled && !wholeWindow) {
        for (const VkRect2D& rect : *changed) {
            // Present rectangles must lie inside the image, so parts beyond the window are cut off
            // and those left empty are dropped.
            const VkRect2D inside = VulkanSwapchainHistory::clipped(rect, extent);
            if (inside.extent.width > 0 && inside.extent.height > 0) {
                hint.push_back({inside.offset, inside.extent, 0});
            }
        }
        if (hint.empty()) {
            // Nothing changed; no rectangles at all would say everything did.
            hint.push_back({{0, 0}, {1, 1}, 0});
        }
        // With too many rectangles the hint is left out, and the display takes the whole image as
        // changed.
        if (hint.size() <= VulkanSwapchainHistory::kMostRectangles) {
            region.rectangleCount = static_cast<uint32_t>(hint.size());
            region.pRectangles = hint.data();
            regions.sType = VK_STRUCTURE_TYPE_PRESENT_REGIONS_KHR;
            regions.swapchainCount = 1;
            regions.pRegions = &region;
            info.pNext = &regions;
            regionsPresented_ += hint.size();
        }
    }
    const VkResult result = device_->presentOnQueue(info);
    // Suboptimal still showed the frame; the other two did not. In each case the next present
    // makes the swapchain again before it acquires.
    if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR ||
        result == VK_ERROR_SURFACE_LOST_KHR) {
        stale_ = true;
    }
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
        history_.forget(); // what the images hold is not known now
        return false;
    }
    // Recorded only now that the present was accepted, so a failure further up leaves this image
    // forgotten and its next copy cannot build on unknown pixels. A stretched frame passes null,
    // because its rectangles do not apply to the window.
    history_.presented(index, change);
    return true;
}
