#include "KQDrawing/Metal/KQMetalCursorRenderer.h"

#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"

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
    cursorTexture_->setVertexBuffer(
        vertexBufferFactory_ ? vertexBufferFactory_->vertexBufferWithInnerFrame(lastCursorFrame_, textureSize)
                             : nullptr);
}

void KQMetalCursorRenderer::drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                                  const std::shared_ptr<MTLTexture>& targetTexture) {
    const auto cursor = texture();
    if (!cursor || !cursor->rawTexture() || !cursor->vertexBuffer() || !renderPipeline_) {
        return;
    }
    renderPipeline_->drawWithDevice(device_, cursor->vertexBuffer(), commandBuffer, cursor->rawTexture(),
                                    targetTexture);
}

void KQMetalCursorRenderer::reset() {
    setCursorTexture(nullptr);
    setLastCursorImage(nullptr);
    lastCursorFrame_ = CGRectZero;
    placedTextureSize_ = CGSizeZero;
}
