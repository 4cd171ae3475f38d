/*
 * Draws the source into the target in one pass with a single compiled state. A whole draw goes
 * straight to the renderer; a partial one turns the target's damage into scissor rectangles first.
 * No pixels are kept between draws, so the source's damage matters only beforehand, when
 * targetDamageForSourceDamage tells the caller which target pixels a change reaches.
 */
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"

#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"
#include "Platform/Metal/MTLTexture.h"

std::shared_ptr<KQRenderPipelineSharpen>
KQRenderPipelineSharpen::create(const std::shared_ptr<MTLDevice>& device,
                                const std::shared_ptr<MTLLibrary>& library, bool blendingEnabled) {
    // No identifier is given: with a single pass there is nothing to tell apart by name.
    auto object = KQRenderPipelineObject::create(device, library, "fragment_shader_sharpen", "vertex_shader",
                                                 std::nullopt, blendingEnabled);
    if (!object) {
        return nullptr;
    }
    return std::make_shared<KQRenderPipelineSharpen>(std::move(object));
}

void KQRenderPipelineSharpen::drawWithDevice(const std::shared_ptr<MTLDevice>& /*device*/,
                                             const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                             const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                             const std::shared_ptr<MTLTexture>& sourceTexture,
                                             const std::shared_ptr<MTLTexture>& targetTexture) {
    KQRenderPipelineRenderer::renderWithCommandBuffer(
        commandBuffer, sourceTexture, targetTexture, vertexBuffer,
        renderPipelineObject_ ? renderPipelineObject_->renderPipelineState() : nullptr);
}

KQMetalDamage KQRenderPipelineSharpen::targetDamageForSourceDamage(const KQMetalDamage& sourceDamage,
                                                                   NSUInteger sourceWidth,
                                                                   NSUInteger sourceHeight,
                                                                   NSUInteger targetWidth,
                                                                   NSUInteger targetHeight) const {
    // One mapping for one pass, straight from source size to target size. The stretch pipeline
    // chains three of these.
    return sourceDamage.mappedThroughPass(sourceWidth, sourceHeight, targetWidth, targetHeight);
}

void KQRenderPipelineSharpen::drawWithDevice(const std::shared_ptr<MTLDevice>& /*device*/,
                                             const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                             const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                             const std::shared_ptr<MTLTexture>& sourceTexture,
                                             const std::shared_ptr<MTLTexture>& targetTexture,
                                             const KQMetalDamage& /*sourceDamage*/,
                                             const KQMetalDamage& targetDamage) {
    // The target's width and height are read further down, so a missing target has to end the draw
    // here.
    if (!targetTexture) {
        return;
    }
    if (targetDamage.isWhole()) {
        // The null device does no harm, because the overload it reaches ignores that argument.
        drawWithDevice(nullptr, vertexBuffer, commandBuffer, sourceTexture, targetTexture);
        return;
    }
    // The pass samples the source texture afresh, so sourceDamage has nothing to add. The caller
    // must already have put into targetDamage the pixels that the source's change reaches; those
    // left out keep their old bytes. When the damage yields no rectangles, the renderer records no
    // pass.
    KQRenderPipelineRenderer::renderWithCommandBuffer(
        commandBuffer, sourceTexture, targetTexture, vertexBuffer,
        renderPipelineObject_ ? renderPipelineObject_->renderPipelineState() : nullptr,
        targetDamage.scissorRectsForSize(targetTexture->width(), targetTexture->height()));
}
