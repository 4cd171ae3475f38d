#pragma once
// Keeps the viewer's window arranged for the remote screen: the hosting view placed at the view
// transform's picture, the window's other parts painted as bars by a background view, and in 1:1
// the window following the remote screen's size. The same transform maps the user's pointer back to
// remote pixels.
//
// Owned by the viewer's main function beside the DemoViewer it arranges. Any thread may call it:
// the protocol thread when the remote screen changes size, the display thread when the window
// does. A change raises a flag the protocol thread takes to hand the frame over whole, since the
// library only follows the hosting view at a frame update, and calls the change notice, which wakes
// that thread.

#include "Platform/AppKit/NSGeometry.h"
#include "examples/kqdrawing-vnc/VncViewTransform.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class DemoViewer;
class VncBackgroundView;

class VncLayout {
public:
    // `largestWindow`: the window size 1:1 may grow the window to, in points; zero keeps the window
    // as it is whatever the remote screen does.
    VncLayout(DemoViewer& viewer, VncViewMode mode, NSSize largestWindow);

    void setRemoteSize(int width, int height);
    // The window took a new size (the user resized it).
    void windowDidResize(NSSize size);

    VncViewTransform transform() const;
    // True once after each change of the arrangement.
    bool takeChange() { return changed_.exchange(false); }
    // Called after each change, on the thread that made it; empty for none.
    void setChangeNotice(std::function<void()> notice);

private:
    void applyLocked();

    DemoViewer& viewer_;
    std::shared_ptr<VncBackgroundView> background_;
    NSSize largestWindow_;
    mutable std::mutex mutex_;
    VncViewTransform transform_;
    std::function<void()> changeNotice_;
    std::atomic<bool> changed_{false};
};
