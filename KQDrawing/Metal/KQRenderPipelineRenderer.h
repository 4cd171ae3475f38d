#pragma once
// Encodes one pass: a quad drawn from a source texture into a target texture with a pipeline state,
// loading what the target holds so that everything outside the quad stays. Keeps no state and has no
// instances; call it from the thread that encodes the command buffer.

#include "Platform/Metal/MTLTypes.h"

#include <memory>
#include <span>
#include <vector>

class MTLBuffer;
class MTLCommandBuffer;
class MTLRenderPipelineState;
class MTLTexture;

class KQRenderPipelineRenderer {
public:
    KQRenderPipelineRenderer() = delete;

    // Records the pass into commandBuffer and commits nothing. Checks nothing either: a missing
    // source counts as 0 x 0, and a command buffer that gives no encoder gets no pass.
    static void renderWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                        const std::shared_ptr<MTLTexture>& sourceTexture,
                                        const std::shared_ptr<MTLTexture>& targetTexture,
                                        const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                        const std::shared_ptr<MTLRenderPipelineState>& pipelineState);

    // The same pass drawn only inside the scissor rectangles, one draw each, in one encoder: the
    // pixels inside them get the bytes of the whole pass, those outside keep what they held. No
    // rectangles, no pass.
    static void renderWithCommandBuffer(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                        const std::shared_ptr<MTLTexture>& sourceTexture,
                                        const std::shared_ptr<MTLTexture>& targetTexture,
                                        const std::shared_ptr<MTLBuffer>& vertexBuffer,
                                        const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
                                        std::span<const MTLScissorRect> scissorRects);
};
