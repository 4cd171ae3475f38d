#pragma once
// A way of drawing a source texture into a target texture of any size, in one or more passes: the
// strategy the frame and cursor renderers hold. Implementations encode into the command buffer they
// are given and commit nothing. A pipeline is drawn from the drawing thread only, one draw at a time.
//
// A pipeline may also draw only what changed: given the source's pixels that changed since its last
// draw and the target's pixels to redraw, it redraws those and leaves the rest of the target as it
// was, with the same bytes a whole draw would have given every pixel it redraws. One that cannot tell
// what a change reaches draws everything.

#include "KQDrawing/Metal/KQMetalDamage.h"

#include <memory>

class MTLBuffer;
class MTLCommandBuffer;
class MTLDevice;
class MTLTexture;

class KQRenderPipeline {
public:
    virtual ~KQRenderPipeline() = default;

    // device makes whatever intermediate textures the pipeline needs; vertexBuffer holds the quad
    // that every pass draws.
    virtual void drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                                const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                const std::shared_ptr<MTLTexture>& sourceTexture,
                                const std::shared_ptr<MTLTexture>& targetTexture) = 0;

    // The pixels of a target of that size that a change of sourceDamage in a source of that size
    // reaches, through every pass. Whole for a pipeline that cannot tell.
    virtual KQMetalDamage targetDamageForSourceDamage(const KQMetalDamage& sourceDamage,
                                                      NSUInteger sourceWidth, NSUInteger sourceHeight,
                                                      NSUInteger targetWidth, NSUInteger targetHeight) const {
        (void)sourceDamage, (void)sourceWidth, (void)sourceHeight, (void)targetWidth, (void)targetHeight;
        return KQMetalDamage::whole();
    }

    // Draws what sourceDamage (the source's pixels that changed since this pipeline last drew) and
    // targetDamage (the target's pixels to redraw) need; whole damage on both draws everything.
    virtual void drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                                const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                const std::shared_ptr<MTLTexture>& sourceTexture,
                                const std::shared_ptr<MTLTexture>& targetTexture,
                                const KQMetalDamage& sourceDamage, const KQMetalDamage& targetDamage) {
        (void)sourceDamage, (void)targetDamage;
        drawWithDevice(device, vertexBuffer, commandBuffer, sourceTexture, targetTexture);
    }
};
