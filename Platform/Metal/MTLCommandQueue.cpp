#include "Platform/Metal/MTLCommandQueue.h"

#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"

MTLCommandQueue::MTLCommandQueue(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::commandBuffer() {
    device_->commandBuffersMade_.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<MTLCommandBuffer>(device_, shared_from_this());
}
