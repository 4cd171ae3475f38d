/*
 * Builds an invisible cursor on a private xcb connection and swaps it in and out through the
 * window's cursor attribute. The connection and cursor id made by create serve the object for its
 * whole life. The destructor shows the pointer again first, then frees the cursor and closes the
 * connection.
 */
#include "examples/kqdrawing-vnc/VncLocalPointer.h"

#include <xcb/xcb.h>

std::unique_ptr<VncLocalPointer> VncLocalPointer::create(uint32_t window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect answers an object even when it fails, so the error is asked for separately and
    // the object still has to be released.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<VncLocalPointer> pointer(new VncLocalPointer());
    pointer->connection_ = connection;
    pointer->window_ = window;
    // A cursor of one pixel that its mask leaves out entirely.
    const xcb_pixmap_t bits = xcb_generate_id(connection);
    xcb_create_pixmap(connection, 1, bits, window, 1, 1);
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    const uint32_t nothing = 0;
    xcb_create_gc(connection, gc, bits, XCB_GC_FOREGROUND, &nothing);
    const xcb_rectangle_t all{0, 0, 1, 1};
    // A new pixmap's contents are undefined, so its one mask bit is cleared by drawing.
    xcb_poly_fill_rectangle(connection, bits, gc, 1, &all);
    pointer->invisible_ = xcb_generate_id(connection);
    xcb_create_cursor(connection, pointer->invisible_, bits, bits, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_free_gc(connection, gc);
    xcb_free_pixmap(connection, bits);
    xcb_flush(connection);
    return pointer;
}

VncLocalPointer::~VncLocalPointer() {
    setHidden(false);
    xcb_free_cursor(connection_, invisible_);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
}

void VncLocalPointer::setHidden(bool hidden) {
    // A repeated state sends nothing, so the main loop may call this at every turn.
    if (hidden == hidden_ || xcb_connection_has_error(connection_)) {
        return;
    }
    hidden_ = hidden;
    const uint32_t cursor = hidden ? invisible_ : XCB_NONE;
    // A window that has gone takes nothing; the error that answers is ignored.
    xcb_change_window_attributes(connection_, window_, XCB_CW_CURSOR, &cursor);
    xcb_flush(connection_);
}
