/*
 * Paints one colour around the remote picture, whose rectangle setPicture() stores and drawRect()
 * reads under the same mutex. Storing it asks for no redraw, so new bars appear with the next
 * draw.
 */
#include "examples/kqdrawing-vnc/VncBackgroundView.h"

#include "Platform/AppKit/NSWindow.h"

#include <algorithm>

std::shared_ptr<VncBackgroundView> VncBackgroundView::create(NSRect frame) {
    return std::make_shared<VncBackgroundView>(frame);
}

void VncBackgroundView::setPicture(NSRect picture) {
    std::lock_guard lock(mutex_);
    picture_ = picture;
}

void VncBackgroundView::drawRect(NSRect) {
    const auto shownIn = window();
    if (!shownIn) {
        return;
    }
    NSRect picture;
    {
        // Held only for the copy, so setPicture() never waits for the painting.
        std::lock_guard lock(mutex_);
        picture = picture_;
    }
    const NSRect all = bounds();
    const double left = std::clamp(picture.origin.x, 0.0, all.size.width);
    // Clamping from left upwards keeps widths from going negative: in a view 800 wide, a picture
    // at 100, 600 wide, leaves bars 0 to 100 and 700 to 800.
    const double right = std::clamp(picture.origin.x + picture.size.width, left, all.size.width);
    const double bottom = std::clamp(picture.origin.y, 0.0, all.size.height);
    const double top = std::clamp(picture.origin.y + picture.size.height, bottom, all.size.height);
    const uint8_t bgra[4] = {uint8_t(kBarColour), uint8_t(kBarColour >> 8), uint8_t(kBarColour >> 16),
                             uint8_t(kBarColour >> 24)};
    // Below, above, then the two sides between them; empty ones composite nothing.
    for (const NSRect bar :
         {NSRect{{0, 0}, {all.size.width, bottom}}, NSRect{{0, top}, {all.size.width, all.size.height - top}},
          NSRect{{0, bottom}, {left, top - bottom}},
          NSRect{{right, bottom}, {all.size.width - right, top - bottom}}}) {
        if (bar.size.width > 0 && bar.size.height > 0) {
            shownIn->compositeImage(bgra, 1, 1, 4, bar);
        }
    }
}
