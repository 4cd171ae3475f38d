// The library's passes on the software device when it runs a command buffer's chain of passes band by
// band (each pass over a band of rows as soon as the rows it reads are written): the same bytes as the
// passes run one whole pass after another, in the target and in every intermediate, whatever the number
// of workers; and each filter's declared row reach holds every row it really reads.

#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Every byte random, the fourth too: the frame's fourth byte means nothing and must ride along.
std::vector<uint32_t> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels(count);
    for (uint32_t& p : pixels) {
        p = static_cast<uint32_t>(random());
    }
    return pixels;
}

// A part of a target in its pixels (x from the left, y from the top) and the part of the source that
// the quad maps onto it, as fractions of the source (u from the left, v from the first row).
struct Area {
    double x0, y0, x1, y1;
    double u0, v0, u1, v1;
};
constexpr Area kWhole{0, 0, 1, 1, 0, 0, 1, 1};

// The quad of an area of a width x height target; area.x0 .. y1 are fractions of the target.
std::shared_ptr<MTLBuffer> quadOver(const std::shared_ptr<MTLDevice>& device, const Area& a) {
    const auto ndcX = [](double f) {
        return static_cast<float>(2 * f - 1);
    };
    const auto ndcY = [](double f) {
        return static_cast<float>(1 - 2 * f);
    };
    const float u0 = static_cast<float>(a.u0), u1 = static_cast<float>(a.u1);
    const float v0 = static_cast<float>(a.v0), v1 = static_cast<float>(a.v1);
    // Bottom-left, top-left, bottom-right, top-right, as the library's quads run.
    const float vertices[16] = {ndcX(a.x0), ndcY(a.y1), u0, v1, ndcX(a.x0), ndcY(a.y0), u0, v0,
                                ndcX(a.x1), ndcY(a.y1), u1, v1, ndcX(a.x1), ndcY(a.y0), u1, v0};
    return device->newBufferWithBytes(vertices, sizeof vertices, MTLResourceStorageModeShared);
}

struct ChainCase {
    const char* name;
    NSUInteger sourceWidth, sourceHeight, targetWidth, targetHeight;
    // What the horizontal, vertical and 1:1 passes draw over, as fractions of their targets.
    Area x, y, sharpen;
    bool cursor; // a blended cursor over the target after the three passes
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

const ChainCase kChains[] = {
    {"EnlargedByOneAndAHalf", 301, 203, 452, 305, kWhole, kWhole, kWhole, true},
    {"ReducedToTwoThirds", 452, 305, 301, 203, kWhole, kWhole, kWhole, true},
    {"EnlargedByTwo", 160, 150, 320, 300, kWhole, kWhole, kWhole, false},
    // A damaged part redrawn: every pass over the rows and columns of one rectangle alone.
    {"PartOfTheTarget",
     301,
     203,
     452,
     305,
     {0.1, 0.3, 0.6, 0.7, 0.1, 0.3, 0.6, 0.7},
     {0.1, 0.3, 0.6, 0.7, 0.1, 0.3, 0.6, 0.7},
     {0.1, 0.3, 0.6, 0.7, 0.1, 0.3, 0.6, 0.7},
     true},
    // A damaged part of a larger frame, large enough to be spread over every worker: too few rows for
    // a strip of whole bands on each, so the strips walk finer bands.
    {"DamagedPartOfALargerFrame",
     960,
     540,
     1440,
     810,
     {0.4, 0.35, 0.6, 0.6, 0.4, 0.35, 0.6, 0.6},
     {0.4, 0.35, 0.6, 0.6, 0.4, 0.35, 0.6, 0.6},
     {0.4, 0.35, 0.6, 0.6, 0.4, 0.35, 0.6, 0.6},
     true},
    // The vertical pass over fewer rows than the horizontal one wrote, the 1:1 pass over all of them.
    {"VerticalPassOverABand", 301, 203, 452, 305, kWhole, {0, 0.4, 1, 0.6, 0, 0.4, 1, 0.6}, kWhole, false},
    // The vertical pass reads its source upside down: its first rows read the last ones written.
    {"VerticalPassUpsideDown", 301, 203, 452, 305, kWhole, {0, 0, 1, 1, 0, 1, 1, 0}, kWhole, true},
};

// What a chain leaves in its three textures.
struct Drawn {
    std::vector<uint32_t> x, xy, target;
    NSUInteger passesInBands = 0;
    unsigned workers = 0; // those the command buffer was shared among
};

Drawn drawChain(const ChainCase& c, unsigned workers, bool banding) {
    auto device = MTLDeviceSoftware::create(workers);
    device->setBandingForTesting(banding);
    auto library = device->newLibraryWithFile(KQTestShaderLibraryPath(), nullptr);
    auto object = [&](const char* function, bool blend) {
        return KQRenderPipelineObject::create(device, library, function, "vertex_shader", std::nullopt, blend)
            ->renderPipelineState();
    };
    const NSUInteger sw = c.sourceWidth, sh = c.sourceHeight, tw = c.targetWidth, th = c.targetHeight;
    auto source = KQTestTexture(device, sw, sh, noise(sw * sh, 1));
    // The intermediates and the target start with pixels no pass writes, so that a band reading a row
    // before its pass wrote it shows.
    auto textureX = KQTestTexture(device, tw, sh, noise(tw * sh, 2));
    auto textureXY = KQTestTexture(device, tw, th, noise(tw * th, 3));
    auto target = KQTestTexture(device, tw, th, noise(tw * th, 4));
    auto commandBuffer = device->newCommandQueue()->commandBuffer();
    KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, source, textureX, quadOver(device, c.x),
                                                      object("fragment_shader_x", false));
    KQRenderPipelineRenderer::renderWithCommandBuffer(
        commandBuffer, textureX, textureXY, quadOver(device, c.y), object("fragment_shader_y", false));
    KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, textureXY, target,
                                                      quadOver(device, c.sharpen),
                                                      object("fragment_shader_sharpen", false));
    if (c.cursor) {
        std::vector<uint32_t> cursor = noise(24 * 24, 5);
        for (std::size_t i = 0; i < cursor.size(); ++i) {
            cursor[i] = i % 5 == 0 ? 0 : cursor[i]; // transparent texels among the others
        }
        auto image = KQTestTexture(device, 24, 24, cursor, MTLPixelFormatRGBA8Unorm);
        KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, image, target,
                                                          quadOver(device, {0.4, 0.2, 0.5, 0.35, 0, 0, 1, 1}),
                                                          object("fragment_shader_sharpen", true));
    }
    commandBuffer->commit();
    EXPECT_EQ(device->counters().refusedCalls, 0u);
    return {KQTestReadPixels(textureX), KQTestReadPixels(textureXY), KQTestReadPixels(target),
            device->passesRunInBands(), device->workersOfLastCommandBuffer()};
}

class PassBands : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PassBands, GiveThePassByPassBytesInTheTargetAndEveryIntermediate) {
    const ChainCase& c = GetParam();
    const Drawn whole = drawChain(c, 1, false);
    ASSERT_EQ(whole.passesInBands, 0u);
    for (const unsigned workers : {1u, 3u, 8u}) {
        const Drawn banded = drawChain(c, workers, true);
        EXPECT_EQ(banded.x, whole.x) << workers << " workers";
        EXPECT_EQ(banded.xy, whole.xy) << workers << " workers";
        EXPECT_EQ(banded.target, whole.target) << workers << " workers";
        if (workers == 1) {
            // One strip always makes a plan: every pass of the command buffer ran in bands.
            EXPECT_EQ(banded.passesInBands, c.cursor ? 4u : 3u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, PassBands, ::testing::ValuesIn(kChains),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

TEST(PassBandsOnWorkers, AFrameOnManyWorkersRunsInBands) {
    // Strips of the 452 x 305 enlargement on 8 workers are wide enough for their seams: the plan is
    // made, not dropped for the pass-by-pass run.
    EXPECT_EQ(drawChain(kChains[0], 8, true).passesInBands, 4u);
}

TEST(PassBandsOnWorkers, ACommandBufferTakesWorkersByThePixelsOfAllItsPasses) {
    // A small frame (four passes of 25 000 pixels together) stays on the committing thread, which a
    // helper woken for it would join too late to help; damaged parts spread over as many workers as
    // the pixels of all their passes pay for, not of the largest pass alone: 75 000 over four, and
    // 170 000, whose largest pass would have taken three, over all eight.
    const ChainCase small{"Small", 64, 64, 96, 96, kWhole, kWhole, kWhole, true};
    EXPECT_EQ(drawChain(small, 8, true).workers, 1u);
    EXPECT_EQ(drawChain(kChains[3], 8, true).workers, 4u);
    EXPECT_EQ(drawChain(kChains[4], 8, true).workers, 8u);
}

// The rows of its source a fragment function reads for a target row must lie within its declared reach.
// Each function draws a full-target quad twice, from sources that differ only outside the reach of
// one target row, and that row must come out the same.
struct ReachCase {
    const char* name;
    const char* function;
    NSUInteger sourceHeight, targetHeight;
    NSUInteger format;
};

void PrintTo(const ReachCase& c, std::ostream* os) {
    *os << c.name;
}

const ReachCase kReaches[] = {
    {"HorizontalPass", "fragment_shader_x", 40, 40, MTLPixelFormatBGRA8Unorm},
    {"VerticalEnlargement", "fragment_shader_y", 40, 60, MTLPixelFormatBGRA8Unorm},
    {"VerticalReduction", "fragment_shader_y", 60, 40, MTLPixelFormatBGRA8Unorm},
    {"VerticalReductionByAFifth", "fragment_shader_y", 50, 40, MTLPixelFormatBGRA8Unorm},
    {"VerticalReductionToAThirdAndABit", "fragment_shader_y", 97, 31, MTLPixelFormatBGRA8Unorm},
    {"VerticalHalving", "fragment_shader_y", 80, 40, MTLPixelFormatBGRA8Unorm},
    {"VerticalDoubling", "fragment_shader_y", 40, 80, MTLPixelFormatBGRA8Unorm},
    {"SharpenOneToOne", "fragment_shader_sharpen", 40, 40, MTLPixelFormatBGRA8Unorm},
    {"SharpenEnlargement", "fragment_shader_sharpen", 40, 60, MTLPixelFormatBGRA8Unorm},
    {"SharpenReductionToAThird", "fragment_shader_sharpen", 120, 40, MTLPixelFormatBGRA8Unorm},
    {"CursorEnlargement", "fragment_shader_sharpen", 40, 60, MTLPixelFormatRGBA8Unorm},
    {"CursorReduction", "fragment_shader_sharpen", 60, 40, MTLPixelFormatRGBA8Unorm},
};

class RowReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(RowReach, HoldsEveryRowTheFunctionReads) {
    const ReachCase& c = GetParam();
    KQTestGPU gpu;
    auto state = KQRenderPipelineObject::create(gpu.device, gpu.library, c.function, "vertex_shader",
                                                std::nullopt, false)
                     ->renderPipelineState();
    const auto& reach = static_cast<const MTLRenderPipelineStateSoftware&>(*state).rowReach();
    ASSERT_TRUE(reach.declared);
    const NSUInteger width = 37;
    const NSUInteger sh = c.sourceHeight, th = c.targetHeight;
    const std::vector<uint32_t> source = noise(width * sh, 7);
    std::vector<uint32_t> alpha = source;
    if (c.format == MTLPixelFormatRGBA8Unorm) {
        // Alpha that varies takes the cursor's alpha-weighted filter.
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            alpha[i] = (alpha[i] & 0x00FFFFFFu) | (i % 3 == 0 ? 0u : i % 3 == 1 ? 0x80000000u : 0xFF000000u);
        }
    }
    auto draw = [&](const std::vector<uint32_t>& pixels) {
        auto target = KQTestTexture(gpu.device, width, th);
        auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
        KQRenderPipelineRenderer::renderWithCommandBuffer(
            commandBuffer, KQTestTexture(gpu.device, width, sh, pixels, c.format), target,
            quadOver(gpu.device, kWhole), state);
        commandBuffer->commit();
        return KQTestReadPixels(target);
    };
    const std::vector<uint32_t> expected = draw(alpha);
    const double footprint = static_cast<double>(sh) / static_cast<double>(th);
    const double margin = reach.texels + reach.texelsPerFootprint * std::max(1.0, footprint);
    for (NSUInteger row = 0; row < th; ++row) {
        const double position = (static_cast<double>(row) + 0.5) * footprint - 0.5;
        std::vector<uint32_t> changed = alpha;
        const std::vector<uint32_t> other = noise(width * sh, 100 + static_cast<unsigned>(row));
        for (NSUInteger y = 0; y < sh; ++y) {
            if (std::fabs(static_cast<double>(y) - position) > margin) {
                for (NSUInteger x = 0; x < width; ++x) {
                    const std::size_t i = y * width + x;
                    // The cursor keeps its alpha, so that only what the filter reads changes.
                    changed[i] = c.format == MTLPixelFormatRGBA8Unorm
                                     ? (other[i] & 0x00FFFFFFu) | (alpha[i] & 0xFF000000u)
                                     : other[i];
                }
            }
        }
        const std::vector<uint32_t> drawn = draw(changed);
        EXPECT_TRUE(std::equal(drawn.begin() + static_cast<std::ptrdiff_t>(row * width),
                               drawn.begin() + static_cast<std::ptrdiff_t>((row + 1) * width),
                               expected.begin() + static_cast<std::ptrdiff_t>(row * width)))
            << "row " << row << " read a row more than " << margin << " rows from " << position;
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, RowReach, ::testing::ValuesIn(kReaches),
                         [](const ::testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

} // namespace
