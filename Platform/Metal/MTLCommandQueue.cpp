/*
 * Hands out command buffers and keeps the emptied vectors that earlier ones recorded into. Room
 * leaves through takeSpares and takeSpareDraws and returns through giveBackSpares, all under
 * spareMutex_. Making a buffer needs no lock here: it only raises an atomic counter, calls the
 * device's hook and allocates.
 */
#include "Platform/Metal/MTLCommandQueue.h"

#include "Platform/Foundation/NSRecycledMemory.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"

MTLCommandQueue::MTLCommandQueue(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::commandBuffer() {
    device_->commandBuffersMade_.fetch_add(1, std::memory_order_relaxed);
    device_->willRecordCommandBufferImpl();
    // A frame makes one and lets go of it: its memory is the last one's.
    return std::allocate_shared<MTLCommandBuffer>(NSRecycledAllocator<MTLCommandBuffer>(), device_,
                                                  shared_from_this());
}

MTLCommandQueue::Spares MTLCommandQueue::takeSpares() {
    // Moving the vectors out leaves the queue without that room until some is given back, so a
    // second taker in between starts with vectors that must allocate.
    std::lock_guard guard(spareMutex_);
    Spares spares;
    spares.passes = std::move(sparePasses_);
    spares.drawables = std::move(spareDrawables_);
    spares.handlers = std::move(spareHandlers_);
    return spares;
}

std::vector<MTLRecordedDraw> MTLCommandQueue::takeSpareDraws() {
    std::lock_guard guard(spareMutex_);
    if (spareDrawCount_ == 0) {
        return {};
    }
    return std::move(spareDraws_[--spareDrawCount_]);
}

void MTLCommandQueue::giveBackSpares(std::vector<MTLRecordedPass>& passes,
                                     std::vector<std::shared_ptr<MTLDrawable>>& drawables,
                                     std::vector<CompletedHandler>& handlers) {
    // Emptied outside the lock: letting go of the draws' objects may run their destructors.
    for (auto& pass : passes) {
        pass.draws.clear();
        pass.target.reset();
    }
    drawables.clear();
    handlers.clear();
    std::lock_guard guard(spareMutex_);
    // The draws are moved out before passes is cleared, which would free them. With 7 rooms held
    // and 3 passes given back, the first takes the last slot and the others are let go.
    for (auto& pass : passes) {
        if (spareDrawCount_ < kSpareDraws && pass.draws.capacity() > 0) {
            spareDraws_[spareDrawCount_++] = std::move(pass.draws);
        }
    }
    passes.clear();
    // The larger room wins, so the stock grows to fit the biggest buffer given back.
    if (passes.capacity() > sparePasses_.capacity()) {
        sparePasses_ = std::move(passes);
    }
    if (drawables.capacity() > spareDrawables_.capacity()) {
        spareDrawables_ = std::move(drawables);
    }
    if (handlers.capacity() > spareHandlers_.capacity()) {
        spareHandlers_ = std::move(handlers);
    }
}
