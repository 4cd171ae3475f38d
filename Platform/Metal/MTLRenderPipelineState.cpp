/*
 * Freezes a descriptor into a pipeline state: the functions stay shared by pointer, while
 * attachment 0 and any vertex layout are copied, so later edits cannot reach them.
 */
#include "Platform/Metal/MTLRenderPipelineState.h"

#include "Platform/Metal/MTLDevice.h"

MTLRenderPipelineState::MTLRenderPipelineState(std::shared_ptr<MTLDevice> device,
                                               const MTLRenderPipelineDescriptor& descriptor)
    : device_(std::move(device)), vertexFunction_(descriptor.vertexFunction()),
      fragmentFunction_(descriptor.fragmentFunction()), colorAttachment_(descriptor.colorAttachments()[0]) {
    if (descriptor.vertexDescriptor()) {
        vertexDescriptor_ = *descriptor.vertexDescriptor();
    }
}

MTLRenderPipelineState::~MTLRenderPipelineState() = default;
