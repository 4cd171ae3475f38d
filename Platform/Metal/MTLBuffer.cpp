/*
 * Stores the length and shares ownership of the device; subclasses supply the memory.
 */
#include "Platform/Metal/MTLBuffer.h"

#include "Platform/Metal/MTLDevice.h"

MTLBuffer::MTLBuffer(std::shared_ptr<MTLDevice> device, NSUInteger length)
    : device_(std::move(device)), length_(length) {}

MTLBuffer::~MTLBuffer() = default;
