/*
 * Builds images from a computed byte pattern, turns them into Metal textures, and reads the texels
 * back to compare with the same pattern. The image's size, not its bitmap's pixel grid, decides
 * the texture's extent, and the bytes come from the bitmap's first rows and columns. Creation
 * truncates a fractional size, while a refill demands the exact size and otherwise leaves the
 * texels alone.
 */
#include "KQDrawing/Metal/KQMetalImageTexture.h"

#include "Platform/AppKit/NSBitmapImageRep.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Each byte depends only on its index and the seed, so a test can rebuild the expected bytes
// instead of keeping them. With seed 1, byte 11 is 55 + 17 + 1 = 73. Seeds 1 and 2 differ by 17 at
// every byte, so a stale texel cannot pass for a new one.
std::vector<std::uint8_t> rgbaPattern(std::size_t width, std::size_t height, unsigned seed) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 5 + seed * 17 + i / 11);
    }
    return bytes;
}

std::shared_ptr<NSImage> patternImage(std::size_t width, std::size_t height, unsigned seed, CGSize size) {
    const auto bytes = rgbaPattern(width, height, seed);
    return NSImage::imageWithRGBAPixels(bytes.data(), width, height, 0, size);
}

// Reads mip level 0 with tightly packed rows of four bytes a texel. The check is EXPECT because
// gtest's ASSERT macros need a function that returns void.
std::vector<std::uint8_t> texelsOf(const KQMetalTexture& texture) {
    const auto& raw = texture.rawTexture();
    std::vector<std::uint8_t> bytes(raw->width() * raw->height() * 4);
    EXPECT_TRUE(
        raw->getBytes(bytes.data(), raw->width() * 4, MTLRegionMake2D(0, 0, raw->width(), raw->height()), 0));
    return bytes;
}

class KQMetalImageTextureTest : public testing::Test {
protected:
    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
};

TEST_F(KQMetalImageTextureTest, TextureTakesTheImageSizeAndTheBitmapBytes) {
    struct Case {
        const char* name;
        std::size_t wide, high;
        CGSize size;
        // Expected texture extent in texels, as opposed to the bitmap's wide and high and the
        // image's size.
        NSUInteger width, height;
    } cases[] = {
        {"whole bitmap", 5, 3, {5, 3}, 5, 3},
        {"HiDPI bitmap, first rows and columns", 64, 64, {32, 32}, 32, 32},
        {"fractional size truncates", 17, 17, {16.5, 16.5}, 16, 16},
    };
    for (const Case& c : cases) {
        const auto bytes = rgbaPattern(c.wide, c.high, 1);
        // The last argument is the format code: 1 must give RGBA8Unorm here, and 0 gives
        // BGRA8Unorm further down.
        auto texture = KQMetalImageTexture::create(
            device, NSImage::imageWithRGBAPixels(bytes.data(), c.wide, c.high, 0, c.size), 1);
        ASSERT_TRUE(texture) << c.name;
        EXPECT_EQ(texture->rawTexture()->pixelFormat(), MTLPixelFormatRGBA8Unorm) << c.name;
        ASSERT_EQ(texture->rawTexture()->width(), c.width) << c.name;
        ASSERT_EQ(texture->rawTexture()->height(), c.height) << c.name;
        EXPECT_FALSE(texture->vertexBuffer());
        const auto texels = texelsOf(*texture);
        // Rows are compared one at a time because the strides differ: in the HiDPI case row 1
        // starts at byte 128 of the texels but at byte 256 of the bitmap.
        for (std::size_t row = 0; row < c.height; ++row) {
            ASSERT_EQ(0, std::memcmp(texels.data() + row * c.width * 4, bytes.data() + row * c.wide * 4,
                                     c.width * 4))
                << c.name << ", row " << row;
        }
    }
    // Code 0 is the frame's format; the bytes still go in unconverted.
    auto bgra = KQMetalImageTexture::create(device, patternImage(4, 4, 2, {4, 4}), 0);
    ASSERT_TRUE(bgra);
    EXPECT_EQ(bgra->rawTexture()->pixelFormat(), MTLPixelFormatBGRA8Unorm);
    EXPECT_EQ(texelsOf(*bgra), rgbaPattern(4, 4, 2));
}

TEST_F(KQMetalImageTextureTest, RefillWritesAnImageOfExactlyTheTextureSize) {
    auto texture = KQMetalImageTexture::create(device, patternImage(16, 16, 1, {16, 16}), 1);
    ASSERT_TRUE(texture);
    // Kept to show that the refill writes into the same Metal texture rather than putting a new
    // one in its place.
    const auto raw = texture->rawTexture();

    EXPECT_TRUE(texture->replaceRegionWithImage(patternImage(16, 16, 2, {16, 16})));
    EXPECT_EQ(texture->rawTexture(), raw);
    EXPECT_EQ(texelsOf(*texture), rgbaPattern(16, 16, 2));

    // A bitmap with more pixels than the size refills from its first rows and columns too.
    const auto large = rgbaPattern(32, 32, 3);
    EXPECT_TRUE(
        texture->replaceRegionWithImage(NSImage::imageWithRGBAPixels(large.data(), 32, 32, 0, {16, 16})));
    // Row 1 is the telling one: it starts at byte 64 in the texture and byte 128 in the bitmap, so
    // a copy that ignored the bitmap's stride would still get row 0 right.
    EXPECT_EQ(0, std::memcmp(texelsOf(*texture).data() + 16 * 4, large.data() + 32 * 4, 16 * 4));
}

// A refused refill writes nothing: the texture keeps the last pixels it took.
TEST_F(KQMetalImageTextureTest, RefusedRefillLeavesTheTextureUnchanged) {
    auto texture = KQMetalImageTexture::create(device, patternImage(16, 16, 1, {16, 16}), 1);
    ASSERT_TRUE(texture);
    // Has the right size and pixel count, but two samples a pixel instead of four, so only its
    // layout can be the reason for refusal.
    auto greyAlpha = NSImage::create(CGSize{16, 16});
    greyAlpha->addRepresentation(
        NSBitmapImageRep::create(nullptr, 16, 16, 8, 2, true, NSBitmapFormatAlphaNonpremultiplied, 0));

    // The refused patterns use seed 4 against the texture's seed 1, so even a partial write would
    // show. A size of 16.5 would create a 16-texel texture, yet it is no match for refilling one.
    struct Case {
        const char* name;
        std::shared_ptr<NSImage> image;
    } cases[] = {
        {"null", nullptr},
        {"zero size", patternImage(16, 16, 4, {0, 0})},
        {"other size", patternImage(16, 16, 4, {16, 15})},
        {"size truncating to the texture's", patternImage(16, 16, 4, {16.5, 16.5})},
        {"NaN size", patternImage(16, 16, 4, {std::nan(""), 16})},
        {"no bitmap", NSImage::create(CGSize{16, 16})},
        {"grey and alpha", greyAlpha},
        {"too few pixels", patternImage(8, 8, 4, {16, 16})},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(texture->replaceRegionWithImage(c.image)) << c.name;
        EXPECT_EQ(texelsOf(*texture), rgbaPattern(16, 16, 1)) << c.name;
    }
}

} // namespace
