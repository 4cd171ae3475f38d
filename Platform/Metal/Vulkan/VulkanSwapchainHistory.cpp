/*
 * Keeps a numbered log of what each present changed, and per image the number of the present it
 * holds, to work out the smallest copy that brings an image up to date. For each frame,
 * rectanglesFor must run before presented, which marks the image as holding that frame. Missing
 * history always leads to a whole copy.
 */
#include "Platform/Metal/Vulkan/VulkanSwapchainHistory.h"

#include <algorithm>

VkRect2D VulkanSwapchainHistory::clipped(const VkRect2D& rect, VkExtent2D extent) {
    const auto x0 = static_cast<uint32_t>(std::clamp<int64_t>(rect.offset.x, 0, extent.width));
    const auto y0 = static_cast<uint32_t>(std::clamp<int64_t>(rect.offset.y, 0, extent.height));
    // Summed in 64 bits so that a large offset plus width cannot wrap. The lower bound x0 keeps x1
    // - x0 from underflowing: in an extent 100 wide, offset -10 and width 30 give 0 to 20, while
    // offset 120 gives 100 to 100, no pixels.
    const auto x1 = static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{rect.offset.x} + rect.extent.width, x0, extent.width));
    const auto y1 = static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{rect.offset.y} + rect.extent.height, y0, extent.height));
    return {{static_cast<int32_t>(x0), static_cast<int32_t>(y0)}, {x1 - x0, y1 - y0}};
}

void VulkanSwapchainHistory::reset(std::size_t images, VkExtent2D extent) {
    extent_ = extent;
    holds_.assign(images, 0);
    changes_.clear();
}

// presents_ keeps counting, so 0 still means unknown.
void VulkanSwapchainHistory::forget() {
    std::fill(holds_.begin(), holds_.end(), 0);
    changes_.clear();
}

void VulkanSwapchainHistory::forgetImage(std::size_t index) {
    if (index < holds_.size()) {
        holds_[index] = 0;
    }
}

bool VulkanSwapchainHistory::rectanglesFor(std::size_t index, const std::vector<VkRect2D>* changed,
                                           std::vector<VkRect2D>& rectangles) const {
    rectangles.clear();
    const std::uint64_t held = index < holds_.size() ? holds_[index] : 0;
    if (!changed || held == 0) {
        return true;
    }
    // Every present after the one the image holds, then this frame's own change.
    for (std::uint64_t present = held + 1; present <= presents_; ++present) {
        const auto found = std::find_if(changes_.begin(), changes_.end(),
                                        [present](const Change& c) { return c.present == present; });
        // The list may already be partly filled here; it means nothing when the answer is true.
        if (found == changes_.end() || found->whole) {
            return true;
        }
        rectangles.insert(rectangles.end(), found->rectangles.begin(), found->rectangles.end());
    }
    for (const VkRect2D& rect : *changed) {
        rectangles.push_back(clipped(rect, extent_));
    }
    // Dropped before counting, so empty rectangles don't push the list past the limit.
    std::erase_if(rectangles, [](const VkRect2D& r) { return r.extent.width == 0 || r.extent.height == 0; });
    return rectangles.size() > kMostRectangles;
}

void VulkanSwapchainHistory::presented(std::size_t index, const std::vector<VkRect2D>* changed) {
    ++presents_;
    if (index < holds_.size()) {
        holds_[index] = presents_;
    }
    Change change;
    change.present = presents_;
    change.whole = !changed;
    if (changed) {
        for (const VkRect2D& rect : *changed) {
            change.rectangles.push_back(clipped(rect, extent_));
        }
    }
    changes_.push_back(std::move(change));
    // Enough for the image presented longest ago to catch up over the others' presents.
    while (changes_.size() > holds_.size() + 1) {
        // With 3 images, 4 changes stay: an image holding present 5 can catch up through 9; at 10,
        // change 6 is gone and it is copied whole.
        changes_.erase(changes_.begin());
    }
}
