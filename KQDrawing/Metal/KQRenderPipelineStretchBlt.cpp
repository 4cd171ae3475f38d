/*
 * Scales in three passes: horizontally into textureX_, vertically into textureXY_, then sharpened
 * into the target. From 1920 × 1080 to 1280 × 720 the intermediates are 1280 × 1080 and 1280 ×
 * 720. Both outlive the draw, so a later draw from the same source can repeat just the changed
 * parts of each pass. That works only while they match the last source drawn, which drawnSource_
 * and intermediatesCurrent_ record.
 */
#include "KQDrawing/Metal/KQRenderPipelineStretchBlt.h"

#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLPixelFormat.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

namespace {

// These names tie each compiled state to its textures: create tags the states with them and the
// draw loop compares them by content. A state whose name matches none of the three is not drawn.
constexpr const char* kShaderXIdentifier = "ShaderXIdentifier";
constexpr const char* kShaderYIdentifier = "ShaderYIdentifier";
constexpr const char* kShaderSharpenIdentifier = "ShaderSharpenIdentifier";

bool hasSize(const std::shared_ptr<MTLTexture>& texture, NSUInteger width, NSUInteger height) {
    return texture && texture->width() == width && texture->height() == height;
}

// An intermediate that passes both write and read. Null when the device makes none (or there is no
// device); the passes that need it are then skipped.
std::shared_ptr<MTLTexture> newIntermediate(const std::shared_ptr<MTLDevice>& device, NSUInteger width,
                                            NSUInteger height) {
    // The format has to equal the one the pipeline states were compiled for, which is BGRA8Unorm
    // by default in KQRenderPipelineObject::create.
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                               width, height, false);
    descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
    return device ? device->newTextureWithDescriptor(descriptor) : nullptr;
}

} // namespace

std::shared_ptr<KQRenderPipelineStretchBlt>
KQRenderPipelineStretchBlt::create(const std::shared_ptr<MTLDevice>& device,
                                   const std::shared_ptr<MTLLibrary>& library, bool blendingEnabled) {
    // All three are made before any is judged, so that every failure is reported.
    auto x = KQRenderPipelineObject::create(device, library, "fragment_shader_x", "vertex_shader",
                                            kShaderXIdentifier, blendingEnabled);
    auto y = KQRenderPipelineObject::create(device, library, "fragment_shader_y", "vertex_shader",
                                            kShaderYIdentifier, blendingEnabled);
    auto sharpen = KQRenderPipelineObject::create(device, library, "fragment_shader_sharpen", "vertex_shader",
                                                  kShaderSharpenIdentifier, blendingEnabled);
    if (!x || !y || !sharpen) {
        return nullptr;
    }
    // The order in this vector is the drawing order. Each pass reads what the one before it wrote,
    // so x, y and sharpen must stay in this sequence.
    return std::make_shared<KQRenderPipelineStretchBlt>(
        std::vector<std::shared_ptr<KQRenderPipelineObject>>{std::move(x), std::move(y), std::move(sharpen)});
}

void KQRenderPipelineStretchBlt::drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                                                const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                                const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                                const std::shared_ptr<MTLTexture>& sourceTexture,
                                                const std::shared_ptr<MTLTexture>& targetTexture) {
    // Whole damage on both sides makes the full draw the same code as the partial one, so it also
    // refreshes the intermediates that later partial draws build on.
    drawWithDevice(device, vertexBuffer, commandBuffer, sourceTexture, targetTexture, KQMetalDamage::whole(),
                   KQMetalDamage::whole());
}

KQMetalDamage KQRenderPipelineStretchBlt::targetDamageForSourceDamage(const KQMetalDamage& sourceDamage,
                                                                      NSUInteger sourceWidth,
                                                                      NSUInteger sourceHeight,
                                                                      NSUInteger targetWidth,
                                                                      NSUInteger targetHeight) const {
    // One mapping for each pass, with that pass's own input and output size: 1920 × 1080 to 1280 ×
    // 1080, to 1280 × 720, and again 1280 × 720 for the sharpening. The first two steps must agree
    // with damageX and damageXY in the draw. The last keeps the size but still counts, since the
    // sharpen filter reaches neighbouring pixels.
    return sourceDamage.mappedThroughPass(sourceWidth, sourceHeight, targetWidth, sourceHeight)
        .mappedThroughPass(targetWidth, sourceHeight, targetWidth, targetHeight)
        .mappedThroughPass(targetWidth, targetHeight, targetWidth, targetHeight);
}

void KQRenderPipelineStretchBlt::drawWithDevice(const std::shared_ptr<MTLDevice>& device,
                                                const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                                const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                                const std::shared_ptr<MTLTexture>& sourceTexture,
                                                const std::shared_ptr<MTLTexture>& targetTexture,
                                                const KQMetalDamage& sourceDamage,
                                                const KQMetalDamage& targetDamage) {
    // A missing texture counts as 0 × 0 here; the loop below skips a pass that lacks its source or
    // target.
    const NSUInteger sourceWidth = sourceTexture ? sourceTexture->width() : 0;
    const NSUInteger sourceHeight = sourceTexture ? sourceTexture->height() : 0;
    const NSUInteger targetWidth = targetTexture ? targetTexture->width() : 0;
    const NSUInteger targetHeight = targetTexture ? targetTexture->height() : 0;

    // Intermediates live from draw to draw and are remade only when their own size changes; a new one
    // holds nothing yet, and neither does either of them for another source.
    if (!hasSize(textureX_, targetWidth, sourceHeight)) {
        setTextureX(newIntermediate(device, targetWidth, sourceHeight));
    }
    if (!hasSize(textureXY_, targetWidth, targetHeight)) {
        setTextureXY(newIntermediate(device, targetWidth, targetHeight));
    }
    // An expired drawnSource_ locks to null, so a new texture at a freed address is not taken for
    // the one last drawn.
    const bool current = intermediatesCurrent_ && drawnSource_.lock() == sourceTexture;
    const KQMetalDamage damageX =
        current ? sourceDamage.mappedThroughPass(sourceWidth, sourceHeight, targetWidth, sourceHeight)
                : KQMetalDamage::whole();
    const KQMetalDamage damageXY =
        damageX.mappedThroughPass(targetWidth, sourceHeight, targetWidth, targetHeight);
    // If all of textureXY_ is redrawn, a partial targetDamage would leave old pixels beside new
    // ones, so the whole target is drawn. Otherwise the caller's targetDamage is used as given and
    // must cover what the source's change reaches.
    KQMetalDamage damageTarget = damageXY.isWhole() ? KQMetalDamage::whole() : targetDamage;
    // Recorded only after current has been worked out from the previous draw's values; set
    // earlier, any source would look like the last one.
    drawnSource_ = sourceTexture;
    intermediatesCurrent_ = textureX_ && textureXY_ && sourceTexture;

    for (const auto& object : renderPipelineObjects_) {
        if (!object) {
            continue;
        }
        std::shared_ptr<MTLTexture> source;
        std::shared_ptr<MTLTexture> target;
        const KQMetalDamage* damage = nullptr;
        const auto& identifier = object->identifier();
        if (identifier == kShaderXIdentifier) {
            source = sourceTexture;
            target = textureX_;
            damage = &damageX;
        } else if (identifier == kShaderYIdentifier) {
            source = textureX_;
            target = textureXY_;
            damage = &damageXY;
        } else if (identifier == kShaderSharpenIdentifier) {
            source = textureXY_;
            target = targetTexture;
            damage = &damageTarget;
        }
        // An unmatched identifier leaves both textures null and ends here, before the null damage
        // pointer is read.
        if (!source || !target) {
            continue;
        }
        if (damage->isWhole()) {
            KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, source, target, vertexBuffer,
                                                              object->renderPipelineState());
        } else {
            // Each damage is in the pixels of its own pass's target, hence that target's size. A
            // pass that gets no rectangles is not recorded, and its texture keeps the earlier
            // result for the next pass to read.
            KQRenderPipelineRenderer::renderWithCommandBuffer(
                commandBuffer, source, target, vertexBuffer, object->renderPipelineState(),
                damage->scissorRectsForSize(target->width(), target->height()));
        }
    }
}
