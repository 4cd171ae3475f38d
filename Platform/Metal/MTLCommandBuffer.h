#pragma once
// One batch of GPU work: the passes encoded into it, the drawables to show after them and the
// handlers to call when it has run.
//
// Made by MTLCommandQueue::commandBuffer and used from one thread at a time. commit runs the work
// before it returns: the passes in encoding order, then each scheduled drawable's present in order,
// then the completed handlers in order, all on the committing thread; when the device is lost or
// runs out of memory meanwhile, no drawable is presented, the status is MTLCommandBufferStatusError
// with the reason in error(), and the handlers still run. A buffer is committed once;
// encoding into it, scheduling a drawable or committing it again afterwards is refused.

#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLDrawable.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTypes.h"

#include <functional>
#include <memory>
#include <vector>

class MTLCommandQueue;
class MTLDevice;
class MTLRenderCommandEncoder;
class MTLRenderPassDescriptor;

class KQ_EXPORT MTLCommandBuffer : public std::enable_shared_from_this<MTLCommandBuffer> {
public:
    using CompletedHandler = std::function<void(const std::shared_ptr<MTLCommandBuffer>&)>;

    MTLCommandBuffer(std::shared_ptr<MTLDevice> device, std::shared_ptr<MTLCommandQueue> queue);
    MTLCommandBuffer(const MTLCommandBuffer&) = delete;
    MTLCommandBuffer& operator=(const MTLCommandBuffer&) = delete;
    ~MTLCommandBuffer();

    // An encoder drawing into the descriptor's attachment 0, or null (refused) for a null
    // descriptor, no target texture, a target without RenderTarget usage, an unknown load or store
    // action, a texture on another attachment, a target of another device, another encoder still
    // open on this buffer, or a committed buffer.
    std::shared_ptr<MTLRenderCommandEncoder>
    renderCommandEncoderWithDescriptor(const std::shared_ptr<MTLRenderPassDescriptor>& descriptor);

    // Schedules the drawable to be presented once the buffer's passes have run.
    void presentDrawable(const std::shared_ptr<MTLDrawable>& drawable);
    void addCompletedHandler(CompletedHandler handler);

    // Runs the buffer. A pass whose encoder is still open at commit is refused and dropped; the
    // others run.
    void commit();
    // The software device completes a buffer inside commit, so this returns at once; it does not
    // wait for a buffer that has not been committed.
    void waitUntilCompleted() {}
    MTLCommandBufferStatus status() const { return status_; }
    // Set, with status MTLCommandBufferStatusError, when the device was lost or ran out of memory
    // before the buffer's work had all run; its drawables were then not presented.
    const std::shared_ptr<NSError>& error() const { return error_; }

    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<MTLCommandQueue>& commandQueue() const { return queue_; }

private:
    friend class MTLRenderCommandEncoder;
    // Called by the open encoder at endEncoding.
    void finishPass(MTLRecordedPass pass);

    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLCommandQueue> queue_;
    MTLCommandBufferStatus status_ = MTLCommandBufferStatusNotEnqueued;
    std::shared_ptr<NSError> error_;
    std::vector<MTLRecordedPass> passes_;
    std::vector<std::shared_ptr<MTLDrawable>> drawables_;
    std::vector<CompletedHandler> completedHandlers_;
    std::weak_ptr<MTLRenderCommandEncoder> openEncoder_;
};
