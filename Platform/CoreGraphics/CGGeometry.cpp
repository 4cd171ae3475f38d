/*
 * Rectangle arithmetic that accepts negative extents by passing them through CGRectStandardize
 * before edges are read, rounded or intersected. The null, empty, infinite and equality tests read
 * the fields as given instead. The null rectangle is caught before rounding and intersecting,
 * because subtracting one infinite edge from another would give a NaN extent.
 */
#include "Platform/CoreGraphics/CGGeometry.h"

#include <cmath>

bool CGRectIsNull(CGRect rect) {
    // One infinite coordinate of either sign is enough; the size plays no part.
    return std::isinf(rect.origin.x) || std::isinf(rect.origin.y);
}

bool CGRectIsInfinite(CGRect rect) {
    return CGRectEqualToRect(rect, CGRectInfinite);
}

bool CGRectIsEmpty(CGRect rect) {
    // The comparison with zero is exact, so a rectangle with negative extents is not empty.
    return CGRectIsNull(rect) || rect.size.width == 0.0 || rect.size.height == 0.0;
}

CGRect CGRectStandardize(CGRect rect) {
    if (rect.size.width < 0) {
        // The origin must move while the width is still negative: x 10 with width -4 becomes x 6
        // with width 4.
        rect.origin.x += rect.size.width;
        rect.size.width = -rect.size.width;
    }
    if (rect.size.height < 0) {
        rect.origin.y += rect.size.height;
        rect.size.height = -rect.size.height;
    }
    return rect;
}

CGFloat CGRectGetMinX(CGRect rect) {
    return CGRectStandardize(rect).origin.x;
}
CGFloat CGRectGetMinY(CGRect rect) {
    return CGRectStandardize(rect).origin.y;
}
CGFloat CGRectGetWidth(CGRect rect) {
    return CGRectStandardize(rect).size.width;
}
CGFloat CGRectGetHeight(CGRect rect) {
    return CGRectStandardize(rect).size.height;
}

CGFloat CGRectGetMaxX(CGRect rect) {
    CGRect r = CGRectStandardize(rect);
    return r.origin.x + r.size.width;
}

CGFloat CGRectGetMaxY(CGRect rect) {
    CGRect r = CGRectStandardize(rect);
    return r.origin.y + r.size.height;
}

CGFloat CGRectGetMidX(CGRect rect) {
    CGRect r = CGRectStandardize(rect);
    return r.origin.x + r.size.width / 2;
}

CGFloat CGRectGetMidY(CGRect rect) {
    CGRect r = CGRectStandardize(rect);
    return r.origin.y + r.size.height / 2;
}

CGRect CGRectIntegral(CGRect rect) {
    if (CGRectIsNull(rect)) {
        return CGRectNull;
    }
    CGRect r = CGRectStandardize(rect);
    double x0 = std::floor(r.origin.x);
    double y0 = std::floor(r.origin.y);
    // The far edge is rounded, not the width: x 1.5 with width 2 ends at 3.5, giving edges 1 and
    // 4, while a rounded width would stop at 3.
    double x1 = std::ceil(r.origin.x + r.size.width);
    double y1 = std::ceil(r.origin.y + r.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

namespace {
bool hasNaN(CGRect r) {
    return std::isnan(r.origin.x) || std::isnan(r.origin.y) || std::isnan(r.size.width) ||
           std::isnan(r.size.height);
}
} // namespace

CGRect CGRectIntersection(CGRect a, CGRect b) {
    // fmin and fmax would quietly drop a NaN, so a rectangle with one has no common area at all.
    if (CGRectIsNull(a) || CGRectIsNull(b) || hasNaN(a) || hasNaN(b)) {
        return CGRectNull;
    }
    CGRect ra = CGRectStandardize(a);
    CGRect rb = CGRectStandardize(b);
    // The overlap runs from the larger near edge to the smaller far edge: 0 to 10 and 6 to 20 give
    // 6 to 10, while 0 to 4 and 6 to 9 give 6 to 4, which is null.
    double x0 = std::fmax(ra.origin.x, rb.origin.x);
    double y0 = std::fmax(ra.origin.y, rb.origin.y);
    double x1 = std::fmin(ra.origin.x + ra.size.width, rb.origin.x + rb.size.width);
    double y1 = std::fmin(ra.origin.y + ra.size.height, rb.origin.y + rb.size.height);
    // Written so that a NaN from infinite extents also ends in the null rectangle.
    if (!(x1 >= x0) || !(y1 >= y0)) {
        return CGRectNull;
    }
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

bool CGPointEqualToPoint(CGPoint a, CGPoint b) {
    return a.x == b.x && a.y == b.y;
}

bool CGSizeEqualToSize(CGSize a, CGSize b) {
    return a.width == b.width && a.height == b.height;
}

bool CGRectEqualToRect(CGRect a, CGRect b) {
    return CGPointEqualToPoint(a.origin, b.origin) && CGSizeEqualToSize(a.size, b.size);
}
