// Pixel-exact tests of what the software device draws.

#include "Platform/Metal/MetalTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

using namespace MetalTestSupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends bytes one by one; GCC 12 misjudges vector::insert of a short list as an overflow.
void append(Bytes& bytes, std::initializer_list<std::uint8_t> more) {
    for (std::uint8_t b : more) {
        bytes.push_back(b);
    }
}

// Twelve distinct opaque colours in R, G, B, A order, one per pixel of a 4 x 3 image.
Bytes rgbaPattern(NSUInteger width, NSUInteger height) {
    Bytes bytes;
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width; ++x) {
            append(bytes,
                   {static_cast<std::uint8_t>(10 + x * 40), static_cast<std::uint8_t>(20 + y * 60),
                    static_cast<std::uint8_t>(x * 7 + y * 13), static_cast<std::uint8_t>(200 + x + y)});
        }
    }
    return bytes;
}

Bytes inFormat(Bytes rgba, NSUInteger format) {
    if (format == MTLPixelFormatBGRA8Unorm) {
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            std::swap(rgba[i], rgba[i + 2]);
        }
    }
    return rgba;
}

} // namespace

TEST(MTLSoftwareRendering, ClearFillsTheTargetInItsByteOrder) {
    // 0.5 rounds up to 128; values outside 0..1 clamp and NaN counts as 0.
    const MTLClearColor clear = MTLClearColorMake(1.0, 0.5, -1.0, std::numeric_limits<double>::quiet_NaN());
    for (NSUInteger format : {MTLPixelFormatBGRA8Unorm, MTLPixelFormatRGBA8Unorm}) {
        Harness h;
        auto target = h.texture(5, 3, format);
        auto commandBuffer = h.queue->commandBuffer();
        commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionClear, clear))
            ->endEncoding();
        commandBuffer->commit();
        Bytes expected;
        for (int i = 0; i < 15; ++i) {
            append(expected, {255, 128, 0, 0});
        }
        EXPECT_EQ(Harness::bytes(*target), inFormat(expected, format)) << "format " << format;
    }
}

TEST(MTLSoftwareRendering, FullTargetQuadCopiesATextureExactlyWhateverTheByteOrders) {
    struct Case {
        NSUInteger source;
        NSUInteger target;
    };
    for (Case c : {Case{MTLPixelFormatBGRA8Unorm, MTLPixelFormatBGRA8Unorm},
                   Case{MTLPixelFormatRGBA8Unorm, MTLPixelFormatBGRA8Unorm},
                   Case{MTLPixelFormatBGRA8Unorm, MTLPixelFormatRGBA8Unorm},
                   Case{MTLPixelFormatRGBA8Unorm, MTLPixelFormatRGBA8Unorm}}) {
        Harness h;
        const Bytes rgba = rgbaPattern(4, 3);
        auto source = h.texture(4, 3, inFormat(rgba, c.source), c.source);
        auto target = h.texture(4, 3, c.target);
        h.draw(target, h.pipeline("fragment_sample_nearest", c.target), h.vertices(quad(-1, -1, 1, 1)),
               sampling(source));
        EXPECT_EQ(Harness::bytes(*target), inFormat(rgba, c.target)) << c.source << " into " << c.target;
    }
}

TEST(MTLSoftwareRendering, VaryingsArriveAtPixelCentres) {
    // A 2 x 2 texture over a 4 x 4 target: the centres of target columns 0 and 1 (u 0.125, 0.375)
    // sample texel column 0, those of columns 2 and 3 texel column 1; rows likewise.
    Harness h;
    const Bytes rgba = rgbaPattern(2, 2);
    auto source = h.texture(2, 2, inFormat(rgba, MTLPixelFormatBGRA8Unorm));
    auto target = h.texture(4, 4);
    h.draw(target, h.pipeline("fragment_sample_nearest"), h.vertices(quad(-1, -1, 1, 1)), sampling(source));
    for (NSUInteger y = 0; y < 4; ++y) {
        for (NSUInteger x = 0; x < 4; ++x) {
            const std::size_t texel = 4 * ((y / 2) * 2 + x / 2);
            const auto p = Harness::pixel(*target, x, y);
            EXPECT_EQ(
                (std::array<std::uint8_t, 4>{p[2], p[1], p[0], p[3]}),
                (std::array<std::uint8_t, 4>{rgba[texel], rgba[texel + 1], rgba[texel + 2], rgba[texel + 3]}))
                << x << ", " << y;
        }
    }
}

TEST(MTLSoftwareRendering, InnerQuadWritesOnlyItsPixelsAndLoadKeepsTheRest) {
    Harness h;
    const NSUInteger width = 9, height = 7;
    Bytes background(width * height * 4);
    for (std::size_t i = 0; i < background.size(); ++i) {
        background[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    auto target = h.texture(width, height, background);
    // Edges at 2.3 .. 6.5 and 1.5 .. 4.0: centres 2.5 .. 5.5 lie inside on x; on y the centre 1.5 lies
    // on the top edge and is covered, 4.5 is outside.
    h.draw(target, h.pipeline("fragment_solid"), h.vertices(pixelQuad(2.3, 1.5, 6.5, 4.0, width, height)),
           solid({1, 2, 3, 4}));
    const Bytes result = Harness::bytes(*target);
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width; ++x) {
            const bool inside = x >= 2 && x <= 5 && y >= 1 && y <= 3;
            const std::size_t i = 4 * (y * width + x);
            const Bytes expected =
                inside ? Bytes{3, 2, 1, 4} : Bytes(background.begin() + i, background.begin() + i + 4);
            EXPECT_EQ(Bytes(result.begin() + i, result.begin() + i + 4), expected) << x << ", " << y;
        }
    }
}

// Counts how often each pixel of the target is drawn, for every vertex list given; each list is
// drawn with the primitive type given.
std::vector<int> coverage(const std::vector<std::vector<Vertex>>& meshes, NSUInteger primitive,
                          NSUInteger width, NSUInteger height) {
    Harness h;
    auto target = h.texture(width, height);
    auto state = h.pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, countCoverage());
    for (const auto& mesh : meshes) {
        h.draw(target, state, h.vertices(mesh), solid({1, 1, 1, 1}, primitive));
    }
    std::vector<int> counts;
    const Bytes bytes = Harness::bytes(*target);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        counts.push_back(bytes[i]);
    }
    return counts;
}

Vertex at(double px, double py, double width, double height) {
    return {static_cast<float>(px / width * 2 - 1), static_cast<float>(1 - py / height * 2), 0, 0};
}

TEST(MTLSoftwareRendering, RectanglesSharingEdgesOnPixelCentresCoverEveryPixelOnce) {
    // Every edge runs through pixel centres (x.5), the hard case for the fill rule.
    const double width = 8, height = 6;
    std::vector<std::vector<Vertex>> quads;
    const double xs[] = {0, 2.5, 5.5, 8};
    const double ys[] = {0, 1.5, 3.5, 6};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            auto q = pixelQuad(xs[i], ys[j], xs[i + 1], ys[j + 1], width, height);
            quads.emplace_back(q.begin(), q.end());
        }
    }
    EXPECT_EQ(coverage(quads, MTLPrimitiveTypeTriangleStrip, 8, 6), std::vector<int>(48, 1));
}

// Which pixels an edge through pixel centres takes: those on its left or top side. A rectangle from
// 2.5 to 5.5 across and 1.5 to 3.5 down covers columns 2 to 4 and rows 1 and 2, as a strip (the fast
// path) and as two triangles of a list (the edge functions) alike.
TEST(MTLSoftwareRendering, EdgesThroughPixelCentresTakeThePixelsOfTheirTopAndLeftSides) {
    const double width = 8, height = 6;
    const auto q = pixelQuad(2.5, 1.5, 5.5, 3.5, width, height);
    const std::vector<Vertex> strip(q.begin(), q.end());
    const std::vector<Vertex> list{q[0], q[1], q[2], q[2], q[1], q[3]};
    std::vector<int> expected(static_cast<std::size_t>(width * height), 0);
    for (int y = 1; y <= 2; ++y) {
        for (int x = 2; x <= 4; ++x) {
            expected[static_cast<std::size_t>(y * width + x)] = 1;
        }
    }
    EXPECT_EQ(coverage({strip}, MTLPrimitiveTypeTriangleStrip, 8, 6), expected);
    EXPECT_EQ(coverage({list}, MTLPrimitiveTypeTriangle, 8, 6), expected);
}

TEST(MTLSoftwareRendering, TriangleMeshesCoverEveryPixelOnce) {
    // A grid of irregular triangles over a 23 x 17 target, its inner vertices moved off the grid,
    // some onto pixel centres and some onto sub-pixel positions; drawn as triangle lists and as
    // strips, whose every other triangle runs the other way round.
    const double width = 23, height = 17;
    const int columns = 5, rows = 4;
    auto corner = [&](int i, int j) {
        double x = width * i / columns;
        double y = height * j / rows;
        if (i > 0 && i < columns && j > 0 && j < rows) {
            x = (i + j) % 2 ? std::floor(x) + 0.5 : x + 0.37 * ((i * 7 + j * 3) % 5 - 2);
            y = (i * j) % 3 ? std::floor(y) + 0.5 : y + 0.29 * ((i * 5 + j) % 5 - 2);
        }
        return at(x, y, width, height);
    };
    std::vector<Vertex> list;
    std::vector<std::vector<Vertex>> strips;
    for (int j = 0; j < rows; ++j) {
        std::vector<Vertex> strip;
        for (int i = 0; i < columns; ++i) {
            list.insert(list.end(), {corner(i, j), corner(i + 1, j), corner(i, j + 1)});
            list.insert(list.end(), {corner(i + 1, j), corner(i + 1, j + 1), corner(i, j + 1)});
        }
        for (int i = 0; i <= columns; ++i) {
            strip.insert(strip.end(), {corner(i, j), corner(i, j + 1)});
        }
        strips.push_back(strip);
    }
    const std::vector<int> once(static_cast<std::size_t>(width * height), 1);
    EXPECT_EQ(coverage({list}, MTLPrimitiveTypeTriangle, 23, 17), once);
    EXPECT_EQ(coverage(strips, MTLPrimitiveTypeTriangleStrip, 23, 17), once);
}

TEST(MTLSoftwareRendering, RectangleFastPathCoversWhatItsTwoTrianglesWould) {
    // The same rectangle as a strip (the fast path) and as a list of its two triangles.
    const double width = 13, height = 11;
    for (const auto& r : std::vector<std::array<double, 4>>{
             {0.5, 0.5, 7.5, 9.5}, {1.2, 2.7, 12.9, 3.6}, {-3, -2, 4.5, 20}, {3.5, 3.5, 3.9, 3.9}}) {
        const auto q = pixelQuad(r[0], r[1], r[2], r[3], width, height);
        const std::vector<Vertex> strip(q.begin(), q.end());
        const std::vector<Vertex> list = {q[0], q[1], q[2], q[1], q[2], q[3]};
        EXPECT_EQ(coverage({strip}, MTLPrimitiveTypeTriangleStrip, 13, 11),
                  coverage({list}, MTLPrimitiveTypeTriangle, 13, 11))
            << r[0] << ", " << r[1] << ", " << r[2] << ", " << r[3];
    }
}

TEST(MTLSoftwareRendering, DegenerateNonFiniteAndHugeGeometryIsClippedOrDropped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::array<Vertex, 4> quad;
        int coveredPixels;
    };
    const Case cases[] = {
        {"zero width", quad(0.25f, -1, 0.25f, 1), 0},
        {"zero height", quad(-1, 0.5f, 1, 0.5f), 0},
        {"all corners equal", quad(0.1f, 0.1f, 0.1f, 0.1f), 0},
        // Only the triangle that has the bad corner goes; the strip's other triangle is whole.
        {"a NaN corner", {{{nan, -1, 0, 1}, {-1, 1, 0, 0}, {1, -1, 1, 1}, {1, 1, 1, 0}}}, 24},
        {"a NaN texture coordinate", {{{-1, -1, nan, 1}, {-1, 1, 0, 0}, {1, -1, 1, 1}, {1, 1, 1, 0}}}, 24},
        {"infinite corners", quad(-inf, -inf, inf, inf), 0},
        {"outside the target", quad(1.5f, 1.5f, 3, 3), 0},
        {"huge", quad(-1e30f, -1e30f, 1e30f, 1e30f), 48},
        {"huge, not a rectangle",
         {{{-1e30f, -1e30f, 0, 0}, {-1e30f, 1e30f, 0, 0}, {1e30f, -1e29f, 0, 0}, {1e30f, 1e30f, 0, 0}}},
         48},
        {"reaching far past one side", quad(-1, -1, 1e7f, 1), 48},
    };
    for (const Case& c : cases) {
        const auto counts = coverage({std::vector<Vertex>(c.quad.begin(), c.quad.end())},
                                     MTLPrimitiveTypeTriangleStrip, 8, 6);
        int covered = 0;
        for (int n : counts) {
            EXPECT_LE(n, 1) << c.name;
            covered += n;
        }
        EXPECT_EQ(covered, c.coveredPixels) << c.name;
    }
}

TEST(MTLSoftwareRendering, BlendingGivesExactUnormResults) {
    struct Case {
        const char* name;
        Blend blend;
        Bytes source, destination, expected; // R, G, B, A
    };
    const Blend multiply = {true,
                            MTLBlendOperationAdd,
                            MTLBlendOperationAdd,
                            MTLBlendFactorDestinationColor,
                            MTLBlendFactorOne,
                            MTLBlendFactorZero,
                            MTLBlendFactorZero};
    const Blend subtract = {true,
                            MTLBlendOperationSubtract,
                            MTLBlendOperationReverseSubtract,
                            MTLBlendFactorOne,
                            MTLBlendFactorOne,
                            MTLBlendFactorOne,
                            MTLBlendFactorOne};
    const Blend minMax = {true,
                          MTLBlendOperationMin,
                          MTLBlendOperationMax,
                          MTLBlendFactorZero,
                          MTLBlendFactorZero,
                          MTLBlendFactorZero,
                          MTLBlendFactorZero};
    const Blend saturated = {true,
                             MTLBlendOperationAdd,
                             MTLBlendOperationAdd,
                             MTLBlendFactorSourceAlphaSaturated,
                             MTLBlendFactorSourceAlphaSaturated,
                             MTLBlendFactorOne,
                             MTLBlendFactorZero};
    const Case cases[] = {
        // r = 255 * 128 / 255 = 128; b = 255 * 127 / 255 = 127; a = (128 * 128 + 255 * 127) / 255 = 191.25.
        {"source over, half red on blue",
         sourceOver(),
         {255, 0, 0, 128},
         {0, 0, 255, 255},
         {128, 0, 127, 191}},
        {"source over, opaque source", sourceOver(), {9, 99, 199, 255}, {50, 60, 70, 80}, {9, 99, 199, 255}},
        {"source over, clear source", sourceOver(), {9, 99, 199, 0}, {50, 60, 70, 80}, {50, 60, 70, 80}},
        // 200 * 100 + 100 * 155 = 35500, / 255 = 139.2; 50 * 100 + 10 * 155 = 6550 -> 25.7; alpha
        // 100 * 100 + 30 * 155 = 14650 -> 57.45.
        {"source over, rounding", sourceOver(), {200, 50, 0, 100}, {100, 10, 255, 30}, {139, 26, 155, 57}},
        {"multiply", multiply, {128, 255, 64, 77}, {128, 3, 255, 1}, {64, 3, 64, 77}},
        {"subtract clamps at zero", subtract, {200, 10, 0, 5}, {100, 20, 0, 50}, {100, 0, 0, 45}},
        {"min and max", minMax, {200, 10, 7, 5}, {100, 20, 7, 50}, {100, 10, 7, 50}},
        // rgb factor min(100, 255 - 200) = 55: 200 * 55 / 255 = 43.1 plus the destination.
        {"source alpha saturated", saturated, {200, 0, 255, 100}, {10, 20, 30, 200}, {53, 20, 85, 100}},
    };
    for (const Case& c : cases) {
        for (NSUInteger format : {MTLPixelFormatBGRA8Unorm, MTLPixelFormatRGBA8Unorm}) {
            Harness h;
            auto target = h.texture(1, 1, inFormat(c.destination, format), format);
            h.draw(target, h.pipeline("fragment_solid", format, c.blend), h.vertices(quad(-1, -1, 1, 1)),
                   solid(c.source));
            EXPECT_EQ(Harness::bytes(*target), inFormat(c.expected, format))
                << c.name << ", format " << format;
        }
    }
}

TEST(MTLSoftwareRendering, SourceOverMatchesTheRealNumberFormulaRoundedOnce) {
    // Many pairs of colours, each blended once, against the formula computed in double precision. Rows
    // of 64 pixels are whole groups of eight and four; rows of 61 end in a group of four and a single
    // pixel, so that every width the blender works in meets every kind of group.
    for (const NSUInteger width : {NSUInteger(64), NSUInteger(61)}) {
        const NSUInteger height = 32;
        Bytes source(width * height * 4), destination(width * height * 4);
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<std::uint8_t>(seed >> 24);
        };
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = next();
            destination[i] = next();
        }
        // Clear and opaque sources, the most of an overlay, in every eighth pixel each.
        for (std::size_t p = 0; p < source.size(); p += 32) {
            source[p + 3] = 0;
            source[p + 16 + 3] = 255;
        }
        // And whole runs of four and of eight of each, which the blender may take four or eight pixels
        // at a time, at every offset from a group's start.
        for (std::size_t row = 0; row < height; ++row) {
            const std::size_t four = row * width + 8 + row % 4;
            for (std::size_t p = four; p < four + 4; ++p) {
                source[4 * p + 3] = 0;
                source[4 * (p + 8) + 3] = 255;
            }
            const std::size_t eight = row * width + 24 + row % 8;
            for (std::size_t p = eight; p < eight + 8; ++p) {
                source[4 * p + 3] = 0;
                source[4 * (p + 12) + 3] = 255;
            }
        }
        // In both byte orders of the target, the same colours.
        for (NSUInteger format :
             {NSUInteger(MTLPixelFormatRGBA8Unorm), NSUInteger(MTLPixelFormatBGRA8Unorm)}) {
            Harness h;
            auto sourceTexture = h.texture(width, height, source, MTLPixelFormatRGBA8Unorm);
            auto target = h.texture(width, height, inFormat(destination, format), format);
            h.draw(target, h.pipeline("fragment_sample_nearest", format, sourceOver()),
                   h.vertices(quad(-1, -1, 1, 1)), sampling(sourceTexture));
            const Bytes result = inFormat(Harness::bytes(*target), format);
            for (std::size_t p = 0; p < source.size(); p += 4) {
                const double a = source[p + 3] / 255.0;
                for (std::size_t c = 0; c < 4; ++c) {
                    const double s = source[p + c] / 255.0;
                    const double d = destination[p + c] / 255.0;
                    const double expected = std::round(255.0 * (s * a + d * (1.0 - a)));
                    ASSERT_EQ(result[p + c], expected) << "width " << width << ", format " << format
                                                       << ", pixel " << p / 4 << ", channel " << c;
                }
            }
        }
    }
}

namespace {

// A scene that uses every road through the device: a scaled textured quad on the fast path, a
// rotated quad and a fan of triangles through edge functions, clipping, a blended overlay and
// fragment functions that see their span's position.
// The default size is neither a multiple of the band height nor of the span length.
Bytes drawScene(unsigned workers, NSUInteger width = 601, NSUInteger height = 77) {
    Harness h(workers);
    Bytes sourceBytes(37 * 23 * 4);
    for (std::size_t i = 0; i < sourceBytes.size(); ++i) {
        sourceBytes[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    }
    auto source = h.texture(37, 23, sourceBytes);
    auto target = h.texture(width, height);
    auto commandBuffer = h.queue->commandBuffer();
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(
        h.pass(target, MTLLoadActionClear, MTLClearColorMake(0.2, 0.4, 0.6, 1.0)));
    Harness::encode(*encoder, h.pipeline("fragment_sample_nearest"),
                    h.vertices(quad(-0.9f, -0.8f, 0.7f, 0.95f)), sampling(source));
    const std::array<Vertex, 4> rotated = {
        {{-0.5f, -1.2f, 0, 1}, {-1.3f, 0.2f, 0, 0}, {0.9f, -0.3f, 1, 1}, {0.1f, 1.1f, 1, 0}}};
    Harness::encode(*encoder, h.pipeline("fragment_sample_nearest", MTLPixelFormatBGRA8Unorm, sourceOver()),
                    h.vertices(rotated), sampling(source));
    std::vector<Vertex> fan;
    for (int i = 0; i < 9; ++i) {
        const double a0 = i * 0.7, a1 = (i + 1) * 0.7;
        fan.push_back({0.3f, 0.1f, 0.5f, 0.5f});
        fan.push_back({static_cast<float>(0.3 + 0.6 * std::cos(a0)),
                       static_cast<float>(0.1 + 0.6 * std::sin(a0)), 0, 1});
        fan.push_back({static_cast<float>(0.3 + 0.6 * std::cos(a1)),
                       static_cast<float>(0.1 + 0.6 * std::sin(a1)), 1, 0});
    }
    Harness::encode(*encoder, h.pipeline("fragment_coordinates", MTLPixelFormatBGRA8Unorm, sourceOver()),
                    h.vertices(fan), Bindings{nullptr, {}, MTLPrimitiveTypeTriangle});
    encoder->endEncoding();
    // A second pass loads the first one's result and blends a small quad over a few of its rows, as
    // the cursor does.
    auto overlay = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    Harness::encode(*overlay, h.pipeline("fragment_sample_nearest", MTLPixelFormatBGRA8Unorm, sourceOver()),
                    h.vertices(quad(-0.2f, -0.45f, 0.05f, -0.1f)), sampling(source));
    overlay->endEncoding();
    commandBuffer->commit();
    return Harness::bytes(*target);
}

} // namespace

TEST(MTLSoftwareRendering, BytesDoNotDependOnTheNumberOfWorkers) {
    const Bytes one = drawScene(1);
    for (unsigned workers : {2u, 5u, 16u}) {
        EXPECT_TRUE(drawScene(workers) == one) << workers << " workers";
    }
    // The scene is far from uniform, so equality means something.
    std::size_t unlikeTheCorner = 0;
    for (std::size_t i = 0; i < one.size(); i += 4) {
        unlikeTheCorner += !std::equal(one.begin(), one.begin() + 4, one.begin() + i);
    }
    EXPECT_GT(unlikeTheCorner, one.size() / 8);
}

TEST(MTLSoftwareRendering, FragmentFunctionsSeeTheirSpansPositions) {
    Harness h;
    const NSUInteger width = 300, height = 5;
    auto target = h.texture(width, height);
    h.draw(target, h.pipeline("fragment_coordinates"), h.vertices(quad(-1, -1, 1, 1)));
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x : {0u, 1u, 255u, 256u, 299u}) {
            const auto p = Harness::pixel(*target, x, y);
            EXPECT_EQ(p[2], static_cast<std::uint8_t>(x)) << x << ", " << y; // red, stored third in BGRA
            EXPECT_EQ(p[1], static_cast<std::uint8_t>(y)) << x << ", " << y;
        }
    }
}

// The test library's direct entries write what its plain ones do; the same library with a version 1
// table has none, so every draw takes the plain entry and the blender's store. Both must leave the
// same bytes, in either target order, whether the quad covers the target, lies inside it, hangs over
// its edges or crosses the columns where rows are cut into spans.
TEST(MTLSoftwareRendering, DirectEntriesLeaveThePlainPathsBytes) {
    struct Case {
        const char* function;
        NSUInteger source;
        NSUInteger target;
        NSUInteger width, height;
        double left, top, right, bottom; // the quad in target pixels
    };
    const NSUInteger bgra = MTLPixelFormatBGRA8Unorm, rgba = MTLPixelFormatRGBA8Unorm;
    const Case cases[] = {
        {"fragment_sample_nearest", bgra, bgra, 9, 7, 0, 0, 9, 7},
        {"fragment_sample_nearest", rgba, bgra, 9, 7, 0, 0, 9, 7},
        {"fragment_sample_nearest", bgra, rgba, 9, 7, 0, 0, 9, 7},
        {"fragment_sample_nearest", rgba, rgba, 9, 7, 0, 0, 9, 7},
        {"fragment_sample_nearest", bgra, bgra, 9, 7, 2.3, 1.5, 6.5, 4.0},
        {"fragment_sample_nearest", bgra, rgba, 9, 7, -3.2, -2.0, 12.7, 5.5},
        {"fragment_sample_nearest", rgba, bgra, 9, 7, 4.5, 3.5, 20.0, 30.0},
        {"fragment_coordinates", bgra, bgra, 2100, 3, -5.0, 0, 2090.5, 3},
        {"fragment_coordinates", bgra, rgba, 2100, 3, 1.0, 0, 2200.0, 2},
    };
    for (const Case& c : cases) {
        Bytes results[2];
        const char* const libraries[2] = {"KQTestShaders.metallib", "KQTestShadersVersion1.metallib"};
        for (int path = 0; path < 2; ++path) {
            Harness h(4, libraries[path]);
            ASSERT_TRUE(h.library) << libraries[path];
            Bytes background(c.width * c.height * 4);
            for (std::size_t i = 0; i < background.size(); ++i) {
                background[i] = static_cast<std::uint8_t>(i * 29 + 3);
            }
            auto source = h.texture(4, 3, inFormat(rgbaPattern(4, 3), c.source), c.source);
            auto target = h.texture(c.width, c.height, background, c.target);
            h.draw(target, h.pipeline(c.function, c.target),
                   h.vertices(pixelQuad(c.left, c.top, c.right, c.bottom, c.width, c.height)),
                   sampling(source));
            results[path] = Harness::bytes(*target);
            if (path == 1) {
                EXPECT_NE(results[1], background) << "the draw wrote nothing";
            }
        }
        EXPECT_TRUE(results[0] == results[1])
            << c.function << " " << c.source << " into " << c.target << " over " << c.left << ".." << c.right
            << " x " << c.top << ".." << c.bottom;
    }
}

// fragment_mark_direct's direct entry, offered for B, G, R, A targets only, writes its colour's bytes
// inverted: the device must take it only where it gives the plain entry's bytes.
TEST(MTLSoftwareRendering, DirectEntriesAreTakenOnlyWhereTheyCannotChangeTheBytes) {
    const Blend replace = {true,
                           MTLBlendOperationAdd,
                           MTLBlendOperationAdd,
                           MTLBlendFactorOne,
                           MTLBlendFactorOne,
                           MTLBlendFactorZero,
                           MTLBlendFactorZero};
    struct Case {
        const char* what;
        const char* library;
        NSUInteger format;
        Blend blend;
        bool direct;
    };
    const Case cases[] = {
        {"no blending", "KQTestShaders.metallib", MTLPixelFormatBGRA8Unorm, {}, true},
        {"a format the entry does not write", "KQTestShaders.metallib", MTLPixelFormatRGBA8Unorm, {}, false},
        {"blending that replaces", "KQTestShaders.metallib", MTLPixelFormatBGRA8Unorm, replace, false},
        {"source over", "KQTestShaders.metallib", MTLPixelFormatBGRA8Unorm, sourceOver(), false},
        {"a version 1 library", "KQTestShadersVersion1.metallib", MTLPixelFormatBGRA8Unorm, {}, false},
    };
    const Bytes colour = {10, 20, 30, 255}; // opaque, so every blend above writes it unchanged
    for (const Case& c : cases) {
        Harness h(4, c.library);
        auto target = h.texture(5, 3, c.format);
        h.draw(target, h.pipeline("fragment_mark_direct", c.format, c.blend), h.vertices(quad(-1, -1, 1, 1)),
               solid(colour));
        Bytes expected = inFormat(colour, c.format);
        if (c.direct) {
            for (std::uint8_t& b : expected) {
                b = static_cast<std::uint8_t>(~b);
            }
        }
        const Bytes result = Harness::bytes(*target);
        for (std::size_t i = 0; i < result.size(); i += 4) {
            ASSERT_EQ(Bytes(result.begin() + i, result.begin() + i + 4), expected)
                << c.what << ", pixel " << i / 4;
        }
    }
}

TEST(MTLSoftwareRendering, GeometryBehindTheEyeIsClippedAway) {
    // Positions with their own w, fetched as four floats: the near side of w is a clipping plane.
    struct Vertex4 {
        float x, y, z, w;
    };
    struct Case {
        const char* name;
        std::vector<Vertex4> triangle;
        int minCovered;
        int maxCovered;
    };
    const Case cases[] = {
        {"w = 2 halves the coordinates", {{-2, -2, 0, 2}, {-2, 6, 0, 2}, {6, -2, 0, 2}}, 48, 48},
        {"entirely behind", {{-1, -1, 0, -1}, {-1, 1, 0, -1}, {1, -1, 0, -1}}, 0, 0},
        {"w of zero everywhere", {{-1, -1, 0, 0}, {-1, 1, 0, 0}, {1, -1, 0, 0}}, 0, 0},
        // Seen from the front, these reach from the left edge rightwards into the target; the first
        // one's edges towards the corner behind run off to infinity above and below.
        {"one corner behind", {{-1, -1, 0, 1}, {-1, 1, 0, 1}, {3, 0, 0, -1}}, 48, 48},
        {"two corners behind", {{-1, -1, 0, 1}, {3, 1, 0, -0.5f}, {3, -1, 0, -2}}, 1, 47},
    };
    for (const Case& c : cases) {
        Harness h;
        auto d = h.pipelineDescriptor("fragment_solid", MTLPixelFormatBGRA8Unorm, countCoverage());
        d->vertexDescriptor()->attributes()[0].setFormat(MTLVertexFormatFloat4);
        d->vertexDescriptor()->attributes()[1].setFormat(MTLVertexFormatInvalid);
        d->vertexDescriptor()->layouts()[0].setStride(sizeof(Vertex4));
        std::shared_ptr<NSError> error;
        auto state = h.device->newRenderPipelineStateWithDescriptor(d, &error);
        ASSERT_TRUE(state) << error->localizedDescription();
        auto target = h.texture(8, 6);
        auto vertices =
            h.device->newBufferWithBytes(c.triangle.data(), sizeof(Vertex4) * c.triangle.size(), 0);
        h.draw(target, state, vertices, solid({1, 1, 1, 1}, MTLPrimitiveTypeTriangle));
        const Bytes bytes = Harness::bytes(*target);
        int covered = 0;
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            EXPECT_LE(bytes[i], 1) << c.name;
            covered += bytes[i];
        }
        EXPECT_GE(covered, c.minCovered) << c.name;
        EXPECT_LE(covered, c.maxCovered) << c.name;
    }
}

namespace {

// Reference images are binary PAM files (a text header, then RGBA rows), which common viewers open.
bool readPam(const std::string& path, NSUInteger& width, NSUInteger& height, Bytes& rgba) {
    std::ifstream in(path, std::ios::binary);
    std::string magic, key;
    NSUInteger depth = 0, maxval = 0;
    in >> magic;
    while (in >> key && key != "ENDHDR") {
        if (key == "WIDTH")
            in >> width;
        else if (key == "HEIGHT")
            in >> height;
        else if (key == "DEPTH")
            in >> depth;
        else if (key == "MAXVAL")
            in >> maxval;
        else
            in.ignore(256, '\n');
    }
    in.get();
    if (magic != "P7" || depth != 4 || maxval != 255) {
        return false;
    }
    rgba.resize(width * height * 4);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(rgba.data()), static_cast<std::streamsize>(rgba.size())));
}

void writePam(const std::string& path, NSUInteger width, NSUInteger height, const Bytes& rgba) {
    std::ofstream out(path, std::ios::binary);
    out << "P7\nWIDTH " << width << "\nHEIGHT " << height
        << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    out.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
}

} // namespace

// Catches any change in what the device draws: rounding, sampling positions, the fill rule. After a
// deliberate change, run with KQ_REGENERATE_REFERENCE_IMAGES=1 to rewrite the reference, and look
// at the new image before committing it.
TEST(MTLSoftwareRendering, SceneMatchesItsReferenceImage) {
    const NSUInteger width = 120, height = 80;
    const std::string reference = std::string(KQ_TEST_DATA_DIR) + "/Metal/software-scene.pam";
    const Bytes rgba = inFormat(drawScene(3, width, height), MTLPixelFormatBGRA8Unorm);
    if (std::getenv("KQ_REGENERATE_REFERENCE_IMAGES")) {
        writePam(reference, width, height, rgba);
        GTEST_SKIP() << "rewrote " << reference;
    }
    NSUInteger referenceWidth = 0, referenceHeight = 0;
    Bytes expected;
    ASSERT_TRUE(readPam(reference, referenceWidth, referenceHeight, expected)) << reference;
    ASSERT_EQ(referenceWidth, width);
    ASSERT_EQ(referenceHeight, height);
    std::size_t different = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        different += !std::equal(rgba.begin() + i, rgba.begin() + i + 4, expected.begin() + i);
    }
    if (different != 0) {
        const std::string actual = std::string(KQ_BUILD_DIR) + "/software-scene.actual.pam";
        writePam(actual, width, height, rgba);
        ADD_FAILURE() << different << " pixels differ from " << reference << "; this run drew " << actual;
    }
}
