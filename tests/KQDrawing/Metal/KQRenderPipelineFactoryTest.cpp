/*
 * Checks which pipeline the factory hands out for a scale factor, which shader functions and
 * states it is built from, and how many textures and passes a draw costs. Results are read from
 * the pipelines' accessors and from the device's counters, mostly as a difference around a call.
 * No command buffer is committed here, so encoding is tested and pixels are not. The three-pass
 * tests share a fixture that keeps one pipeline across several draws, since what matters there is
 * which intermediate textures survive from one draw to the next.
 */
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"

#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQRenderPipelineStretchBlt.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLRenderPipelineState.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

TEST(KQRenderPipelineFactory, ChoosesThePipelineByScaleFactor) {
    struct Case {
        double factor;
        bool singlePass;
    };
    // The boundary is strict: 1.0000001 already takes the single pass, while 1.0 itself takes
    // three. NaN compares false with everything, so it falls to the three passes along with zero
    // and the negatives.
    const Case cases[] = {{1.0, false},
                          {1.0000001, true},
                          {2.0, true},
                          {0.5, false},
                          {0.0, false},
                          {-1.0, false},
                          {std::numeric_limits<double>::quiet_NaN(), false}};
    KQTestGPU gpu;
    auto factory = KQRenderPipelineFactory::create(gpu.device, gpu.library);
    EXPECT_EQ(factory->device(), gpu.device);
    EXPECT_EQ(factory->library(), gpu.library);
    for (const Case& c : cases) {
        // The device is shared by all cases and its counter only grows, so each case measures from
        // its own starting value.
        const auto statesBefore = gpu.device->counters().pipelineStatesMade;
        auto pipeline = factory->renderPipelineWithScalingFactor(c.factor, false);
        ASSERT_TRUE(pipeline) << c.factor;
        EXPECT_EQ(std::dynamic_pointer_cast<KQRenderPipelineSharpen>(pipeline) != nullptr, c.singlePass)
            << c.factor;
        EXPECT_EQ(std::dynamic_pointer_cast<KQRenderPipelineStretchBlt>(pipeline) != nullptr, !c.singlePass)
            << c.factor;
        // Every call compiles its own states.
        EXPECT_EQ(gpu.device->counters().pipelineStatesMade - statesBefore, c.singlePass ? 1u : 3u)
            << c.factor;
    }
}

TEST(KQRenderPipelineFactory, PipelinesCarryTheirPassesFunctionsAndIdentifiers) {
    KQTestGPU gpu;
    auto factory = KQRenderPipelineFactory::create(gpu.device, gpu.library);

    auto stretch = std::dynamic_pointer_cast<KQRenderPipelineStretchBlt>(
        factory->renderPipelineWithScalingFactor(1.0, false));
    ASSERT_TRUE(stretch);
    // Row i is compared with object i, so this order is part of the check: the x pass, the y pass,
    // then the sharpen pass.
    const struct {
        const char* fragment;
        const char* identifier;
    } passes[] = {{"fragment_shader_x", "ShaderXIdentifier"},
                  {"fragment_shader_y", "ShaderYIdentifier"},
                  {"fragment_shader_sharpen", "ShaderSharpenIdentifier"}};
    // Fatal on a mismatch, because the loop below indexes three objects.
    ASSERT_EQ(stretch->renderPipelineObjects().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& object = stretch->renderPipelineObjects()[i];
        EXPECT_EQ(object->identifier(), passes[i].identifier);
        EXPECT_EQ(object->renderPipelineState()->fragmentFunction()->name(), passes[i].fragment);
        EXPECT_EQ(object->renderPipelineState()->vertexFunction()->name(), "vertex_shader");
        EXPECT_FALSE(object->renderPipelineState()->colorAttachment().isBlendingEnabled());
    }
    // Creation leaves the intermediates empty; their sizes depend on the source and target, which
    // are first known at a draw.
    EXPECT_FALSE(stretch->textureX());
    EXPECT_FALSE(stretch->textureXY());

    auto cursor = factory->cursorRenderPipelineWithBlendingEnabled(true);
    ASSERT_TRUE(cursor);
    // The cursor shares its fragment function with the last of the three passes, but carries no
    // identifier and has blending on.
    EXPECT_FALSE(cursor->renderPipelineObject()->identifier().has_value());
    EXPECT_EQ(cursor->renderPipelineObject()->renderPipelineState()->fragmentFunction()->name(),
              "fragment_shader_sharpen");
    EXPECT_TRUE(cursor->renderPipelineObject()->renderPipelineState()->colorAttachment().isBlendingEnabled());
}

TEST(KQRenderPipelineFactory, APipelineWithoutItsFunctionsIsNotMade) {
    KQTestGPU gpu;
    // Records reports in place of the standard handler, which raises an exception and would end
    // the test at the first failed creation.
    KQScopedRecordingHandler handler;
    auto factory = KQRenderPipelineFactory::create(gpu.device, nullptr);
    EXPECT_FALSE(factory->renderPipelineWithScalingFactor(2.0, false));
    EXPECT_EQ(handler.reports().size(), 1u);
    // All three passes are attempted, so each failure is reported.
    EXPECT_FALSE(factory->renderPipelineWithScalingFactor(1.0, false));
    // The recorder still holds the report from the single-pass attempt, so 1 + 3 = 4.
    EXPECT_EQ(handler.reports().size(), 4u);
    EXPECT_FALSE(factory->cursorRenderPipelineWithBlendingEnabled(true));
}

class ThreePassDraws : public ::testing::Test {
protected:
    void SetUp() override {
        pipeline = std::dynamic_pointer_cast<KQRenderPipelineStretchBlt>(
            KQRenderPipelineFactory::create(gpu.device, gpu.library)
                ->renderPipelineWithScalingFactor(1.0, false));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // pipeline without checking it again.
        ASSERT_TRUE(pipeline);
        quad = KQVertexBufferFactory::create(gpu.device)->defaultVertexBuffer();
    }

    // Draws source into target sizes and answers how many textures and passes that made.
    std::pair<NSUInteger, NSUInteger> draw(NSUInteger sw, NSUInteger sh, NSUInteger tw, NSUInteger th) {
        auto source = KQTestTexture(gpu.device, sw, sh);
        auto target = KQTestTexture(gpu.device, tw, th);
        auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
        // Taken after the source and target are made, so that only textures made by the pipeline
        // itself are counted.
        const auto before = gpu.device->counters();
        pipeline->drawWithDevice(gpu.device, quad, commandBuffer, source, target);
        const auto after = gpu.device->counters();
        EXPECT_EQ(after.refusedCalls, before.refusedCalls);
        // Drawing only encodes; committing the buffer is left to the caller. The pass counter has
        // already moved by then.
        EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusNotEnqueued);
        return {after.texturesMade - before.texturesMade, after.passesEncoded - before.passesEncoded};
    }

    KQTestGPU gpu;
    // Held for the whole test, because it carries textureX and textureXY from one draw to the
    // next.
    std::shared_ptr<KQRenderPipelineStretchBlt> pipeline;
    std::shared_ptr<MTLBuffer> quad;
};

TEST_F(ThreePassDraws, IntermediatesAreMadeKeptAndRemadeAsTheirSizesChange) {
    struct Step {
        const char* label;
        NSUInteger sw, sh, tw, th;
        NSUInteger texturesMade;
    };
    // Each step starts from what the previous one left, so the order matters. textureX is target
    // width by source height, textureXY is the target's size. Going from 960 to 1000 wide changes
    // both (2 made); source height 400 to 300 changes only textureX (1); target height 600 to 700
    // only textureXY (1); source width 640 to 500 neither (0).
    const Step steps[] = {
        {"first draw", 640, 400, 960, 600, 2},           {"same sizes", 640, 400, 960, 600, 0},
        {"target width", 640, 400, 1000, 600, 2},        {"source height alone", 640, 300, 1000, 600, 1},
        {"target height alone", 640, 300, 1000, 700, 1}, {"source width alone", 500, 300, 1000, 700, 0},
    };
    for (const Step& s : steps) {
        const auto [textures, passes] = draw(s.sw, s.sh, s.tw, s.th);
        EXPECT_EQ(textures, s.texturesMade) << s.label;
        EXPECT_EQ(passes, 3u) << s.label;
        ASSERT_TRUE(pipeline->textureX() && pipeline->textureXY()) << s.label;
        EXPECT_EQ(pipeline->textureX()->width(), s.tw) << s.label;
        EXPECT_EQ(pipeline->textureX()->height(), s.sh) << s.label;
        EXPECT_EQ(pipeline->textureXY()->width(), s.tw) << s.label;
        EXPECT_EQ(pipeline->textureXY()->height(), s.th) << s.label;
    }
    EXPECT_EQ(pipeline->textureX()->pixelFormat(), MTLPixelFormatBGRA8Unorm);
    // Each intermediate is drawn into by one pass and read by the next, so it needs both usages.
    EXPECT_EQ(pipeline->textureX()->usage(), MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
}

// There is no shortcut for a 1:1 draw: both intermediates are made even though no size changes.
TEST_F(ThreePassDraws, EqualSizesStillTakeThreePasses) {
    EXPECT_EQ(draw(320, 200, 320, 200), std::make_pair(NSUInteger{2}, NSUInteger{3}));
}

// Each half first does a complete draw, so a null intermediate afterwards shows that an existing
// texture was dropped, not that none was ever made.
TEST_F(ThreePassDraws, MissingIntermediatesSkipThePassesThatNeedThem) {
    // Without a target the intermediates cannot be made (zero width): null is stored and no pass runs.
    draw(64, 64, 64, 64);
    auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
    const auto before = gpu.device->counters();
    pipeline->drawWithDevice(gpu.device, quad, commandBuffer, KQTestTexture(gpu.device, 64, 64), nullptr);
    EXPECT_FALSE(pipeline->textureX());
    EXPECT_FALSE(pipeline->textureXY());
    EXPECT_EQ(gpu.device->counters().passesEncoded, before.passesEncoded);

    // Without a device none are made either; the old ones are dropped.
    draw(64, 64, 64, 64);
    // The target is 32 x 32 after a 64 x 64 draw, so neither kept texture has the right size and
    // both would have to be made anew.
    pipeline->drawWithDevice(nullptr, quad, commandBuffer, KQTestTexture(gpu.device, 64, 64),
                             KQTestTexture(gpu.device, 32, 32));
    EXPECT_FALSE(pipeline->textureX());
    EXPECT_FALSE(pipeline->textureXY());
}

// The single pass draws from the source straight into the target and needs no intermediate, so a
// null device does not stop it.
TEST(KQRenderPipelineSharpen, DrawsOnePassWithoutADevice) {
    KQTestGPU gpu;
    auto pipeline =
        KQRenderPipelineFactory::create(gpu.device, gpu.library)->renderPipelineWithScalingFactor(2.0, false);
    ASSERT_TRUE(pipeline);
    auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
    // The source and target are made inside the call below, after this reading, which is why the
    // difference is 2 and not 0.
    const auto texturesBefore = gpu.device->counters().texturesMade;
    pipeline->drawWithDevice(nullptr, KQVertexBufferFactory::create(gpu.device)->defaultVertexBuffer(),
                             commandBuffer, KQTestTexture(gpu.device, 100, 50),
                             KQTestTexture(gpu.device, 200, 100));
    EXPECT_EQ(gpu.device->counters().passesEncoded, 1u);
    EXPECT_EQ(gpu.device->counters().texturesMade - texturesBefore, 2u) << "only the test's own two";
}

} // namespace
