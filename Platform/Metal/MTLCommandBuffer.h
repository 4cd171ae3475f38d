#pragma once
// One batch of GPU work: the passes encoded into it, the drawables to show after them and the
// handlers to call when it has run.
//
// Made by MTLCommandQueue::commandBuffer and used from one thread at a time, apart from status,
// error and waitUntilCompleted, which any thread may call. commit hands the passes to the device in
// encoding order and then presents each scheduled drawable in order, on the committing thread: the
// device runs a drawable's showing behind the passes before it. The buffer completes once the device
// has run its passes: on the software device inside commit, on a device that submits to a GPU
// later, when its fence has signalled. Completion sets the status to MTLCommandBufferStatusCompleted
// and runs the completed handlers in order, on the committing thread or on the device's completion
// thread; waitUntilCompleted returns after them. Until then the status is
// MTLCommandBufferStatusCommitted, so status and error are read once the buffer has completed: in a
// completed handler, or after waitUntilCompleted.
//
// When the device is lost or runs out of memory before the work has all run, the status is
// MTLCommandBufferStatusError with the reason in error(), and the handlers still run, once. Found at
// commit, no drawable is presented; found only when the fence is waited for, the drawables were
// handed over already, and none of them shows: the device shows nothing after a loss, so the
// window keeps its last good frame. The device does not keep a committed buffer alive, so that work in
// flight never keeps alive a device its host has let go of: the handlers of a buffer its host let go
// of before it completed still run, handed null. A handler must not wait for another buffer to
// complete. A buffer is committed once; encoding into it,
// scheduling a drawable or committing it again afterwards is refused.

#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLDrawable.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTypes.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    // Blocks until the buffer has completed and its handlers have run; returns at once for a buffer
    // that has not been committed.
    void waitUntilCompleted();
    MTLCommandBufferStatus status() const { return status_.load(); }
    // Set, with status MTLCommandBufferStatusError, when the device was lost or ran out of memory
    // before the buffer's work had all run; its drawables were then not shown.
    std::shared_ptr<NSError> error() const;

    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<MTLCommandQueue>& commandQueue() const { return queue_; }

private:
    friend class MTLRenderCommandEncoder;
    // Called by the open encoder at endEncoding.
    void finishPass(MTLRecordedPass pass);
    // Ends the buffer: the failure, when not empty, makes it an error; then the handlers run.
    void complete(const std::string& failure, const std::vector<CompletedHandler>& handlers);

    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLCommandQueue> queue_;
    std::atomic<MTLCommandBufferStatus> status_{MTLCommandBufferStatusNotEnqueued};
    mutable std::mutex completionMutex_; // guards error_ and completed_
    std::condition_variable completedChanged_;
    bool completed_ = false; // the handlers have run
    std::shared_ptr<NSError> error_;
    std::vector<MTLRecordedPass> passes_;
    std::vector<std::shared_ptr<MTLDrawable>> drawables_;
    std::vector<CompletedHandler> completedHandlers_;
    std::weak_ptr<MTLRenderCommandEncoder> openEncoder_;
};
