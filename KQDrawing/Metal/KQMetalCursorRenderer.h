#pragma once
// The cursor overlay: keeps the host's current cursor image in an RGBA texture and draws it,
// alpha-blended source-over, on top of the frame image already in a target.
//
// Each update decides what the texture needs: nothing for an image equal to the last one, an
// in-place refill for another image of the texture's size, otherwise a new texture. The quad that
// places the cursor is made on every update from that update's cursor rectangle (frame-image pixels,
// origin bottom-left) and frame size, and stays until the next update. Any update that fails leaves
// the renderer empty, so a stale cursor is never drawn. The blended pipeline is compiled once, here.
//
// Owned by the renderer controller. No locks and no atomic fields: at most one operation at a time,
// from whichever thread the controller uses for it.

#include "KQDrawing/Metal/KQMetalImageTexture.h"
#include "KQDrawing/Metal/KQMetalTexture.h"
#include "KQDrawing/Metal/KQRenderPipeline.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"

#include <memory>

class KQMetalCursorRenderer {
public:
    // Asks the pipeline factory for the blended cursor pipeline at once and keeps whatever it answers;
    // without a pipeline, updates still work and drawing does nothing. The factory is not kept.
    static std::shared_ptr<KQMetalCursorRenderer>
    create(const std::shared_ptr<MTLDevice>& device,
           const std::shared_ptr<KQVertexBufferFactory>& vertexBufferFactory,
           const std::shared_ptr<KQRenderPipelineFactory>& renderPipelineFactory);

    KQMetalCursorRenderer(const KQMetalCursorRenderer&) = delete;
    KQMetalCursorRenderer& operator=(const KQMetalCursorRenderer&) = delete;

    // Takes the cursor image (null for none), its rectangle in frame-image pixels and the frame
    // image's size (0 × 0 while there is none: the cursor is then kept but not drawn until an update
    // with a usable size).
    void updateCursorTextureForImage(const std::shared_ptr<NSImage>& image, CGRect cursorFrame,
                                     CGSize textureSize);

    // Encodes at most one blended pass of the cursor into the target; commits nothing.
    void drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                               const std::shared_ptr<MTLTexture>& targetTexture);

    // Drops the texture and the last image; the cursor stays undrawn until the next update.
    void reset();

    // The cursor texture seen as the base wrapper; null while empty.
    std::shared_ptr<KQMetalTexture> texture() const { return cursorTexture_; }

    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<KQVertexBufferFactory>& vertexBufferFactory() const { return vertexBufferFactory_; }
    const std::shared_ptr<KQRenderPipeline>& renderPipeline() const { return renderPipeline_; }
    void setRenderPipeline(std::shared_ptr<KQRenderPipeline> renderPipeline) {
        renderPipeline_ = std::move(renderPipeline);
    }
    const std::shared_ptr<KQMetalImageTexture>& cursorTexture() const { return cursorTexture_; }
    void setCursorTexture(std::shared_ptr<KQMetalImageTexture> cursorTexture) {
        cursorTexture_ = std::move(cursorTexture);
    }
    const std::shared_ptr<NSImage>& lastCursorImage() const { return lastCursorImage_; }
    void setLastCursorImage(std::shared_ptr<NSImage> lastCursorImage) {
        lastCursorImage_ = std::move(lastCursorImage);
    }

private:
    KQMetalCursorRenderer(std::shared_ptr<MTLDevice> device,
                          std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory);

    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory_;
    std::shared_ptr<KQRenderPipeline> renderPipeline_;
    std::shared_ptr<KQMetalImageTexture> cursorTexture_;
    std::shared_ptr<NSImage> lastCursorImage_;
};
