// Which parts of a frame a swapchain's image needs: only what it missed since it was last shown,
// and the whole frame wherever that is not known.

#if KQ_DEVICE_VULKAN

#include "Platform/Metal/Vulkan/VulkanSwapchainHistory.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using Rects = std::vector<VkRect2D>;

// One call to presented(): the image shown and the rectangles in which that frame differed from
// the one before. An empty list means nothing changed, which is not the same as no list.
struct Present {
    std::size_t image;
    std::optional<Rects> changed; // none: it may have changed anywhere
};

// One row of the table. The presents are replayed in order, then the history may be forgotten, and
// then it is asked what `image` needs for a next frame that differs by `changed`.
struct Case {
    const char* name;
    std::size_t images;
    std::vector<Present> presents;
    bool forget; // what the images hold is forgotten after the presents
    std::size_t image;
    std::optional<Rects> changed;
    std::optional<Rects> expected; // none: the whole frame
};

VkRect2D rect(int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return {{x, y}, {w, h}};
}

const VkRect2D kA = rect(1, 2, 3, 4), kB = rect(10, 10, 5, 5), kC = rect(20, 0, 1, 48),
               kD = rect(0, 47, 64, 1);

// Rectangles of one pixel side by side, so that none is empty and no two overlap; only their
// number can matter.
Rects many(std::size_t count) {
    Rects rects;
    for (std::size_t i = 0; i < count; ++i) {
        rects.push_back(rect(int32_t(i), 0, 1, 1));
    }
    return rects;
}

// The expected order is oldest change first. In the row where image 0 is behind, it missed kB and
// kC while images 1 and 2 were shown, and the new frame adds kA. In the clipping row the image is
// 64x48, so a 10x10 rectangle at 60,40 keeps 4x8, and a 5x4 one at -3,-2 keeps 2x2 at the origin.
const Case kCases[] = {
    {"ANewImageTakesTheWholeFrame", 3, {}, false, 0, Rects{kA}, std::nullopt},
    {"AFrameThatMayDifferAnywhereIsWhole", 3, {{0, std::nullopt}}, false, 0, std::nullopt, std::nullopt},
    {"TheImageShownLastTakesOnlyTheChange", 3, {{0, std::nullopt}}, false, 0, Rects{kA}, Rects{kA}},
    {"AnImageBehindTakesWhatItMissedToo",
     3,
     {{0, std::nullopt}, {1, Rects{kB}}, {2, Rects{kC}}},
     false,
     0,
     Rects{kA},
     Rects{kB, kC, kA}},
    {"AMissedFrameThatMayDifferAnywhereMakesItWhole",
     3,
     {{0, std::nullopt}, {1, std::nullopt}},
     false,
     0,
     Rects{kA},
     std::nullopt},
    {"AnImageFurtherBehindThanTheHistoryIsWhole",
     2,
     {{0, std::nullopt}, {1, Rects{kB}}, {1, Rects{kC}}, {1, Rects{kD}}, {1, Rects{kA}}},
     false,
     0,
     Rects{kA},
     std::nullopt},
    {"RectanglesAreClippedToTheImageAndEmptyOnesDropped",
     2,
     {{0, std::nullopt}},
     false,
     0,
     Rects{rect(60, 40, 10, 10), rect(5, 5, 0, 3), rect(-3, -2, 5, 4)},
     Rects{rect(60, 40, 4, 8), rect(0, 0, 2, 2)}},
    {"NothingChangedCopiesNothing", 2, {{0, std::nullopt}}, false, 0, Rects{}, Rects{}},
    {"TooManyRectanglesAreOneWholeCopy",
     2,
     {{0, std::nullopt}},
     false,
     0,
     many(VulkanSwapchainHistory::kMostRectangles + 1),
     std::nullopt},
    {"ForgottenImagesAreWhole", 2, {{0, std::nullopt}, {1, Rects{kB}}}, true, 1, Rects{kA}, std::nullopt},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class VulkanSwapchainHistoryTest : public testing::TestWithParam<Case> {};

bool operator==(const VkRect2D& a, const VkRect2D& b) {
    return a.offset.x == b.offset.x && a.offset.y == b.offset.y && a.extent.width == b.extent.width &&
           a.extent.height == b.extent.height;
}

} // namespace

TEST_P(VulkanSwapchainHistoryTest, AnImageIsGivenWhatItMissedOrTheWholeFrame) {
    const Case& c = GetParam();
    VulkanSwapchainHistory history;
    history.reset(c.images, {64, 48});
    for (const Present& present : c.presents) {
        // A null pointer stands for a frame that may differ anywhere; a pointer to an empty list
        // stands for one that differs nowhere.
        history.presented(present.image, present.changed ? &*present.changed : nullptr);
    }
    if (c.forget) {
        history.forget();
    }
    Rects rectangles{rect(99, 99, 1, 1)}; // what was there is not kept
    const bool whole = history.rectanglesFor(c.image, c.changed ? &*c.changed : nullptr, rectangles);
    EXPECT_EQ(whole, !c.expected.has_value());
    if (c.expected) {
        // Fatal on a mismatch, because the loop below indexes both lists by the size of one.
        ASSERT_EQ(rectangles.size(), c.expected->size());
        for (std::size_t i = 0; i < rectangles.size(); ++i) {
            // Compared here and not with EXPECT_EQ, whose templates would not find an operator==
            // that lives in this unnamed namespace.
            EXPECT_TRUE(rectangles[i] == (*c.expected)[i]) << "rectangle " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VulkanSwapchainHistoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and wants them unique, hence the run-together words in the
                             // table.
                             return std::string(info.param.name);
                         });

#endif
