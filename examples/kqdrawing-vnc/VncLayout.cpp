/*
 * Keeps the window, the background and the hosting view in step with one transform. A new remote
 * size or window size builds a fresh transform from the old one's other values, and applyLocked
 * then moves the views to its picture. mutex_ covers both steps, so a reader gets a transform that
 * is whole.
 */
#include "examples/kqdrawing-vnc/VncLayout.h"

#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "Platform/AppKit/NSWindow.h"
#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncBackgroundView.h"

VncLayout::VncLayout(DemoViewer& viewer, VncViewMode mode, NSSize largestWindow)
    : viewer_(viewer), largestWindow_(largestWindow) {
    const NSSize window = viewer_.window()->frame().size;
    background_ = VncBackgroundView::create({{0, 0}, window});
    // The hosting view moves from filling the window into the background, which paints around it.
    viewer_.window()->setContentView(background_);
    background_->addSubview(viewer_.hostingView());
    std::lock_guard lock(mutex_);
    // The remote size stays 0 x 0 until setRemoteSize is called.
    transform_ = VncViewTransform(mode, window, 0, 0);
}

void VncLayout::setRemoteSize(int width, int height) {
    std::lock_guard lock(mutex_);
    NSSize window = transform_.window();
    // Only this mode resizes the window to suit the desktop, and only when a largest size is
    // given.
    if (transform_.mode() == VncViewMode::OneToOne && largestWindow_.width > 0 && largestWindow_.height > 0) {
        window = VncViewTransform::defaultWindowSize(width, height, largestWindow_);
        const NSRect frame = viewer_.window()->frame();
        if (!NSEqualRects(frame, {frame.origin, window})) {
            viewer_.window()->setFrame({frame.origin, window});
        }
    }
    transform_ = VncViewTransform(transform_.mode(), window, width, height);
    applyLocked();
}

void VncLayout::windowDidResize(NSSize size) {
    std::lock_guard lock(mutex_);
    transform_ =
        VncViewTransform(transform_.mode(), size, transform_.remoteWidth(), transform_.remoteHeight());
    applyLocked();
}

VncViewTransform VncLayout::transform() const {
    std::lock_guard lock(mutex_);
    return transform_;
}

// The caller holds mutex_ and has already replaced transform_.
void VncLayout::applyLocked() {
    const NSRect picture = transform_.picture();
    background_->setPicture(picture);
    if (!NSEqualRects(viewer_.hostingView()->frame(), picture)) {
        viewer_.hostingView()->setFrame(picture);
    }
    background_->setNeedsDisplay(true);
    changed_ = true;
    if (changeNotice_) {
        // Runs with mutex_ held, so a notice must not wait for a thread that needs this layout.
        changeNotice_();
    }
}

void VncLayout::setChangeNotice(std::function<void()> notice) {
    std::lock_guard lock(mutex_);
    changeNotice_ = std::move(notice);
}
