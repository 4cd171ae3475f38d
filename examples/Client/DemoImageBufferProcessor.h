#pragma once
// The example hosts' image-buffer processor: it stands for the decoder that owns the remote
// screen's pixel buffer, and tells the renderer controller (which observes its "size") each time
// the remote screen changes resolution. Any thread may read or set the size; observers hear of a
// change on the thread that set it.

#include "KQDrawing/KQMetalImageBufferProcessing.h"

#include <mutex>

class DemoImageBufferProcessor : public KQMetalImageBufferProcessing {
public:
    CGSize size() const override;
    // Announces the new size to observers, also when it equals the old one: the remote screen was
    // set up anew either way.
    void setSize(CGSize size);

private:
    mutable std::mutex mutex_;
    CGSize size_{0, 0};
};
