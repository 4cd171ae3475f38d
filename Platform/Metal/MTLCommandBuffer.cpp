#include "Platform/Metal/MTLCommandBuffer.h"

#include "Platform/Foundation/NSRecycledMemory.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"

namespace {

const char* const kCommandBufferErrorDomain = "MTLCommandBufferErrorDomain";
// The code the platform we model gives a buffer whose device went away or ran out of memory.
constexpr NSInteger kCommandBufferErrorCode = 1;

} // namespace

MTLCommandBuffer::MTLCommandBuffer(std::shared_ptr<MTLDevice> device, std::shared_ptr<MTLCommandQueue> queue)
    : device_(std::move(device)), queue_(std::move(queue)) {
    if (queue_) {
        auto spares = queue_->takeSpares();
        passes_ = std::move(spares.passes);
        drawables_ = std::move(spares.drawables);
        completedHandlers_ = std::move(spares.handlers);
    }
}

MTLCommandBuffer::~MTLCommandBuffer() = default;

std::shared_ptr<MTLRenderCommandEncoder> MTLCommandBuffer::renderCommandEncoderWithDescriptor(
    const std::shared_ptr<MTLRenderPassDescriptor>& descriptor) {
    auto refuse = [this] {
        device_->countRefusal();
        return nullptr;
    };
    auto open = openEncoder_.lock();
    if (status_ != MTLCommandBufferStatusNotEnqueued || (open && !open->isEnded()) || !descriptor) {
        return refuse();
    }
    const auto& attachments = descriptor->colorAttachments();
    if (attachments.touchedPastEnd()) {
        return refuse();
    }
    for (NSUInteger i = 1; i < attachments.count; ++i) {
        if (attachments[i].texture()) {
            return refuse();
        }
    }
    const auto& color = attachments[0];
    const auto& target = color.texture();
    if (!target || target->device() != device_ || (target->usage() & MTLTextureUsageRenderTarget) == 0 ||
        color.loadAction() > MTLLoadActionClear || color.storeAction() > MTLStoreActionStore) {
        return refuse();
    }
    MTLRecordedPass pass;
    if (queue_) {
        pass.draws = queue_->takeSpareDraws();
    }
    pass.target = target;
    pass.loadAction = color.loadAction();
    pass.storeAction = color.storeAction();
    pass.clearColor = color.clearColor();
    auto encoder = std::allocate_shared<MTLRenderCommandEncoder>(
        NSRecycledAllocator<MTLRenderCommandEncoder>(), shared_from_this(), std::move(pass));
    openEncoder_ = encoder;
    return encoder;
}

void MTLCommandBuffer::finishPass(MTLRecordedPass pass) {
    device_->passesEncoded_.fetch_add(1, std::memory_order_relaxed);
    passes_.push_back(std::move(pass));
}

void MTLCommandBuffer::presentDrawable(const std::shared_ptr<MTLDrawable>& drawable) {
    if (!drawable || status_ != MTLCommandBufferStatusNotEnqueued) {
        device_->countRefusal();
        return;
    }
    drawables_.push_back(drawable);
}

void MTLCommandBuffer::addCompletedHandler(CompletedHandler handler) {
    if (!handler || status_ != MTLCommandBufferStatusNotEnqueued) {
        device_->countRefusal();
        return;
    }
    completedHandlers_.push_back(std::move(handler));
}

void MTLCommandBuffer::commit() {
    if (status_ != MTLCommandBufferStatusNotEnqueued) {
        device_->countRefusal();
        return;
    }
    if (auto open = openEncoder_.lock(); open && !open->isEnded()) {
        // Its pass was never finished, so there is nothing whole to run; the encoder is closed so
        // that nothing more can be recorded into a buffer that has gone.
        device_->countRefusal();
        open->ended_ = true;
    }
    openEncoder_.reset();
    status_ = MTLCommandBufferStatusCommitted;
    device_->commandBuffersCommitted_.fetch_add(1, std::memory_order_relaxed);
    NSUInteger draws = 0;
    for (const auto& pass : passes_) {
        draws += pass.draws.size();
    }
    const NSUInteger passes = passes_.size();
    const std::string failure = device_->executePasses(passes_);
    auto handlers = std::move(completedHandlers_);
    completedHandlers_.clear();
    if (failure.empty()) {
        for (const auto& drawable : drawables_) {
            drawable->present();
            device_->drawablesPresented_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A drawable whose passes did not all run holds half a picture: it is not shown. Either way the
    // room of the passes and the drawables goes to the next buffer; the handlers' goes along once
    // they have run.
    std::vector<CompletedHandler> noHandlers;
    if (queue_) {
        queue_->giveBackSpares(passes_, drawables_, noHandlers);
    }
    passes_.clear();
    drawables_.clear();
    if (!failure.empty()) {
        complete(failure, handlers);
        if (queue_) {
            queue_->giveBackSpares(passes_, drawables_, handlers);
        }
        return;
    }
    // Held weakly, as the device holds its work: work in flight must not keep a device alive that
    // its host has let go of (the device then sees the work through as it goes, before the driver
    // it runs on can be unloaded). The handlers ride along, so that they run even for a buffer its
    // host has let go of; they are then handed null.
    std::weak_ptr<MTLCommandBuffer> weak = shared_from_this();
    device_->whenExecuted(passes, draws,
                          [weak, handlers = std::move(handlers)](const std::string& late) mutable {
                              if (auto self = weak.lock()) {
                                  self->complete(late, handlers);
                                  if (self->queue_) {
                                      std::vector<MTLRecordedPass> noPasses;
                                      std::vector<std::shared_ptr<MTLDrawable>> noDrawables;
                                      self->queue_->giveBackSpares(noPasses, noDrawables, handlers);
                                  }
                                  return;
                              }
                              for (const auto& handler : handlers) {
                                  handler(nullptr);
                              }
                          });
}

void MTLCommandBuffer::complete(const std::string& failure, const std::vector<CompletedHandler>& handlers) {
    if (!failure.empty()) {
        std::lock_guard lock(completionMutex_);
        error_ = NSError::errorWithDomain(kCommandBufferErrorDomain, kCommandBufferErrorCode,
                                          "the command buffer did not run: " + failure);
    }
    status_.store(failure.empty() ? MTLCommandBufferStatusCompleted : MTLCommandBufferStatusError);
    auto self = shared_from_this();
    for (const auto& handler : handlers) {
        handler(self);
    }
    {
        std::lock_guard lock(completionMutex_);
        completed_ = true;
    }
    completedChanged_.notify_all();
}

void MTLCommandBuffer::waitUntilCompleted() {
    if (status() == MTLCommandBufferStatusNotEnqueued) {
        return;
    }
    std::unique_lock lock(completionMutex_);
    completedChanged_.wait(lock, [&] { return completed_; });
}

std::shared_ptr<NSError> MTLCommandBuffer::error() const {
    std::lock_guard lock(completionMutex_);
    return error_;
}
