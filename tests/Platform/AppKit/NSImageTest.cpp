/*
 * Follows pixels from a raw RGBA buffer or PNG data into an image, out through its TIFF
 * representation and back as a bitmap, checking that samples, straight alpha and nominal size
 * survive. rgbaPattern supplies the buffers, and its pixels do not depend on the stride, so packed
 * and padded copies can be compared. Further tests cover equality between images and input that
 * yields no image or no pixels.
 */
#include "Platform/AppKit/NSImage.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Straight-alpha RGBA with every alpha from opaque to fully transparent, and colour kept in
// transparent pixels, so that any premultiplication or loss on the way shows.
std::vector<std::uint8_t> rgbaPattern(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                                      unsigned seed) {
    // Padding keeps the value 0xEE, so padding bytes taken for pixels would show up in a
    // comparison.
    std::vector<std::uint8_t> bytes(bytesPerRow * height, 0xEE);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* p = bytes.data() + y * bytesPerRow + x * 4;
            p[0] = static_cast<std::uint8_t>(x * 13 + seed);
            p[1] = static_cast<std::uint8_t>(y * 29 + seed);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 7);
            // Because 41 is odd, 256 pixels in a row take 256 different alpha values, and a
            // smaller image gets some of them. With seed 9 the first pixel has alpha 9 * 41 = 369,
            // stored as 113.
            p[3] = static_cast<std::uint8_t>((x + y * width + seed) * 41);
        }
    }
    return bytes;
}

struct RoundTripCase {
    const char* name;
    NSUInteger width, height, bytesPerRow;
    CGSize size;
};

class NSImageRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(NSImageRoundTripTest, RGBAThroughTIFFGivesBackTheSameBytes) {
    const RoundTripCase& c = GetParam();
    // As in imageWithRGBAPixels, 0 stands for packed rows. The test needs the real stride itself
    // to find the source rows further down.
    const std::size_t stride = c.bytesPerRow ? c.bytesPerRow : c.width * 4;
    const auto pixels = rgbaPattern(c.width, c.height, stride, 9);
    auto image = NSImage::imageWithRGBAPixels(pixels.data(), c.width, c.height, c.bytesPerRow, c.size);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, c.size.width);
    EXPECT_EQ(image->size().height, c.size.height);

    auto tiff = image->TIFFRepresentation();
    ASSERT_TRUE(tiff);
    auto bitmap = NSBitmapImageRep::imageRepWithData(tiff);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->bitsPerSample(), 8);
    EXPECT_EQ(bitmap->samplesPerPixel(), 4);
    EXPECT_TRUE(bitmap->hasAlpha());
    EXPECT_TRUE(bitmap->bitmapFormat() & NSBitmapFormatAlphaNonpremultiplied);
    EXPECT_EQ(bitmap->pixelsWide(), static_cast<NSInteger>(c.width));
    EXPECT_EQ(bitmap->pixelsHigh(), static_cast<NSInteger>(c.height));
    ASSERT_GE(bitmap->bytesPerRow(), static_cast<NSInteger>(c.width * 4));
    for (std::size_t row = 0; row < c.height; ++row) {
        // Each side advances by its own stride and only the pixel bytes are compared, because the
        // decoded bitmap need not keep the padding of the source.
        ASSERT_EQ(0, std::memcmp(bitmap->bitmapData() + row * bitmap->bytesPerRow(),
                                 pixels.data() + row * stride, c.width * 4))
            << "row " << row;
    }

    // Read back as an image, the data keeps the nominal size as well as the pixels.
    auto reread = NSImage::create(tiff);
    ASSERT_TRUE(reread);
    // The size is no longer compared exactly, as it was before encoding, because it has been
    // through the file as a resolution. For FractionalSize that is 17 pixels over 16.5 units, a
    // ratio that has no exact binary form.
    EXPECT_NEAR(reread->size().width, c.size.width, 1e-4);
    EXPECT_NEAR(reread->size().height, c.size.height, 1e-4);
    EXPECT_TRUE(reread->representations().at(0)->isEqualTo(bitmap));
}

// The largest case holds 300 * 250 * 4 = 300000 bytes of pixels, with 8 bytes of padding after
// each row of 1200.
INSTANTIATE_TEST_SUITE_P(
    Sizes, NSImageRoundTripTest,
    testing::Values(RoundTripCase{"OnePixel", 1, 1, 0, {1, 1}}, RoundTripCase{"OddWidth", 7, 3, 0, {7, 3}},
                    RoundTripCase{"PaddedRows", 5, 4, 5 * 4 + 6, {5, 4}},
                    RoundTripCase{"HiDPI", 64, 64, 0, {32, 32}},
                    RoundTripCase{"FractionalSize", 17, 17, 0, {16.5, 16.5}},
                    RoundTripCase{"SeveralStripsPaddedRows", 300, 250, 300 * 4 + 8, {300, 250}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NSImageTest, EqualityIsSameObjectOrSameSizeAndPixels) {
    const auto pixels = rgbaPattern(4, 4, 16, 1);
    // Same size and seed as above, so the pixels match and only the 4 padding bytes after each row
    // of 16 differ.
    const auto padded = rgbaPattern(4, 4, 20, 1);
    auto other = pixels;
    // Byte 5 is the green sample of the second pixel, which changes from 1 to 17 while its alpha
    // stays at 82.
    other[5] ^= 0x10;
    auto image = NSImage::imageWithRGBAPixels(pixels.data(), 4, 4, 0, {4, 4});
    const double nan = std::nan("");

    struct Case {
        const char* name;
        std::shared_ptr<NSObject> other;
        bool equal;
    } cases[] = {
        {"same object", image, true},
        {"copy", NSImage::imageWithRGBAPixels(pixels.data(), 4, 4, 0, {4, 4}), true},
        {"same pixels in padded rows", NSImage::imageWithRGBAPixels(padded.data(), 4, 4, 20, {4, 4}), true},
        {"read back from its TIFF", NSImage::create(image->TIFFRepresentation()), true},
        {"one sample differs", NSImage::imageWithRGBAPixels(other.data(), 4, 4, 0, {4, 4}), false},
        {"same pixels, other size", NSImage::imageWithRGBAPixels(pixels.data(), 4, 4, 0, {4, 4.5}), false},
        {"same size, no pixels", NSImage::create(CGSize{4, 4}), false},
        {"null", nullptr, false},
        {"not an image", NSData::dataWithBytes(pixels.data(), pixels.size()), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image->isEqualTo(c.other), c.equal) << c.name;
    }

    // NaN never equals itself, so two separate images with this size differ even though their
    // pixels are the same.
    auto unsized = NSImage::imageWithRGBAPixels(pixels.data(), 4, 4, 0, {nan, 4});
    EXPECT_FALSE(unsized->isEqualTo(NSImage::imageWithRGBAPixels(pixels.data(), 4, 4, 0, {nan, 4})));
}

TEST(NSImageTest, PNGDataDecodesToStraightRGBA) {
    // 3 × 2 RGBA, alpha 255, 128, 0 / 4, 255, 1.
    const std::vector<std::uint8_t> png = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x9d,
        0x74, 0x66, 0x1a, 0x00, 0x00, 0x00, 0x1f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
        0xcf, 0xc0, 0xf0, 0x1f, 0x08, 0x1b, 0xb8, 0x44, 0xe4, 0x18, 0x18, 0x18, 0x99, 0x98, 0x59,
        0x4e, 0xa4, 0x18, 0xfd, 0x07, 0x02, 0x46, 0x00, 0x68, 0x02, 0x09, 0x1f, 0x97, 0x7b, 0x61,
        0x74, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The third pixel has alpha 0 but keeps its colour of 10, 20, 30, and the fourth keeps 1, 2, 3
    // at alpha 4. Premultiplying on the way would bring both colours down to about zero, and they
    // could not be recovered.
    const std::vector<std::uint8_t> expected = {255, 0, 0, 255, 0,   255, 0,  128, 10,  20,  30,  0,
                                                1,   2, 3, 4,   200, 100, 50, 255, 255, 255, 255, 1};

    auto image = NSImage::create(std::make_shared<NSData>(png));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 3.0);
    EXPECT_EQ(image->size().height, 2.0);
    // Through TIFF, as the cursor reaches its pixels.
    auto bitmap = NSBitmapImageRep::imageRepWithData(image->TIFFRepresentation());
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->samplesPerPixel(), 4);
    EXPECT_TRUE(bitmap->bitmapFormat() & NSBitmapFormatAlphaNonpremultiplied);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(0, std::memcmp(bitmap->bitmapData() + row * bitmap->bytesPerRow(),
                                 expected.data() + row * 12, 12))
            << "row " << row;
    }

    testing::internal::CaptureStderr();
    // The first cut takes off 20 bytes, more than the 12 of the closing chunk. The second leaves
    // only the 8-byte signature. Both still begin like a PNG, so recognising the format is not
    // enough to accept them, and the refusal has to be silent.
    EXPECT_FALSE(
        NSImage::create(std::make_shared<NSData>(std::vector<std::uint8_t>(png.begin(), png.end() - 20))));
    EXPECT_FALSE(
        NSImage::create(std::make_shared<NSData>(std::vector<std::uint8_t>(png.begin(), png.begin() + 8))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NSImageTest, ImagesWithoutUsablePixels) {
    EXPECT_FALSE(NSImage::create(std::shared_ptr<NSData>()));
    EXPECT_FALSE(NSImage::create(NSData::dataWithBytes("GIF89a..", 8)));
    // A null pixel pointer is refused here, whereas NSBitmapImageRep::create accepts one.
    EXPECT_FALSE(NSImage::imageWithRGBAPixels(nullptr, 4, 4, 0, {4, 4}));
    EXPECT_FALSE(NSImage::imageWithRGBAPixels("1234", 0, 1, 0, {4, 4}));

    // An image made from a size alone is valid but has no bitmap, so its TIFF representation is
    // null and callers have to check for that.
    auto empty = NSImage::create(CGSize{32, 32});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size().width, 32.0);
    EXPECT_FALSE(empty->TIFFRepresentation());

    // Fewer pixels than the size is a valid image: the bitmap is what it is.
    const auto pixels = rgbaPattern(16, 16, 64, 0);
    // The 16 x 16 pixels are not scaled up to the 32 x 32 size. The bitmap keeps its 16 pixels
    // across and carries the size beside them.
    auto sparse = NSImage::imageWithRGBAPixels(pixels.data(), 16, 16, 0, {32, 32});
    ASSERT_TRUE(sparse);
    auto bitmap = NSBitmapImageRep::imageRepWithData(sparse->TIFFRepresentation());
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->pixelsWide(), 16);
    EXPECT_EQ(bitmap->size().width, 32.0);
}

} // namespace
