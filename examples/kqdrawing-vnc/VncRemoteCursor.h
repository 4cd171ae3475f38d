#pragma once
// The server's cursor as the viewer draws it: its shape as an NSImage of straight-alpha RGBA, its
// hotspot, where the server's pointer stands, and what was last handed to the library, so that the
// cursor is placed anew only when its shape or place changed and the old place is redrawn with
// the new.
//
// Owned by the session. The protocol thread alone changes and places it; `drawn` may be read from
// any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DemoViewer;
class NSImage;

class VncRemoteCursor {
public:
    // Larger shapes are refused: no pointer on any screen is that large, and its pixels would cost
    // a hostile server nothing to ask for.
    static constexpr int kLargestSide = 1024;
    // The refusal of a shape above kLargestSide on a side.
    static std::string tooLarge(int width, int height);
    // A rich cursor's shape in the session's pixel format (B, G, R, unused) with its mask of one
    // byte a pixel, as straight-alpha RGBA.
    static std::vector<uint8_t> rgbaFromShape(const uint8_t* bgrx, const uint8_t* mask, int width,
                                              int height);
    // RGBA with its colour multiplied by alpha, as straight alpha, in place.
    static void unpremultiply(std::vector<uint8_t>& rgba);

    // A new shape of straight-alpha RGBA pixels; its hotspot is kept inside it.
    void take(std::vector<uint8_t> rgba, int width, int height, int hotX, int hotY);
    // No shape: the server hides its cursor, or sent one that is not shown.
    void hide();
    void setPointer(int x, int y) { pointer_ = std::pair{x, y}; }
    // The next placing hands the cursor over even where it stands (the frame was rebuilt).
    void forgetPlacement() { lastRect_.reset(); }

    // Whether place has anything to do over a buffer of `width` x `height` pixels.
    bool needsPlacing(int width, int height) const;
    // Hands the cursor to the viewer's renderer where the pointer stands, or takes the drawn one
    // away once there is no shape, and marks what changed for display. True when a cursor frame
    // was handed over.
    bool place(DemoViewer& viewer, int width, int height);
    // True while the library draws the remote cursor over the picture.
    bool drawn() const { return drawn_; }

private:
    bool placeable(int width, int height) const;
    // The cursor in buffer pixels, the hotspot on the pointer, for marking and comparing.
    std::array<int, 4> rect() const;

    std::shared_ptr<NSImage> image_;
    int hotX_ = 0;
    int hotY_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::optional<std::pair<int, int>> pointer_;
    std::optional<std::array<int, 4>> lastRect_;
    std::atomic<bool> drawn_{false};
};
