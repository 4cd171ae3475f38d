// The pipelines on real pixels: the library's own shaders through the software device, end to end,
// from a source texture to what the target holds after the command buffer is committed.

#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"

#include <gtest/gtest.h>
#include <random>
#include <tuple>

namespace {

uint32_t bgra(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 |
           static_cast<uint32_t>(a) << 24;
}

uint8_t channel(uint32_t pixel, int shift) {
    return static_cast<uint8_t>(pixel >> shift);
}

std::vector<uint32_t> noise(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels(count);
    for (uint32_t& p : pixels) {
        p = random() | 0xFF000000u;
    }
    return pixels;
}

class PipelinePixels : public ::testing::Test {
protected:
    // Draws source (sw x sh pixels) into a new target of tw x th through the pipeline for the scale
    // factor, commits, and answers the target's pixels.
    std::vector<uint32_t> draw(double scaleFactor, const std::vector<uint32_t>& source, NSUInteger sw,
                               NSUInteger sh, NSUInteger tw, NSUInteger th) {
        auto pipeline = factory->renderPipelineWithScalingFactor(scaleFactor, false);
        EXPECT_TRUE(pipeline);
        auto target = KQTestTexture(gpu.device, tw, th);
        auto commandBuffer = queue->commandBuffer();
        pipeline->drawWithDevice(gpu.device, quads->defaultVertexBuffer(), commandBuffer,
                                 KQTestTexture(gpu.device, sw, sh, source), target);
        commandBuffer->commit();
        EXPECT_EQ(gpu.device->counters().refusedCalls, 0u);
        return KQTestReadPixels(target);
    }

    KQTestGPU gpu;
    std::shared_ptr<KQRenderPipelineFactory> factory =
        KQRenderPipelineFactory::create(gpu.device, gpu.library);
    std::shared_ptr<KQVertexBufferFactory> quads = KQVertexBufferFactory::create(gpu.device);
    std::shared_ptr<MTLCommandQueue> queue = gpu.device->newCommandQueue();
};

// Both pipelines: the three-pass one (factor 1) and the single-pass one (factor 2).
const double kBothPipelines[] = {1.0, 2.0};

TEST_F(PipelinePixels, EqualSizesCopyTheSourceExactly) {
    const auto source = noise(37 * 23, 1);
    for (double factor : kBothPipelines) {
        EXPECT_EQ(draw(factor, source, 37, 23, 37, 23), source) << "factor " << factor;
    }
}

TEST_F(PipelinePixels, IntegerEnlargementsReplicateAndIntegerReductionsAverage) {
    const NSUInteger w = 12;
    const NSUInteger h = 6;
    const auto source = noise(w * h, 2);
    struct Case {
        NSUInteger w;      // a width whose doubled rows end in a part that no whole vector step covers
        NSUInteger sx, sy; // enlargement per axis
    };
    for (double factor : kBothPipelines) {
        for (Case c : {Case{w, 2, 2}, Case{w, 3, 3}, Case{w, 3, 2}, Case{13, 2, 2}, Case{13, 2, 1}}) {
            const auto wide = c.w == w ? source : noise(c.w * h, 4);
            const auto target = draw(factor, wide, c.w, h, c.w * c.sx, h * c.sy);
            for (NSUInteger y = 0; y < h * c.sy; ++y) {
                for (NSUInteger x = 0; x < c.w * c.sx; ++x) {
                    ASSERT_EQ(target[y * c.w * c.sx + x], wide[(y / c.sy) * c.w + x / c.sx])
                        << "factor " << factor << " " << c.w << " wide, " << c.sx << "x" << c.sy << " at "
                        << x << "," << y;
                }
            }
        }
        // Halving one axis averages pairs exactly, in either pipeline.
        const auto halved = draw(factor, source, w, h, w / 2, h);
        for (NSUInteger y = 0; y < h; ++y) {
            for (NSUInteger x = 0; x < w / 2; ++x) {
                for (int shift : {0, 8, 16, 24}) {
                    const int sum =
                        channel(source[y * w + 2 * x], shift) + channel(source[y * w + 2 * x + 1], shift);
                    ASSERT_EQ(channel(halved[y * (w / 2) + x], shift), (sum + 1) / 2) << "factor " << factor;
                }
            }
        }
    }
}

TEST_F(PipelinePixels, HalvingBothAxesAveragesEachBlock) {
    // The single pass averages the 2 x 2 block at once; the three passes round once per axis, which
    // keeps each result within one level of the block's exact mean.
    const NSUInteger w = 16;
    const NSUInteger h = 10;
    const auto source = noise(w * h, 3);
    for (double factor : kBothPipelines) {
        const auto target = draw(factor, source, w, h, w / 2, h / 2);
        for (NSUInteger y = 0; y < h / 2; ++y) {
            for (NSUInteger x = 0; x < w / 2; ++x) {
                for (int shift : {0, 8, 16, 24}) {
                    int sum = 0;
                    for (NSUInteger k = 0; k < 4; ++k) {
                        sum += channel(source[(2 * y + k / 2) * w + 2 * x + k % 2], shift);
                    }
                    const int actual = channel(target[y * (w / 2) + x], shift);
                    if (factor > 1.0) {
                        ASSERT_EQ(actual, (sum + 2) / 4);
                    } else {
                        ASSERT_LE(std::abs(4 * actual - sum), 4);
                    }
                }
            }
        }
    }
}

TEST_F(PipelinePixels, FlatAreasStayFlatAtFractionalRatios) {
    const uint32_t flat = bgra(200, 120, 17, 255);
    const std::vector<uint32_t> source(40 * 30, flat);
    for (double factor : kBothPipelines) {
        EXPECT_EQ(draw(factor, source, 40, 30, 60, 45), std::vector<uint32_t>(60 * 45, flat)) << factor;
        EXPECT_EQ(draw(factor, source, 40, 30, 30, 22), std::vector<uint32_t>(30 * 22, flat)) << factor;
    }
}

// A remote pixel's fourth byte is whatever the server left there. The frame's colours must not depend
// on it on any filter path (copies, replications, block means, the fixed-point kernel one row or
// several, enlarging and reducing). What the passes write there means nothing either.
TEST_F(PipelinePixels, TheFramesFourthByteChangesNoColourAtAnyRatio) {
    const NSUInteger w = 61;
    const NSUInteger h = 37;
    const auto opaque = noise(w * h, 5);
    std::vector<uint32_t> anyFourthByte = opaque;
    std::mt19937 random(6);
    for (uint32_t& p : anyFourthByte) {
        p = (p & 0x00FFFFFFu) | (random() & 0xFF000000u);
    }
    struct Case {
        const char* what;
        NSUInteger tw, th;
    };
    const Case cases[] = {{"1:1", w, h},
                          {"2x", 2 * w, 2 * h},
                          {"3x by 2x", 3 * w, 2 * h},
                          {"a half", w / 2, h / 2},
                          {"a third", w / 3, h / 3},
                          {"1.5x", 92, 56},
                          {"0.75x", 46, 28},
                          {"two thirds", 41, 25},
                          {"0.6x", 37, 22},
                          {"wider, lower", 84, 23},
                          {"one row wide", 90, 37}};
    for (double factor : kBothPipelines) {
        for (const Case& c : cases) {
            const auto expected = draw(factor, opaque, w, h, c.tw, c.th);
            const auto actual = draw(factor, anyFourthByte, w, h, c.tw, c.th);
            size_t differentColour = 0;
            for (size_t i = 0; i < actual.size(); ++i) {
                differentColour += (actual[i] & 0x00FFFFFFu) != (expected[i] & 0x00FFFFFFu) ? 1 : 0;
            }
            EXPECT_EQ(differentColour, 0u) << "factor " << factor << ", " << c.what;
        }
    }
}

// One-pixel stripes are the finest detail a screen holds. Reduced to 0.75x or 0.6x no target pixel can
// show them: a filter that averages over each pixel's whole footprint gives mid-grey everywhere, one
// that aliases turns them into broad bands of dark and light. Two pixels at each edge are left out,
// where clamping to the edge texel repeats one stripe. The widened kernel leaves at most 11 levels of
// ripple at 0.75x (the edge of its pass band) and 2 at 0.6x; without the widening they swing over 220.
TEST_F(PipelinePixels, ReducedOnePixelStripesComeOutNearFlatGrey) {
    constexpr int kTolerance = 16;
    const NSUInteger w = 60;
    const NSUInteger h = 40;
    for (bool vertical : {true, false}) {
        std::vector<uint32_t> stripes(w * h);
        for (NSUInteger y = 0; y < h; ++y) {
            for (NSUInteger x = 0; x < w; ++x) {
                const uint8_t v = (vertical ? x : y) % 2 ? 255 : 0;
                stripes[y * w + x] = bgra(v, v, v, 255);
            }
        }
        for (double factor : kBothPipelines) {
            for (double ratio : {0.75, 0.6}) {
                const auto tw = static_cast<NSUInteger>(w * ratio);
                const auto th = static_cast<NSUInteger>(h * ratio);
                const auto target = draw(factor, stripes, w, h, tw, th);
                int lowest = 255;
                int highest = 0;
                for (NSUInteger y = 2; y + 2 < th; ++y) {
                    for (NSUInteger x = 2; x + 2 < tw; ++x) {
                        for (int shift : {0, 8, 16}) {
                            lowest = std::min<int>(lowest, channel(target[y * tw + x], shift));
                            highest = std::max<int>(highest, channel(target[y * tw + x], shift));
                        }
                    }
                }
                EXPECT_GE(lowest, 128 - kTolerance)
                    << (vertical ? "columns" : "rows") << ", factor " << factor << ", " << ratio << "x";
                EXPECT_LE(highest, 127 + kTolerance)
                    << (vertical ? "columns" : "rows") << ", factor " << factor << ", " << ratio << "x";
            }
        }
    }
}

TEST(PipelinePixelsOnWorkers, TheBytesDoNotDependOnTheNumberOfWorkers) {
    // A fractional enlargement and a fractional reduction, so that every filter path and its per-thread
    // tables are used; one worker and the machine's worth must agree to the byte.
    const auto source = noise(301 * 173, 4);
    std::vector<uint32_t> results[2];
    const unsigned workers[2] = {1, 0};
    for (int run = 0; run < 2; ++run) {
        auto device = MTLDeviceSoftware::create(workers[run]);
        auto library = device->newLibraryWithFile(KQTestShaderLibraryPath(), nullptr);
        auto factory = KQRenderPipelineFactory::create(device, library);
        auto quad = KQVertexBufferFactory::create(device)->defaultVertexBuffer();
        for (auto [factor, tw, th] :
             {std::tuple{1.0, 452, 260}, std::tuple{2.0, 452, 260}, std::tuple{1.0, 200, 97}}) {
            auto target = KQTestTexture(device, tw, th);
            auto commandBuffer = device->newCommandQueue()->commandBuffer();
            factory->renderPipelineWithScalingFactor(factor, false)
                ->drawWithDevice(device, quad, commandBuffer, KQTestTexture(device, 301, 173, source),
                                 target);
            commandBuffer->commit();
            const auto pixels = KQTestReadPixels(target);
            results[run].insert(results[run].end(), pixels.begin(), pixels.end());
        }
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(PipelinePixels, APassOverPartOfTheTargetKeepsTheRest) {
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                 "vertex_shader", std::nullopt, false);
    const uint32_t background = bgra(1, 2, 3, 255);
    const uint32_t colour = bgra(250, 128, 7, 255);
    auto target = KQTestTexture(gpu.device, 10, 8, std::vector<uint32_t>(80, background));
    auto quad = quads->vertexBufferWithInnerFrame(CGRectMake(2, 1, 4, 3), CGSizeMake(10, 8));
    auto commandBuffer = queue->commandBuffer();
    KQRenderPipelineRenderer::renderWithCommandBuffer(
        commandBuffer, KQTestTexture(gpu.device, 4, 3, std::vector<uint32_t>(12, colour)), target, quad,
        object->renderPipelineState());
    commandBuffer->commit();
    const auto pixels = KQTestReadPixels(target);
    // The inner frame's origin is the bottom-left corner: rows 8 - 1 - 3 = 4 to 6 from the top.
    for (NSUInteger y = 0; y < 8; ++y) {
        for (NSUInteger x = 0; x < 10; ++x) {
            const bool inside = x >= 2 && x < 6 && y >= 4 && y < 7;
            EXPECT_EQ(pixels[y * 10 + x], inside ? colour : background) << x << "," << y;
        }
    }
}

TEST_F(PipelinePixels, TheBlendedCursorGetsNoDarkFringe) {
    // A white disc on transparent black, drawn at 1.5x over a mid-grey frame: every pixel is the
    // grey, the white, or between them, never darker than the grey.
    const NSUInteger size = 16;
    std::vector<uint32_t> cursor(size * size, 0);
    for (NSUInteger y = 0; y < size; ++y) {
        for (NSUInteger x = 0; x < size; ++x) {
            const double dx = x + 0.5 - size / 2.0;
            const double dy = y + 0.5 - size / 2.0;
            if (dx * dx + dy * dy < 36) {
                cursor[y * size + x] = 0xFFFFFFFFu; // RGBA bytes all 255
            }
        }
    }
    auto image = KQTestTexture(gpu.device, size, size, cursor, MTLPixelFormatRGBA8Unorm);
    const uint32_t grey = bgra(128, 128, 128, 255);
    auto target = KQTestTexture(gpu.device, 40, 40, std::vector<uint32_t>(1600, grey));
    auto pipeline = factory->cursorRenderPipelineWithBlendingEnabled(true);
    auto commandBuffer = queue->commandBuffer();
    pipeline->drawWithDevice(nullptr,
                             quads->vertexBufferWithInnerFrame(CGRectMake(5, 5, 24, 24), CGSizeMake(40, 40)),
                             commandBuffer, image, target);
    commandBuffer->commit();
    int brighter = 0;
    for (uint32_t p : KQTestReadPixels(target)) {
        for (int shift : {0, 8, 16}) {
            EXPECT_GE(channel(p, shift), 128);
        }
        brighter += channel(p, 16) > 128 ? 1 : 0;
    }
    EXPECT_GT(brighter, 200) << "the disc was drawn";
}

} // namespace
