/*
 * Checks how rectangles are rounded to whole coordinates and when two of them count as equal. A
 * table pairs each input with its expected result, and empty, negative or NaN sizes have to give
 * the zero rectangle.
 */
#include "Platform/AppKit/NSGeometry.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The edges are rounded, not the size: a y range from 0.5 to 51.2 grows to 0 to 52, while rounding
// up the height of 50.7 alone would give 51.
TEST(NSGeometry, IntegralRectExpandsOutwardOrGivesTheZeroRect) {
    struct Case {
        const char* what;
        NSRect rect, expected;
    };
    const Case cases[] = {
        {"fractional bounds", CGRectMake(0.5, 0.5, 100.2, 50.7), CGRectMake(0, 0, 101, 52)},
        {"whole bounds", CGRectMake(0, 0, 640, 480), CGRectMake(0, 0, 640, 480)},
        {"negative origin", CGRectMake(-1.5, -0.5, 2, 1), CGRectMake(-2, -1, 3, 2)},
        {"zero width", CGRectMake(3, 4, 0, 50), NSZeroRect},
        {"zero height", CGRectMake(3, 4, 50, 0), NSZeroRect},
        {"negative width", CGRectMake(3, 4, -10, 50), NSZeroRect},
        {"NaN height", CGRectMake(3, 4, 10, kNaN), NSZeroRect},
        {"null rectangle", CGRectNull, NSZeroRect},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(NSEqualRects(NSIntegralRect(c.rect), c.expected)) << c.what;
    }
}

TEST(NSGeometry, EqualRectsAndZeroPoint) {
    EXPECT_TRUE(NSEqualRects(CGRectMake(0, 0, 101, 52), CGRectMake(0, 0, 101, 52)));
    EXPECT_FALSE(NSEqualRects(CGRectMake(0, 0, 101, 52), CGRectMake(0, 0, 101, 52.5)));
    // NaN is unequal even to itself, so identical fields do not make these rectangles equal.
    EXPECT_FALSE(NSEqualRects(CGRectMake(kNaN, 0, 1, 1), CGRectMake(kNaN, 0, 1, 1)));
    EXPECT_EQ(NSZeroPoint.x, 0.0);
    EXPECT_EQ(NSZeroPoint.y, 0.0);
}

} // namespace
