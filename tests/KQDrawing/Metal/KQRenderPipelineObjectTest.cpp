#include "KQDrawing/Metal/KQRenderPipelineObject.h"

#include "KQPipelineTestSupport.h"
#include "Platform/Foundation/NSInternalInconsistencyException.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineState.h"

#include <gtest/gtest.h>

namespace {

TEST(KQRenderPipelineObject, CompilesTheNamedFunctionsWithTheQuadLayout) {
    KQTestGPU gpu;
    ASSERT_TRUE(gpu.library);
    auto object = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_x",
                                                 "vertex_shader", "ShaderXIdentifier", false);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->identifier(), "ShaderXIdentifier");
    const auto& state = object->renderPipelineState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->fragmentFunction()->name(), "fragment_shader_x");
    EXPECT_EQ(state->vertexFunction()->name(), "vertex_shader");
    EXPECT_EQ(state->pixelFormat(), MTLPixelFormatBGRA8Unorm);

    const MTLVertexDescriptor& layout = state->vertexDescriptor();
    EXPECT_EQ(layout.attributes()[0].format(), MTLVertexFormatFloat2);
    EXPECT_EQ(layout.attributes()[0].offset(), 0u);
    EXPECT_EQ(layout.attributes()[0].bufferIndex(), 0u);
    EXPECT_EQ(layout.attributes()[1].format(), MTLVertexFormatFloat2);
    EXPECT_EQ(layout.attributes()[1].offset(), 8u);
    EXPECT_EQ(layout.attributes()[1].bufferIndex(), 0u);
    EXPECT_EQ(layout.attributes()[2].format(), MTLVertexFormatInvalid);
    EXPECT_EQ(layout.layouts()[0].stride(), 16u);
    EXPECT_EQ(layout.layouts()[0].stepFunction(), MTLVertexStepFunctionPerVertex);
    EXPECT_EQ(layout.layouts()[0].stepRate(), 1u);

    auto unnamed = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                                  "vertex_shader", std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->identifier().has_value());
}

TEST(KQRenderPipelineObject, BlendingSetsSourceOverWithAlphaWeightedBySourceAlpha) {
    KQTestGPU gpu;
    const MTLRenderPipelineColorAttachmentDescriptor untouched;
    auto off = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                              "vertex_shader", std::nullopt, false);
    auto on = KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_sharpen",
                                             "vertex_shader", std::nullopt, true);
    ASSERT_TRUE(off && on);

    // Without blending the attachment carries its pixel format and nothing else.
    const auto& plain = off->renderPipelineState()->colorAttachment();
    EXPECT_EQ(plain.pixelFormat(), MTLPixelFormatBGRA8Unorm);
    EXPECT_FALSE(plain.isBlendingEnabled());
    EXPECT_EQ(plain.rgbBlendOperation(), untouched.rgbBlendOperation());
    EXPECT_EQ(plain.alphaBlendOperation(), untouched.alphaBlendOperation());
    EXPECT_EQ(plain.sourceRGBBlendFactor(), untouched.sourceRGBBlendFactor());
    EXPECT_EQ(plain.sourceAlphaBlendFactor(), untouched.sourceAlphaBlendFactor());
    EXPECT_EQ(plain.destinationRGBBlendFactor(), untouched.destinationRGBBlendFactor());
    EXPECT_EQ(plain.destinationAlphaBlendFactor(), untouched.destinationAlphaBlendFactor());

    const auto& blended = on->renderPipelineState()->colorAttachment();
    EXPECT_EQ(blended.pixelFormat(), MTLPixelFormatBGRA8Unorm);
    EXPECT_TRUE(blended.isBlendingEnabled());
    EXPECT_EQ(blended.rgbBlendOperation(), MTLBlendOperationAdd);
    EXPECT_EQ(blended.alphaBlendOperation(), MTLBlendOperationAdd);
    EXPECT_EQ(blended.sourceRGBBlendFactor(), MTLBlendFactorSourceAlpha);
    EXPECT_EQ(blended.sourceAlphaBlendFactor(), MTLBlendFactorSourceAlpha);
    EXPECT_EQ(blended.destinationRGBBlendFactor(), MTLBlendFactorOneMinusSourceAlpha);
    EXPECT_EQ(blended.destinationAlphaBlendFactor(), MTLBlendFactorOneMinusSourceAlpha);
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

TEST(KQRenderPipelineObject, TheStandardHandlerRaises) {
    KQTestGPU gpu;
    try {
        KQRenderPipelineObject::create(gpu.device, gpu.library, "fragment_shader_x",
                                       "no_such_vertex_function", std::nullopt, false);
        FAIL() << "no exception";
    } catch (const NSInternalInconsistencyException& exception) {
        EXPECT_EQ(exception.fileName(), "KQDrawing/Metal/KQRenderPipelineObject");
        EXPECT_EQ(exception.lineNumber(), 55);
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
