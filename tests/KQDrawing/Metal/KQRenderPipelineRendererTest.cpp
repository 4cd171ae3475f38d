/*
 * Checks the parameter block computed from a source and a target texture, and the renderer that
 * encodes one textured quad into a command buffer the caller supplies. Pixels show whether the
 * block agrees with the target's real size, while the device's counters show what was encoded,
 * refused or committed. Each test makes its own KQTestGPU, so its counters start apart from those
 * of the other tests. The renderer only encodes, so a test that wants pixels must commit the
 * buffer before it reads the target.
 */
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"

#include "KQDrawing/Metal/KQFragmentParameters.h"
#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

TEST(KQFragmentParameters, HoldTargetSizeAndSingleprecisionReciprocalsOfTheSourceSize) {
    KQTestGPU gpu;
    const auto parameters = KQFragmentParameters::withTextures(KQTestTexture(gpu.device, 640, 480),
                                                               KQTestTexture(gpu.device, 960, 720));
    EXPECT_EQ(parameters.targetWidth, 960.0f);
    EXPECT_EQ(parameters.targetHeight, 720.0f);
    // Comparing bit patterns demands the exact float and makes a failure print the raw bits. For a
    // width of 640 the nearest float to 1/640 is 0.0015625000232830644, so a reciprocal one
    // rounding step away fails.
    EXPECT_EQ(std::bit_cast<uint32_t>(parameters.inverseSourceWidth),
              std::bit_cast<uint32_t>(static_cast<float>(0.0015625000232830644)));
    EXPECT_EQ(std::bit_cast<uint32_t>(parameters.inverseSourceHeight),
              std::bit_cast<uint32_t>(static_cast<float>(0.0020833334419876337)));

    // A null source must still yield a block. Its reciprocals are expected to be positive
    // infinity, which is what dividing one by a zero size gives in IEEE arithmetic.
    const auto missing = KQFragmentParameters::withTextures(nullptr, KQTestTexture(gpu.device, 4, 4));
    EXPECT_TRUE(std::isinf(missing.inverseSourceWidth) && missing.inverseSourceWidth > 0);
    EXPECT_TRUE(std::isinf(missing.inverseSourceHeight) && missing.inverseSourceHeight > 0);
}

// The shaders take the target's size from the parameter block when there is one and from the
// device when there is none; a pass whose block tells the truth therefore draws the same bytes as
// one without it. At a fractional ratio into a target that is not square, a block with its fields
// swapped or wrong would send the shaders to another ratio.
TEST(KQRenderPipelineRenderer, TheParameterBlockGivesTheShadersTheTargetsOwnSize) {
    KQTestGPU gpu;
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                 "vertex_shader", std::nullopt, false);
    ASSERT_TRUE(object);
    std::vector<uint32_t> pixels(40 * 30);
    for (uint32_t i = 0; i < pixels.size(); ++i) {
        // The multiplication wraps at 32 bits and the shift clears the top byte, so the OR leaves
        // alpha at 255 while the colours scatter. For i = 1 the product is 0x9E3779B1 and the
        // pixel 0xFF9E3779. Neighbours that differ strongly make a slightly wrong ratio visible in
        // the output.
        pixels[i] = 0xFF000000u | ((i * 2654435761u) >> 8);
    }
    auto source = KQTestTexture(gpu.device, 40, 30, pixels);
    auto quad = KQVertexBufferFactory::create(gpu.device)->defaultVertexBuffer();
    auto queue = gpu.device->newCommandQueue();
    // From 40 x 30, the first target enlarges by 1.525 and 1.5. The second shrinks the width to
    // 0.725 and enlarges the height by about 1.57, so the two axes go opposite ways.
    for (auto [width, height] : {std::pair<NSUInteger, NSUInteger>{61, 45}, {29, 47}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        auto withBlock = KQTestTexture(gpu.device, width, height);
        auto commandBuffer = queue->commandBuffer();
        KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, source, withBlock, quad,
                                                          object->renderPipelineState());
        commandBuffer->commit();

        // The same pass encoded by hand, with the same source, quad and pipeline state but no
        // parameter block bound, so the shaders must ask the device for the size.
        auto withoutBlock = KQTestTexture(gpu.device, width, height);
        auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
        pass->colorAttachments()[0].setTexture(withoutBlock);
        pass->colorAttachments()[0].setLoadAction(MTLLoadActionLoad);
        // Storing keeps the drawn result in the texture, which the comparison below reads back.
        pass->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
        commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        encoder->setRenderPipelineState(object->renderPipelineState());
        encoder->setVertexBuffer(quad, 0, 0);
        encoder->setFragmentTexture(source, 0);
        encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
        encoder->endEncoding();
        commandBuffer->commit();
        // Checked along with the pixels because two refused draws could leave both targets
        // untouched and therefore equal.
        EXPECT_EQ(gpu.device->counters().refusedCalls, 0u);
        EXPECT_EQ(KQTestReadPixels(withBlock), KQTestReadPixels(withoutBlock));
    }
}

TEST(KQRenderPipelineRenderer, EncodesOnePassAndLeavesTheBufferUncommitted) {
    KQTestGPU gpu;
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                 "vertex_shader", std::nullopt, false);
    ASSERT_TRUE(object);
    auto quad = KQVertexBufferFactory::create(gpu.device)->defaultVertexBuffer();
    auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
    // Taken after the setup, so the differences below count only what the render call adds.
    const auto before = gpu.device->counters();
    KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, KQTestTexture(gpu.device, 8, 6),
                                                      KQTestTexture(gpu.device, 12, 9), quad,
                                                      object->renderPipelineState());
    const auto after = gpu.device->counters();
    EXPECT_EQ(after.passesEncoded - before.passesEncoded, 1u);
    EXPECT_EQ(after.drawsEncoded - before.drawsEncoded, 1u);
    EXPECT_EQ(after.refusedCalls, before.refusedCalls) << "every encoder call is valid";
    // An absolute zero is enough here, as nothing in this test commits on this device. Leaving the
    // commit to the caller lets further passes join the same buffer.
    EXPECT_EQ(after.commandBuffersCommitted, 0u);
    EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusNotEnqueued);
}

TEST(KQRenderPipelineRenderer, WithoutCommandBufferOrTargetNothingIsEncoded) {
    KQTestGPU gpu;
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                 "vertex_shader", std::nullopt, false);
    auto quad = KQVertexBufferFactory::create(gpu.device)->defaultVertexBuffer();
    KQRenderPipelineRenderer::renderWithCommandBuffer(nullptr, KQTestTexture(gpu.device, 8, 6),
                                                      KQTestTexture(gpu.device, 8, 6), quad,
                                                      object->renderPipelineState());
    auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
    KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, KQTestTexture(gpu.device, 8, 6), nullptr,
                                                      quad, object->renderPipelineState());
    // The count runs from the device's creation, so this one check covers both calls: the one
    // without a command buffer and the one without a target.
    EXPECT_EQ(gpu.device->counters().passesEncoded, 0u);
}

} // namespace
