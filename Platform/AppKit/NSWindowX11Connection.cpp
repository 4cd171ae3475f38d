/*
 * Holds one connection to an X display with one window on it, and the pixel buffer whose
 * rectangles are copied into that window. A connection is opened first, then createWindow makes
 * the window and its graphics context, resizeBuffer hands out memory to draw into, and put sends a
 * rectangle of it. The buffer is either a shared memory segment the display reads directly or a
 * heap block whose pixels travel inside the requests; buffer_, sharedMemory_ and segmentID_
 * together tell which, and freeBuffer resets them before another is made. Failures of the
 * connection stay recorded in xcb, where hasFailed and failure read them.
 */
#include "Platform/AppKit/NSWindowX11Connection.h"

#include "Platform/Foundation/NSAllocation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace {

// Owns a reply from xcb, which allocates it with malloc and leaves freeing it to the caller.
// Copying is deleted because two owners would free the same block. A null value means the request
// got no reply, so test it before using the arrow.
template <typename T> struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

uint32_t internAtom(xcb_connection_t* c, const char* name) {
    // The 0 asks the display to create the atom if it does not exist yet, so XCB_ATOM_NONE comes
    // back only when no reply arrived.
    Reply reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : uint32_t(XCB_ATOM_NONE);
}

// The visual the window is made with: 24 or 32 bits deep, TrueColor, red, green and blue in the
// usual masks, so that a B, G, R, X byte sequence in memory is a pixel as the display stores it.
xcb_visualtype_t* bgrxVisual(const xcb_screen_t* screen, uint8_t depthWanted) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
        if (depths.data->depth != depthWanted) {
            continue;
        }
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
             xcb_visualtype_next(&visuals)) {
            const xcb_visualtype_t* v = visuals.data;
            // Only the root's own visual is accepted: createWindow names no colormap or border, so
            // the window inherits both from the root, which X allows only where visual and depth
            // match.
            if (v->visual_id == screen->root_visual && v->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                v->red_mask == 0xff0000 && v->green_mask == 0x00ff00 && v->blue_mask == 0x0000ff) {
                return visuals.data;
            }
        }
    }
    return nullptr;
}

// Depth and storage size are separate things in X: a depth of 24 may be stored in 24 or 32 bits
// per pixel. The buffer arithmetic here counts 4 bytes for each pixel, so only 32 will do.
bool pixmapFormatIs32Bits(const xcb_setup_t* setup, uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            return formats.data->bits_per_pixel == 32;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<NSWindowX11Connection> NSWindowX11Connection::open(const std::string& displayName,
                                                                   bool allowSharedMemory) {
    const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(name, &screenNumber);
    if (c == nullptr || xcb_connection_has_error(c)) {
        // Even a connection that failed to open is an object that xcb_disconnect has to free.
        xcb_disconnect(c);
        return nullptr;
    }
    // From here the unique_ptr owns the connection, so the early returns below close it through
    // the destructor.
    std::unique_ptr<NSWindowX11Connection> connection(new NSWindowX11Connection());
    connection->connection_ = c;

    const xcb_setup_t* setup = xcb_get_setup(c);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    // With the least significant byte first, a pixel 0xff8040 lies in memory as 40 80 ff 00, which
    // is the B, G, R, X order the buffer uses.
    if (!screens.rem || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return nullptr;
    }
    const xcb_screen_t* screen = screens.data;
    const xcb_visualtype_t* visual = bgrxVisual(screen, screen->root_depth);
    if (visual == nullptr || !pixmapFormatIs32Bits(setup, screen->root_depth)) {
        return nullptr;
    }
    connection->root_ = screen->root;
    connection->visual_ = visual->visual_id;
    connection->depth_ = screen->root_depth;
    // xcb counts the limit in units of 4 bytes: 65535 units are 262140 bytes.
    connection->maximumRequestBytes_ = size_t(xcb_get_maximum_request_length(c)) * 4;
    connection->deleteWindowAtom_ = internAtom(c, "WM_DELETE_WINDOW");
    connection->protocolsAtom_ = internAtom(c, "WM_PROTOCOLS");

    if (allowSharedMemory) {
        // A reply shows only that the display has the extension. Whether it can reach this
        // process's memory is found out by the first attach in resizeBuffer.
        Reply version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        connection->sharedMemoryAvailable_ = bool(version);
    }

    // Both ends of the keycode range count, hence the 1: codes 8 to 255 make 248, which still fits
    // the 8 bits the request has for it.
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    Reply mapping(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
    if (mapping) {
        connection->firstKeycode_ = setup->min_keycode;
        connection->keysymsPerKeycode_ = mapping->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.value);
        // The symbols are copied because they lie inside the reply, which is freed on return.
        // Without a reply the connection is still handed out, just with no key table.
        connection->keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping.value));
    }
    return connection;
}

NSWindowX11Connection::~NSWindowX11Connection() {
    if (connection_ == nullptr) {
        return;
    }
    // Requests can be sent only while the connection works. Once it has failed the display cannot
    // be asked to detach, so just this process's mapping of the segment is undone; the heap buffer
    // frees itself as a member.
    if (!xcb_connection_has_error(connection_)) {
        freeBuffer();
        if (gc_ != 0) {
            xcb_free_gc(connection_, gc_);
        }
        if (window_ != 0) {
            xcb_destroy_window(connection_, window_);
        }
        xcb_flush(connection_);
    } else if (segmentID_ >= 0) {
        shmdt(buffer_);
    }
    xcb_disconnect(connection_);
}

// The descriptor is for waiting on and stays xcb's, so callers must not close it. xcb may already
// have read events into its own queue, so a quiet descriptor does not prove that none are waiting.
int NSWindowX11Connection::fileDescriptor() const {
    return xcb_get_file_descriptor(connection_);
}

bool NSWindowX11Connection::hasFailed() const {
    return xcb_connection_has_error(connection_) != 0;
}

std::string NSWindowX11Connection::failure() const {
    switch (xcb_connection_has_error(connection_)) {
    case 0:
        return {};
    case XCB_CONN_ERROR:
        return "the X display closed"; // the socket broke: the server died or dropped us
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        return "the X display closed the connection: it lacks an extension we asked for";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "the X connection closed: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        return "the X connection closed: a request was longer than the display takes";
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "the X connection closed: the display name could not be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the X connection closed: the display has no such screen";
    default:
        return "the X connection closed with xcb error " +
               std::to_string(xcb_connection_has_error(connection_));
    }
}

void NSWindowX11Connection::flush() const {
    xcb_flush(connection_);
}

// A round trip: the display handles a client's requests in order, so when the answer to this cheap
// question arrives, everything sent before it has been processed. The answer itself is thrown
// away.
void NSWindowX11Connection::sync() const {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::string NSWindowX11Connection::resourceDatabase() const {
    Reply reply(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 20),
        nullptr));
    // A property that does not exist still gets a reply, with format 0, so the format check covers
    // that case too.
    if (!reply || reply->format != 8) {
        return {};
    }
    const char* text = static_cast<const char*>(xcb_get_property_value(reply.value));
    // The value has no terminating zero, so its length must be passed along.
    return std::string(text, size_t(xcb_get_property_value_length(reply.value)));
}

void NSWindowX11Connection::watchResources() const {
    const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, mask);
    xcb_flush(connection_);
}

void NSWindowX11Connection::createWindow(uint32_t width, uint32_t height, const std::string& title) {
    window_ = xcb_generate_id(connection_);
    // The display keeps what is drawn into the window even where others cover it, so it needs no
    // redraw when uncovered and what it shows can be read back at any time.
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BACKING_STORE | XCB_CW_EVENT_MASK;
    // X reads the values in the order of the mask's bits, lowest first: background pixel, backing
    // store, event mask. A new attribute has to be inserted at its bit's place.
    const uint32_t values[] = {
        0, XCB_BACKING_STORE_ALWAYS,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
            XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
            XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW};
    xcb_create_window(connection_, depth_, window_, root_, 0, 0,
                      uint16_t(std::clamp<uint32_t>(width, 1, 65535)),
                      uint16_t(std::clamp<uint32_t>(height, 1, 65535)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      visual_, mask, values);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(title.size()), title.data());
    // WM_NAME above is typed as STRING, which is Latin-1; the second property carries the same
    // bytes marked as UTF-8, for window managers that read it.
    const uint32_t utf8 = internAtom(connection_, "UTF8_STRING");
    const uint32_t netName = internAtom(connection_, "_NET_WM_NAME");
    if (utf8 != XCB_ATOM_NONE && netName != XCB_ATOM_NONE) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, netName, utf8, 8,
                            uint32_t(title.size()), title.data());
    }
    // WM_CLASS is two strings, instance and class, each ended by a zero. sizeof counts the inner
    // zero and the final one, 20 bytes in all, where strlen would stop after 9.
    const char wmClass[] = "kqdrawing\0KQDrawing";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    // Taking part in this protocol makes the window manager send a message when the user closes
    // the window, instead of cutting the connection.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, protocolsAtom_, XCB_ATOM_ATOM, 32, 1,
                        &deleteWindowAtom_);
    gc_ = xcb_generate_id(connection_);
    const uint32_t gcValues[] = {0};
    xcb_create_gc(connection_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, gcValues);
}

void NSWindowX11Connection::mapWindow() const {
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
}

void NSWindowX11Connection::resizeWindow(uint32_t width, uint32_t height) const {
    // X refuses a size of 0 and carries sizes in 16 bits, so 0 becomes 1 and 70000 becomes 65535.
    const uint32_t values[] = {std::clamp<uint32_t>(width, 1, 65535), std::clamp<uint32_t>(height, 1, 65535)};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(connection_);
}

void NSWindowX11Connection::freeBuffer() {
    if (segmentID_ >= 0) {
        // The display is told to let go first, and sync waits until it has, before the memory is
        // unmapped here.
        xcb_shm_detach(connection_, segment_);
        sync();
        shmdt(buffer_);
        segmentID_ = -1;
    }
    heapBuffer_.clear();
    heapBuffer_.shrink_to_fit();
    buffer_ = nullptr;
    sharedMemory_ = false;
}

// Answers zeroed memory for the new size, owned by this object, or null for an empty size or when
// memory runs out. The old buffer is released first, so earlier pointers become invalid and its
// pixels are lost: the caller has to fill the new one before calling put.
uint8_t* NSWindowX11Connection::resizeBuffer(uint32_t width, uint32_t height) {
    freeBuffer();
    bufferWidth_ = width;
    bufferHeight_ = height;
    // Widened before multiplying, since 40000 by 30000 pixels need 4800000000 bytes, more than 32
    // bits hold.
    const size_t bytes = size_t(width) * size_t(height) * 4;
    if (bytes == 0) {
        return nullptr;
    }
    if (hasFailed()) {
        sharedMemoryAvailable_ = false; // a display that has gone attaches nothing
    }
    if (sharedMemoryAvailable_) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        void* address = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (address != reinterpret_cast<void*>(-1)) {
            segment_ = xcb_generate_id(connection_);
            // The checked form waits for the display's verdict, so a refused attach is known here
            // and the heap can take over at once.
            xcb_generic_error_t* error = xcb_request_check(
                connection_, xcb_shm_attach_checked(connection_, segment_, uint32_t(id), 0));
            // Once the display holds the segment it can be marked for removal: it goes away when the
            // last of us lets go, even if this process dies.
            shmctl(id, IPC_RMID, nullptr);
            if (error == nullptr) {
                segmentID_ = id;
                buffer_ = static_cast<uint8_t*>(address);
                sharedMemory_ = true;
                std::memset(buffer_, 0, bytes);
                return buffer_;
            }
            std::free(error);
            shmdt(address);
        } else if (id >= 0) {
            // The segment was made but could not be mapped; nothing is attached to it, so removing
            // it frees it right away.
            shmctl(id, IPC_RMID, nullptr);
        }
        // A display that cannot attach our memory (another machine, another namespace) will not
        // later: use plain requests from now on.
        sharedMemoryAvailable_ = false;
    }
    try {
        NSWillAllocate(bytes);
        heapBuffer_.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        // The window shows nothing new until a size whose buffer can be had.
        bufferWidth_ = bufferHeight_ = 0;
        return nullptr;
    }
    buffer_ = heapBuffer_.data();
    return buffer_;
}

// Copies a rectangle of the buffer to the same place in the window, cut to the buffer: in one 800
// wide, x 700 with width 200 sends 100 columns. False means only that memory for a band ran out,
// with the bands before it already sent; having nothing to send counts as true, and a lost
// connection shows in hasFailed.
bool NSWindowX11Connection::put(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (buffer_ == nullptr || window_ == 0 || x >= bufferWidth_ || y >= bufferHeight_) {
        return true;
    }
    width = std::min(width, bufferWidth_ - x);
    height = std::min(height, bufferHeight_ - y);
    if (width == 0 || height == 0) {
        return true;
    }
    bool sent = true;
    if (sharedMemory_) {
        // The display is given the size of the whole buffer so that it can find the rows in the
        // segment, and takes the rectangle out of it itself.
        xcb_shm_put_image(connection_, window_, gc_, uint16_t(bufferWidth_), uint16_t(bufferHeight_),
                          uint16_t(x), uint16_t(y), uint16_t(width), uint16_t(height), int16_t(x), int16_t(y),
                          depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
    } else {
        // Plain requests carry the pixels themselves, in as many bands as the request size allows.
        const size_t rowBytes = size_t(width) * 4;
        // The 64 bytes leave room for the request's header. With a limit of 262140 bytes and rows
        // of 800 pixels, 3200 bytes each, 81 rows fit, so 600 rows go as seven bands of 81 and one
        // of 33.
        const size_t rowsPerRequest = std::max<size_t>(1, (maximumRequestBytes_ - 64) / rowBytes);
        std::vector<uint8_t> band;
        for (uint32_t row = 0; row < height;) {
            const uint32_t rows = uint32_t(std::min<size_t>(rowsPerRequest, height - row));
            try {
                if (band.size() != rowBytes * rows) {
                    NSWillAllocate(rowBytes * rows);
                }
                band.resize(rowBytes * rows); // a request's worth, at most the display's limit
            } catch (const std::bad_alloc&) {
                sent = false;
                break;
            }
            for (uint32_t r = 0; r < rows; ++r) {
                // Rows in the buffer are bufferWidth_ pixels apart, but the request wants them
                // packed, so each is copied on its own.
                std::memcpy(band.data() + r * rowBytes,
                            buffer_ + (size_t(y + row + r) * bufferWidth_ + x) * 4, rowBytes);
            }
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, uint16_t(width),
                          uint16_t(rows), int16_t(x), int16_t(y + row), 0, depth_, uint32_t(band.size()),
                          band.data());
            row += rows;
        }
    }
    // Needed above all for shared memory: the display reads the segment when it gets to the
    // request, so the caller may draw into the buffer again only after this returns.
    sync();
    return sent;
}

NSWindowImage NSWindowX11Connection::grab(uint32_t width, uint32_t height) const {
    NSWindowImage image;
    Reply reply(xcb_get_image_reply(connection_,
                                    xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0,
                                                  uint16_t(width), uint16_t(height), ~0u),
                                    nullptr));
    // An error reply, as for an area reaching outside the window, or too little data gives an
    // empty image, which the caller can tell by its width of 0.
    if (!reply || size_t(xcb_get_image_data_length(reply.value)) < size_t(width) * height * 4) {
        return image;
    }
    const uint8_t* data = xcb_get_image_data(reply.value);
    try {
        NSWillAllocate(size_t(width) * height * 4);
        image.bytes.assign(data, data + size_t(width) * height * 4);
    } catch (const std::bad_alloc&) {
        return {}; // as for a display that sent nothing back
    }
    image.width = width;
    image.height = height;
    image.bytesPerRow = NSUInteger(width) * 4;
    for (size_t i = 3; i < image.bytes.size(); i += 4) {
        image.bytes[i] = 255; // the display keeps no alpha
    }
    return image;
}

// Looks up the symbol in the table read when the connection was opened, where each keycode has a
// run of keysymsPerKeycode_ entries, plain first and shifted second. With first keycode 8 and 7
// entries each, keycode 38 starts at 210 and its shifted symbol is at 211. Only Shift is
// considered, and 0 means the table does not cover the key.
uint32_t NSWindowX11Connection::keysym(uint32_t keycode, uint32_t modifiers) const {
    if (keysymsPerKeycode_ == 0 || keycode < firstKeycode_) {
        return 0;
    }
    const size_t base = size_t(keycode - firstKeycode_) * keysymsPerKeycode_;
    if (base >= keysyms_.size()) {
        return 0;
    }
    const bool shifted = (modifiers & XCB_MOD_MASK_SHIFT) != 0 && keysymsPerKeycode_ > 1;
    const uint32_t symbol = keysyms_[base + (shifted ? 1 : 0)];
    // Keys with no separate shifted symbol have 0 in that place and give their plain one.
    return symbol != 0 ? symbol : keysyms_[base];
}
