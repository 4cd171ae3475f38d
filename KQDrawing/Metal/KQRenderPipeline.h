#pragma once
// A way of drawing a source texture into a target texture of any size, in one or more passes: the
// strategy the frame and cursor renderers hold. Implementations encode into the command buffer they
// are given and commit nothing. A pipeline is drawn from the drawing thread only, one draw at a time.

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
};
