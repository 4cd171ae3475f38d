#pragma once
// The pixels a window shows: its size in points times its backing scale factor, 4 bytes a pixel in
// B, G, R, A byte order, row 0 at the top. A plain value; a copy belongs to whoever holds it.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <cstdint>
#include <vector>

struct KQ_EXPORT NSWindowImage {
    NSUInteger width = 0;
    NSUInteger height = 0;
    NSUInteger bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;

    // The first byte (blue) of pixel (x, y), y counting rows from the top; null outside the image.
    const std::uint8_t* pixelAt(NSUInteger x, NSUInteger y) const {
        return x < width && y < height ? bytes.data() + y * bytesPerRow + x * 4 : nullptr;
    }
};

// A rectangle of window-image pixels, y counting rows from the top.
struct KQ_EXPORT NSWindowImageRect {
    NSUInteger x = 0;
    NSUInteger y = 0;
    NSUInteger width = 0;
    NSUInteger height = 0;
};
