/*
 * Keeps the current cursor shape and hands it to the renderer only when it has to be placed anew.
 * take, hide and setPointer merely record state; place then compares the cursor's rectangle with
 * lastRect_, the one last handed over. An empty lastRect_ forces a handover even where nothing
 * moved.
 */
#include "examples/kqdrawing-vnc/VncRemoteCursor.h"

#include "KQDrawing/KQDrawingGeometry.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "examples/Client/DemoViewer.h"

#include <algorithm>

std::string VncRemoteCursor::tooLarge(int width, int height) {
    return "the server sent a cursor of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; cursors of at most " + std::to_string(kLargestSide) + " on a side are shown";
}

std::vector<uint8_t> VncRemoteCursor::rgbaFromShape(const uint8_t* bgrx, const uint8_t* mask, int width,
                                                    int height) {
    // Widened before multiplying, so the product is not formed in int.
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<uint8_t> rgba(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        rgba[i * 4 + 0] = bgrx[i * 4 + 2];
        rgba[i * 4 + 1] = bgrx[i * 4 + 1];
        rgba[i * 4 + 2] = bgrx[i * 4 + 0];
        rgba[i * 4 + 3] = mask[i] != 0 ? 255 : 0;
    }
    return rgba;
}

// Divides by alpha with rounding: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A colour
// above its alpha, which proper input never has, is capped at 255, and alpha 0 skips the division.
void VncRemoteCursor::unpremultiply(std::vector<uint8_t>& rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        for (size_t k = 0; k < 3; ++k) {
            rgba[i + k] = alpha == 0 ? 0 : uint8_t(std::min(255u, (rgba[i + k] * 255u + alpha / 2) / alpha));
        }
    }
}

void VncRemoteCursor::take(std::vector<uint8_t> rgba, int width, int height, int hotX, int hotY) {
    image_ = NSImage::imageWithRGBAPixels(rgba.data(), NSUInteger(width), NSUInteger(height), 0,
                                          CGSizeMake(width, height));
    // Needs a width and height of at least 1, or the clamp's bounds would cross; the session hides
    // empty shapes instead of passing them here.
    hotX_ = std::clamp(hotX, 0, width - 1);
    hotY_ = std::clamp(hotY, 0, height - 1);
    width_ = width;
    height_ = height;
    lastRect_.reset(); // the shape changed: place it anew even where it stands
}

// drawn_ stays set, which is how place later knows there is a cursor to remove.
void VncRemoteCursor::hide() {
    image_.reset();
}

// Call only once placeable holds, since pointer_ is read unchecked. Pointer (100, 50) with hotspot
// (4, 2) starts at (96, 48); near the top left edge the origin may be negative.
std::array<int, 4> VncRemoteCursor::rect() const {
    return {pointer_->first - hotX_, pointer_->second - hotY_, width_, height_};
}

bool VncRemoteCursor::placeable(int width, int height) const {
    return image_ && pointer_ && width > 0 && height > 0;
}

bool VncRemoteCursor::needsPlacing(int width, int height) const {
    if (!placeable(width, height)) {
        return drawn_ && !image_;
    }
    return !lastRect_ || *lastRect_ != rect();
}

bool VncRemoteCursor::place(DemoViewer& viewer, int width, int height) {
    const CGSize size = CGSizeMake(width, height);
    if (!placeable(width, height)) {
        if (drawn_ && !image_) {
            // No shape (the server hides its cursor): the drawn one goes.
            KQMetalRendering& renderer = *viewer.renderer();
            renderer.updateCursorTextureForImage(nullptr, CGRectZero);
            if (lastRect_) {
                const auto& r = *lastRect_;
                renderer.setNeedsDisplayInRect(
                    viewer.viewRectForBufferRect(CGRectMake(r[0], r[1], r[2], r[3]), size));
            }
            lastRect_.reset();
            drawn_ = false;
        }
        return false;
    }
    const std::array<int, 4> now = rect();
    if (lastRect_ && *lastRect_ == now) {
        return false;
    }
    KQMetalRendering& renderer = *viewer.renderer();
    renderer.updateCursorTextureForImage(
        image_, KQCursorFrameForPointer(CGPointMake(pointer_->first, pointer_->second),
                                        CGPointMake(hotX_, hotY_), image_->size(), size));
    // On a first placing both entries are the same rectangle.
    for (const auto& marked : {lastRect_.value_or(now), now}) {
        renderer.setNeedsDisplayInRect(
            viewer.viewRectForBufferRect(CGRectMake(marked[0], marked[1], marked[2], marked[3]), size));
    }
    lastRect_ = now;
    drawn_ = true;
    return true;
}
