#include "KQDrawing/Metal/KQRenderPipelineObject.h"

#include "Platform/Foundation/NSAssertionHandler.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLPixelFormat.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/MTLVertexDescriptor.h"

namespace {

// Where a failed compilation is reported from: this module and the line the report has always
// carried, so that reports stay comparable across versions.
constexpr const char* kReportMethod =
    "initWithDevice:library:fragmentFunctionName:vertexFunctionName:identifier:blendingEnabled:";
constexpr const char* kReportFile = "KQDrawing/Metal/KQRenderPipelineObject";
constexpr NSInteger kReportLine = 55;

// The KQVertex record: position then texture coordinate, two floats each, one buffer at index 0.
std::shared_ptr<MTLVertexDescriptor> quadVertexDescriptor() {
    auto descriptor = MTLVertexDescriptor::vertexDescriptor();
    descriptor->attributes()[0].setFormat(MTLVertexFormatFloat2);
    descriptor->attributes()[0].setOffset(0);
    descriptor->attributes()[0].setBufferIndex(0);
    descriptor->attributes()[1].setFormat(MTLVertexFormatFloat2);
    descriptor->attributes()[1].setOffset(8);
    descriptor->attributes()[1].setBufferIndex(0);
    descriptor->layouts()[0].setStepRate(1);
    descriptor->layouts()[0].setStepFunction(MTLVertexStepFunctionPerVertex);
    descriptor->layouts()[0].setStride(16);
    return descriptor;
}

} // namespace

std::shared_ptr<KQRenderPipelineObject> KQRenderPipelineObject::create(
    const std::shared_ptr<MTLDevice>& device, const std::shared_ptr<MTLLibrary>& library,
    const std::string& fragmentFunctionName, const std::string& vertexFunctionName,
    std::optional<std::string> identifier, bool blendingEnabled, NSUInteger pixelFormat) {
    auto vertexDescriptor = quadVertexDescriptor();

    auto descriptor = MTLRenderPipelineDescriptor::create();
    // A name the library lacks leaves its function unset; the device then says what that means.
    descriptor->setFragmentFunction(library ? library->newFunctionWithName(fragmentFunctionName) : nullptr);
    descriptor->setVertexFunction(library ? library->newFunctionWithName(vertexFunctionName) : nullptr);
    descriptor->setVertexDescriptor(vertexDescriptor);
    auto& attachment = descriptor->colorAttachments()[0];
    attachment.setPixelFormat(pixelFormat);
    if (blendingEnabled) {
        // Source-over with straight alpha; the alpha channel is weighted by source alpha as well.
        attachment.setBlendingEnabled(true);
        attachment.setRgbBlendOperation(MTLBlendOperationAdd);
        attachment.setAlphaBlendOperation(MTLBlendOperationAdd);
        attachment.setSourceRGBBlendFactor(MTLBlendFactorSourceAlpha);
        attachment.setSourceAlphaBlendFactor(MTLBlendFactorSourceAlpha);
        attachment.setDestinationRGBBlendFactor(MTLBlendFactorOneMinusSourceAlpha);
        attachment.setDestinationAlphaBlendFactor(MTLBlendFactorOneMinusSourceAlpha);
    }

    std::shared_ptr<NSError> error;
    auto state = device ? device->newRenderPipelineStateWithDescriptor(descriptor, &error) : nullptr;

    auto object = std::make_shared<KQRenderPipelineObject>();
    if (error) {
        // The standard handler throws; one that returns lets construction go on, and then only the
        // state decides the outcome.
        NSAssertionHandler::currentHandler()->handleFailureInMethod(kReportMethod, object.get(), kReportFile,
                                                                    kReportLine, error->description());
    }
    if (!state) {
        return nullptr;
    }
    object->renderPipelineState_ = std::move(state);
    object->identifier_ = std::move(identifier);
    return object;
}
