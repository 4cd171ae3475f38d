#pragma once
// A queue of command buffers for one device. The software device runs each buffer when it is
// committed, so buffers run in commit order. Any thread may ask for command buffers.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>

class MTLCommandBuffer;
class MTLDevice;

class KQ_EXPORT MTLCommandQueue : public std::enable_shared_from_this<MTLCommandQueue> {
public:
    explicit MTLCommandQueue(std::shared_ptr<MTLDevice> device);
    MTLCommandQueue(const MTLCommandQueue&) = delete;
    MTLCommandQueue& operator=(const MTLCommandQueue&) = delete;

    std::shared_ptr<MTLCommandBuffer> commandBuffer();
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

private:
    std::shared_ptr<MTLDevice> device_;
};
