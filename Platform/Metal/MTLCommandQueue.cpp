#include "Platform/Metal/MTLCommandQueue.h"

#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"

MTLCommandQueue::MTLCommandQueue(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::commandBuffer() {
    device_->commandBuffersMade_.fetch_add(1, std::memory_order_relaxed);
    device_->willRecordCommandBufferImpl();
    return std::make_shared<MTLCommandBuffer>(device_, shared_from_this());
}

std::vector<MTLRecordedPass> MTLCommandQueue::takeSparePasses() {
    std::lock_guard guard(spareMutex_);
    return std::move(sparePasses_);
}

std::vector<MTLRecordedDraw> MTLCommandQueue::takeSpareDraws() {
    std::lock_guard guard(spareMutex_);
    if (spareDrawCount_ == 0) {
        return {};
    }
    return std::move(spareDraws_[--spareDrawCount_]);
}

void MTLCommandQueue::giveBackSpares(std::vector<MTLRecordedPass>& passes) {
    // Emptied outside the lock: letting go of the draws' objects may run their destructors.
    for (auto& pass : passes) {
        pass.draws.clear();
        pass.target.reset();
    }
    std::lock_guard guard(spareMutex_);
    for (auto& pass : passes) {
        if (spareDrawCount_ < kSpareDraws && pass.draws.capacity() > 0) {
            spareDraws_[spareDrawCount_++] = std::move(pass.draws);
        }
    }
    passes.clear();
    if (passes.capacity() > sparePasses_.capacity()) {
        sparePasses_ = std::move(passes);
    }
}
