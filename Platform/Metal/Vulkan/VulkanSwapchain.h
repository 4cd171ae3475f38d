#pragma once
// Presents textures of a Vulkan device in an X11 window through a VkSwapchainKHR on the window's
// xcb surface, FIFO: each present waits for its turn at the display and nothing is drawn between
// presents. A texture of another size than the window is stretched to it (nearest texel).
//
// A frame that says where it differs from the one presented before is copied into the swapchain's
// image only there and in what that image missed since it was last presented (each image knows
// which present it holds, and an image whose history is not known is copied whole); where the
// device has VK_KHR_incremental_present the display is told those rectangles too, and otherwise
// it takes the whole image.
//
// The swapchain follows the window: a new window size, or a swapchain the driver says is out of
// date or no longer optimal, is recreated before the next present; a lost surface is made again
// from the window. None of these is an error the caller sees; present answers false only when the
// frame could not be shown (a window of no size, a device that is lost), and the window then keeps
// what it showed last.
//
// Owned by whoever shows the window (the X11 window backend); one thread at a time.

#include "Platform/Metal/Vulkan/VulkanContext.h"
#include "Platform/Metal/Vulkan/VulkanSwapchainHistory.h"

#include <memory>
#include <string>
#include <vector>

class MTLDeviceVulkan;
class MTLTexture;
class MTLTextureVulkan;

class VulkanSwapchain {
public:
    // Null when the device cannot present to xcb windows, or not to this one.
    static std::unique_ptr<VulkanSwapchain> create(std::shared_ptr<MTLDeviceVulkan> device,
                                                   void* xcbConnection, uint32_t window);
    ~VulkanSwapchain();
    VulkanSwapchain(const VulkanSwapchain&) = delete;
    VulkanSwapchain& operator=(const VulkanSwapchain&) = delete;

    // Shows the texture (one of the device's) in the window, whose size in pixels is width x height.
    // `changed`, in the texture's pixels (row 0 at the top), is where the texture differs from the
    // one presented last; null when that is not known, empty when nothing differs. With
    // wholeWindow the display is given all of the window whatever changed (it lost what it showed).
    bool present(const MTLTexture& texture, uint32_t width, uint32_t height,
                 const std::vector<VkRect2D>* changed = nullptr, bool wholeWindow = false);

    // How many times the swapchain has been made, the first time included.
    std::uint64_t swapchainsMade() const { return made_; }
    // Pixels copied into swapchain images, and rectangles the display was told of as changed.
    std::uint64_t pixelsCopied() const { return pixelsCopied_; }
    std::uint64_t regionsPresented() const { return regionsPresented_; }
    VkExtent2D extent() const { return extent_; }
    // Why the swapchain could last not be made, in a refusal's words; empty until then.
    const std::string& failure() const { return failure_; }

private:
    VulkanSwapchain(std::shared_ptr<MTLDeviceVulkan> device, void* connection, uint32_t window)
        : device_(std::move(device)), connection_(connection), window_(window) {}
    bool makeSurface();
    bool makeSwapchain(uint32_t width, uint32_t height);
    void destroySwapchain(VkSwapchainKHR swapchain);

    std::shared_ptr<MTLDeviceVulkan> device_;
    void* connection_;
    uint32_t window_;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    VkExtent2D extent_{0, 0};
    std::vector<VkImage> images_;
    std::vector<VkSemaphore> acquired_; // one a frame in flight, used in turn
    std::vector<VkSemaphore> copied_;   // one a swapchain image
    std::size_t nextAcquire_ = 0;
    bool stale_ = false;
    std::uint64_t made_ = 0;
    std::string failure_;
    VulkanSwapchainHistory history_; // what each image holds
    std::uint64_t pixelsCopied_ = 0;
    std::uint64_t regionsPresented_ = 0;
};
