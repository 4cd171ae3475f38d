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

// A chain of passes run band by band has each worker shade rows of one draw, then of the next, then of the
// first again. What a thread keeps of the draw it shaded last (the target's size from the parameter block,
// what each axis's sizes or step make of it) must answer only for that draw: draws whose rows take turns
// on one thread each give the bytes they give alone, with serials of their own or with none.
TEST_F(ShaderLibrary, DrawsWhoseRowsTakeTurnsOnOneThreadEachGiveTheirOwnBytes) {
    struct Draw {
        const char* function;
        int sourceWidth, sourceHeight;
        int targetWidth, targetHeight;
        Quad quad; // in target pixels
    };
    struct TurnsCase {
        const char* name;
        Draw first, second;
        bool serials;
    };
    const TurnsCase cases[] = {
        {"the horizontal pass, then the vertical one, with serials",
         {"fragment_shader_x", 61, 40, 92, 40, {0, 0, 92, 40}},
         {"fragment_shader_y", 92, 40, 92, 60, {0, 0, 92, 60}},
         true},
        {"the same two passes without serials",
         {"fragment_shader_x", 61, 40, 92, 40, {0, 0, 92, 40}},
         {"fragment_shader_y", 92, 40, 92, 60, {0, 0, 92, 60}},
         false},
        {"one source enlarged by 1.5 and doubled",
         {"fragment_shader_sharpen", 61, 40, 92, 60, {0, 0, 92, 60}},
         {"fragment_shader_sharpen", 61, 40, 122, 80, {0, 0, 122, 80}},
         false},
        {"one source enlarged and reduced",
         {"fragment_shader_sharpen", 61, 40, 92, 60, {0, 0, 92, 60}},
         {"fragment_shader_sharpen", 61, 40, 40, 26, {0, 0, 40, 26}},
         true},
        {"two sources onto one target",
         {"fragment_shader_sharpen", 61, 40, 92, 60, {0, 0, 92, 60}},
         {"fragment_shader_sharpen", 46, 30, 92, 60, {0, 0, 92, 60}},
         false},
        {"one ratio resampled along x alone and along both axes",
         {"fragment_shader_x", 61, 40, 92, 60, {0, 0, 92, 60}},
         {"fragment_shader_sharpen", 61, 40, 92, 60, {0, 0, 92, 60}},
         true},
        {"a cursor's quad at 1.5 and at 1:1 over the frame",
         {"fragment_shader_sharpen", 16, 16, 92, 60, {7, 5, 24, 24}},
         {"fragment_shader_sharpen", 16, 16, 92, 60, {30, 9, 16, 16}},
         false},
    };
    struct Prepared {
        std::vector<uint8_t> bytes;
        KQShaderTexture texture{};
        float parameters[4] = {};
        KQShaderFragmentResources resources{};
        KQShaderFragmentFunction run = nullptr;
    };
    auto prepare = [](const Draw& d, const Image& source, uint64_t serial, Prepared& p) {
        const uint64_t bytesPerRow = 4 * static_cast<uint64_t>(d.sourceWidth);
        p.bytes.resize(bytesPerRow * static_cast<uint64_t>(d.sourceHeight));
        for (int y = 0; y < d.sourceHeight; ++y) {
            for (int x = 0; x < d.sourceWidth; ++x) {
                const Pixel& px = source.at(x, y);
                uint8_t* out = p.bytes.data() + y * bytesPerRow + 4 * x;
                out[0] = px[2];
                out[1] = px[1];
                out[2] = px[0];
                out[3] = px[3];
            }
        }
        p.texture = {p.bytes.data(), bytesPerRow, static_cast<uint32_t>(d.sourceWidth),
                     static_cast<uint32_t>(d.sourceHeight), KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM};
        p.parameters[0] = static_cast<float>(d.targetWidth);
        p.parameters[1] = static_cast<float>(d.targetHeight);
        p.parameters[2] = 1.0f / static_cast<float>(d.sourceWidth);
        p.parameters[3] = 1.0f / static_cast<float>(d.sourceHeight);
        p.resources.textures[0] = &p.texture;
        p.resources.buffers[1] = p.parameters;
        p.resources.bufferLengths[1] = sizeof p.parameters;
        p.resources.targetWidth = static_cast<uint32_t>(d.targetWidth);
        p.resources.targetHeight = static_cast<uint32_t>(d.targetHeight);
        p.resources.drawSerial = serial;
        p.run = fragment(d.function);
    };
    // Shades row y of the draw's quad into target, as the device does: one span a row.
    auto shadeRow = [](const Draw& d, const Prepared& p, int y, Image& target) {
        const int x0 = std::max(0, static_cast<int>(std::ceil(d.quad.x - 0.5)));
        const int x1 = std::min(d.targetWidth, static_cast<int>(std::ceil(d.quad.x + d.quad.width - 0.5)));
        KQShaderFragmentSpan span{};
        span.x = x0;
        span.y = y;
        span.count = static_cast<uint32_t>(x1 - x0);
        span.varyings[0] = static_cast<float>((x0 + 0.5 - d.quad.x) / d.quad.width);
        span.varyings[1] = static_cast<float>((y + 0.5 - d.quad.y) / d.quad.height);
        span.ddx[0] = static_cast<float>(1.0 / d.quad.width);
        span.ddy[1] = static_cast<float>(1.0 / d.quad.height);
        std::vector<uint8_t> out(4 * span.count);
        p.run(&p.resources, &span, out.data());
        for (uint32_t i = 0; i < span.count; ++i) {
            std::memcpy(target.at(x0 + static_cast<int>(i), y).data(), out.data() + 4 * i, 4);
        }
    };
    auto rowsOf = [](const Draw& d) {
        return std::pair{
            std::max(0, static_cast<int>(std::ceil(d.quad.y - 0.5))),
            std::min(d.targetHeight, static_cast<int>(std::ceil(d.quad.y + d.quad.height - 0.5)))};
    };
    uint64_t serial = 5000;
    for (const TurnsCase& c : cases) {
        const Draw* draws[2] = {&c.first, &c.second};
        Image sources[2] = {noise(c.first.sourceWidth, c.first.sourceHeight, 51),
                            noise(c.second.sourceWidth, c.second.sourceHeight, 52)};
        Image alone[2] = {Image(c.first.targetWidth, c.first.targetHeight, {0, 0, 0, 0}),
                          Image(c.second.targetWidth, c.second.targetHeight, {0, 0, 0, 0})};
        for (int k = 0; k < 2; ++k) {
            // A new thread has kept nothing of any draw.
            std::thread([&] {
                Prepared p;
                prepare(*draws[k], sources[k], c.serials ? ++serial : 0, p);
                const auto [from, to] = rowsOf(*draws[k]);
                for (int y = from; y < to; ++y) {
                    shadeRow(*draws[k], p, y, alone[k]);
                }
            }).join();
        }
        Prepared prepared[2];
        Image turns[2] = {Image(c.first.targetWidth, c.first.targetHeight, {0, 0, 0, 0}),
                          Image(c.second.targetWidth, c.second.targetHeight, {0, 0, 0, 0})};
        for (int k = 0; k < 2; ++k) {
            prepare(*draws[k], sources[k], c.serials ? ++serial : 0, prepared[k]);
        }
        const auto rows0 = rowsOf(c.first);
        const auto rows1 = rowsOf(c.second);
        for (int i = 0; i < std::max(rows0.second - rows0.first, rows1.second - rows1.first); ++i) {
            if (rows0.first + i < rows0.second) {
                shadeRow(c.first, prepared[0], rows0.first + i, turns[0]);
            }
            if (rows1.first + i < rows1.second) {
                shadeRow(c.second, prepared[1], rows1.first + i, turns[1]);
            }
        }
        EXPECT_TRUE(samePixels(turns[0], alone[0])) << c.name << ": the first draw";
        EXPECT_TRUE(samePixels(turns[1], alone[1])) << c.name << ": the second draw";
    }
}

// A span that stops short of its row's end (a scissor's or a band's) reads no copy of the row's last
// texels, and one that reaches the end does: either way its pixels are those of a span over the whole
// row, on every vector width.
TEST_F(ShaderLibrary, SpansThatStopShortOfTheRowsEndGiveTheWholeRowsBytes) {
    const Image source = noise(61, 23, 61);
    struct Columns {
        const char* name;
        int from, to; // in thirds of the target's width
    };
    const Columns columns[] = {
        {"the middle third", 1, 2}, {"the left half", 0, 1}, {"the right third", 2, 3}};
    const std::pair<const KQShaderLibrary*, const char*> libraries[] = {
        {ordinary_, "widest vectors"}, {halfWide_, "256 bits"}, {narrow_, "128 bits"}};
    for (const char* function : {"fragment_shader_x", "fragment_shader_sharpen"}) {
        for (auto [width, height] : {std::pair{92, 35}, std::pair{46, 17}}) {
            for (auto [library, widthName] : libraries) {
                useLibrary(library);
                const Quad full{0, 0, static_cast<double>(width), static_cast<double>(height)};
                const Image whole = draw(function, source, width, height, full);
                for (const Columns& c : columns) {
                    const std::array<int, 4> clip = {c.from * width / 3, 0, c.to * width / 3, height};
                    const Image part = draw(function, source, width, height, full,
                                            KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, 0, 0, clip);
                    for (int y = 0; y < height; ++y) {
                        for (int x = clip[0]; x < clip[2]; ++x) {
                            ASSERT_EQ(part.at(x, y), whole.at(x, y))
                                << function << " to " << width << " x " << height << ", " << widthName << ", "
                                << c.name << ", at " << x << ", " << y;
                        }
                    }
                }
            }
        }
    }
    useLibrary(ordinary_);
}

} // namespace
