#pragma once
// Hides the user's own pointer over the viewer's X window while the remote cursor is drawn in it,
// so that only one pointer shows, and gives it back when the remote screen has no cursor to draw.
// It talks to the X display on a connection of its own, as any host asks its platform to hide
// the pointer over one of its windows.
//
// Owned by the viewer's main thread, which alone calls it.

#include <cstdint>
#include <memory>

struct xcb_connection_t;

class VncLocalPointer {
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<VncLocalPointer> create(uint32_t window);
    ~VncLocalPointer();

    void setHidden(bool hidden);
    bool hidden() const { return hidden_; }

private:
    VncLocalPointer() = default;

    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
    uint32_t invisible_ = 0;
    bool hidden_ = false;
};
