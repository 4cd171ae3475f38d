#include "KQDrawing/Metal/KQMetalDamage.h"

#include <gtest/gtest.h>

namespace {

using Rect = KQMetalDamage::Rect;

std::int64_t area(const KQMetalDamage& damage) {
    std::int64_t pixels = 0;
    for (const Rect& rect : damage.rects()) {
        pixels += rect.area();
    }
    return pixels;
}

bool disjoint(const KQMetalDamage& damage) {
    const auto& rects = damage.rects();
    for (std::size_t a = 0; a < rects.size(); ++a) {
        for (std::size_t b = a + 1; b < rects.size(); ++b) {
            const Rect& p = rects[a];
            const Rect& q = rects[b];
            if (p.x0 < q.x1 && q.x0 < p.x1 && p.y0 < q.y1 && q.y0 < p.y1) {
                return false;
            }
        }
    }
    return true;
}

// A blended pass draws once per rectangle, so rectangles must never share a pixel; far-apart ones stay
// apart, and however many a host sends, a frame draws a bounded number.
TEST(KQMetalDamage, KeepsRectanglesDisjointAndFewWithoutLosingAPixel) {
    KQMetalDamage damage;
    damage.addRect({0, 0, 10, 10});
    damage.addRect({100, 100, 110, 110});
    EXPECT_EQ(damage.rects().size(), 2u);
    // Meets the first: both become the rectangle around them, which now meets nothing else.
    damage.addRect({5, 5, 20, 12});
    ASSERT_EQ(damage.rects().size(), 2u);
    EXPECT_TRUE(disjoint(damage));
    EXPECT_EQ(area(damage), 20 * 12 + 100);
    // Touching edges share no pixel and stay apart; empty ones add nothing.
    damage.addRect({20, 0, 25, 5});
    damage.addRect({30, 30, 30, 40});
    EXPECT_EQ(damage.rects().size(), 3u);

    KQMetalDamage many;
    for (std::int64_t i = 0; i < 200; ++i) {
        many.addRect({i * 37 % 500, i * 53 % 400, i * 37 % 500 + 3, i * 53 % 400 + 2});
    }
    EXPECT_LE(many.rects().size(), KQMetalDamage::maximumRects);
    EXPECT_TRUE(disjoint(many));
    for (std::int64_t i = 0; i < 200; ++i) {
        const std::int64_t x = i * 37 % 500, y = i * 53 % 400;
        bool covered = false;
        for (const Rect& r : many.rects()) {
            covered = covered || (r.x0 <= x && x + 3 <= r.x1 && r.y0 <= y && y + 2 <= r.y1);
        }
        EXPECT_TRUE(covered) << "rectangle " << i;
    }
}

TEST(KQMetalDamage, WholeAbsorbsEverythingAndIsTheTargetAsAScissor) {
    KQMetalDamage damage;
    damage.addRect({1, 1, 2, 2});
    damage.add(KQMetalDamage::whole());
    damage.addRect({3, 3, 4, 4});
    EXPECT_TRUE(damage.isWhole());
    const auto scissors = damage.scissorRectsForSize(30, 20);
    ASSERT_EQ(scissors.size(), 1u);
    EXPECT_EQ(scissors[0].width, 30u);
    EXPECT_EQ(scissors[0].height, 20u);
    EXPECT_TRUE(KQMetalDamage().scissorRectsForSize(30, 20).empty());
}

// A pass copies 1:1 axes texel for texel and widens resampled ones; nothing leaves the target.
TEST(KQMetalDamage, MapsThroughAPassByItsRatioAndClipsToTheTarget) {
    struct Case {
        const char* what;
        Rect source;
        NSUInteger sw, sh, tw, th;
        Rect expected;
    };
    const Case cases[] = {
        {"1:1 is the same pixels", {3, 4, 9, 7}, 40, 30, 40, 30, {3, 4, 9, 7}},
        {"1:1 clips to the target", {-5, 25, 50, 40}, 40, 30, 40, 30, {0, 25, 40, 30}},
        // Four texels of reach either side at 2x: the Lanczos-3 radius and the sharpening stencil's one.
        {"doubling along x widens x only", {10, 4, 12, 7}, 40, 30, 80, 30, {12, 4, 32, 7}},
        {"a change at the edge reaches the edge", {0, 0, 1, 1}, 40, 30, 80, 60, {0, 0, 10, 10}},
        // Halving widens the kernel with it: six texels of radius and one more.
        {"halving widens by the reduced kernel", {20, 10, 22, 12}, 40, 30, 20, 15, {6, 1, 15, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KQMetalDamage damage;
        damage.addRect(c.source);
        const KQMetalDamage mapped = damage.mappedThroughPass(c.sw, c.sh, c.tw, c.th);
        ASSERT_EQ(mapped.rects().size(), 1u);
        const Rect& got = mapped.rects()[0];
        EXPECT_EQ(got.x0, c.expected.x0);
        EXPECT_EQ(got.y0, c.expected.y0);
        EXPECT_EQ(got.x1, c.expected.x1);
        EXPECT_EQ(got.y1, c.expected.y1);
    }
}

} // namespace
