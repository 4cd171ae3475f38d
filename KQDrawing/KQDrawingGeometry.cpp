/*
 * Turns top-left-origin buffer rectangles into bottom-left-origin ones: scaled and widened for a
 * view, only shifted and flipped for a cursor.
 */
#include "KQDrawing/KQDrawingGeometry.h"

#include <cmath>

namespace {

bool finite(CGRect r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

bool positive(CGSize s) {
    return std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.height > 0;
}

} // namespace

CGRect KQViewRectForBufferRect(CGRect bufferRect, CGSize bufferSize, CGSize viewSize) {
    if (!finite(bufferRect) || !positive(bufferSize) || !positive(viewSize)) {
        return CGRectZero;
    }
    // Makes negative extents positive, so that below floor takes the lower edge and ceil the upper
    // one.
    const CGRect r = CGRectStandardize(bufferRect);
    const double sx = viewSize.width / bufferSize.width;
    const double sy = viewSize.height / bufferSize.height;
    const double left = std::floor(r.origin.x * sx);
    const double right = std::ceil((r.origin.x + r.size.width) * sx);
    // The buffer's lower edge becomes the smaller y: rows 10 to 15 of 100, in a view 50 high, give
    // 42.5 to 45, widened to 42 to 45.
    const double bottom = std::floor((bufferSize.height - r.origin.y - r.size.height) * sy);
    const double top = std::ceil((bufferSize.height - r.origin.y) * sy);
    return CGRectMake(left, bottom, right - left, top - bottom);
}

CGRect KQCursorFrameForPointer(CGPoint pointer, CGPoint hotspot, CGSize imageSize, CGSize bufferSize) {
    const double left = pointer.x - hotspot.x;
    const double top = pointer.y - hotspot.y;
    // Pointer y 10, hotspot y 2, image height 16, buffer height 100: 100 - 8 - 16 = 76.
    return CGRectMake(left, bufferSize.height - top - imageSize.height, imageSize.width, imageSize.height);
}
