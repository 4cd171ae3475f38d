/*
 * Records one textured quad as a render pass of its own. Both public overloads lead to encodePass,
 * which sets up the attachment, binds the inputs, draws and closes the encoder. They differ in the
 * rectangles: a null pointer means one unrestricted draw, a span means one draw for each
 * rectangle.
 */
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"

#include "KQDrawing/Metal/KQFragmentParameters.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"

namespace {

// scissorRects null: one draw over the whole target.
void encodePass(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                const std::shared_ptr<MTLTexture>& sourceTexture,
                const std::shared_ptr<MTLTexture>& targetTexture,
                const std::shared_ptr<MTLBuffer>& vertexBuffer,
                const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
                const std::span<const MTLScissorRect>* scissorRects) {
    const KQFragmentParameters parameters = KQFragmentParameters::withTextures(sourceTexture, targetTexture);

    // Load, not clear: what the target holds outside the quad stays, and a blended pass draws over it.
    auto passDescriptor = MTLRenderPassDescriptor::renderPassDescriptor();
    auto& attachment = passDescriptor->colorAttachments()[0];
    attachment.setLoadAction(MTLLoadActionLoad);
    // Store keeps the result after the pass ends; a following pass may sample this target, and the
    // next Load depends on it.
    attachment.setStoreAction(MTLStoreActionStore);
    attachment.setTexture(targetTexture);

    auto encoder =
        commandBuffer ? commandBuffer->renderCommandEncoderWithDescriptor(passDescriptor) : nullptr;
    if (!encoder) {
        return;
    }
    encoder->setRenderPipelineState(pipelineState);
    encoder->setVertexBuffer(vertexBuffer, 0, 0);
    encoder->setFragmentTexture(sourceTexture, 0);
    // The bytes are copied into the command buffer, so the local may go out of scope before the
    // GPU runs the pass.
    encoder->setFragmentBytes(&parameters, sizeof parameters, 1);
    if (!scissorRects) {
        // Four vertices in a strip make the quad's two triangles; at 16 bytes a vertex that reads
        // 64 bytes of the buffer.
        encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
    } else {
        // The quad stays the whole one: every pixel inside a rectangle sees the texture coordinates the
        // whole pass gives it, and so gets its bytes.
        for (const MTLScissorRect& rect : *scissorRects) {
            // The scissor holds until the next one is set. With a blending state the rectangles
            // must not overlap, since a shared pixel would be blended twice.
            encoder->setScissorRect(rect);
            encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
        }
    }
    // Metal allows one open encoder for a command buffer, so the next pass can start only after
    // this.
    encoder->endEncoding();
}

} // namespace

void KQRenderPipelineRenderer::renderWithCommandBuffer(
    const std::shared_ptr<MTLCommandBuffer>& commandBuffer, const std::shared_ptr<MTLTexture>& sourceTexture,
    const std::shared_ptr<MTLTexture>& targetTexture, const std::shared_ptr<MTLBuffer>& vertexBuffer,
    const std::shared_ptr<MTLRenderPipelineState>& pipelineState) {
    encodePass(commandBuffer, sourceTexture, targetTexture, vertexBuffer, pipelineState, nullptr);
}

void KQRenderPipelineRenderer::renderWithCommandBuffer(
    const std::shared_ptr<MTLCommandBuffer>& commandBuffer, const std::shared_ptr<MTLTexture>& sourceTexture,
    const std::shared_ptr<MTLTexture>& targetTexture, const std::shared_ptr<MTLBuffer>& vertexBuffer,
    const std::shared_ptr<MTLRenderPipelineState>& pipelineState,
    std::span<const MTLScissorRect> scissorRects) {
    if (scissorRects.empty()) {
        return;
    }
    encodePass(commandBuffer, sourceTexture, targetTexture, vertexBuffer, pipelineState, &scissorRects);
}
