#pragma once
// The target of one render pass and what happens to it before and after: colour attachment 0's
// texture, load action, store action and clear colour. A value the caller owns; not thread-safe.
//
// Load keeps what the target holds, Clear fills it with the clear colour first. DontCare promises
// nothing about the target's old contents; the software device keeps them, so that its results stay
// the same from run to run. Likewise a DontCare store still leaves the pass's result in the target.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSRecycledMemory.h"
#include "Platform/Metal/MTLDescriptorArray.h"
#include "Platform/Metal/MTLTexture.h"

#include <memory>

class KQ_EXPORT MTLRenderPassColorAttachmentDescriptor {
public:
    const std::shared_ptr<MTLTexture>& texture() const { return texture_; }
    void setTexture(std::shared_ptr<MTLTexture> texture) { texture_ = std::move(texture); }
    NSUInteger loadAction() const { return loadAction_; }
    void setLoadAction(NSUInteger action) { loadAction_ = action; }
    NSUInteger storeAction() const { return storeAction_; }
    void setStoreAction(NSUInteger action) { storeAction_ = action; }
    MTLClearColor clearColor() const { return clearColor_; }
    void setClearColor(MTLClearColor color) { clearColor_ = color; }

private:
    std::shared_ptr<MTLTexture> texture_;
    NSUInteger loadAction_ = MTLLoadActionDontCare;
    NSUInteger storeAction_ = MTLStoreActionStore;
    MTLClearColor clearColor_ = MTLClearColorMake(0.0, 0.0, 0.0, 1.0);
};

class KQ_EXPORT MTLRenderPassDescriptor {
public:
    MTLRenderPassDescriptor() = default;
    // A pass of every frame makes one and lets go of it: its memory is the last one's.
    static std::shared_ptr<MTLRenderPassDescriptor> renderPassDescriptor() {
        return std::allocate_shared<MTLRenderPassDescriptor>(NSRecycledAllocator<MTLRenderPassDescriptor>());
    }

    // Only attachment 0 is drawn; a pass that gives any other attachment a texture is refused.
    MTLDescriptorArray<MTLRenderPassColorAttachmentDescriptor, 8>& colorAttachments() {
        return colorAttachments_;
    }
    const MTLDescriptorArray<MTLRenderPassColorAttachmentDescriptor, 8>& colorAttachments() const {
        return colorAttachments_;
    }

private:
    MTLDescriptorArray<MTLRenderPassColorAttachmentDescriptor, 8> colorAttachments_;
};
