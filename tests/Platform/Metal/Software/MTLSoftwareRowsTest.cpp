// The software device hands a rectangle's rows to a fragment function's rows entry a block at a time.
// The test library's rows entries give each row what its plain entry gives that row's span, so the
// bytes must be those of the same library without rows entries (a version 4 table) and without direct
// ones either (version 1), wherever blocks are cut: by scissors, by the scratch a wide row fills, by
// the workers' tasks, by the most rows a block takes; and where rows of several spans go row by row.

#include "Platform/Metal/MetalTestSupport.h"

#include <optional>

using namespace MetalTestSupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Distinct colours, alpha varying, in R, G, B, A order.
Bytes pattern(NSUInteger width, NSUInteger height) {
    Bytes bytes;
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width; ++x) {
            for (NSUInteger c = 0; c < 3; ++c) {
                bytes.push_back(static_cast<std::uint8_t>(x * 37 + y * 11 + c * 90));
            }
            bytes.push_back(static_cast<std::uint8_t>((x * 7 + y * 3) % 4 * 85));
        }
    }
    return bytes;
}

// Encodes one draw, with a scissor rectangle where one is given, and commits it.
void drawScissored(Harness& h, const std::shared_ptr<MTLTexture>& target,
                   const std::shared_ptr<MTLRenderPipelineState>& state,
                   const std::shared_ptr<MTLBuffer>& vertices, const Bindings& bindings,
                   std::optional<MTLScissorRect> scissor) {
    auto commandBuffer = h.queue->commandBuffer();
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    ASSERT_TRUE(encoder);
    if (scissor) {
        encoder->setScissorRect(*scissor);
    }
    Harness::encode(*encoder, state, vertices, bindings);
    encoder->endEncoding();
    commandBuffer->commit();
}

// The quad's two triangles as a list, which the device rasterises as triangles, not as a rectangle.
std::vector<Vertex> asTriangles(const std::array<Vertex, 4>& v) {
    return {v[0], v[1], v[2], v[1], v[2], v[3]};
}

} // namespace

TEST(MTLSoftwareRows, BlocksOfRowsLeaveThePlainPathsBytes) {
    const NSUInteger bgra = MTLPixelFormatBGRA8Unorm, rgba = MTLPixelFormatRGBA8Unorm;
    struct Case {
        const char* name;
        const char* function;
        NSUInteger targetFormat;
        NSUInteger width, height;
        double left, top, right, bottom; // the quad in target pixels
        std::optional<MTLScissorRect> scissor;
        Blend blend;
        unsigned workers;
    };
    const Case cases[] = {
        {"a quad over more rows than a block",
         "fragment_sample_nearest",
         bgra,
         9,
         75,
         0.5,
         1.5,
         8.25,
         73.0,
         {},
         {},
         1},
        {"the same in four workers' tasks",
         "fragment_sample_nearest",
         rgba,
         9,
         75,
         0.5,
         1.5,
         8.25,
         73.0,
         {},
         {},
         4},
        {"a scissor cutting rows and columns",
         "fragment_sample_nearest",
         bgra,
         40,
         40,
         0,
         0,
         40,
         40,
         MTLScissorRect{3, 5, 28, 12},
         {},
         3},
        {"source over through the scratch, scissored", "fragment_sample_nearest", bgra, 33, 47, 2.5, 3.5,
         30.0, 44.0, MTLScissorRect{4, 0, 20, 40}, sourceOver(), 2},
        {"rows of 1500 pixels, five to a block of scratch",
         "fragment_coordinates",
         bgra,
         1600,
         13,
         -5.0,
         0,
         1495.5,
         13,
         MTLScissorRect{7, 1, 1480, 11},
         {},
         1},
        {"the same blended",
         "fragment_coordinates",
         rgba,
         1600,
         13,
         1.0,
         0.5,
         1599.0,
         12.5,
         {},
         sourceOver(),
         5},
        {"rows of two spans", "fragment_coordinates", bgra, 2100, 11, -5.0, 0, 2090.5, 11,
         MTLScissorRect{7, 1, 2086, 9}, sourceOver(), 1},
    };
    for (const Case& c : cases) {
        Bytes results[3];
        const char* const libraries[3] = {"KQTestShaders.metallib", "KQTestShadersVersion4.metallib",
                                          "KQTestShadersVersion1.metallib"};
        Bytes background(c.width * c.height * 4);
        for (std::size_t i = 0; i < background.size(); ++i) {
            background[i] = static_cast<std::uint8_t>(i * 29 + 3);
        }
        for (int path = 0; path < 3; ++path) {
            Harness h(c.workers, libraries[path]);
            ASSERT_TRUE(h.library) << libraries[path];
            auto source = h.texture(5, 7, pattern(5, 7), rgba);
            auto target = h.texture(c.width, c.height, background, c.targetFormat);
            drawScissored(h, target, h.pipeline(c.function, c.targetFormat, c.blend),
                          h.vertices(pixelQuad(c.left, c.top, c.right, c.bottom, c.width, c.height)),
                          sampling(source), c.scissor);
            results[path] = Harness::bytes(*target);
        }
        EXPECT_NE(results[2], background) << c.name << ": the draw wrote nothing";
        EXPECT_TRUE(results[0] == results[1]) << c.name << ": rows entries against direct ones";
        EXPECT_TRUE(results[0] == results[2]) << c.name << ": rows entries against plain ones";
    }
}

// fragment_mark_rows_* write buffer 0's colour through their plain entry and one more in red, green and
// blue through their rows entry, offered in one order only: the device must take it for a rectangle
// where that order is what it needs, straight into the target or into its scratch for the blender.
TEST(MTLSoftwareRows, RowsEntriesAreTakenOnlyWhereTheyGiveThePlainEntrysBytes) {
    struct Case {
        const char* what;
        const char* library;
        const char* function;
        NSUInteger format;
        Blend blend;
        bool triangles;
        bool taken;
    };
    const NSUInteger bgra = MTLPixelFormatBGRA8Unorm, rgba = MTLPixelFormatRGBA8Unorm;
    const char* const current = "KQTestShaders.metallib";
    const Case cases[] = {
        {"R, G, B, A rows through the store", current, "fragment_mark_rows_rgba", bgra, {}, false, true},
        {"B, G, R, A rows straight into the target",
         current,
         "fragment_mark_rows_bgra",
         bgra,
         {},
         false,
         true},
        {"B, G, R, A rows for a target of the other order",
         current,
         "fragment_mark_rows_bgra",
         rgba,
         {},
         false,
         false},
        {"B, G, R, A rows under source over", current, "fragment_mark_rows_bgra", bgra, sourceOver(), false,
         false},
        {"R, G, B, A rows under source over", current, "fragment_mark_rows_rgba", bgra, sourceOver(), false,
         true},
        {"a quad drawn as a triangle list", current, "fragment_mark_rows_rgba", bgra, {}, true, false},
        {"a version 4 library",
         "KQTestShadersVersion4.metallib",
         "fragment_mark_rows_rgba",
         bgra,
         {},
         false,
         false},
    };
    const Bytes colour = {10, 20, 30, 255}; // opaque, so that source over writes it unchanged
    for (const Case& c : cases) {
        Harness h(2, c.library);
        ASSERT_TRUE(h.library) << c.library;
        auto target = h.texture(7, 40, c.format);
        const auto corners = quad(-1, -1, 1, 1);
        h.draw(target, h.pipeline(c.function, c.format, c.blend),
               c.triangles ? h.vertices(asTriangles(corners)) : h.vertices(corners),
               solid(colour, c.triangles ? MTLPrimitiveTypeTriangle : MTLPrimitiveTypeTriangleStrip));
        Bytes expected = colour;
        if (c.taken) {
            for (int i = 0; i < 3; ++i) {
                ++expected[static_cast<std::size_t>(i)];
            }
        }
        if (c.format == bgra) {
            std::swap(expected[0], expected[2]);
        }
        const Bytes result = Harness::bytes(*target);
        for (std::size_t i = 0; i < result.size(); i += 4) {
            ASSERT_EQ(Bytes(result.begin() + i, result.begin() + i + 4), expected)
                << c.what << ", pixel " << i / 4;
        }
    }
}
