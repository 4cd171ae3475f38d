// The frame renderer's draws: the pipeline chosen by the scale factor, made again only when the
// factor moves, and the frame it draws into the target.

#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "KQDrawing/Metal/KQMetalRendererFixture.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQRenderPipelineStretchBlt.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace KQRendererTesting;

TEST_F(KQMetalRendererTest, DrawWithoutAFrameDrawsNothing) {
    EXPECT_FALSE(draw(2.0));
    EXPECT_EQ(renderer->backingScaleFactor(), 0.0);
    EXPECT_EQ(renderer->renderPipeline(), nullptr);

    // A texture without its quad is no frame either.
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    renderer->texture()->setVertexBuffer(nullptr);
    EXPECT_FALSE(draw(2.0));
    EXPECT_EQ(renderer->backingScaleFactor(), 0.0);
    EXPECT_EQ(device->counters().passesEncoded, 0u);
}

TEST_F(KQMetalRendererTest, DrawsTheFrameThroughThePipelineOfTheFactor) {
    HostBuffer buffer(32, 16, 32 * 4, 1);
    update(CGRectMake(0, 0, 32, 16), buffer);

    EXPECT_TRUE(draw(2.0));
    EXPECT_NE(std::dynamic_pointer_cast<KQRenderPipelineSharpen>(renderer->renderPipeline()), nullptr);
    EXPECT_EQ(renderer->backingScaleFactor(), 2.0);
    EXPECT_EQ(device->counters().passesExecuted, 1u);
    // Equal sizes come through exactly.
    expectLanded(*defaultTarget, buffer, buffer, 0, 0, 0, 0);

    EXPECT_TRUE(draw(1.0));
    EXPECT_NE(std::dynamic_pointer_cast<KQRenderPipelineStretchBlt>(renderer->renderPipeline()), nullptr);
    EXPECT_EQ(device->counters().passesExecuted, 4u);
}

// The frame's passes do not blend: whatever its fourth bytes, the frame replaces what the target
// held, through either pipeline.
TEST_F(KQMetalRendererTest, TheFrameReplacesWhatTheTargetHeldThroughEitherPipeline) {
    HostBuffer buffer(32, 16, 32 * 4, 1);
    for (NSUInteger i = 3; i < buffer.bytes.size(); i += 4) {
        buffer.bytes[i] = static_cast<std::uint8_t>(i * 13 % 250 + 1); // neither 0 nor 255
    }
    update(CGRectMake(0, 0, 32, 16), buffer);
    for (double factor : {1.0, 2.0}) {
        SCOPED_TRACE(factor);
        auto target = newTarget(32, 16);
        const std::vector<std::uint8_t> held(32 * 16 * 4, 0x5A);
        target->replaceRegion(MTLRegionMake2D(0, 0, 32, 16), 0, held.data(), 32 * 4);
        auto commandBuffer = queue->commandBuffer();
        ASSERT_TRUE(renderer->drawWithCommandBuffer(commandBuffer, target, factor));
        commandBuffer->commit();
        const auto shown = readPixels(*target);
        int mismatches = 0;
        for (NSUInteger y = 0; y < 16; ++y) {
            for (NSUInteger x = 0; x < 32; ++x) {
                for (NSUInteger c = 0; c < 3; ++c) { // colour only: the fourth byte means nothing
                    mismatches += shown[(y * 32 + x) * 4 + c] != buffer.pixel(x, y)[c];
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(KQMetalRendererTest, FirstDrawAtFactorZeroMakesNoPipeline) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);

    EXPECT_TRUE(draw(0.0));
    EXPECT_EQ(renderer->renderPipeline(), nullptr);
    EXPECT_EQ(device->counters().passesEncoded, 0u);
}

TEST_F(KQMetalRendererTest, APipelineThatCannotBeMadeIsNotRetriedUntilTheFactorMoves) {
    // Without its shader library the factory makes no pipeline; each attempt compiles and reports.
    KQScopedRecordingHandler handler;
    renderer = KQMetalRenderer::create(device, KQVertexBufferFactory::create(device),
                                       KQRenderPipelineFactory::create(device, nullptr));
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);

    EXPECT_TRUE(draw(2.0));
    EXPECT_EQ(renderer->renderPipeline(), nullptr);
    EXPECT_EQ(renderer->backingScaleFactor(), 2.0);
    const size_t reportsAfterFirst = handler.reports().size();
    EXPECT_GT(reportsAfterFirst, 0u);

    // The same factor again: no new attempt, nothing encoded, still a frame.
    EXPECT_TRUE(draw(2.0));
    EXPECT_EQ(handler.reports().size(), reportsAfterFirst);
    EXPECT_EQ(device->counters().passesEncoded, 0u);

    // A new factor tries again.
    EXPECT_TRUE(draw(1.0));
    EXPECT_GT(handler.reports().size(), reportsAfterFirst);
    EXPECT_EQ(renderer->backingScaleFactor(), 1.0);
}

struct FactorCase {
    const char* name;
    double first;
    double second;
    bool remade;
};

void PrintTo(const FactorCase& c, std::ostream* os) {
    *os << c.name;
}

class KQMetalRendererFactor : public KQMetalRendererTest, public testing::WithParamInterface<FactorCase> {};

TEST_P(KQMetalRendererFactor, RemakesThePipelineOnlyWhenTheFactorMoves) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    ASSERT_TRUE(draw(GetParam().first));
    auto pipeline = renderer->renderPipeline();
    ASSERT_TRUE(pipeline);
    NSUInteger statesMade = device->counters().pipelineStatesMade;

    EXPECT_TRUE(draw(GetParam().second));

    if (GetParam().remade) {
        EXPECT_NE(renderer->renderPipeline(), pipeline);
        EXPECT_GT(device->counters().pipelineStatesMade, statesMade);
    } else {
        EXPECT_EQ(renderer->renderPipeline(), pipeline);
        EXPECT_EQ(device->counters().pipelineStatesMade, statesMade);
    }
    // The factor the current pipeline was made for; NaN never equals itself.
    double expected = GetParam().remade ? GetParam().second : GetParam().first;
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(renderer->backingScaleFactor()));
    } else {
        EXPECT_EQ(renderer->backingScaleFactor(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, KQMetalRendererFactor,
                         testing::Values(FactorCase{"same", 2.0, 2.0, false},
                                         FactorCase{"down", 2.0, 1.0, true},
                                         // 1.0000000000000002 − 1.0 is exactly DBL_EPSILON.
                                         FactorCase{"byEpsilon", 1.0, 1.0000000000000002, true},
                                         FactorCase{"belowEpsilon", 0.5, 0.5000000000000001, false},
                                         FactorCase{"nanAgain", kNaN, kNaN, true},
                                         FactorCase{"nanThenNumber", kNaN, 2.0, true}),
                         [](const testing::TestParamInfo<FactorCase>& info) { return info.param.name; });

TEST_F(KQMetalRendererTest, ResetDropsTheFrameButKeepsThePipeline) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    ASSERT_TRUE(draw(2.0));
    auto pipeline = renderer->renderPipeline();
    NSUInteger statesMade = device->counters().pipelineStatesMade;

    renderer->reset();
    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(renderer->textureSize().width, 0.0);
    // A draw without a frame neither compares nor stores its factor.
    EXPECT_FALSE(draw(1.0));
    EXPECT_EQ(renderer->renderPipeline(), pipeline);
    EXPECT_EQ(renderer->backingScaleFactor(), 2.0);

    // The next update fills a new texture from the whole buffer, even for a small rectangle.
    update(CGRectMake(0, 0, 1, 1), buffer);
    expectLanded(*renderer->texture()->rawTexture(), buffer, buffer, 0, 0, 0, 0);
    EXPECT_TRUE(draw(2.0));
    EXPECT_EQ(renderer->renderPipeline(), pipeline);
    EXPECT_EQ(device->counters().pipelineStatesMade, statesMade);
}

} // namespace
