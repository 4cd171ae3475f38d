#pragma once
// The three-pass pipeline: a horizontal stretch of the source into textureX (target width x source
// height), a vertical stretch of that into textureXY (target size), and a sharpen pass of that into
// the target. Draws the frame when the backing scale factor is 1 or less.
//
// The two intermediates belong to the pipeline: made on the first draw, kept while their sizes hold,
// remade each on its own when its size changes. Owned by the renderer that holds it; drawn from the
// drawing thread only, one draw at a time.

#include "KQDrawing/Metal/KQRenderPipeline.h"

#include <memory>
#include <vector>

class KQRenderPipelineObject;
class MTLLibrary;

class KQRenderPipelineStretchBlt : public KQRenderPipeline {
public:
    // Makes the three pipeline objects, every one even after a failure so that each failure is
    // reported; null unless all three exist.
    static std::shared_ptr<KQRenderPipelineStretchBlt> create(const std::shared_ptr<MTLDevice>& device,
                                                              const std::shared_ptr<MTLLibrary>& library,
                                                              bool blendingEnabled);

    // A pass whose source or target is missing (an intermediate the device did not make) is skipped;
    // the others still run.
    void drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                        const std::shared_ptr<MTLBuffer>& vertexBuffer,
                        const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                        const std::shared_ptr<MTLTexture>& sourceTexture,
                        const std::shared_ptr<MTLTexture>& targetTexture) override;

    // A source change reaches textureX through the horizontal ratio, textureXY through the vertical
    // one, and the target as textureXY's damage widened by the sharpen pass's own reach.
    KQMetalDamage targetDamageForSourceDamage(const KQMetalDamage& sourceDamage, NSUInteger sourceWidth,
                                              NSUInteger sourceHeight, NSUInteger targetWidth,
                                              NSUInteger targetHeight) const override;
    // The intermediates are brought up to date over what sourceDamage reaches in each, everywhere
    // when they are new or the source is another texture than at the last draw; the target is
    // redrawn over targetDamage, and everywhere when textureXY was redrawn everywhere.
    void drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                        const std::shared_ptr<MTLBuffer>& vertexBuffer,
                        const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                        const std::shared_ptr<MTLTexture>& sourceTexture,
                        const std::shared_ptr<MTLTexture>& targetTexture, const KQMetalDamage& sourceDamage,
                        const KQMetalDamage& targetDamage) override;

    // The passes X, Y and sharpen, in this order.
    const std::vector<std::shared_ptr<KQRenderPipelineObject>>& renderPipelineObjects() const {
        return renderPipelineObjects_;
    }
    const std::shared_ptr<MTLTexture>& textureX() const { return textureX_; }
    void setTextureX(std::shared_ptr<MTLTexture> texture) {
        textureX_ = std::move(texture);
        intermediatesCurrent_ = false;
    }
    const std::shared_ptr<MTLTexture>& textureXY() const { return textureXY_; }
    void setTextureXY(std::shared_ptr<MTLTexture> texture) {
        textureXY_ = std::move(texture);
        intermediatesCurrent_ = false;
    }

    // Use create; public only so that make_shared can reach it.
    explicit KQRenderPipelineStretchBlt(
        std::vector<std::shared_ptr<KQRenderPipelineObject>> renderPipelineObjects)
        : renderPipelineObjects_(std::move(renderPipelineObjects)) {}

private:
    std::vector<std::shared_ptr<KQRenderPipelineObject>> renderPipelineObjects_;
    std::shared_ptr<MTLTexture> textureX_;
    std::shared_ptr<MTLTexture> textureXY_;
    // The source of the last draw, and whether the intermediates hold all of what it gave them.
    std::weak_ptr<MTLTexture> drawnSource_;
    bool intermediatesCurrent_ = false;
};
