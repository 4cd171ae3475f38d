#pragma once
// Records the draws of one render pass into its command buffer.
//
// Made by MTLCommandBuffer::renderCommandEncoderWithDescriptor and used from that buffer's thread.
// Each draw takes a snapshot of the state bound at that moment; endEncoding hands the pass to the
// command buffer. Misuse is refused and counted on the device, and a refused call changes nothing:
// a draw without a pipeline state, of a primitive the device does not draw, whose pipeline's format
// differs from the target's, that would fetch a vertex past the end of its buffer, of more vertices than the
// device sets up at once, or that samples the pass's own target; an index of 8 or more; a texture without
// ShaderRead usage; inline bytes that are null, empty or too long; a buffer offset past the buffer's end;
// objects of another device; a scissor rectangle that reaches outside the target; any call after
// endEncoding.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTypes.h"

#include <memory>

class MTLBuffer;
class MTLCommandBuffer;
class MTLRenderPipelineState;
class MTLTexture;

class KQ_EXPORT MTLRenderCommandEncoder {
public:
    MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> commandBuffer, MTLRecordedPass pass);
    MTLRenderCommandEncoder(const MTLRenderCommandEncoder&) = delete;
    MTLRenderCommandEncoder& operator=(const MTLRenderCommandEncoder&) = delete;

    void setRenderPipelineState(const std::shared_ptr<MTLRenderPipelineState>& state);
    void setVertexBuffer(const std::shared_ptr<MTLBuffer>& buffer, NSUInteger offset, NSUInteger index);
    void setVertexBytes(const void* bytes, NSUInteger length, NSUInteger index);
    void setFragmentTexture(const std::shared_ptr<MTLTexture>& texture, NSUInteger index);
    void setFragmentBuffer(const std::shared_ptr<MTLBuffer>& buffer, NSUInteger offset, NSUInteger index);
    void setFragmentBytes(const void* bytes, NSUInteger length, NSUInteger index);
    // Limits the draws that follow to a rectangle of the target (the whole target until then). One of
    // no pixels is allowed and draws nothing.
    void setScissorRect(MTLScissorRect rect);
    void drawPrimitives(NSUInteger primitiveType, NSUInteger vertexStart, NSUInteger vertexCount);
    void endEncoding();

    bool isEnded() const { return ended_; }

private:
    friend class MTLCommandBuffer;

    bool refuseIf(bool refused);
    bool isValidBufferBinding(const std::shared_ptr<MTLBuffer>& buffer, NSUInteger offset, NSUInteger index);
    bool isValidInlineBytes(const void* bytes, NSUInteger length, NSUInteger index);
    // Whether the bound vertex buffers hold every vertex the draw of these vertices fetches.
    bool fetchesStayInside(NSUInteger vertexStart, NSUInteger vertexCount) const;

    std::shared_ptr<MTLCommandBuffer> commandBuffer_;
    MTLRecordedPass pass_;
    MTLRecordedDraw bound_; // what the next draw will snapshot
    bool ended_ = false;
};
