/*
 * Guards the size with a mutex, released before observers are told so that they can call size().
 */
#include "examples/Client/DemoImageBufferProcessor.h"

CGSize DemoImageBufferProcessor::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void DemoImageBufferProcessor::setSize(CGSize size) {
    willChangeValueForKey("size");
    {
        std::lock_guard lock(mutex_);
        size_ = size;
    }
    didChangeValueForKey("size");
}
