/*
 * Picks the drawing strategy for a scale factor and builds it from the held device and library. A
 * factor of 2.0 gives the sharpen pipeline and 1.0 the stretch one; a null from either create is
 * passed on.
 */
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"

#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQRenderPipelineStretchBlt.h"

std::shared_ptr<KQRenderPipelineFactory>
KQRenderPipelineFactory::create(std::shared_ptr<MTLDevice> device, std::shared_ptr<MTLLibrary> library) {
    return std::make_shared<KQRenderPipelineFactory>(std::move(device), std::move(library));
}

std::shared_ptr<KQRenderPipeline>
KQRenderPipelineFactory::renderPipelineWithScalingFactor(double scalingFactor, bool blendingEnabled) const {
    // A display denser than the source's pixels takes one pass; anything else, NaN included, three.
    if (scalingFactor > 1.0) {
        return KQRenderPipelineSharpen::create(device_, library_, blendingEnabled);
    }
    return KQRenderPipelineStretchBlt::create(device_, library_, blendingEnabled);
}

std::shared_ptr<KQRenderPipelineSharpen>
KQRenderPipelineFactory::cursorRenderPipelineWithBlendingEnabled(bool blendingEnabled) const {
    // The concrete type is returned, so the caller also reaches renderPipelineObject, which the
    // base class lacks.
    return KQRenderPipelineSharpen::create(device_, library_, blendingEnabled);
}
