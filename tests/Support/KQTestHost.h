#pragma once
// What a test host brings to the library: an image-buffer processor that announces its size, BGRA
// pixel buffers with a recognisable pattern, straight-alpha cursor images, and comparisons of a
// window image with them.

#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindowImage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class KQTestImageBufferProcessor final : public KQMetalImageBufferProcessing {
public:
    explicit KQTestImageBufferProcessor(CGSize size) : size_(size) {}

    CGSize size() const override {
        std::lock_guard guard(lock_);
        return size_;
    }
    // Announced even when the size stays the same, as a decoder that restarts would.
    void setSize(CGSize size) {
        willChangeValueForKey("size");
        {
            std::lock_guard guard(lock_);
            size_ = size;
        }
        didChangeValueForKey("size");
    }

private:
    mutable std::mutex lock_;
    CGSize size_;
};

using KQTestPixel = std::array<std::uint8_t, 4>; // B, G, R, A

// An opaque BGRA buffer, rows packed, whose every pixel differs from its neighbours and whose pattern
// moves with the seed.
inline std::vector<std::uint8_t> KQTestMakeBuffer(std::size_t width, std::size_t height, unsigned seed) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &bytes[(y * width + x) * 4];
            pixel[0] = static_cast<std::uint8_t>(x * 7 + seed * 13);
            pixel[1] = static_cast<std::uint8_t>(y * 11 + seed * 29);
            pixel[2] = static_cast<std::uint8_t>((x ^ y) * 5 + seed * 3);
            pixel[3] = 0xFF;
        }
    }
    return bytes;
}

inline KQTestPixel KQTestPixelAt(const std::vector<std::uint8_t>& buffer, std::size_t width, std::size_t x,
                                 std::size_t y) {
    const std::uint8_t* p = &buffer[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

inline KQTestPixel KQTestPixelAt(const NSWindowImage& image, NSUInteger x, NSUInteger y) {
    const std::uint8_t* p = image.pixelAt(x, y);
    return p ? KQTestPixel{p[0], p[1], p[2], p[3]} : KQTestPixel{};
}

// A cursor image of straight-alpha RGBA pixels whose size in points equals its pixel size.
inline std::shared_ptr<NSImage> KQTestMakeCursor(const std::vector<std::uint8_t>& rgba, NSUInteger width,
                                                 NSUInteger height) {
    return NSImage::imageWithRGBAPixels(rgba.data(), width, height, 0,
                                        CGSizeMake(static_cast<double>(width), static_cast<double>(height)));
}
