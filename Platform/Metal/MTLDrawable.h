#pragma once
// Something a command buffer can show once its work has run: a window's next image.
//
// A command buffer keeps the drawables scheduled with presentDrawable and calls present on each, in
// the order they were scheduled, on the committing thread, once the buffer's passes have been handed
// to the device: a device that submits them to a GPU shows the drawable only behind them.

#include "Platform/Foundation/NSObjCRuntime.h"

class KQ_EXPORT MTLDrawable {
public:
    MTLDrawable() = default;
    MTLDrawable(const MTLDrawable&) = delete;
    MTLDrawable& operator=(const MTLDrawable&) = delete;
    virtual ~MTLDrawable() = default;

    virtual void present() = 0;
};
