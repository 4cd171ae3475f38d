// The changed rectangles of one update, merged: the stripes, tiles and pieces encoders cut areas
// into become one rectangle, areas apart stay apart, overlapping ones become their bounding box, and
// whatever the input, what comes out is disjoint and covers every pixel that came in.

#include "examples/kqdrawing-vnc/VncChangedRects.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <tuple>

void PrintTo(const DemoRect& r, std::ostream* out) {
    *out << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << "}";
}

namespace {

// `count` horizontal stripes of `rows` rows each filling the area, in the order given.
std::vector<DemoRect> stripes(DemoRect area, int rows, bool reversed) {
    std::vector<DemoRect> cut;
    for (int y = area.y; y < area.maxY(); y += rows) {
        cut.push_back({area.x, y, area.width, std::min(rows, area.maxY() - y)});
    }
    if (reversed) {
        std::reverse(cut.begin(), cut.end());
    }
    return cut;
}

// The area in tiles of `side` pixels, row by row, or shuffled.
std::vector<DemoRect> tiles(DemoRect area, int side, bool shuffled) {
    std::vector<DemoRect> cut;
    for (int y = area.y; y < area.maxY(); y += side) {
        for (int x = area.x; x < area.maxX(); x += side) {
            cut.push_back({x, y, std::min(side, area.maxX() - x), std::min(side, area.maxY() - y)});
        }
    }
    if (shuffled) {
        std::shuffle(cut.begin(), cut.end(), std::mt19937(7));
    }
    return cut;
}

// Four bars turning around a square in the middle, filling 10 x 10 at (x, y): no two meet along a
// whole edge.
std::vector<DemoRect> pinwheel(int x, int y) {
    return {{x, y, 6, 4}, {x + 6, y, 4, 6}, {x + 4, y + 6, 6, 4}, {x, y + 4, 4, 6}, {x + 4, y + 4, 2, 2}};
}

std::vector<DemoRect> merged(const std::vector<DemoRect>& rects) {
    VncChangedRects changed;
    for (const DemoRect& r : rects) {
        changed.add(r);
    }
    return changed.take();
}

struct MergeCase {
    std::string name;
    std::vector<DemoRect> in;
    std::vector<DemoRect> out; // top to bottom, left to right
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

class VncChangedRectsMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(VncChangedRectsMergeTest, GivesTheExpectedRectangles) {
    EXPECT_EQ(GetParam().out, merged(GetParam().in));
}

// How Tight sent a terminal's scroll: its solid parts and the rest, no two of the same width along
// a shared edge.
const std::vector<DemoRect> kTightSolidAreas{{200, 150, 280, 720}, {480, 150, 36, 346},  {516, 150, 684, 346},
                                             {480, 496, 720, 56},  {480, 552, 38, 86},   {518, 552, 654, 86},
                                             {1172, 552, 28, 86},  {480, 638, 672, 130}, {1152, 638, 48, 130},
                                             {480, 768, 720, 102}};

// A staircase: a wide bar, a post that overlaps it, and a square the sweep passes before the post
// makes the bar's box grow over it.
const std::vector<DemoRect> kLateOverlap{{0, 10, 30, 5}, {20, 0, 5, 12}, {2, 2, 2, 2}};

INSTANTIATE_TEST_SUITE_P(
    Updates, VncChangedRectsMergeTest,
    ::testing::Values(
        MergeCase{"Nothing", {}, {}}, MergeCase{"EmptyOnesDropped", {{5, 5, 0, 9}, {1, 1, 3, 0}}, {}},
        MergeCase{"TightStripesOfAScroll", stripes({200, 150, 1000, 720}, 16, false), {{200, 150, 1000, 720}}},
        MergeCase{"ThousandOneRowStripesBackwards", stripes({0, 0, 1920, 1080}, 1, true), {{0, 0, 1920, 1080}}},
        MergeCase{"TilesRowByRow", tiles({32, 16, 64, 48}, 16, false), {{32, 16, 64, 48}}},
        MergeCase{"TilesShuffledWithAShortLastRowAndColumn", tiles({0, 0, 100, 70}, 16, true), {{0, 0, 100, 70}}},
        MergeCase{"GlyphsApartStayApart", {{112, 124, 12, 22}, {100, 100, 12, 22}}, {{100, 100, 12, 22}, {112, 124, 12, 22}}},
        MergeCase{"TouchingOffsetStaysTwo", {{0, 0, 10, 10}, {10, 5, 10, 10}}, {{0, 0, 10, 10}, {10, 5, 10, 10}}},
        MergeCase{"StripesOfUnequalWidthStayTwo", {{0, 0, 10, 4}, {0, 4, 12, 4}}, {{0, 0, 10, 4}, {0, 4, 12, 4}}},
        MergeCase{"OverlapBecomesTheBox", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
        MergeCase{"ABoxGrownOverAThird", {{15, 0, 5, 5}, {0, 0, 10, 10}, {8, 8, 10, 10}}, {{0, 0, 20, 18}}},
        MergeCase{"ABoxGrownOverOneAlreadyPassed", kLateOverlap, {{0, 0, 30, 15}}},
        MergeCase{"RepeatsAndInsidersGoIntoTheLargest",
                  {{4, 4, 2, 2}, {0, 0, 8, 8}, {4, 4, 2, 2}, {0, 0, 8, 8}, {1, 1, 1, 1}},
                  {{0, 0, 8, 8}}},
        MergeCase{"TightSolidAreasFillingTheScrolledArea", kTightSolidAreas, {{200, 150, 1000, 720}}},
        MergeCase{"PinwheelsFillingTwoAreasApart", [] {
                      std::vector<DemoRect> in = pinwheel(50, 40);
                      const auto other = pinwheel(0, 0);
                      in.insert(in.begin() + 2, other.begin(), other.end());
                      return in;
                  }(),
                  {{0, 0, 10, 10}, {50, 40, 10, 10}}},
        MergeCase{"AnLThatLeavesItsBoxPartlyEmptyStaysInPieces",
                  {{0, 0, 4, 10}, {4, 6, 6, 4}, {4, 0, 3, 6}},
                  {{0, 0, 4, 10}, {4, 0, 3, 6}, {4, 6, 6, 4}}},
        MergeCase{"TwoAreasEachInStripes",
                  [] {
                      auto in = stripes({0, 0, 100, 64}, 16, false);
                      const auto other = stripes({300, 10, 50, 48}, 16, true);
                      in.insert(in.begin() + 2, other.begin(), other.end());
                      return in;
                  }(),
                  {{0, 0, 100, 64}, {300, 10, 50, 48}}}),
    [](const auto& info) { return info.param.name; });

// Every pixel that came in is in exactly one rectangle that comes out, and every rectangle that
// comes out is the bounding box of those that went into it: nothing is copied twice, and nothing
// beyond what the merging needs.
void expectDisjointBoxesOf(const std::vector<DemoRect>& in, const std::vector<DemoRect>& out) {
    for (size_t i = 0; i < out.size(); ++i) {
        for (size_t j = i + 1; j < out.size(); ++j) {
            ASSERT_FALSE(out[i].intersects(out[j])) << i << " and " << j << " overlap";
        }
    }
    std::vector<DemoRect> boxes(out.size());
    for (const DemoRect& r : in) {
        const auto holder =
            std::find_if(out.begin(), out.end(), [&](const DemoRect& o) { return o.intersection(r) == r; });
        ASSERT_NE(out.end(), holder) << "a rectangle that came in is not covered";
        boxes[size_t(holder - out.begin())] = boxes[size_t(holder - out.begin())].unionWith(r);
    }
    EXPECT_EQ(out, boxes);
}

TEST(VncChangedRectsTest, RandomUpdatesComeOutDisjointAndAsTightAsTheirParts) {
    std::mt19937 random(14);
    for (int update = 0; update < 200; ++update) {
        SCOPED_TRACE(update);
        std::vector<DemoRect> in;
        const int count = 1 + int(random() % 60);
        for (int i = 0; i < count; ++i) {
            // Sides of 1 to 40 on a 200 x 200 screen: some overlap, some touch, many stand apart.
            in.push_back(
                {int(random() % 200), int(random() % 200), 1 + int(random() % 40), 1 + int(random() % 40)});
        }
        expectDisjointBoxesOf(in, merged(in));
    }
}

TEST(VncChangedRectsTest, OverlapsMergeAsTheOneByOneMergingDoes) {
    // Even corners and odd sides: no two edges meet, so only overlaps merge, and the bounding boxes
    // that merging one rectangle at a time ends with are the only answer.
    std::mt19937 random(41);
    for (int update = 0; update < 200; ++update) {
        SCOPED_TRACE(update);
        std::vector<DemoRect> in, oneByOne;
        const int count = 1 + int(random() % 80);
        for (int i = 0; i < count; ++i) {
            in.push_back({int(random() % 100) * 2, int(random() % 100) * 2, 1 + int(random() % 20) * 2,
                          1 + int(random() % 20) * 2});
            DemoAddDirtyRect(oneByOne, in.back());
        }
        std::sort(oneByOne.begin(), oneByOne.end(), [](const DemoRect& a, const DemoRect& b) {
            return std::tie(a.y, a.x) < std::tie(b.y, b.x);
        });
        EXPECT_EQ(oneByOne, merged(in));
    }
}

TEST(VncChangedRectsTest, TensOfThousandsApartAreKeptAndAnEndlessUpdateStaysBounded) {
    // A checkerboard of single pixels: nothing to join or merge.
    std::vector<DemoRect> board;
    for (int y = 0; y < 256; ++y) {
        for (int x = y % 2; x < 256; x += 2) {
            board.push_back({x, y, 1, 1});
        }
    }
    const std::vector<DemoRect> out = merged(board);
    ASSERT_EQ(board.size(), out.size());
    EXPECT_EQ((DemoRect{0, 0, 1, 1}), out.front());
    EXPECT_EQ((DemoRect{255, 255, 1, 1}), out.back());

    // More pixels apart than are ever kept: what is gathered is taken as its box now and then, and
    // what comes out still covers every pixel once.
    VncChangedRects changed;
    std::vector<DemoRect> in;
    for (int y = 0; y < 1024; ++y) {
        for (int x = y % 2; x < 512; x += 2) {
            in.push_back({x, y, 1, 1});
        }
    }
    in.push_back({2000, 2000, 4, 4});
    for (const DemoRect& r : in) {
        changed.add(r);
    }
    const std::vector<DemoRect> bounded = changed.take();
    EXPECT_LE(bounded.size(), size_t(1) << 16);
    EXPECT_EQ((DemoRect{2000, 2000, 4, 4}), bounded.back());
    constexpr int kSide = 2004;
    std::vector<uint8_t> covered(size_t(kSide) * kSide);
    for (const DemoRect& r : bounded) {
        for (int y = r.y; y < r.maxY(); ++y) {
            for (int x = r.x; x < r.maxX(); ++x) {
                ++covered[size_t(y) * kSide + size_t(x)];
            }
        }
    }
    EXPECT_EQ(0, std::count_if(covered.begin(), covered.end(), [](uint8_t n) { return n > 1; }));
    EXPECT_TRUE(std::all_of(in.begin(), in.end(), [&](const DemoRect& r) {
        return covered[size_t(r.y) * kSide + size_t(r.x)] == 1;
    }));
}

} // namespace
