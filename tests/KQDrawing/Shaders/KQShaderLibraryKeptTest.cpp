// What the shader library keeps from one call to the next (tap tables, rows filtered along x) must be
// exactly what it would compute again: whatever came before, a call gives the bytes of a call alone.

#include "KQShaderLibraryFixture.h"

#include <thread>

namespace {

using namespace KQShaderLibraryTesting;

// A quad that does not cover its target (a cursor) keeps the tap tables of its rows from one frame to
// the next, found by what fills them. Quads that share an origin but not a ratio, a ratio but not a
// source, or a row but not a span length, drawn in turn on one thread, must each give what a thread
// that never drew anything else gives: a table kept under too few of its inputs answers for another.
TEST_F(ShaderLibrary, KeptTablesOfInnerQuadsAnswerOnlyForTheirOwnQuad) {
    struct InnerCase {
        const char* name;
        Image source;
        Quad quad;
        int spanLength;
    };
    const Image arrow = noise(16, 16, 31);
    const Image taller = noise(16, 24, 32);
    std::vector<InnerCase> cases = {
        {"1.5x in spans of 5", arrow, Quad{3, 2, 24, 24}, 5},
        {"the same quad in whole rows", arrow, Quad{3, 2, 24, 24}, 1 << 20},
        {"the same origin at 1.25x", arrow, Quad{3, 2, 20, 20}, 1 << 20},
        {"the same quad on a taller source", taller, Quad{3, 2, 24, 24}, 1 << 20},
        {"a reduction", arrow, Quad{1, 1, 11, 11}, 1 << 20},
    };
    for (InnerCase& c : cases) {
        // Alpha that varies, so that the float filter's tables are read as well as the fixed ones.
        for (int i = 0; i < static_cast<int>(c.source.pixels.size()); ++i) {
            c.source.pixels[static_cast<size_t>(i)][3] = static_cast<uint8_t>(i % 5 == 0 ? 0 : 40 * (i % 7));
        }
    }
    auto drawCase = [](const InnerCase& c) {
        return draw("fragment_shader_sharpen", c.source, 40, 40, c.quad, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM,
                    c.spanLength);
    };
    std::vector<Image> alone;
    for (const InnerCase& c : cases) {
        // A new thread starts with no tables at all.
        std::thread([&] { alone.push_back(drawCase(c)); }).join();
    }
    for (int frame = 0; frame < 3; ++frame) {
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_TRUE(samePixels(drawCase(cases[i]), alone[i])) << cases[i].name << ", frame " << frame;
        }
    }
}

// Drawn in one pass, the frame's rows are filtered along x once and kept for the target rows after
// them while the draw lasts. What is kept must be what would be computed again: the same bytes whether
// the rows come in order (a band), in any order (workers taking bands), cut into spans anywhere or over
// part of the target only (a band or a scissor); and a new draw reads the texture again, even when its
// bytes changed in place.
TEST_F(ShaderLibrary, RowsKeptWithinADrawGiveTheBytesOfEverySpanAlone) {
    Image source = noise(61, 37, 41);
    struct Cut {
        const char* name;
        Quad quad;
        int spanLength;
        unsigned rowOrderSeed;
    };
    const Cut cuts[] = {
        {"whole rows top to bottom", Quad{0, 0, 92, 56}, 1 << 20, 0},
        {"whole rows in any order", Quad{0, 0, 92, 56}, 1 << 20, 7},
        {"spans of 17 in any order", Quad{0, 0, 92, 56}, 17, 8},
        {"spans of 1", Quad{0, 0, 92, 56}, 1, 0},
    };
    // At 1.5x (eight taps a pixel) and at 0.75x (ten), as clients meet them.
    for (auto [width, height] : {std::pair{92, 56}, std::pair{46, 28}}) {
        const Quad full{0, 0, static_cast<double>(width), static_cast<double>(height)};
        const Image alone = draw("fragment_shader_sharpen", source, width, height, full);
        uint64_t serial = 1000;
        for (const Cut& cut : cuts) {
            EXPECT_TRUE(samePixels(draw("fragment_shader_sharpen", source, width, height, full,
                                        KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, cut.spanLength, false, 0, ++serial,
                                        cut.rowOrderSeed),
                                   alone))
                << width << " x " << height << ", " << cut.name;
        }
        // Part of the target only, the middle third each way, after a draw of the whole: the pixels it
        // shades are the whole draw's.
        const std::array<int, 4> middle = {width / 3, height / 3, 2 * width / 3, 2 * height / 3};
        const Image clipped = draw("fragment_shader_sharpen", source, width, height, full,
                                   KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, ++serial, 5, middle);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool inside = x >= middle[0] && x < middle[2] && y >= middle[1] && y < middle[3];
                const Pixel expected = inside ? alone.at(x, y) : Pixel{0, 0, 0, 0};
                ASSERT_EQ(clipped.at(x, y), expected) << "at " << x << ", " << y;
            }
        }
        // The same bytes changed in place: a new draw must not answer with the rows of the old one. The
        // sources are short enough that every row of the first draw is still kept for the second.
        const Image before = noise(61, 9, 42);
        const Image after = noise(61, 9, 43);
        const int shortHeight = height * 9 / 37;
        const Quad shortFull{0, 0, static_cast<double>(width), static_cast<double>(shortHeight)};
        const Image afterAlone = draw("fragment_shader_sharpen", after, width, shortHeight, shortFull);
        std::vector<uint8_t> texture;
        const std::array<int, 4> everything = {0, 0, 1 << 20, 1 << 20};
        draw("fragment_shader_sharpen", before, width, shortHeight, shortFull,
             KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, ++serial, 0, everything, &texture);
        EXPECT_TRUE(samePixels(draw("fragment_shader_sharpen", after, width, shortHeight, shortFull,
                                    KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, ++serial, 0,
                                    everything, &texture),
                               afterAlone))
            << width << " x " << shortHeight << ", a new draw over changed bytes";
    }
}

} // namespace
