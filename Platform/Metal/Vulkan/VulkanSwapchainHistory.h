#pragma once
// What each image of a swapchain holds, so that a frame is copied into the image it is given only
// where that image differs from it: the frame of the present it was last shown with, and for the
// last few presents the rectangles each changed. An image whose present is not known, or a
// present whose change is not, takes the whole frame: never too little.
//
// Owned by one VulkanSwapchain and used under its caller's one-thread rule.

#include <cstdint>
#include <vector>
#include <vulkan/vulkan.h>

class VulkanSwapchainHistory {
public:
    // Past this many rectangles one copy of the whole image costs less than the list.
    static constexpr std::size_t kMostRectangles = 32;

    // A new swapchain of `images` images, of extent pixels, none holding anything known.
    void reset(std::size_t images, VkExtent2D extent);
    // What the images hold is not known any more, nor what any present changed.
    void forget();
    // What image `index` holds is not known any more (it is being written).
    void forgetImage(std::size_t index);

    // The rectangles of the frame to copy into image `index`, the frame differing from the one
    // presented last in `changed` (null: anywhere): true for the whole frame, else false with the
    // list in rectangles (empty: nothing).
    bool rectanglesFor(std::size_t index, const std::vector<VkRect2D>* changed,
                       std::vector<VkRect2D>& rectangles) const;
    // Image `index` was presented with the frame whose change was `changed` (null: anywhere).
    void presented(std::size_t index, const std::vector<VkRect2D>* changed);

    // The part of the rectangle inside the extent; of no pixels when none of it is.
    static VkRect2D clipped(const VkRect2D& rect, VkExtent2D extent);

private:
    struct Change {
        std::uint64_t present = 0;
        bool whole = true;
        std::vector<VkRect2D> rectangles;
    };
    VkExtent2D extent_{0, 0};
    std::uint64_t presents_ = 0;       // counted from 1
    std::vector<std::uint64_t> holds_; // per image the present it holds, 0 for none known
    std::vector<Change> changes_;      // the last few presents'
};
