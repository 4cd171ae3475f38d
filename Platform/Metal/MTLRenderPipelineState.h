#pragma once
// A compiled render pipeline: the validated copy of the descriptor it was made from.
//
// Made by MTLDevice::newRenderPipelineStateWithDescriptor; immutable, so any thread may use it. The
// backend subclass adds what it resolved at compile time.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"

#include <memory>

class MTLDevice;

class KQ_EXPORT MTLRenderPipelineState {
public:
    MTLRenderPipelineState(const MTLRenderPipelineState&) = delete;
    MTLRenderPipelineState& operator=(const MTLRenderPipelineState&) = delete;
    virtual ~MTLRenderPipelineState();

    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<MTLFunction>& vertexFunction() const { return vertexFunction_; }
    const std::shared_ptr<MTLFunction>& fragmentFunction() const { return fragmentFunction_; }
    // A copy taken at compile time; empty (no attributes) when the descriptor had none.
    const MTLVertexDescriptor& vertexDescriptor() const { return vertexDescriptor_; }
    const MTLRenderPipelineColorAttachmentDescriptor& colorAttachment() const { return colorAttachment_; }
    NSUInteger pixelFormat() const { return colorAttachment_.pixelFormat(); }

protected:
    MTLRenderPipelineState(std::shared_ptr<MTLDevice> device, const MTLRenderPipelineDescriptor& descriptor);

private:
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLFunction> vertexFunction_;
    std::shared_ptr<MTLFunction> fragmentFunction_;
    MTLVertexDescriptor vertexDescriptor_;
    MTLRenderPipelineColorAttachmentDescriptor colorAttachment_;
};
