#include "KQDrawing/Metal/KQRenderPipelineObject.h"

#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"
#include "KQDrawing/Metal/KQVertex.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Foundation/NSInternalInconsistencyException.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineState.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Draws one quad of four KQVertex corners from the source into the target with the object's state,
// and answers the target's pixels.
std::vector<uint32_t> drawQuad(const KQTestGPU& gpu, const KQRenderPipelineObject& object,
                               const std::array<KQVertex, 4>& quad, const std::shared_ptr<MTLTexture>& source,
                               const std::shared_ptr<MTLTexture>& target) {
    auto vertices = gpu.device->newBufferWithBytes(quad.data(), sizeof quad, MTLResourceStorageModeShared);
    auto commandBuffer = gpu.device->newCommandQueue()->commandBuffer();
    KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, source, target, vertices,
                                                      object.renderPipelineState());
    commandBuffer->commit();
    EXPECT_EQ(gpu.device->counters().refusedCalls, 0u);
    return KQTestReadPixels(target);
}

// The state reads each corner's position and texture coordinate where KQVertex keeps them: a quad
// over the left half of the target whose texture coordinates run right to left shows the source
// mirrored there, and leaves the right half as it was.
TEST(KQRenderPipelineObject, AQuadsTextureCoordinatesLandWhereItsPositionsSay) {
    KQTestGPU gpu;
    ASSERT_TRUE(gpu.library);
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                 "vertex_shader", "ShaderSharpenIdentifier", false);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->identifier(), "ShaderSharpenIdentifier");
    EXPECT_FALSE(KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                "vertex_shader", std::nullopt, false)
                     ->identifier()
                     .has_value());

    std::vector<uint32_t> sourcePixels(4 * 4);
    for (uint32_t i = 0; i < sourcePixels.size(); ++i) {
        sourcePixels[i] = 0xFF000000u | (i * 0x0B1D07u);
    }
    const uint32_t untouched = 0xFF204060u;
    const std::array<KQVertex, 4> mirrored{{
        {{-1.0f, -1.0f}, {1.0f, 1.0f}}, // bottom-left
        {{-1.0f, 1.0f}, {1.0f, 0.0f}},  // top-left
        {{0.0f, -1.0f}, {0.0f, 1.0f}},  // bottom-right
        {{0.0f, 1.0f}, {0.0f, 0.0f}},   // top-right
    }};
    const auto target = drawQuad(gpu, *object, mirrored, KQTestTexture(gpu.device, 4, 4, sourcePixels),
                                 KQTestTexture(gpu.device, 8, 4, std::vector<uint32_t>(8 * 4, untouched)));
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t expected = x < 4 ? sourcePixels[y * 4 + (3 - x)] : untouched;
            EXPECT_EQ(target[y * 8 + x], expected) << "at " << x << ", " << y;
        }
    }
}

// What each setting does to pixels: without blending the source replaces the target, alpha and
// all; with it the source goes over the target by its alpha, colour and alpha channels alike.
TEST(KQRenderPipelineObject, BlendingPutsTheSourceOverTheTargetByItsAlpha) {
    KQTestGPU gpu;
    const uint32_t source = 0x80C04020u; // A 128, R 192, G 64, B 32
    const uint32_t below = 0xFF10F0A0u;  // A 255, R 16, G 240, B 160
    const std::array<KQVertex, 4> full{{
        {{-1.0f, -1.0f}, {0.0f, 1.0f}},
        {{-1.0f, 1.0f}, {0.0f, 0.0f}},
        {{1.0f, -1.0f}, {1.0f, 1.0f}},
        {{1.0f, 1.0f}, {1.0f, 0.0f}},
    }};
    for (bool blending : {false, true}) {
        SCOPED_TRACE(blending ? "blending" : "not blending");
        auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                     "vertex_shader", std::nullopt, blending);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->renderPipelineState()->colorAttachment().isBlendingEnabled(), blending);
        const auto target =
            drawQuad(gpu, *object, full, KQTestTexture(gpu.device, 2, 2, std::vector<uint32_t>(4, source)),
                     KQTestTexture(gpu.device, 2, 2, std::vector<uint32_t>(4, below)));
        for (int shift : {0, 8, 16, 24}) {
            const double s = (source >> shift) & 0xFF;
            const double d = (below >> shift) & 0xFF;
            const double a = 128.0 / 255.0;
            const double expected = blending ? s * a + d * (1.0 - a) : s;
            EXPECT_NEAR(static_cast<double>((target[0] >> shift) & 0xFF), expected, 1.0) << "shift " << shift;
        }
    }
}

TEST(KQRenderPipelineObject, AFailedCompilationIsReportedWithTheModuleAndLine) {
    KQTestGPU gpu;
    // What the device says about a pipeline without a fragment function, for comparison.
    std::shared_ptr<NSError> expected;
    auto descriptor = MTLRenderPipelineDescriptor::create();
    descriptor->setVertexFunction(gpu.library->newFunctionWithName("vertex_shader"));
    descriptor->colorAttachments()[0].setPixelFormat(MTLPixelFormatBGRA8Unorm);
    ASSERT_FALSE(gpu.device->newRenderPipelineStateWithDescriptor(descriptor, &expected));
    ASSERT_TRUE(expected);

    KQScopedRecordingHandler handler;
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "no_such_function", "vertex_shader",
                                                 "ShaderXIdentifier", false);
    EXPECT_FALSE(object);
    ASSERT_EQ(handler.reports().size(), 1u);
    const KQRecordedReport& report = handler.reports()[0];
    EXPECT_EQ(report.method,
              "initWithDevice:library:fragmentFunctionName:vertexFunctionName:identifier:blendingEnabled:");
    EXPECT_NE(report.object, nullptr);
    EXPECT_EQ(report.fileName, "KQDrawing/Metal/KQRenderPipelineObject");
    EXPECT_EQ(report.lineNumber, 55);
    EXPECT_EQ(report.description, expected->description());
}

// A device may answer a state together with an error (a warning). The error is reported like any
// other, and the object is made from the state all the same.
TEST(KQRenderPipelineObject, AStateThatComesWithAnErrorIsKeptAndTheErrorReported) {
    auto device = MTLDeviceSoftware::create(1);
    auto library = device->newLibraryWithFile(KQTestShaderLibraryPath(), nullptr);
    ASSERT_TRUE(library);
    device->setPipelineWarningForTesting("the fragment function reads no texture");
    KQScopedRecordingHandler handler;
    auto object = KQRenderPipelineObject::create(device, library, "fragment_shader_y", "vertex_shader",
                                                 "ShaderYIdentifier", true);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->identifier(), "ShaderYIdentifier");
    ASSERT_TRUE(object->renderPipelineState());
    EXPECT_EQ(object->renderPipelineState()->fragmentFunction()->name(), "fragment_shader_y");
    EXPECT_TRUE(object->renderPipelineState()->colorAttachment().isBlendingEnabled());
    ASSERT_EQ(handler.reports().size(), 1u);
    EXPECT_NE(handler.reports()[0].description.find("the fragment function reads no texture"),
              std::string::npos)
        << handler.reports()[0].description;
}

TEST(KQRenderPipelineObject, TheStandardHandlerRaises) {
    KQTestGPU gpu;
    try {
        KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_x",
                                       "no_such_vertex_function", std::nullopt, false);
        FAIL() << "no exception";
    } catch (const NSInternalInconsistencyException& exception) {
        // Raised from the same report, so it names the same place.
        EXPECT_EQ(exception.fileName(), "KQDrawing/Metal/KQRenderPipelineObject");
        EXPECT_NE(exception.description().find("no vertex function"), std::string::npos) << exception.what();
    }
}

TEST(KQRenderPipelineObject, WithoutDeviceOrLibraryNothingIsMade) {
    KQTestGPU gpu;
    KQScopedRecordingHandler handler;
    EXPECT_FALSE(KQRenderPipelineObject::create(nullptr, gpu.library, "fragment_shader_x", "vertex_shader",
                                                std::nullopt, false));
    EXPECT_TRUE(handler.reports().empty()) << "a missing device answers no error to report";
    // A missing library gives no functions, which the device refuses and the object reports.
    EXPECT_FALSE(KQRenderPipelineObject::create(gpu.device, nullptr, "fragment_shader_x", "vertex_shader",
                                                std::nullopt, false));
    EXPECT_EQ(handler.reports().size(), 1u);
}

} // namespace
