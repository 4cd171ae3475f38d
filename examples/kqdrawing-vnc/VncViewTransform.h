#pragma once
// Where the remote screen sits in the viewer's window, and the one mapping between the two that
// both drawing and input go through: the hosting view is placed at `picture`, so the frame the
// library draws covers exactly that rectangle, and a pointer position is turned into a remote
// pixel by inverting the same placement. Positions outside the picture (the letterbox bars, or
// the window beyond a clipped 1:1 picture) map to no remote pixel.
//
// Window positions are in window points, y growing upward from the bottom-left corner, as the
// window and its pointer events give them. Remote positions are in remote pixels, y growing
// downward from the top-left corner, as the protocol gives them. A plain value; any thread.

#include "Platform/AppKit/NSGeometry.h"

#include <optional>
#include <string>

enum class VncViewMode {
    // Scaled into the window, aspect kept, centred, with bars on the two sides left over.
    Fit,
    // One remote pixel per window point, centred where the window is larger; where it is smaller
    // the picture keeps its top-left corner in the window's and the rest is clipped (no scrolling).
    OneToOne,
    // The largest whole number of points per remote pixel that fits (or 1/n when even one does not
    // fit), centred. On a display of backing scale factor 2 a whole number of points is a whole
    // number of pixels too, so the picture is replicated without filtering.
    Integer,
};

// "fit", "1:1" or "integer"; nothing for anything else.
std::optional<VncViewMode> VncViewModeNamed(const std::string& name);
const char* VncViewModeName(VncViewMode mode);

struct VncRemotePixel {
    int x = 0;
    int y = 0;
    bool operator==(const VncRemotePixel&) const = default;
};

class VncViewTransform {
public:
    VncViewTransform() = default;
    // The placement of a remote screen of that many pixels in a window of that many points. Edges
    // land on whole points, which the library's hosted view keeps (it takes whole-point bounds).
    VncViewTransform(VncViewMode mode, NSSize window, int remoteWidth, int remoteHeight);

    VncViewMode mode() const { return mode_; }
    NSSize window() const { return window_; }
    int remoteWidth() const { return remoteWidth_; }
    int remoteHeight() const { return remoteHeight_; }
    // The picture's rectangle in window points; it may reach past the window in 1:1.
    NSRect picture() const { return picture_; }
    bool isEmpty() const {
        return remoteWidth_ <= 0 || remoteHeight_ <= 0 || window_.width <= 0 || window_.height <= 0;
    }

    // A window point as a remote position (continuous, so that a pixel's inside is [x, x + 1)); none
    // outside the picture or outside the window.
    std::optional<NSPoint> remotePointForWindowPoint(NSPoint point) const;
    // The remote pixel under a window point; none outside the picture or outside the window.
    std::optional<VncRemotePixel> remotePixelForWindowPoint(NSPoint point) const;
    // The inverse: where a remote position lands in the window.
    NSPoint windowPointForRemotePoint(NSPoint remote) const;
    // A rectangle of remote pixels (origin top-left) as window points (origin bottom-left).
    NSRect windowRectForRemoteRect(NSRect remote) const;

    // The window a viewer opens for a remote screen when none is asked for: the screen one point per
    // pixel where that fits in `largest` points, otherwise scaled down into it, aspect kept.
    static NSSize defaultWindowSize(int remoteWidth, int remoteHeight, NSSize largest);

private:
    VncViewMode mode_ = VncViewMode::Fit;
    NSSize window_ = NSZeroSize;
    int remoteWidth_ = 0;
    int remoteHeight_ = 0;
    NSRect picture_ = NSZeroRect;
};
