#pragma once
// The frame image on the GPU: keeps the host's pixel buffer in one BGRA8Unorm texture, copies changed
// rectangles into it, and draws it scaled into a target through a pipeline chosen by the window's
// backing scale factor.
//
// Owned by the renderer controller, which shares the device and both factories with it. The renderer
// takes no lock of its own: updates run on the host's thread with the host's buffer lock held through
// the callbacks, draws run on the view's drawing thread, and the controller keeps the two apart.

#include "KQDrawing/Metal/KQMetalTexture.h"
#include "KQDrawing/Metal/KQRenderPipeline.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"

#include <functional>
#include <memory>

class KQMetalRenderer {
public:
    // Stores the three references and nothing else: no texture, no pipeline, scale factor 0.0.
    static std::shared_ptr<KQMetalRenderer>
    create(std::shared_ptr<MTLDevice> device, std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory,
           std::shared_ptr<KQRenderPipelineFactory> renderPipelineFactory);

    KQMetalRenderer(const KQMetalRenderer&) = delete;
    KQMetalRenderer& operator=(const KQMetalRenderer&) = delete;

    // Copies the changed rectangle `frame` (buffer pixels) of the host's buffer into the frame texture,
    // between lockCallback answering true and unlockCallback. A buffer size that differs from the
    // texture's (or is NaN) first makes a new texture from the whole buffer. Pixel (x, y) starts at
    // buffer + y × bytesPerRow + x × 4; only 32-bit pixels are read, so an update of any other depth
    // is refused after the lock and the texture keeps its last good frame; so is one whose rows could
    // not lie in memory (bytes per row so large that a later row's address wraps). An update missing either
    // callback does nothing, since the buffer could not be locked or released.
    void updateTextureInFrame(CGRect frame, const void* buffer, CGSize bufferSize, NSUInteger bytesPerRow,
                              NSUInteger bitsPerPixel, const std::function<bool()>& lockCallback,
                              const std::function<void()>& unlockCallback);

    // Draws the frame texture into the target through the pipeline for the scale factor, remade only
    // when the factor moves by DBL_EPSILON or more (a NaN always moves). True when there was a frame to
    // draw; encodes into the command buffer and commits nothing.
    bool drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                               const std::shared_ptr<MTLTexture>& targetTexture, double backingScaleFactor);

    // The same draw limited to what changed: sourceDamage, the frame texture's pixels updated since
    // the last draw; targetDamage, the target's pixels to redraw (see KQRenderPipeline).
    bool drawWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                               const std::shared_ptr<MTLTexture>& targetTexture, double backingScaleFactor,
                               const KQMetalDamage& sourceDamage, const KQMetalDamage& targetDamage);

    // Makes the pipeline for the scale factor when the factor moved (as a draw does); answers whether
    // it did, so that whoever keeps what earlier frames drew knows they were drawn another way.
    bool prepareRenderPipelineForScaleFactor(double backingScaleFactor);
    // The pixels of a target of that size that a change of sourceDamage in the frame texture reaches
    // through the current pipeline; whole without a texture or a pipeline.
    KQMetalDamage targetDamageForSourceDamage(const KQMetalDamage& sourceDamage, NSUInteger targetWidth,
                                              NSUInteger targetHeight) const;
    // Changes whenever the frame texture is replaced or dropped, so that a new texture of the same size
    // is still told apart.
    NSUInteger textureGeneration() const { return textureGeneration_; }

    // Drops the frame texture; the pipeline and its scale factor stay.
    void reset();

    bool hasValidTexture() const { return texture_ != nullptr; }
    // 0 × 0 when there is no frame texture.
    CGSize textureSize() const;

    double backingScaleFactor() const { return backingScaleFactor_; }
    void setBackingScaleFactor(double backingScaleFactor) { backingScaleFactor_ = backingScaleFactor; }
    const std::shared_ptr<KQRenderPipelineFactory>& renderPipelineFactory() const {
        return renderPipelineFactory_;
    }
    const std::shared_ptr<KQVertexBufferFactory>& vertexBufferFactory() const { return vertexBufferFactory_; }
    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<KQRenderPipeline>& renderPipeline() const { return renderPipeline_; }
    void setRenderPipeline(std::shared_ptr<KQRenderPipeline> renderPipeline) {
        renderPipeline_ = std::move(renderPipeline);
    }
    const std::shared_ptr<KQMetalTexture>& texture() const { return texture_; }
    void setTexture(std::shared_ptr<KQMetalTexture> texture) {
        texture_ = std::move(texture);
        ++textureGeneration_;
    }

private:
    KQMetalRenderer(std::shared_ptr<MTLDevice> device,
                    std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory,
                    std::shared_ptr<KQRenderPipelineFactory> renderPipelineFactory);

    void uploadLocked(CGRect frame, const void* buffer, CGSize bufferSize, NSUInteger bytesPerRow,
                      NSUInteger bitsPerPixel);

    double backingScaleFactor_ = 0.0;
    NSUInteger textureGeneration_ = 0;
    std::shared_ptr<KQRenderPipelineFactory> renderPipelineFactory_;
    std::shared_ptr<KQVertexBufferFactory> vertexBufferFactory_;
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<KQRenderPipeline> renderPipeline_;
    std::shared_ptr<KQMetalTexture> texture_;
};
