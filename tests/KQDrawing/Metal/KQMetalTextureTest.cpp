/*
 * Checks that a texture wrapper built from raw pixel rows holds those pixels, refuses unusable
 * input with null, and replaces one region without touching the rest. Test images come from
 * patternImage, go in through create or replaceRegion, and come back through readPixels for a byte
 * comparison. The parameterized part runs one test body over a table of sizes and format codes,
 * covering both accepted and refused ones. The tests share nothing but the fixture's device
 * member, which is initialized again for each test.
 */
#include "KQDrawing/Metal/KQMetalTexture.h"

#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <vector>

namespace {

// Comparisons with NaN are false, so a plain "size <= 0" check would let it through; the table
// therefore tries it in each dimension.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An image of distinct pixels, rows `bytesPerRow` apart, allocated to exactly the bytes a copy may
// read: the last row ends with its last pixel, so any read past it is a heap overflow.
std::vector<std::uint8_t> patternImage(NSUInteger width, NSUInteger height, NSUInteger bytesPerRow,
                                       std::uint8_t seed) {
    // For 5 x 3 pixels with rows 28 bytes apart this is 2 * 28 + 20 = 76 bytes. Padding keeps the
    // value 0xEE. The height must be at least 1, since the unsigned height - 1 would wrap at 0.
    std::vector<std::uint8_t> bytes((height - 1) * bytesPerRow + width * 4, 0xEE);
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width * 4; ++x) {
            // The step of 31 per row is not a multiple of the 4-byte pixel, so neighbouring rows
            // do not look like each other shifted by whole pixels. Sums above 255 wrap in the
            // cast.
            bytes[y * bytesPerRow + x] = static_cast<std::uint8_t>(seed + y * 31 + x);
        }
    }
    return bytes;
}

std::vector<std::uint8_t> readPixels(const MTLTexture& texture) {
    std::vector<std::uint8_t> pixels(texture.width() * texture.height() * 4);
    // Rows are packed tightly here, whatever distance the source image used. EXPECT is needed
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(texture.getBytes(pixels.data(), texture.width() * 4,
                                 MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0));
    return pixels;
}

class KQMetalTextureTest : public testing::Test {
protected:
    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
};

TEST_F(KQMetalTextureTest, FillsTheTextureFromRowsAtTheGivenDistance) {
    // A row holds 5 * 4 = 20 bytes, so 8 padding bytes follow it; a copy that ignored the row
    // distance would go wrong from row 1 on.
    constexpr NSUInteger kWidth = 5, kHeight = 3, kBytesPerRow = 28;
    auto image = patternImage(kWidth, kHeight, kBytesPerRow, 1);

    auto texture = KQMetalTexture::create(device, image.data(), kBytesPerRow, CGSizeMake(kWidth, kHeight), 0);

    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->vertexBuffer(), nullptr);
    auto pixels = readPixels(*texture->rawTexture());
    for (NSUInteger y = 0; y < kHeight; ++y) {
        EXPECT_EQ(std::memcmp(&pixels[y * kWidth * 4], &image[y * kBytesPerRow], kWidth * 4), 0)
            << "row " << y;
    }
}

struct ConstructionCase {
    const char* name;
    CGSize size;
    NSUInteger pixelFormatCode;
    NSUInteger width; // 0: no wrapper
    NSUInteger height;
    NSUInteger pixelFormat;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const ConstructionCase& c, std::ostream* os) {
    *os << c.name;
}

class KQMetalTextureConstruction : public KQMetalTextureTest,
                                   public testing::WithParamInterface<ConstructionCase> {};

TEST_P(KQMetalTextureConstruction, MakesATextureOfTheTruncatedSizeOrNone) {
    const ConstructionCase& c = GetParam();
    // Large enough for the biggest texture a case may make.
    std::vector<std::uint8_t> image(700 * 500 * 4, 0x5A);

    auto texture = KQMetalTexture::create(device, image.data(), 700 * 4, c.size, c.pixelFormatCode);

    if (c.width == 0) {
        EXPECT_EQ(texture, nullptr);
        // The refusal must come before any texture is made, not after one is made and dropped.
        // This needs a device whose counter starts at zero for each case.
        EXPECT_EQ(device->counters().texturesMade, 0u);
        return;
    }
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->rawTexture()->width(), c.width);
    EXPECT_EQ(texture->rawTexture()->height(), c.height);
    EXPECT_EQ(texture->rawTexture()->pixelFormat(), c.pixelFormat);
    EXPECT_EQ(texture->rawTexture()->mipmapLevelCount(), 1u);
    // The wrapper reports the truncated size, not the requested one: 100.7 x 50.2 gives 100 x 50.
    EXPECT_EQ(texture->size().width, static_cast<double>(c.width));
    EXPECT_EQ(texture->size().height, static_cast<double>(c.height));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KQMetalTextureConstruction,
    testing::Values(
        ConstructionCase{"bgraForCode0", CGSizeMake(640, 480), 0, 640, 480, MTLPixelFormatBGRA8Unorm},
        ConstructionCase{"rgbaForCode1", CGSizeMake(640, 480), 1, 640, 480, MTLPixelFormatRGBA8Unorm},
        ConstructionCase{"rgbaForCode2", CGSizeMake(16, 16), 2, 16, 16, MTLPixelFormatRGBA8Unorm},
        ConstructionCase{"fractional", CGSizeMake(100.7, 50.2), 0, 100, 50, MTLPixelFormatBGRA8Unorm},
        ConstructionCase{"widthBelowOne", CGSizeMake(0.9, 100), 0, 0, 0, 0},
        ConstructionCase{"zero", CGSizeMake(0, 0), 0, 0, 0, 0},
        ConstructionCase{"negativeWidth", CGSizeMake(-640, 480), 0, 0, 0, 0},
        ConstructionCase{"negativeHeight", CGSizeMake(640, -480), 0, 0, 0, 0},
        ConstructionCase{"nanWidth", CGSizeMake(kNaN, 480), 0, 0, 0, 0},
        ConstructionCase{"nanHeight", CGSizeMake(640, kNaN), 0, 0, 0, 0},
        ConstructionCase{"infinite", CGSizeMake(kInf, 480), 0, 0, 0, 0},
        ConstructionCase{"aboveTheDeviceLimit", CGSizeMake(16385, 1), 0, 0, 0, 0},
        ConstructionCase{"huge", CGSizeMake(1e300, 1e300), 0, 0, 0, 0}),
    [](const testing::TestParamInfo<ConstructionCase>& info) { return info.param.name; });

TEST_F(KQMetalTextureTest, AnswersNullWithoutPixelsOrDevice) {
    std::vector<std::uint8_t> image(4 * 4 * 4);
    EXPECT_EQ(KQMetalTexture::create(device, nullptr, 640 * 4, CGSizeMake(640, 480), 0), nullptr);
    // The overload that takes no pixels answers null even for a valid device and size.
    EXPECT_EQ(KQMetalTexture::create(device, CGSizeMake(640, 480), 0), nullptr);
    EXPECT_EQ(KQMetalTexture::create(nullptr, image.data(), 16, CGSizeMake(4, 4), 0), nullptr);
    // Rows closer together than the width: the fill is refused, so no texture of zeros is kept.
    EXPECT_EQ(KQMetalTexture::create(device, image.data(), 15, CGSizeMake(4, 4), 0), nullptr);
}

TEST_F(KQMetalTextureTest, ReplacesOnlyTheRegionAndSaysWhetherItLanded) {
    constexpr NSUInteger kWidth = 8, kHeight = 6;
    auto image = patternImage(kWidth, kHeight, kWidth * 4, 0);
    auto texture = KQMetalTexture::create(device, image.data(), kWidth * 4, CGSizeMake(kWidth, kHeight), 0);
    ASSERT_TRUE(texture);

    // A 3 × 2 patch whose rows lie 20 bytes apart, allocated to exactly what the copy reads.
    auto patch = patternImage(3, 2, 20, 200);
    // The patch covers columns 4 to 6 and rows 3 to 4, leaving untouched pixels on all four sides.
    // Its bytes run from 200 to 242 and the image's from 0 to 186, so no patch pixel can pass for
    // an image pixel.
    EXPECT_TRUE(texture->replaceRegion(MTLRegionMake2D(4, 3, 3, 2), patch.data(), 20));

    auto pixels = readPixels(*texture->rawTexture());
    for (NSUInteger y = 0; y < kHeight; ++y) {
        for (NSUInteger x = 0; x < kWidth; ++x) {
            bool inside = x >= 4 && x < 7 && y >= 3 && y < 5;
            const std::uint8_t* expected =
                inside ? &patch[(y - 3) * 20 + (x - 4) * 4] : &image[(y * kWidth + x) * 4];
            EXPECT_EQ(std::memcmp(&pixels[(y * kWidth + x) * 4], expected, 4), 0) << x << ", " << y;
        }
    }

    // Refused by the GPU layer: reaching one column past the texture, or rows shorter than the region.
    EXPECT_FALSE(texture->replaceRegion(MTLRegionMake2D(6, 0, 3, 2), patch.data(), 20));
    EXPECT_FALSE(texture->replaceRegion(MTLRegionMake2D(0, 0, 3, 2), patch.data(), 8));
    // A refused copy must leave every pixel as it was, with no part of the region written.
    EXPECT_EQ(readPixels(*texture->rawTexture()), pixels);
}

TEST_F(KQMetalTextureTest, WithoutARawTextureHasNoSizeAndCopiesNothing) {
    std::vector<std::uint8_t> image(4 * 4 * 4);
    auto texture = KQMetalTexture::create(device, image.data(), 16, CGSizeMake(4, 4), 0);
    ASSERT_TRUE(texture);

    texture->setRawTexture(nullptr);

    // The size follows the current raw texture, so nothing remembered from creation may show here.
    EXPECT_EQ(texture->size().width, 0.0);
    EXPECT_EQ(texture->size().height, 0.0);
    EXPECT_FALSE(texture->replaceRegion(MTLRegionMake2D(0, 0, 1, 1), image.data(), 16));
}

} // namespace
