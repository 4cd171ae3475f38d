#pragma once
// Plane geometry in double precision: points, sizes and rectangles, and the rectangle functions the
// library relies on. Pure value types and free functions; any thread may use them.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <cfloat>
#include <limits>

using CGFloat = double;

struct KQ_EXPORT CGPoint {
    CGFloat x = 0.0;
    CGFloat y = 0.0;
};

struct KQ_EXPORT CGSize {
    CGFloat width = 0.0;
    CGFloat height = 0.0;
};

struct KQ_EXPORT CGRect {
    CGPoint origin;
    CGSize size;
};

inline constexpr CGPoint CGPointMake(CGFloat x, CGFloat y) {
    return CGPoint{x, y};
}
inline constexpr CGSize CGSizeMake(CGFloat width, CGFloat height) {
    return CGSize{width, height};
}
inline constexpr CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
    return CGRect{CGPoint{x, y}, CGSize{width, height}};
}

inline constexpr CGPoint CGPointZero{0.0, 0.0};
inline constexpr CGSize CGSizeZero{0.0, 0.0};
inline constexpr CGRect CGRectZero{};

// The null rectangle is what an intersection of disjoint rectangles answers: its origin is at
// infinity. The infinite rectangle covers the whole plane that a double can address.
inline constexpr CGRect CGRectNull{
    {std::numeric_limits<CGFloat>::infinity(), std::numeric_limits<CGFloat>::infinity()}, {0.0, 0.0}};
inline constexpr CGRect CGRectInfinite{{-DBL_MAX / 2, -DBL_MAX / 2}, {DBL_MAX, DBL_MAX}};

KQ_EXPORT bool CGRectIsNull(CGRect rect);
KQ_EXPORT bool CGRectIsInfinite(CGRect rect);
// True for the null rectangle and for a rectangle of zero width or height.
KQ_EXPORT bool CGRectIsEmpty(CGRect rect);

// A rectangle with negative extents turned into the same area with non-negative ones.
KQ_EXPORT CGRect CGRectStandardize(CGRect rect);

// These read the standardised rectangle: minimum edges and magnitudes of the extents.
KQ_EXPORT CGFloat CGRectGetMinX(CGRect rect);
KQ_EXPORT CGFloat CGRectGetMaxX(CGRect rect);
KQ_EXPORT CGFloat CGRectGetMidX(CGRect rect);
KQ_EXPORT CGFloat CGRectGetMinY(CGRect rect);
KQ_EXPORT CGFloat CGRectGetMaxY(CGRect rect);
KQ_EXPORT CGFloat CGRectGetMidY(CGRect rect);
KQ_EXPORT CGFloat CGRectGetWidth(CGRect rect);
KQ_EXPORT CGFloat CGRectGetHeight(CGRect rect);

// The smallest rectangle with whole-number edges that contains the rectangle; null stays null.
KQ_EXPORT CGRect CGRectIntegral(CGRect rect);
// The common area of two rectangles, or CGRectNull when they do not overlap. Rectangles that only
// touch share an edge of zero extent; a NaN anywhere gives CGRectNull.
KQ_EXPORT CGRect CGRectIntersection(CGRect a, CGRect b);

// Exact equality of every field: a NaN anywhere makes two values unequal.
KQ_EXPORT bool CGRectEqualToRect(CGRect a, CGRect b);
KQ_EXPORT bool CGSizeEqualToSize(CGSize a, CGSize b);
KQ_EXPORT bool CGPointEqualToPoint(CGPoint a, CGPoint b);
