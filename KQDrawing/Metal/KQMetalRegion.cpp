#include "KQDrawing/Metal/KQMetalRegion.h"

#include <limits>

namespace {

// 2^64, exactly representable as a double; every double below it and above -1 has a truncated value
// that fits an unsigned 64-bit integer.
constexpr double kTwoToThe64 = 18446744073709551616.0;

NSUInteger pixelValue(double value) {
    // Written so that NaN takes the first branch: every comparison with it is false.
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= kTwoToThe64) {
        return std::numeric_limits<NSUInteger>::max();
    }
    return static_cast<NSUInteger>(value);
}

} // namespace

bool KQMetalIsValidBufferRect(CGRect rect) {
    if (CGRectIsEmpty(rect) || CGRectIsInfinite(rect) || CGRectIsNull(rect)) {
        return false;
    }
    // The stored fields, not the standardised rectangle; negated so that a NaN fails.
    return rect.origin.x >= 0.0 && rect.origin.y >= 0.0 && rect.size.width > 0.0 && rect.size.height > 0.0;
}

MTLRegion KQMetalRegionForRect(CGRect rect) {
    return MTLRegionMake2D(pixelValue(CGRectGetMinX(rect)), pixelValue(CGRectGetMinY(rect)),
                           pixelValue(CGRectGetWidth(rect)), pixelValue(CGRectGetHeight(rect)));
}

MTLRegion KQMetalRegionForSize(CGSize size) {
    return MTLRegionMake2D(0, 0, pixelValue(size.width), pixelValue(size.height));
}

NSUInteger KQMetalGetMinX(CGRect rect) {
    return pixelValue(CGRectGetMinX(rect));
}

NSUInteger KQMetalGetMinY(CGRect rect) {
    return pixelValue(CGRectGetMinY(rect));
}
