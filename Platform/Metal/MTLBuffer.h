#pragma once
// A run of memory the CPU and the GPU both see (shared storage).
//
// Made by MTLDevice::newBufferWithBytes and shared by whoever holds it. The contents may be written
// from any thread, but not while a command buffer that reads the buffer is being committed.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

#include <memory>

class MTLDevice;

class KQ_EXPORT MTLBuffer {
public:
    MTLBuffer(const MTLBuffer&) = delete;
    MTLBuffer& operator=(const MTLBuffer&) = delete;
    virtual ~MTLBuffer();

    void* contents() { return contentsImpl(); }
    const void* contents() const { return const_cast<MTLBuffer*>(this)->contentsImpl(); }
    NSUInteger length() const { return length_; }
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

protected:
    MTLBuffer(std::shared_ptr<MTLDevice> device, NSUInteger length);

private:
    virtual void* contentsImpl() = 0;

    std::shared_ptr<MTLDevice> device_;
    NSUInteger length_;
};
