/*
 * Fills, blends and copies rectangles of four-byte pixels, first reducing each request to the area
 * that exists, so callers may pass rectangles that stick out.
 */
#include "examples/Support/DemoImage.h"

#include <cstring>

namespace {

DemoRect clipped(const DemoImage& image, DemoRect rect, const DemoRect& clip) {
    return rect.intersection(clip).intersection(image.bounds());
}

} // namespace

void DemoImage::fillRect(DemoRect rect, uint32_t argb, const DemoRect& clip) {
    const DemoRect area = clipped(*this, rect, clip);
    if (area.isEmpty()) {
        return;
    }
    // Shifts put blue first whatever the machine's byte order. Alpha is stored as given, not
    // blended.
    const uint8_t bgra[4] = {uint8_t(argb), uint8_t(argb >> 8), uint8_t(argb >> 16), uint8_t(argb >> 24)};
    for (int y = area.y; y < area.maxY(); ++y) {
        uint8_t* p = pixel(area.x, y);
        for (int x = 0; x < area.width; ++x, p += 4) {
            std::memcpy(p, bgra, 4);
        }
    }
}

void DemoImage::blendRect(DemoRect rect, uint32_t argb, const DemoRect& clip) {
    const DemoRect area = clipped(*this, rect, clip);
    const uint32_t a = argb >> 24;
    if (area.isEmpty() || a == 0) {
        return;
    }
    const uint32_t source[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
    for (int y = area.y; y < area.maxY(); ++y) {
        uint8_t* p = pixel(area.x, y);
        for (int x = 0; x < area.width; ++x, p += 4) {
            for (int c = 0; c < 3; ++c) {
                // Adding 127 rounds to nearest: black at alpha 112 over 200 gives (200 * 143 +
                // 127) / 255 = 112.
                p[c] = uint8_t((source[c] * a + p[c] * (255 - a) + 127) / 255);
            }
            p[3] = 255;
        }
    }
}

// Cutting the source rectangle shifts the target equally: a sourceRect starting at x = -5 lands 5
// pixels further right. The rows go through memcpy, so source and target memory must not overlap.
void DemoImage::copyFrom(const DemoImage& source, DemoRect sourceRect, int x, int y) {
    const DemoRect from = sourceRect.intersection(source.bounds());
    const int toX = x + (from.x - sourceRect.x);
    const int toY = y + (from.y - sourceRect.y);
    const DemoRect to = DemoRect{toX, toY, from.width, from.height}.intersection(bounds());
    if (to.isEmpty()) {
        return;
    }
    // Carries the cut made at the target's edges back to the source.
    const int dx = from.x + (to.x - toX);
    const int dy = from.y + (to.y - toY);
    for (int row = 0; row < to.height; ++row) {
        std::memcpy(pixel(to.x, to.y + row), source.pixel(dx, dy + row), size_t(to.width) * 4);
    }
}
