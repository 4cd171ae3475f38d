/*
 * Checks software drawing directly on pixel memory: glyph rows, scaled text, cursor shapes, fills,
 * blends, copies and the merging of dirty rectangles. Glyphs are copied into rows and packed into
 * one number, so that shapes compare by content. The drawing tests work out for each pixel whether
 * it should have been touched and compare that with the image, whose bytes lie in the order blue,
 * green, red, alpha. Cursor shapes go through one parameterised test over shape and scale.
 */
#include "examples/Support/DemoBitmapFont.h"
#include "examples/Support/DemoCursorShapes.h"
#include "examples/Support/DemoImage.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

std::vector<uint8_t> rows(char c) {
    const uint8_t* g = DemoBitmapFont::glyph(c);
    return {g, g + DemoBitmapFont::kGlyphHeight};
}

// Each row moves the earlier ones up by kGlyphWidth bits and fills the space below. Two glyphs get
// different numbers only if no row is wider than kGlyphWidth bits, which the caller asserts first.
uint64_t packed(const std::vector<uint8_t>& rows) {
    uint64_t bits = 0;
    for (uint8_t row : rows) {
        bits = bits << DemoBitmapFont::kGlyphWidth | row;
    }
    return bits;
}

TEST(DemoBitmapFont, EveryPrintableGlyphIsDrawnAndDistinct) {
    std::set<uint64_t> shapes;
    // 33 to 126 is printable ASCII without the space. The last increment gives 127, which still
    // fits a signed char, so the loop ends.
    for (char c = 33; c <= 126; ++c) {
        const auto glyph = rows(c);
        bool any = false;
        for (uint8_t row : glyph) {
            ASSERT_EQ(0, row >> DemoBitmapFont::kGlyphWidth) << "glyph '" << c << "' is too wide";
            any = any || row != 0;
        }
        EXPECT_TRUE(any) << "glyph '" << c << "' is empty";
        EXPECT_TRUE(shapes.insert(packed(glyph)).second) << "glyph '" << c << "' repeats another";
    }
    EXPECT_EQ(std::vector<uint8_t>(DemoBitmapFont::kGlyphHeight, 0), rows(' '));
    EXPECT_EQ(rows('\x7f'), rows('\x01')); // anything unprintable shows as the same box
    EXPECT_NE(rows('\x01'), rows(' '));
}

TEST(DemoBitmapFont, DrawsScaledPixelsOnlyInsideTheClip) {
    DemoImage image(40, 30);
    // At scale 2 from x = 2, glyph column 0 covers x 2 and 3. A clip starting at 3 therefore cuts
    // through the middle of a scaled pixel.
    const DemoRect clip{3, 0, 9, 30}; // cuts through the glyph
    DemoBitmapFont::drawText(image, 2, 2, "H", 0xff102030, 2, clip);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            const uint8_t* p = image.pixel(x, y);
            // Maps an image pixel back to its glyph cell; the first glyph row sits one scaled
            // pixel below the given y, so y = 4 gives (4 - 2) / 2 - 1 = 0. Division truncates
            // toward zero, so x = 1 would also give column 0, hence the explicit lower bounds on x
            // and y below.
            const int column = (x - 2) / 2, row = (y - 2) / 2 - 1;
            const bool inGlyph = x >= 2 && y >= 4 && column < DemoBitmapFont::kGlyphWidth &&
                                 row < DemoBitmapFont::kGlyphHeight &&
                                 DemoBitmapFont::isSet('H', column, row);
            const bool expected = inGlyph && clip.contains(x, y);
            ASSERT_EQ(expected, p[3] == 0xff) << x << "," << y;
            if (expected) {
                // The colour is written 0xAARRGGBB, so 0xff102030 is stored with blue 0x30 first
                // and red 0x10 third.
                ASSERT_EQ(0x30, p[0]);
                ASSERT_EQ(0x10, p[2]);
            }
        }
    }
    // Text running off the image is cut, not written past the buffer.
    DemoBitmapFont::drawText(image, 35, 25, "WWWW", 0xffffffff, 3, image.bounds());
    // The clip is larger than the image here, so only the image's own bounds can cut the text at
    // the negative coordinates.
    DemoBitmapFont::drawText(image, -20, -5, "WWWW", 0xffffffff, 3, {-100, -100, 1000, 1000});
}

// pixels is the expected side of the square image: 32 points times scale, so 1.5 gives 48.
struct CursorCase {
    DemoCursorShape shape;
    double scale;
    int pixels;
};

class DemoCursorShapesTest : public ::testing::TestWithParam<CursorCase> {};

TEST_P(DemoCursorShapesTest, HasRealAlphaAtTheRequestedDensity) {
    const auto [shape, scale, pixels] = GetParam();
    const DemoCursorImage image = DemoCursorShapes::make(shape, scale);
    ASSERT_EQ(pixels, image.pixelsWide);
    ASSERT_EQ(pixels, image.pixelsHigh);
    ASSERT_EQ(size_t(pixels * pixels * 4), image.rgba.size());
    EXPECT_EQ(32, image.pointsWide);
    int clear = 0, opaqueWhite = 0, opaqueBlack = 0, partial = 0;
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        const uint8_t* p = &image.rgba[i];
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
        if (p[3] == 0) {
            ++clear;
        } else if (p[3] == 255) {
            // Adds 1 when the comparison holds. Opaque greys between black and white count in
            // neither total.
            opaqueWhite += p[0] == 255;
            opaqueBlack += p[0] == 0;
        } else {
            ++partial;
        }
    }
    EXPECT_GT(clear, pixels * pixels / 3);
    EXPECT_GT(opaqueWhite, 0);
    EXPECT_GT(opaqueBlack, 0);
    EXPECT_GT(partial, pixels); // antialiased edges and the soft shadow
    // The hot spot lies on the shape itself (in its outline), not on a clear pixel.
    const int hx = std::min(pixels - 1, int(std::lround(image.hotSpotX * scale)));
    // The hot spot is in points, so scale turns it into pixels. Rounding can reach the side
    // itself, as 31.5 at scale 1 becomes 32, and the min brings that back to the last index.
    const int hy = std::min(pixels - 1, int(std::lround(image.hotSpotY * scale)));
    EXPECT_GT(image.rgba[(size_t(hy) * size_t(pixels) + size_t(hx)) * 4 + 3], 100);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DemoCursorShapesTest,
                         ::testing::Values(CursorCase{DemoCursorShape::Arrow, 1, 32},
                                           CursorCase{DemoCursorShape::TextBeam, 1, 32},
                                           CursorCase{DemoCursorShape::Hand, 1, 32},
                                           CursorCase{DemoCursorShape::Arrow, 2, 64},
                                           CursorCase{DemoCursorShape::Hand, 1.5, 48},
                                           CursorCase{DemoCursorShape::TextBeam, 4, 128}),
                         [](const ::testing::TestParamInfo<CursorCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique. The pixel count serves where a scale of 1.5 would bring
                             // in a dot.
                             const DemoCursorShape shape = info.param.shape;
                             return std::string(shape == DemoCursorShape::Arrow      ? "Arrow"
                                                : shape == DemoCursorShape::TextBeam ? "TextBeam"
                                                                                     : "Hand") +
                                    "_" + std::to_string(info.param.pixels) + "px";
                         });

TEST(DemoCursorShapes, ShapesDiffer) {
    const auto arrow = DemoCursorShapes::make(DemoCursorShape::Arrow, 1).rgba;
    const auto beam = DemoCursorShapes::make(DemoCursorShape::TextBeam, 1).rgba;
    const auto hand = DemoCursorShapes::make(DemoCursorShape::Hand, 1).rgba;
    EXPECT_NE(arrow, beam);
    EXPECT_NE(arrow, hand);
    EXPECT_NE(beam, hand);
}

TEST(DemoImage, DrawingStaysInsideTheImageAndClip) {
    DemoImage image(8, 6);
    image.fillRect({-5, -5, 100, 100}, 0xff112233, {2, 1, 3, 2});
    // The clip lies wholly outside the image, so this blend must change nothing.
    image.blendRect({-5, -5, 100, 100}, 0x80000000, {100, 100, 5, 5});
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            ASSERT_EQ(inside ? 0x33 : 0, image.pixel(x, y)[0]);
        }
    }
    image.blendRect({0, 0, 8, 6}, 0x80ffffff, image.bounds());
    EXPECT_EQ(0x99, image.pixel(2, 1)[0]); // 0x33 halfway to 0xff
    EXPECT_EQ(0x80, image.pixel(0, 0)[0]);

    DemoImage copy(8, 6);
    // Source (0, 0) lands on (3, 2), because the rectangle starts two columns and one row before
    // the source. Of its six columns four exist, hence the 4 * 4 bytes compared; (2, 2) would come
    // from source column -1 and stays clear.
    copy.copyFrom(image, {-2, -1, 6, 4}, 1, 1); // the part outside the source is skipped
    EXPECT_EQ(0, std::memcmp(copy.pixel(3, 2), image.pixel(0, 0), 4 * 4));
    EXPECT_EQ(0, copy.pixel(2, 2)[3]);
    // From x = 6 only two of the eight columns fit, and from y = 5 only one row.
    copy.copyFrom(image, image.bounds(), 6, 5); // runs off the destination
    EXPECT_EQ(0, std::memcmp(copy.pixel(6, 5), image.pixel(0, 0), 2 * 4));
}

TEST(DemoRect, DirtyRectanglesMergeEverythingTheyTouch) {
    std::vector<DemoRect> rects;
    DemoAddDirtyRect(rects, {0, 0, 10, 10});
    DemoAddDirtyRect(rects, {30, 0, 10, 10});
    // A rectangle of zero width covers nothing and must not be added.
    DemoAddDirtyRect(rects, {100, 100, 0, 5});
    EXPECT_EQ(2u, rects.size());
    // Bridges both: all three become one.
    DemoAddDirtyRect(rects, {5, 5, 30, 2});
    EXPECT_EQ((std::vector<DemoRect>{{0, 0, 40, 10}}), rects);
}

} // namespace
