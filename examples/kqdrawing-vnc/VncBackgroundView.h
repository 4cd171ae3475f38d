#pragma once
// The viewer window's content view: it paints the parts of the window the remote screen does not
// cover (the letterbox bars, or the window around a smaller 1:1 picture) in one dark colour, and
// holds the hosting view over the rest. The frame is opaque, and so are the bars.
//
// Owned by its window; the picture may be set from any thread, drawing runs on the display thread.

#include "Platform/AppKit/NSView.h"

#include <mutex>

class VncBackgroundView : public NSView {
public:
    using NSView::NSView;
    static std::shared_ptr<VncBackgroundView> create(NSRect frame);

    // Where the hosting view sits, in this view's coordinates.
    void setPicture(NSRect picture);
    void drawRect(NSRect dirtyRect) override;

    // 0xAARRGGBB
    static constexpr uint32_t kBarColour = 0xff202020;

private:
    mutable std::mutex mutex_;
    NSRect picture_ = NSZeroRect;
};
