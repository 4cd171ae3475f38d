#pragma once
// A 32-bit pixel image in memory, rows top to bottom with no padding, owned by whoever holds it.
// The desktop and the host keep BGRA pixels in it (byte order B, G, R, A); cursor shapes keep RGBA.
// Drawing operations write only inside the image and the given clip. Not thread-safe: one writer
// at a time, readers under the owner's lock.

#include "examples/Support/DemoRect.h"

#include <cstdint>
#include <vector>

struct DemoImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // width * height * 4 bytes

    DemoImage() = default;
    DemoImage(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0) {}

    size_t bytesPerRow() const { return size_t(width) * 4; }
    DemoRect bounds() const { return {0, 0, width, height}; }
    uint8_t* pixel(int x, int y) { return pixels.data() + size_t(y) * bytesPerRow() + size_t(x) * 4; }
    const uint8_t* pixel(int x, int y) const {
        return pixels.data() + size_t(y) * bytesPerRow() + size_t(x) * 4;
    }

    // Colours are given as 0xAARRGGBB and stored in the image's BGRA byte order.
    void fillRect(DemoRect rect, uint32_t argb, const DemoRect& clip);
    // Source-over of a colour with its alpha onto the pixels, for shadows and translucent panels.
    void blendRect(DemoRect rect, uint32_t argb, const DemoRect& clip);
    // Copies a rectangle of another image of the same layout to (x, y).
    void copyFrom(const DemoImage& source, DemoRect sourceRect, int x, int y);
};
