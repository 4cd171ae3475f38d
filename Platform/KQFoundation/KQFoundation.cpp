#include "Platform/KQFoundation/KQFoundation.h"

#include <algorithm>
#include <cmath>

namespace {

// Below this magnitude an origin plus an extent, and the difference of two rounded edges, are exact
// in a double, so the answer's edges are exactly the clamped ones.
constexpr double kLargestCoordinate = 2251799813685248.0; // 2^51

bool isUsable(double value) {
    return std::isfinite(value) && std::fabs(value) <= kLargestCoordinate;
}

} // namespace

CGRect KQCGIntegralRectWithMaxiumum(CGRect rect, CGSize maximum) {
    if (!std::isfinite(maximum.width) || !std::isfinite(maximum.height) || !(maximum.width >= 0) ||
        !(maximum.height >= 0)) {
        return CGRectZero;
    }
    if (!isUsable(rect.origin.x) || !isUsable(rect.origin.y) || !isUsable(rect.size.width) ||
        !isUsable(rect.size.height)) {
        return CGRectZero;
    }
    // A rectangle of no area changed no pixel, wherever its edges fall.
    if (rect.size.width == 0 || rect.size.height == 0) {
        return CGRectZero;
    }
    const CGRect r = CGRectStandardize(rect);
    const double maxX = std::floor(maximum.width);
    const double maxY = std::floor(maximum.height);
    // Adding 0.0 turns a -0.0 from floor into +0.0.
    const double x0 = std::clamp(std::floor(r.origin.x), 0.0, maxX) + 0.0;
    const double y0 = std::clamp(std::floor(r.origin.y), 0.0, maxY) + 0.0;
    const double x1 = std::clamp(std::ceil(r.origin.x + r.size.width), 0.0, maxX);
    const double y1 = std::clamp(std::ceil(r.origin.y + r.size.height), 0.0, maxY);
    if (!(x1 > x0) || !(y1 > y0)) {
        return CGRectZero;
    }
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}
