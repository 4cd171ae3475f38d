#include "KQDrawing/Metal/KQMetalCursorRenderer.h"

#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

// Cursor textures are RGBA8Unorm: the image's bytes go in as they come out of the bitmap.
constexpr NSUInteger kCursorPixelFormatCode = 1;

} // namespace

KQMetalCursorRenderer::KQMetalCursorRenderer(std::shared_ptr<MTLDevice> device,
                                             std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory)
    : device_(std::move(device)), vertexBufferFactory_(std::move(vertexBufferFactory)) {}

std::shared_ptr<KQMetalCursorRenderer>
KQMetalCursorRenderer::create(const std::shared_ptr<MTLDevice>& device,
                              const std::shared_ptr<KQVertexBufferFactory>& vertexBufferFactory,
                              const std::shared_ptr<KQRenderPipelineFactory>& renderPipelineFactory) {
    std::shared_ptr<KQMetalCursorRenderer> renderer(new KQMetalCursorRenderer(device, vertexBufferFactory));
    if (renderPipelineFactory) {
        renderer->setRenderPipeline(renderPipelineFactory->cursorRenderPipelineWithBlendingEnabled(true));
        // Only beside a blended pipeline, so that a library that cannot make one is reported once.
        auto resample = renderer->renderPipeline()
                            ? KQRenderPipelineObject::create(device, renderPipelineFactory->library(),
                                                             "fragment_shader_sharpen", "vertex_shader",
                                                             std::nullopt, false, MTLPixelFormatRGBA8Unorm)
                            : nullptr;
        if (resample) {
            renderer->resampled_ =
                KQMetalResampledCursor::create(device, vertexBufferFactory, std::move(resample));
        }
    }
    return renderer;
}

void KQMetalCursorRenderer::updateCursorTextureForImage(const std::shared_ptr<NSImage>& image,
                                                        CGRect cursorFrame, CGSize textureSize) {
    // An equal image has the same size and pixels as the one the texture holds: nothing to upload.
    // The texture is asked for too, so that a caller who dropped it through the setter gets a new one.
    const bool sameImage = image && lastCursorImage_ && cursorTexture_ && image->isEqualTo(lastCursorImage_);
    if (!sameImage) {
        const CGSize imageSize = image ? image->size() : CGSizeZero;
        const CGSize currentSize = cursorTexture_ ? cursorTexture_->size() : CGSizeZero;
        if (!CGSizeEqualToSize(imageSize, currentSize)) {
            reset();
        }
        if (cursorTexture_) {
            if (!cursorTexture_->replaceRegionWithImage(image)) {
                reset();
                return;
            }
            ++generation_;
            if (resampled_) {
                resampled_->clear();
            }
        } else {
            setCursorTexture(KQMetalImageTexture::create(device_, image, kCursorPixelFormatCode));
            if (!cursorTexture_) {
                reset();
                return;
            }
        }
    }
    setLastCursorImage(image);
    lastCursorFrame_ = cursorFrame;
    place(textureSize);
}

void KQMetalCursorRenderer::updateCursorPlacementForTextureSize(CGSize textureSize) {
    // Compared exactly, a NaN always differing: the quad depends on nothing else.
    if (!cursorTexture_ || !lastCursorImage_ ||
        (placedTextureSize_.width == textureSize.width && placedTextureSize_.height == textureSize.height)) {
        return;
    }
    place(textureSize);
}

void KQMetalCursorRenderer::place(CGSize textureSize) {
    placedTextureSize_ = textureSize;
    // Let go of first, so that the quad is rewritten in place when no pass still holds it: a cursor
    // that moves at every frame then makes no buffer.
    cursorTexture_->setVertexBuffer(nullptr);
    cursorTexture_->setVertexBuffer(
        vertexBufferFactory_ ? vertexBufferFactory_->vertexBufferWithInnerFrame(
                                   placedQuads_, lastCursorFrame_, textureSize, CGRectMake(0, 0, 1, 1))
                             : nullptr);
}

void KQMetalCursorRenderer::drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                                  const std::shared_ptr<MTLTexture>& targetTexture) {
    draw(commandBuffer, targetTexture, nullptr);
}

void KQMetalCursorRenderer::drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                                  const std::shared_ptr<MTLTexture>& targetTexture,
                                                  const KQMetalDamage& damage) {
    draw(commandBuffer, targetTexture, &damage);
}

void KQMetalCursorRenderer::draw(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                 const std::shared_ptr<MTLTexture>& targetTexture,
                                 const KQMetalDamage* damage) {
    const auto cursor = texture();
    if (!cursor || !cursor->rawTexture() || !cursor->vertexBuffer() || !renderPipeline_ ||
        (damage && damage->isEmpty())) {
        return;
    }
    std::shared_ptr<MTLTexture> source = cursor->rawTexture();
    std::shared_ptr<MTLBuffer> quad = cursor->vertexBuffer();
    if (resampled_ && targetTexture) {
        const NSUInteger width = targetTexture->width();
        const NSUInteger height = targetTexture->height();
        const auto placement = KQMetalResampledCursor::placementFor(
            lastCursorFrame_, placedTextureSize_, source->width(), source->height(), width, height);
        if (placement) {
            // Anything missing on the way (no texture, no quad) leaves the cursor drawn from its image.
            KQMetalResampledCursor::Visible visible;
            if (auto kept =
                    resampled_->textureFor(commandBuffer, source, generation_, *placement, &visible)) {
                if (visible.isEmpty()) {
                    return; // clear throughout: blending it changes nothing
                }
                if (auto blit = blitQuad(*placement, visible, width, height)) {
                    source = std::move(kept);
                    quad = std::move(blit);
                }
            }
        }
    }
    if (damage) {
        renderPipeline_->drawWithDevice(device_, quad, commandBuffer, source, targetTexture,
                                        KQMetalDamage::whole(), *damage);
    } else {
        renderPipeline_->drawWithDevice(device_, quad, commandBuffer, source, targetTexture);
    }
}

std::shared_ptr<MTLBuffer> KQMetalCursorRenderer::blitQuad(const KQMetalResampledCursor::Placement& placement,
                                                           const KQMetalResampledCursor::Visible& visible,
                                                           NSUInteger width, NSUInteger height) {
    const std::int64_t key[] = {placement.column,
                                placement.row,
                                static_cast<std::int64_t>(placement.width),
                                static_cast<std::int64_t>(placement.height),
                                static_cast<std::int64_t>(visible.x0),
                                static_cast<std::int64_t>(visible.y0),
                                static_cast<std::int64_t>(visible.x1),
                                static_cast<std::int64_t>(visible.y1),
                                static_cast<std::int64_t>(width),
                                static_cast<std::int64_t>(height)};
    static_assert(sizeof key == sizeof blitKey_, "the key of the kept quad");
    if (blitQuad_ && std::equal(std::begin(key), std::end(key), std::begin(blitKey_))) {
        return blitQuad_;
    }
    if (!vertexBufferFactory_) {
        return nullptr;
    }
    // Whole pixels in the target's own space (origin bottom-left), so that each pixel's centre maps
    // to the centre of one texel; only the visible part of the texture, whose clear rows and columns
    // would cost a pass its spans and blends for nothing.
    const double h = static_cast<double>(height);
    const double textureWidth = static_cast<double>(placement.width);
    const double textureHeight = static_cast<double>(placement.height);
    const double x0 = static_cast<double>(visible.x0);
    const double y0 = static_cast<double>(visible.y0);
    const double x1 = static_cast<double>(visible.x1);
    const double y1 = static_cast<double>(visible.y1);
    blitQuad_.reset();
    blitQuad_ = vertexBufferFactory_->vertexBufferWithInnerFrame(
        blitQuads_,
        CGRectMake(static_cast<double>(placement.column) + x0, h - static_cast<double>(placement.row) - y1,
                   x1 - x0, y1 - y0),
        CGSizeMake(static_cast<double>(width), h),
        CGRectMake(x0 / textureWidth, y0 / textureHeight, (x1 - x0) / textureWidth,
                   (y1 - y0) / textureHeight));
    std::copy(std::begin(key), std::end(key), std::begin(blitKey_));
    return blitQuad_;
}

KQMetalDamage::Rect KQMetalCursorRenderer::cursorRectForTargetSize(NSUInteger targetWidth,
                                                                   NSUInteger targetHeight) const {
    const double frameWidth = placedTextureSize_.width;
    const double frameHeight = placedTextureSize_.height;
    if (!cursorTexture_ || !cursorTexture_->vertexBuffer()) {
        return {};
    }
    if (!(frameWidth > 0.0) || !(frameHeight > 0.0)) {
        // Placed in a space whose quad mirrors or is degenerate: wherever it lands, it is inside.
        return KQMetalDamage::Rect{0, 0, static_cast<std::int64_t>(targetWidth),
                                   static_cast<std::int64_t>(targetHeight)};
    }
    const CGRect frame = CGRectStandardize(lastCursorFrame_);
    const double sx = static_cast<double>(targetWidth) / frameWidth;
    const double sy = static_cast<double>(targetHeight) / frameHeight;
    double x0 = CGRectGetMinX(frame) * sx;
    double x1 = CGRectGetMaxX(frame) * sx;
    // The frame's y grows upward from its bottom edge; the target's rows count down from the top.
    double y0 = (frameHeight - CGRectGetMaxY(frame)) * sy;
    double y1 = (frameHeight - CGRectGetMinY(frame)) * sy;
    if (x1 < x0) {
        std::swap(x0, x1);
    }
    if (y1 < y0) {
        std::swap(y0, y1);
    }
    const double w = static_cast<double>(targetWidth);
    const double h = static_cast<double>(targetHeight);
    // A quad covers the pixels whose centres it holds; a pixel more each side leaves room for the
    // rounding of its corners to the device's sub-pixel grid.
    x0 = std::clamp(std::floor(x0) - 1.0, 0.0, w);
    x1 = std::clamp(std::ceil(x1) + 1.0, 0.0, w);
    y0 = std::clamp(std::floor(y0) - 1.0, 0.0, h);
    y1 = std::clamp(std::ceil(y1) + 1.0, 0.0, h);
    if (!(x0 < x1) || !(y0 < y1)) {
        return {};
    }
    return KQMetalDamage::Rect{static_cast<std::int64_t>(x0), static_cast<std::int64_t>(y0),
                               static_cast<std::int64_t>(x1), static_cast<std::int64_t>(y1)};
}

void KQMetalCursorRenderer::setCursorTexture(std::shared_ptr<KQMetalImageTexture> cursorTexture) {
    cursorTexture_ = std::move(cursorTexture);
    ++generation_;
    if (resampled_) {
        resampled_->clear();
    }
}

void KQMetalCursorRenderer::reset() {
    setCursorTexture(nullptr);
    setLastCursorImage(nullptr);
    lastCursorFrame_ = CGRectZero;
    placedTextureSize_ = CGSizeZero;
}
