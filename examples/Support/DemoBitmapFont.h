#pragma once
// The demo's own fixed-width bitmap font for printable ASCII: 5 x 9 glyphs (7 rows above the
// baseline, 2 for descenders) in a 6 x 11 cell, drawn at any whole-number scale. Read-only data;
// any thread.

#include "examples/Support/DemoImage.h"

#include <cstdint>
#include <string_view>

class DemoBitmapFont {
public:
    static constexpr int kGlyphWidth = 5;
    static constexpr int kGlyphHeight = 9;
    static constexpr int kCellWidth = 6;
    static constexpr int kCellHeight = 11;

    // The rows of one glyph, bit 4 the leftmost column. Characters outside printable ASCII draw as
    // a hollow box so that garbage in a string shows rather than vanishes.
    static const uint8_t* glyph(char c);
    static bool isSet(char c, int column, int row) {
        return (glyph(c)[row] >> (kGlyphWidth - 1 - column)) & 1;
    }

    // Draws text with its cell's top-left corner at (x, y), every font pixel a scale x scale square,
    // writing only inside clip and the image. Answers the width drawn.
    static int drawText(DemoImage& image, int x, int y, std::string_view text, uint32_t argb, int scale,
                        const DemoRect& clip);
    static int textWidth(std::string_view text, int scale) { return int(text.size()) * kCellWidth * scale; }
};
