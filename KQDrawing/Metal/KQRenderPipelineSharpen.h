#pragma once
// The single-pass pipeline: the source is resampled straight into the target by the sharpen
// function. Draws the frame when the backing scale factor is above 1 and, blended, the cursor.
//
// Owned by the renderer that holds it; drawn from the drawing thread only.

#include "KQDrawing/Metal/KQRenderPipeline.h"

#include <memory>

class KQRenderPipelineObject;
class MTLLibrary;

class KQRenderPipelineSharpen : public KQRenderPipeline {
public:
    // Null when its pipeline state cannot be made.
    static std::shared_ptr<KQRenderPipelineSharpen> create(const std::shared_ptr<MTLDevice>& device,
                                                           const std::shared_ptr<MTLLibrary>& library,
                                                           bool blendingEnabled);

    // Needs no device: it makes no textures.
    void drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                        const std::shared_ptr<MTLBuffer>& vertexBuffer,
                        const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                        const std::shared_ptr<MTLTexture>& sourceTexture,
                        const std::shared_ptr<MTLTexture>& targetTexture) override;

    // One pass: a source change reaches the target through its ratio and the filter's reach, and a
    // partial draw redraws exactly the target's damage (for the blended cursor, each pixel once).
    KQMetalDamage targetDamageForSourceDamage(const KQMetalDamage& sourceDamage, NSUInteger sourceWidth,
                                              NSUInteger sourceHeight, NSUInteger targetWidth,
                                              NSUInteger targetHeight) const override;
    void drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                        const std::shared_ptr<MTLBuffer>& vertexBuffer,
                        const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                        const std::shared_ptr<MTLTexture>& sourceTexture,
                        const std::shared_ptr<MTLTexture>& targetTexture, const KQMetalDamage& sourceDamage,
                        const KQMetalDamage& targetDamage) override;

    const std::shared_ptr<KQRenderPipelineObject>& renderPipelineObject() const {
        return renderPipelineObject_;
    }

    // Use create; public only so that make_shared can reach it.
    explicit KQRenderPipelineSharpen(std::shared_ptr<KQRenderPipelineObject> renderPipelineObject)
        : renderPipelineObject_(std::move(renderPipelineObject)) {}

private:
    std::shared_ptr<KQRenderPipelineObject> renderPipelineObject_;
};
