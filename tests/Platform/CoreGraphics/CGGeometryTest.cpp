/*
 * Drives the rectangle and size helpers through tables of inputs and expected results: null, empty
 * and infinite predicates, edge getters, rounding outwards, intersection and equality. Each loop
 * labels a failing row with its text or with the printed rectangle. Several expected results hold
 * NaN, so those comparisons go through same, while the last test calls the library's own equality,
 * under which NaN must match nothing.
 */
#include "Platform/CoreGraphics/CGGeometry.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Field-by-field equality in which a NaN matches a NaN, for stating expected NaN results.
bool same(double a, double b) {
    // The == half accepts 0.0 against -0.0 and an infinity against itself, so the sign of a zero
    // result is not checked.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}
bool same(CGRect a, CGRect b) {
    return same(a.origin.x, b.origin.x) && same(a.origin.y, b.origin.y) && same(a.size.width, b.size.width) &&
           same(a.size.height, b.size.height);
}
std::string describe(CGRect r) {
    std::ostringstream text;
    // Seventeen significant digits tell any two different doubles apart; the default six would
    // print 4.000000000000001 as 4.
    text.precision(17);
    text << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
    return text.str();
}

TEST(CGGeometry, PredicatesTellNullEmptyAndInfiniteApart) {
    struct Case {
        const char* what;
        CGRect rect;
        bool null, empty, infinite;
    };
    // A null rectangle also counts as empty, but an empty one need not be null. One infinite
    // origin coordinate is enough for null. Negative extents still cover an area and so are not
    // empty, and a NaN makes none of the three predicates true.
    const Case cases[] = {
        {"zero", CGRectZero, false, true, false},
        {"ordinary", CGRectMake(1, 2, 3, 4), false, false, false},
        {"fractional", CGRectMake(0.5, 0.5, 0.25, 0.25), false, false, false},
        {"zero width", CGRectMake(1, 2, 0, 4), false, true, false},
        {"zero height", CGRectMake(1, 2, 3, -0.0), false, true, false},
        {"negative extents", CGRectMake(1, 2, -3, -4), false, false, false},
        {"null", CGRectNull, true, true, false},
        {"disjoint intersection", CGRectIntersection(CGRectMake(0, 0, 1, 1), CGRectMake(5, 5, 1, 1)), true,
         true, false},
        {"infinite origin", CGRectMake(0, -kInf, 1, 1), true, true, false},
        {"infinite", CGRectInfinite, false, false, true},
        {"NaN width", CGRectMake(0, 0, kNaN, 1), false, false, false},
        {"NaN origin", CGRectMake(kNaN, 0, 1, 1), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CGRectIsNull(c.rect), c.null) << c.what;
        EXPECT_EQ(CGRectIsEmpty(c.rect), c.empty) << c.what;
        EXPECT_EQ(CGRectIsInfinite(c.rect), c.infinite) << c.what;
    }
}

TEST(CGGeometry, GettersReadTheStandardisedRectangle) {
    struct Case {
        CGRect rect;
        double minX, maxX, minY, maxY, width, height;
    };
    // Negative extents are turned round first: (10, 20, -5, -8) spans x from 5 to 10 and y from 12
    // to 20. Sums such as 10.9 + 30.7 are left as expressions so that they round as the getter's
    // own addition does. A NaN width spoils maxX and the width, but leaves minX and the y axis
    // alone.
    const Case cases[] = {
        {CGRectMake(10.9, 20.2, 30.7, 40.99), 10.9, 10.9 + 30.7, 20.2, 20.2 + 40.99, 30.7, 40.99},
        {CGRectMake(10, 20, -5, -8), 5, 10, 12, 20, 5, 8},
        {CGRectMake(-3, 4, 2, -4), -3, -1, 0, 4, 2, 4},
        {CGRectMake(1, 2, kNaN, 3), 1, kNaN, 2, 5, kNaN, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.rect));
        EXPECT_TRUE(same(CGRectGetMinX(c.rect), c.minX));
        EXPECT_TRUE(same(CGRectGetMaxX(c.rect), c.maxX));
        EXPECT_TRUE(same(CGRectGetMinY(c.rect), c.minY));
        EXPECT_TRUE(same(CGRectGetMaxY(c.rect), c.maxY));
        EXPECT_TRUE(same(CGRectGetWidth(c.rect), c.width));
        EXPECT_TRUE(same(CGRectGetHeight(c.rect), c.height));
        // Standardising must agree with the getters: (-3, 4, 2, -4) becomes (-3, 0, 2, 4), with
        // the origin at the lower edges.
        EXPECT_TRUE(same(CGRectStandardize(c.rect),
                         CGRectMake(c.minX, c.minY, std::isnan(c.width) ? kNaN : c.width, c.height)));
    }
}

TEST(CGGeometry, IntegralAndIntersection) {
    struct Case {
        const char* what;
        CGRect result, expected;
    };
    // This operand spans 0 to 10 on both axes, so (5, -5, 10, 10) shares x from 5 to 10 and y from
    // 0 to 5 with it.
    const CGRect a = CGRectMake(0, 0, 10, 10);
    // Integral moves the lower edges down and the upper edges up: (0.5, 1.2, 2.0, 3.9) ends at 2.5
    // and 5.1, so it grows to 0..3 by 1..6, which is 3 wide and 5 high. Rectangles that touch at x
    // = 10 meet in a zero-width rectangle, while a gap from 10 to 11 gives null. NaN passes
    // through integral on its own axis but turns an intersection into null.
    const Case cases[] = {
        {"integral of fractions", CGRectIntegral(CGRectMake(0.5, 1.2, 2.0, 3.9)), CGRectMake(0, 1, 3, 5)},
        {"integral of negative origin", CGRectIntegral(CGRectMake(-1.5, -0.5, 1, 1)),
         CGRectMake(-2, -1, 2, 2)},
        {"integral standardises", CGRectIntegral(CGRectMake(3.5, 3.5, -2, -2)), CGRectMake(1, 1, 3, 3)},
        {"integral keeps whole rectangles", CGRectIntegral(CGRectMake(1, 2, 3, 4)), CGRectMake(1, 2, 3, 4)},
        {"integral of null", CGRectIntegral(CGRectNull), CGRectNull},
        {"integral of NaN", CGRectIntegral(CGRectMake(kNaN, 0, 1, 1)), CGRectMake(kNaN, 0, kNaN, 1)},
        {"overlap", CGRectIntersection(a, CGRectMake(5, -5, 10, 10)), CGRectMake(5, 0, 5, 5)},
        {"contained", CGRectIntersection(a, CGRectMake(2.5, 3, 1, 1)), CGRectMake(2.5, 3, 1, 1)},
        {"negative extents", CGRectIntersection(a, CGRectMake(15, 15, -10, -10)), CGRectMake(5, 5, 5, 5)},
        {"touching edge", CGRectIntersection(a, CGRectMake(10, 0, 5, 5)), CGRectMake(10, 0, 0, 5)},
        {"disjoint", CGRectIntersection(a, CGRectMake(11, 0, 5, 5)), CGRectNull},
        {"with null", CGRectIntersection(CGRectNull, a), CGRectNull},
        {"with NaN", CGRectIntersection(a, CGRectMake(0, 0, kNaN, 5)), CGRectNull},
        {"with infinite", CGRectIntersection(a, CGRectInfinite), a},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(c.result, c.expected)) << c.what << ": " << describe(c.result);
    }
}

TEST(CGGeometry, EqualityIsExactAndNaNNeverEqual) {
    EXPECT_TRUE(CGRectEqualToRect(CGRectMake(1, 2, 3, 4), CGRectMake(1, 2, 3, 4)));
    EXPECT_TRUE(CGRectEqualToRect(CGRectMake(0, 0, 0, 0), CGRectMake(-0.0, 0, -0.0, 0)));
    // The literal reads as the next double above 4, so even the smallest difference counts; there
    // is no tolerance.
    EXPECT_FALSE(CGRectEqualToRect(CGRectMake(1, 2, 3, 4), CGRectMake(1, 2, 3, 4.000000000000001)));
    EXPECT_FALSE(CGRectEqualToRect(CGRectMake(1, 2, 3, 4), CGRectMake(1, 2, 3, -4)));
    EXPECT_FALSE(CGRectEqualToRect(CGRectMake(kNaN, 0, 0, 0), CGRectMake(kNaN, 0, 0, 0)));
    EXPECT_TRUE(CGSizeEqualToSize(CGSizeMake(640, 480), CGSizeMake(640, 480)));
    EXPECT_FALSE(CGSizeEqualToSize(CGSizeMake(640.5, 480), CGSizeMake(640, 480)));
    EXPECT_FALSE(CGSizeEqualToSize(CGSizeMake(kNaN, 0), CGSizeMake(kNaN, 0)));
    EXPECT_TRUE(CGSizeEqualToSize(CGSizeZero, CGSizeMake(0, 0)));
}

} // namespace
