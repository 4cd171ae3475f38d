// kq-vnc-test-pattern: an X client that covers the screen of the display it is given with a known
// picture and keeps it there, so that a test can compare what a VNC viewer shows against what the
// server holds. It follows the screen's size (a test may change it with xrandr) and writes "ready"
// and the size on standard output each time the picture is complete, and every button and key
// press on it ("press BUTTON X Y", "key KEYCODE STATE"). Over it the pointer is a solid red square
// of kCursorSize pixels with its hotspot at (kHotX, kHotY). Ends on SIGTERM or when the display goes.
//
// The picture has the parts VNC encoders treat differently: flat blocks, smooth gradients, a
// palette-like checkerboard and noise that no encoder can compress.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

namespace {

constexpr uint16_t kCursorSize = 16;
constexpr uint16_t kHotX = 3;
constexpr uint16_t kHotY = 5;

xcb_cursor_t redSquareCursor(xcb_connection_t* c, xcb_window_t window) {
    const xcb_pixmap_t bits = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, bits, window, kCursorSize, kCursorSize);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t foreground = 1;
    xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t all{0, 0, kCursorSize, kCursorSize};
    xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, bits, bits, 0xffff, 0, 0, 0, 0, 0, kHotX, kHotY);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, bits);
    return cursor;
}

uint32_t patternPixel(uint32_t x, uint32_t y) {
    const uint32_t band = (y / 40) % 4;
    if (band == 0) { // flat blocks
        const uint32_t block = (x / 64 + y / 40) % 6;
        static const uint32_t colours[6] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x808080, 0x102030};
        return colours[block];
    }
    if (band == 1) { // gradients
        return ((x * 255 / 1023) & 0xff) << 16 | ((y * 7) & 0xff) << 8 | ((x + y) & 0xff);
    }
    if (band == 2) { // a few colours
        return ((x / 3 + y / 3) % 2) != 0 ? 0xf0e0d0 : 0x203040;
    }
    uint32_t h = x * 0x9e3779b1u ^ (y + 0x7f4a7c15u) * 0x85ebca6bu; // noise
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h & 0xffffff;
}

void paint(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc, uint16_t width, uint16_t height) {
    const uint32_t longest = xcb_get_maximum_request_length(c) * 4;
    const uint32_t rowBytes = uint32_t(width) * 4;
    uint32_t rows = rowBytes > 0 ? (longest - 64) / rowBytes : 1;
    rows = rows == 0 ? 1 : rows;
    std::vector<uint32_t> pixels(size_t(width) * rows);
    for (uint32_t top = 0; top < height; top += rows) {
        const uint32_t count = top + rows > height ? height - top : rows;
        for (uint32_t y = 0; y < count; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                pixels[size_t(y) * width + x] = patternPixel(x, top + y);
            }
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, width, uint16_t(count), 0, int16_t(top), 0,
                      24, count * rowBytes, reinterpret_cast<const uint8_t*>(pixels.data()));
    }
    // A round trip: once it is answered, the server has drawn everything above.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("ready %ux%u\n", unsigned(width), unsigned(height));
    std::fflush(stdout);
}

} // namespace

int main() {
    std::signal(SIGTERM, SIG_DFL);
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "kq-vnc-test-pattern: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&it);
    }
    xcb_screen_t* screen = it.data;
    if (screen->root_depth != 24) {
        std::fprintf(stderr, "kq-vnc-test-pattern: the screen has depth %u, not 24\n",
                     unsigned(screen->root_depth));
        return 1;
    }
    uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    const uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &rootEvents);

    const xcb_window_t window = xcb_generate_id(c);
    // Override-redirect: no manager moves it.
    const uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c, 24, window, screen->root, 0, 0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    const xcb_cursor_t cursor = redSquareCursor(c, window);
    xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor);
    xcb_map_window(c, window);
    xcb_flush(c);

    bool mapped = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_EXPOSE) {
            const auto* expose = reinterpret_cast<xcb_expose_event_t*>(event);
            if (expose->count == 0) {
                paint(c, window, gc, width, height);
                mapped = true;
            }
        } else if (type == XCB_BUTTON_PRESS) {
            const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
            std::printf("press %u %d %d\n", unsigned(press->detail), int(press->event_x),
                        int(press->event_y));
            std::fflush(stdout);
        } else if (type == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            std::printf("key %u %u\n", unsigned(press->detail), unsigned(press->state));
            std::fflush(stdout);
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window == screen->root &&
                (configure->width != width || configure->height != height)) {
                width = configure->width;
                height = configure->height;
                const uint32_t size[] = {width, height};
                xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                if (mapped) {
                    paint(c, window, gc, width, height);
                }
            }
        }
        free(event);
    }
    return 0;
}
