#pragma once
// The cursor overlay: keeps the host's current cursor image in an RGBA texture and draws it,
// alpha-blended source-over, on top of the frame image already in a target.
//
// Each update decides what the texture needs: nothing for an image equal to the last one, an
// in-place refill for another image of the texture's size, otherwise a new texture. The quad that
// places the cursor is written on every update from that update's cursor rectangle (frame-image
// pixels, origin bottom-left) and frame size. The rectangle is kept with the image, so that when the frame
// image takes another size (or first gets one: servers send their cursor before any pixels) the
// cursor is placed again without the host sending it anew. The quads are rewritten in place once no
// pass holds them any more, so that a moving cursor makes no buffer. Any update that fails leaves the
// renderer empty, so a stale cursor is never drawn. The blended pipeline is compiled once, here, and beside
// it one that does not blend, with which a cursor drawn at any ratio but 1:1 is resampled once per image,
// size and sub-pixel phase into a kept texture (KQMetalResampledCursor); each draw then blends that texture
// 1:1.
//
// Owned by the renderer controller. No locks and no atomic fields: at most one operation at a time,
// from whichever thread the controller uses for it.

#include "KQDrawing/Metal/KQMetalImageTexture.h"
#include "KQDrawing/Metal/KQMetalResampledCursor.h"
#include "KQDrawing/Metal/KQMetalTexture.h"
#include "KQDrawing/Metal/KQRenderPipeline.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"

#include <cstdint>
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
    // image's size (0 × 0 while there is none: the cursor is then kept but not drawn until it is
    // placed in a usable size).
    void updateCursorTextureForImage(const std::shared_ptr<NSImage>& image, CGRect cursorFrame,
                                     CGSize textureSize);

    // Places the kept cursor again, at its last rectangle, in a frame image of this size; does nothing
    // when the cursor was last placed in a frame of exactly this size, or when there is no cursor. No
    // upload: only the quad is made anew.
    void updateCursorPlacementForTextureSize(CGSize textureSize);

    // Encodes at most one blended pass of the cursor into the target; commits nothing.
    void drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                               const std::shared_ptr<MTLTexture>& targetTexture);

    // The same pass drawn only over the damage, each of its pixels blended once.
    void drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                               const std::shared_ptr<MTLTexture>& targetTexture, const KQMetalDamage& damage);

    // The pixels of a target of that size that a draw blends the cursor into: its placed rectangle
    // scaled from the frame size it was placed in, rounded outwards (row 0 at the top). Empty when
    // nothing would be drawn.
    KQMetalDamage::Rect cursorRectForTargetSize(NSUInteger targetWidth, NSUInteger targetHeight) const;

    // Drops the texture, the last image and its rectangle; the cursor stays undrawn until the next
    // update.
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
    // A new texture is new contents: whatever was resampled from the old one is dropped.
    void setCursorTexture(std::shared_ptr<KQMetalImageTexture> cursorTexture);
    const std::shared_ptr<NSImage>& lastCursorImage() const { return lastCursorImage_; }
    void setLastCursorImage(std::shared_ptr<NSImage> lastCursorImage) {
        lastCursorImage_ = std::move(lastCursorImage);
    }
    // The rectangle of the last update that loaded a cursor, and the frame size its quad was made for.
    CGRect lastCursorFrame() const { return lastCursorFrame_; }
    CGSize placedTextureSize() const { return placedTextureSize_; }
    // The kept resampled textures; null without a pipeline to resample with.
    const KQMetalResampledCursor* resampledCursor() const { return resampled_.get(); }

private:
    KQMetalCursorRenderer(std::shared_ptr<MTLDevice> device,
                          std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory);

    // Makes the quad for the last rectangle in a frame of this size; the caller has a cursor texture.
    void place(CGSize textureSize);
    // damage null: the whole cursor.
    void draw(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
              const std::shared_ptr<MTLTexture>& targetTexture, const KQMetalDamage* damage);
    // The quad that puts the visible part of a kept texture 1:1 at its placement in a target of that size.
    std::shared_ptr<MTLBuffer> blitQuad(const KQMetalResampledCursor::Placement& placement,
                                        const KQMetalResampledCursor::Visible& visible, NSUInteger width,
                                        NSUInteger height);

    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory_;
    std::shared_ptr<KQRenderPipeline> renderPipeline_;
    std::shared_ptr<KQMetalImageTexture> cursorTexture_;
    std::shared_ptr<NSImage> lastCursorImage_;
    CGRect lastCursorFrame_ = CGRectZero;
    CGSize placedTextureSize_ = CGSizeZero;
    std::unique_ptr<KQMetalResampledCursor> resampled_;
    // Counts the cursor texture's contents: every new texture and every refill.
    std::uint64_t generation_ = 0;
    // The last quad blitQuad made, and for what.
    std::int64_t blitKey_[10] = {};
    std::shared_ptr<MTLBuffer> blitQuad_;
    // The buffers the cursor's quad and the kept texture's quad are rewritten into as the cursor moves.
    KQVertexBufferFactory::KeptQuads placedQuads_;
    KQVertexBufferFactory::KeptQuads blitQuads_;
};
