/*
 * Works out once, in the constructor, the rectangle a remote screen takes in a window, and answers
 * the later mappings from that rectangle. Window to remote goes through remotePointForWindowPoint,
 * whose result remotePixelForWindowPoint floors; the way back is windowPointForRemotePoint, which
 * windowRectForRemoteRect calls for two opposite corners. Both directions flip y about the
 * picture's top edge, and both test isEmpty() before they divide.
 */
#include "examples/kqdrawing-vnc/VncViewTransform.h"

#include <algorithm>
#include <cmath>

std::optional<VncViewMode> VncViewModeNamed(const std::string& name) {
    if (name == "fit") {
        return VncViewMode::Fit;
    }
    if (name == "1:1") {
        return VncViewMode::OneToOne;
    }
    if (name == "integer") {
        return VncViewMode::Integer;
    }
    return std::nullopt;
}

const char* VncViewModeName(VncViewMode mode) {
    switch (mode) {
    case VncViewMode::Fit:
        return "fit";
    case VncViewMode::OneToOne:
        return "1:1";
    case VncViewMode::Integer:
        return "integer";
    }
    return "fit";
}

namespace {

// Centres an extent in the window's along one axis, on a whole point; an extent larger than the
// window keeps the window's far edge (the top, for y) when `keepFarEdge`, its near edge otherwise.
double place(double extent, double window, bool keepFarEdge) {
    // An extent of 101 in a window of 200 starts at 49, not 49.5.
    if (extent <= window) {
        return std::floor((window - extent) / 2);
    }
    // An extent of 1080 in a window of 800 starts at -280 to keep the far edge: its top meets the
    // window's top and the lowest 280 points are cut off.
    return keepFarEdge ? window - extent : 0;
}

} // namespace

VncViewTransform::VncViewTransform(VncViewMode mode, NSSize window, int remoteWidth, int remoteHeight)
    : mode_(mode), window_(window), remoteWidth_(remoteWidth), remoteHeight_(remoteHeight) {
    if (isEmpty()) {
        return;
    }
    const double rw = remoteWidth, rh = remoteHeight;
    // The tighter axis decides: 1600x900 in 800x600 gives min(0.5, 0.667) = 0.5, so Fit makes
    // 800x450 with 75 points free above and below.
    const double fit = std::min(window.width / rw, window.height / rh);
    double width = rw, height = rh;
    switch (mode) {
    case VncViewMode::Fit:
        // At least one point each way, since the inverse mapping divides by the picture's size.
        width = std::max(1.0, std::round(rw * fit));
        height = std::max(1.0, std::round(rh * fit));
        break;
    case VncViewMode::OneToOne:
        break;
    case VncViewMode::Integer:
        if (fit >= 1) {
            const double k = std::floor(fit);
            width = rw * k;
            height = rh * k;
        } else {
            // Rounding up keeps the picture inside the window: a fit of 0.4 gives 1 / 0.4 = 2.5,
            // so n = 3 and 1920x1080 becomes 640x360.
            const double n = std::ceil(1 / fit);
            width = std::max(1.0, std::floor(rw / n));
            height = std::max(1.0, std::floor(rh / n));
        }
        break;
    }
    // Only 1:1 can be larger than the window; it shows the remote screen's top-left corner then.
    picture_ = {{place(width, window.width, false), place(height, window.height, true)}, {width, height}};
}

std::optional<NSPoint> VncViewTransform::remotePointForWindowPoint(NSPoint point) const {
    // Written as a negated conjunction so that a NaN coordinate is refused too.
    if (isEmpty() || !(point.x >= 0 && point.y >= 0 && point.x < window_.width && point.y < window_.height)) {
        return std::nullopt;
    }
    const double x = (point.x - picture_.origin.x) * remoteWidth_ / picture_.size.width;
    // With the 800x450 picture above, whose top is at 525, a point at y = 300 gives (525 - 300) *
    // 900 / 450 = row 450.
    const double y =
        (picture_.origin.y + picture_.size.height - point.y) * remoteHeight_ / picture_.size.height;
    if (!(x >= 0 && y >= 0 && x < remoteWidth_ && y < remoteHeight_)) {
        return std::nullopt;
    }
    return NSPoint{x, y};
}

std::optional<VncRemotePixel> VncViewTransform::remotePixelForWindowPoint(NSPoint point) const {
    const auto remote = remotePointForWindowPoint(point);
    if (!remote) {
        return std::nullopt;
    }
    // The clamps only guard against a product that rounded up onto the far edge.
    return VncRemotePixel{std::min(remoteWidth_ - 1, int(std::floor(remote->x))),
                          std::min(remoteHeight_ - 1, int(std::floor(remote->y)))};
}

NSPoint VncViewTransform::windowPointForRemotePoint(NSPoint remote) const {
    if (isEmpty()) {
        return NSZeroPoint;
    }
    return {picture_.origin.x + remote.x * picture_.size.width / remoteWidth_,
            picture_.origin.y + picture_.size.height - remote.y * picture_.size.height / remoteHeight_};
}

NSRect VncViewTransform::windowRectForRemoteRect(NSRect remote) const {
    const NSPoint topLeft = windowPointForRemotePoint(remote.origin);
    const NSPoint bottomRight = windowPointForRemotePoint(
        {remote.origin.x + remote.size.width, remote.origin.y + remote.size.height});
    // The remote bottom-right corner has the smaller window y, so it supplies the origin's y.
    return {{topLeft.x, bottomRight.y}, {bottomRight.x - topLeft.x, topLeft.y - bottomRight.y}};
}

NSSize VncViewTransform::defaultWindowSize(int remoteWidth, int remoteHeight, NSSize largest) {
    if (remoteWidth <= 0 || remoteHeight <= 0) {
        return largest;
    }
    // The 1.0 forbids enlarging; 5120x2880 with a largest window of 2560x1600 takes 0.5 and opens
    // at 2560x1440.
    const double fit = std::min({1.0, largest.width / remoteWidth, largest.height / remoteHeight});
    return {std::max(1.0, std::floor(remoteWidth * fit)), std::max(1.0, std::floor(remoteHeight * fit))};
}
