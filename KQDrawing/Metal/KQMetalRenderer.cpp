#include "KQDrawing/Metal/KQMetalRenderer.h"

#include "KQDrawing/Metal/KQMetalRegion.h"
#include "Platform/KQFoundation/KQFoundation.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

// The frame texture's pixel-format code: BGRA8Unorm, the layout of the host's buffer.
constexpr NSUInteger kFramePixelFormatCode = 0;
// Every copy reads 4 bytes a pixel; a buffer of another depth would be read past its rows.
constexpr NSUInteger kFrameBitsPerPixel = 32;

// Whether the rows the host describes can lie in memory at all: (height − 1) × bytesPerRow +
// width × 4 bytes from the buffer's start, within what a pointer can reach. Past that the address
// of every row after the first wraps, and no host memory can back it.
bool rowsFitInMemory(CGSize bufferSize, NSUInteger bytesPerRow) {
    const MTLRegion whole = KQMetalRegionForSize(bufferSize);
    if (whole.size.width == 0 || whole.size.height == 0) {
        return true; // nothing of such a buffer is ever read
    }
    NSUInteger rows = 0;
    NSUInteger lastRow = 0;
    NSUInteger span = 0;
    return !__builtin_mul_overflow(whole.size.height - 1, bytesPerRow, &rows) &&
           !__builtin_mul_overflow(whole.size.width, NSUInteger{4}, &lastRow) &&
           !__builtin_add_overflow(rows, lastRow, &span) && span <= static_cast<NSUInteger>(PTRDIFF_MAX);
}

} // namespace

std::shared_ptr<KQMetalRenderer>
KQMetalRenderer::create(std::shared_ptr<MTLDevice> device,
                        std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory,
                        std::shared_ptr<KQRenderPipelineFactory> renderPipelineFactory) {
    return std::shared_ptr<KQMetalRenderer>(new KQMetalRenderer(
        std::move(device), std::move(vertexBufferFactory), std::move(renderPipelineFactory)));
}

KQMetalRenderer::KQMetalRenderer(std::shared_ptr<MTLDevice> device,
                                 std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory,
                                 std::shared_ptr<KQRenderPipelineFactory> renderPipelineFactory)
    : renderPipelineFactory_(std::move(renderPipelineFactory)),
      vertexBufferFactory_(std::move(vertexBufferFactory)), device_(std::move(device)) {}

void KQMetalRenderer::updateTextureInFrame(CGRect frame, const void* buffer, CGSize bufferSize,
                                           NSUInteger bytesPerRow, NSUInteger bitsPerPixel,
                                           const std::function<bool()>& lockCallback,
                                           const std::function<void()>& unlockCallback) {
    if (!lockCallback || !unlockCallback) {
        return;
    }
    if (!lockCallback()) {
        return;
    }
    if (bitsPerPixel == kFrameBitsPerPixel && rowsFitInMemory(bufferSize, bytesPerRow)) {
        uploadLocked(frame, buffer, bufferSize, bytesPerRow, bitsPerPixel);
    }
    unlockCallback();
}

void KQMetalRenderer::uploadLocked(CGRect frame, const void* buffer, CGSize bufferSize,
                                   NSUInteger bytesPerRow, NSUInteger bitsPerPixel) {
    CGSize current = textureSize();
    // Negated equality, so that a NaN on either side counts as a change.
    if (!(current.width == bufferSize.width) || !(current.height == bufferSize.height)) {
        texture_ = KQMetalTexture::create(device_, buffer, bytesPerRow, bufferSize, kFramePixelFormatCode);
        ++textureGeneration_;
        if (texture_ && vertexBufferFactory_) {
            texture_->setVertexBuffer(vertexBufferFactory_->defaultVertexBuffer());
            if (!texture_->vertexBuffer()) {
                // A texture without its quad never draws, and at the same size it would never be
                // remade: without it the next update tries both again.
                texture_ = nullptr;
            }
        }
    }

    CGRect upload = KQCGIntegralRectWithMaxiumum(frame, bufferSize);
    if (buffer == nullptr || !texture_ || !KQMetalIsValidBufferRect(upload)) {
        return;
    }
    // Unsigned 64-bit arithmetic throughout; the upload rectangle lies inside the buffer, so the
    // offset does too. The region's origin is the rectangle's minimum x and y in pixels.
    const MTLRegion region = KQMetalRegionForRect(upload);
    NSUInteger offset = region.origin.y * bytesPerRow + region.origin.x * (bitsPerPixel / 8);
    const auto* source = static_cast<const std::uint8_t*>(buffer) + offset;
    texture_->replaceRegion(region, source, bytesPerRow);
}

bool KQMetalRenderer::drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                            const std::shared_ptr<MTLTexture>& targetTexture,
                                            double backingScaleFactor) {
    return drawWithCommandBuffer(commandBuffer, targetTexture, backingScaleFactor, KQMetalDamage::whole(),
                                 KQMetalDamage::whole());
}

bool KQMetalRenderer::prepareRenderPipelineForScaleFactor(double backingScaleFactor) {
    // Written so that a NaN difference counts as a change.
    if (std::fabs(backingScaleFactor_ - backingScaleFactor) < DBL_EPSILON) {
        return false;
    }
    backingScaleFactor_ = backingScaleFactor;
    renderPipeline_ = renderPipelineFactory_
                          ? renderPipelineFactory_->renderPipelineWithScalingFactor(backingScaleFactor, false)
                          : nullptr;
    return true;
}

KQMetalDamage KQMetalRenderer::targetDamageForSourceDamage(const KQMetalDamage& sourceDamage,
                                                           NSUInteger targetWidth,
                                                           NSUInteger targetHeight) const {
    const std::shared_ptr<MTLTexture> source = texture_ ? texture_->rawTexture() : nullptr;
    if (!source || !renderPipeline_) {
        return KQMetalDamage::whole();
    }
    return renderPipeline_->targetDamageForSourceDamage(sourceDamage, source->width(), source->height(),
                                                        targetWidth, targetHeight);
}

bool KQMetalRenderer::drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                            const std::shared_ptr<MTLTexture>& targetTexture,
                                            double backingScaleFactor, const KQMetalDamage& sourceDamage,
                                            const KQMetalDamage& targetDamage) {
    // Held for the whole draw, whatever an update does to the frame texture meanwhile.
    std::shared_ptr<KQMetalTexture> texture = texture_;
    std::shared_ptr<MTLTexture> sourceTexture = texture ? texture->rawTexture() : nullptr;
    std::shared_ptr<MTLBuffer> vertexBuffer = texture ? texture->vertexBuffer() : nullptr;
    if (!sourceTexture || !vertexBuffer) {
        return false;
    }
    prepareRenderPipelineForScaleFactor(backingScaleFactor);
    if (std::shared_ptr<KQRenderPipeline> pipeline = renderPipeline_) {
        pipeline->drawWithDevice(device_, vertexBuffer, commandBuffer, sourceTexture, targetTexture,
                                 sourceDamage, targetDamage);
    }
    return true;
}

void KQMetalRenderer::reset() {
    texture_ = nullptr;
    ++textureGeneration_;
}

CGSize KQMetalRenderer::textureSize() const {
    return texture_ ? texture_->size() : CGSizeZero;
}
