/*
 * Rounds rectangles outward to whole-number edges and compares them exactly.
 */
#include "Platform/AppKit/NSGeometry.h"

#include <cmath>

NSRect NSIntegralRect(NSRect rect) {
    // The negated comparisons also catch NaN, which fails every ordering test.
    if (!(rect.size.width > 0) || !(rect.size.height > 0)) {
        return NSZeroRect;
    }
    double x0 = std::floor(rect.origin.x);
    double y0 = std::floor(rect.origin.y);
    double x1 = std::ceil(rect.origin.x + rect.size.width);
    double y1 = std::ceil(rect.origin.y + rect.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

bool NSEqualRects(NSRect a, NSRect b) {
    return CGRectEqualToRect(a, b);
}
