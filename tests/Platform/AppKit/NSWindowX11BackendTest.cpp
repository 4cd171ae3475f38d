#include "Platform/AppKit/NSWindowX11Backend.h"

#include "Platform/AppKit/NSView.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Support/X11TestDisplay.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <xcb/xcb.h>

namespace {

// A second client of the display, playing the user and the window manager: it resizes, exposes
// and sends events to the backend's window.
class OtherClient {
public:
    OtherClient() : connection_(xcb_connect(X11TestDisplay::name().c_str(), nullptr)) {}
    ~OtherClient() { xcb_disconnect(connection_); }
    xcb_connection_t* xcb() const { return connection_; }

    void send(uint32_t window, const void* event) {
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, static_cast<const char*>(event));
        sync();
    }
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    std::pair<int, int> geometry(uint32_t window) {
        auto* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        std::pair<int, int> size{reply ? reply->width : -1, reply ? reply->height : -1};
        std::free(reply);
        return size;
    }

private:
    xcb_connection_t* connection_;
};

bool sameColours(const NSWindowImage& a, const NSWindowImage& b) {
    if (a.width != b.width || a.height != b.height || a.width == 0) {
        return false;
    }
    for (NSUInteger y = 0; y < a.height; ++y) {
        for (NSUInteger x = 0; x < a.width; ++x) {
            if (std::memcmp(a.pixelAt(x, y), b.pixelAt(x, y), 3) != 0) {
                return false;
            }
        }
    }
    return true;
}

std::vector<uint8_t> pattern(NSUInteger width, NSUInteger height) {
    std::vector<uint8_t> bytes(width * height * 4);
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(y * width + x) * 4];
            p[0] = uint8_t(x * 7 + y);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t((x ^ y) * 3);
            p[3] = 255;
        }
    }
    return bytes;
}

class NSWindowX11BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (X11TestDisplay::name().empty()) {
            GTEST_SKIP() << "no X display and no Xvfb to start";
        }
    }

    void open(NSRect rect, CGFloat factor, bool sharedMemory = true, bool followsDisplayFactor = false) {
        NSWindowX11Backend::Options options;
        options.allowSharedMemory = sharedMemory;
        options.title = "KQDrawing backend test";
        backend_ = NSWindowX11Backend::create(options);
        ASSERT_TRUE(backend_);
        window_ = NSWindow::create(rect, factor, backend_);
        backend_->attachWindow(window_, followsDisplayFactor);
    }

    // Runs the backend's event handling until the condition holds, for at most the given time.
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 2) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            backend_->processEvents();
            if (condition()) {
                return true;
            }
            backend_->waitForEvents(0.01);
        }
        return false;
    }

    std::shared_ptr<NSWindowX11Backend> backend_;
    std::shared_ptr<NSWindow> window_;
};

TEST_F(NSWindowX11BackendTest, NoDisplayMeansNoBackend) {
    NSWindowX11Backend::Options options;
    options.displayName = ":9876";
    EXPECT_FALSE(NSWindowX11Backend::create(options));
}

struct ShowCase {
    bool sharedMemory;
    CGFloat factor;
    NSRect contentRect;
};

class NSWindowX11BackendShows : public NSWindowX11BackendTest,
                                public ::testing::WithParamInterface<ShowCase> {};

// What the display shows, read back with get-image, is the window image, through shared memory and
// through plain requests alike, whole and after a partial change.
TEST_P(NSWindowX11BackendShows, DisplayHoldsTheWindowImage) {
    const auto [sharedMemory, factor, rect] = GetParam();
    open(rect, factor, sharedMemory);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sharedMemory, backend_->usesSharedMemory()); // Xvfb is local and shares memory
    const NSWindowImage empty = window_->windowImage();
    const NSUInteger width = empty.width, height = empty.height;
    ASSERT_GT(width, 0u);

    const auto bytes = pattern(width, height);
    window_->compositeImage(bytes.data(), width, height, width * 4, {{0, 0}, rect.size});
    EXPECT_TRUE(sameColours(window_->windowImage(), backend_->grabImage()));

    // A small change in the middle reaches the display alone.
    const uint64_t shown = backend_->imagesShown();
    const std::vector<uint8_t> white(4 * 4 * 4, 0xff);
    window_->compositeImage(white.data(), 4, 4, 16,
                            {{rect.size.width / 2, rect.size.height / 2}, {4 / factor, 4 / factor}});
    EXPECT_EQ(shown + 1, backend_->imagesShown());
    const NSWindowImage grabbed = backend_->grabImage();
    EXPECT_TRUE(sameColours(window_->windowImage(), grabbed));
    EXPECT_EQ(0xff, grabbed.pixelAt(width / 2, height / 2 - 2)[1]);
}

INSTANTIATE_TEST_SUITE_P(Paths, NSWindowX11BackendShows,
                         ::testing::Values(ShowCase{true, 1.0, {{0, 0}, {64, 48}}},
                                           ShowCase{false, 1.0, {{0, 0}, {64, 48}}},
                                           ShowCase{true, 2.0, {{0, 0}, {50, 30}}},
                                           // Larger than one plain request can carry: sent in bands.
                                           ShowCase{false, 1.0, {{0, 0}, {1500, 900}}}),
                         [](const ::testing::TestParamInfo<ShowCase>& info) {
                             const ShowCase& c = info.param;
                             return std::string(c.sharedMemory ? "shm_" : "plain_") +
                                    std::to_string(int(c.contentRect.size.width)) + "x" +
                                    std::to_string(int(c.contentRect.size.height)) + "_at" +
                                    std::to_string(int(c.factor));
                         });

TEST_F(NSWindowX11BackendTest, ExposedPartsAreRedrawnFromTheBackendsCopy) {
    open({{0, 0}, {40, 30}}, 1.0);
    ASSERT_FALSE(HasFatalFailure());
    const auto bytes = pattern(40, 30);
    window_->compositeImage(bytes.data(), 40, 30, 160, {{0, 0}, {40, 30}});
    OtherClient other;
    // Clearing with exposures wipes the window to its black background and asks for a redraw.
    xcb_clear_area(other.xcb(), 1, backend_->windowID(), 0, 0, 0, 0);
    other.sync();
    EXPECT_TRUE(pumpUntil([&] { return sameColours(window_->windowImage(), backend_->grabImage()); }));
}

TEST_F(NSWindowX11BackendTest, WindowFollowsTheXWindowsSizeAndTheOtherWayRound) {
    open({{0, 0}, {60, 40}}, 2.0);
    ASSERT_FALSE(HasFatalFailure());
    NSSize told{};
    backend_->setResizeCallback([&](NSSize size) { told = size; });
    OtherClient other;
    const uint32_t size[] = {300, 160};
    xcb_configure_window(other.xcb(), backend_->windowID(),
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    other.sync();
    ASSERT_TRUE(pumpUntil([&] { return window_->frame().size.width == 150; }));
    EXPECT_EQ(80, window_->frame().size.height);
    EXPECT_EQ(150, window_->contentView()->frame().size.width);
    EXPECT_EQ(80, window_->contentView()->frame().size.height);
    EXPECT_EQ(150, told.width);
    EXPECT_EQ(300u, window_->windowImage().width);

    // The host resizes, or the window moves to a display of another factor: the X window follows.
    window_->setFrame({{0, 0}, {70, 50}});
    EXPECT_EQ(std::make_pair(140, 100), other.geometry(backend_->windowID()));
    window_->setBackingScaleFactor(1.0);
    EXPECT_EQ(std::make_pair(70, 50), other.geometry(backend_->windowID()));
    // Our own sizes coming back do not resize the window again.
    told = {};
    pumpUntil([] { return false; }, 0.3);
    EXPECT_EQ(70, window_->frame().size.width);
    EXPECT_EQ(0, told.width);
}

TEST_F(NSWindowX11BackendTest, PointerKeysAndCloseReachTheHost) {
    open({{0, 0}, {50, 40}}, 2.0);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<NSWindowX11PointerEvent> pointers;
    std::vector<NSWindowX11KeyEvent> keys;
    // On a shared display the real pointer may enter or leave the window meanwhile; only the sent
    // events are looked at.
    backend_->setPointerCallback([&](const NSWindowX11PointerEvent& e) {
        if (e.kind == NSWindowX11PointerEvent::Kind::Moved ||
            e.kind == NSWindowX11PointerEvent::Kind::Pressed) {
            pointers.push_back(e);
        }
    });
    backend_->setKeyCallback([&](const NSWindowX11KeyEvent& e) { keys.push_back(e); });
    OtherClient other;
    const uint32_t window = backend_->windowID();

    xcb_motion_notify_event_t motion{};
    motion.response_type = XCB_MOTION_NOTIFY;
    motion.event = window;
    motion.event_x = 10;
    motion.event_y = 20;
    other.send(window, &motion);
    xcb_button_press_event_t press{};
    press.response_type = XCB_BUTTON_PRESS;
    press.event = window;
    press.detail = 3;
    press.event_x = 30;
    press.event_y = 70;
    other.send(window, &press);

    // The keycode that the display's keyboard maps to 'a'.
    const xcb_setup_t* setup = xcb_get_setup(other.xcb());
    auto* mapping = xcb_get_keyboard_mapping_reply(
        other.xcb(),
        xcb_get_keyboard_mapping(other.xcb(), setup->min_keycode,
                                 uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    ASSERT_TRUE(mapping);
    uint8_t keycodeOfA = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping); ++i) {
        if (syms[i] == 'a') {
            keycodeOfA = uint8_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
            break;
        }
    }
    std::free(mapping);
    ASSERT_NE(0, keycodeOfA);
    xcb_key_press_event_t key{};
    key.response_type = XCB_KEY_PRESS;
    key.event = window;
    key.detail = keycodeOfA;
    other.send(window, &key);
    key.response_type = XCB_KEY_RELEASE;
    key.state = XCB_MOD_MASK_SHIFT;
    other.send(window, &key);

    ASSERT_TRUE(pumpUntil([&] { return pointers.size() >= 2 && keys.size() >= 2; }));
    // Pixels from the top-left become points from the bottom-left: the window is 80 pixels high.
    EXPECT_EQ(NSWindowX11PointerEvent::Kind::Moved, pointers[0].kind);
    EXPECT_DOUBLE_EQ(5, pointers[0].location.x);
    EXPECT_DOUBLE_EQ(30, pointers[0].location.y);
    EXPECT_EQ(NSWindowX11PointerEvent::Kind::Pressed, pointers[1].kind);
    EXPECT_EQ(3u, pointers[1].button);
    EXPECT_DOUBLE_EQ(15, pointers[1].location.x);
    EXPECT_DOUBLE_EQ(5, pointers[1].location.y);
    EXPECT_TRUE(keys[0].pressed);
    EXPECT_EQ(uint32_t('a'), keys[0].keysym);
    EXPECT_FALSE(keys[1].pressed);
    EXPECT_EQ(uint32_t('A'), keys[1].keysym);

    // The window manager's close button.
    xcb_intern_atom_reply_t* protocols =
        xcb_intern_atom_reply(other.xcb(), xcb_intern_atom(other.xcb(), 0, 12, "WM_PROTOCOLS"), nullptr);
    xcb_intern_atom_reply_t* deleteWindow =
        xcb_intern_atom_reply(other.xcb(), xcb_intern_atom(other.xcb(), 0, 16, "WM_DELETE_WINDOW"), nullptr);
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = window;
    close.type = protocols->atom;
    close.data.data32[0] = deleteWindow->atom;
    std::free(protocols);
    std::free(deleteWindow);
    EXPECT_TRUE(backend_->processEvents());
    other.send(window, &close);
    EXPECT_TRUE(pumpUntil([&] { return backend_->isClosed(); }));
    EXPECT_FALSE(backend_->processEvents());
}

TEST(NSWindowX11BackendScale, FactorComesFromXftDpiToTheNearestQuarter) {
    struct Case {
        const char* resources;
        CGFloat factor;
    };
    for (const Case& c : {Case{"", 1.0}, Case{"Xft.dpi:\t96\n", 1.0}, Case{"Xft.dpi: 144", 1.5},
                          Case{"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0},
                          Case{"Xft.dpi: 120", 1.25}, Case{"Xft.dpi: 130", 1.25}, Case{"Xft.dpi: 132", 1.5},
                          Case{"Xft.dpi:288", 3.0}, Case{"Xft.dpi: many", 1.0}, Case{"Xft.dpi: -96", 1.0},
                          Case{"Xft.dpiX: 192", 1.0}, Case{"*dpi: 192", 1.0}}) {
        EXPECT_EQ(c.factor, NSWindowX11Backend::backingScaleFactorForResources(c.resources)) << c.resources;
    }
}

// One test for everything that changes the root window's resources, so that tests running side by
// side on a shared display never see each other's Xft.dpi.
TEST_F(NSWindowX11BackendTest, DisplayFactorIsReadFromTheRootWindowResourcesAndFollowedWhenAsked) {
    OtherClient other;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other.xcb())).data;
    auto* before =
        xcb_get_property_reply(other.xcb(),
                               xcb_get_property(other.xcb(), 0, screen->root, XCB_ATOM_RESOURCE_MANAGER,
                                                XCB_ATOM_STRING, 0, 1 << 20),
                               nullptr);
    const std::string saved(static_cast<const char*>(xcb_get_property_value(before)),
                            size_t(xcb_get_property_value_length(before)));
    std::free(before);
    auto setResources = [&](const std::string& resources) {
        if (resources.empty()) {
            xcb_delete_property(other.xcb(), screen->root, XCB_ATOM_RESOURCE_MANAGER);
        } else {
            xcb_change_property(other.xcb(), XCB_PROP_MODE_REPLACE, screen->root, XCB_ATOM_RESOURCE_MANAGER,
                                XCB_ATOM_STRING, 8, uint32_t(resources.size()), resources.data());
        }
        other.sync();
    };

    setResources("Xft.dpi:\t96\n");
    open({{0, 0}, {60, 40}}, 1.0, true, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(1.0, backend_->displayBackingScaleFactor());
    auto pinned = NSWindowX11Backend::create();
    ASSERT_TRUE(pinned);
    auto pinnedWindow = NSWindow::create({{0, 0}, {30, 20}}, 1.0, pinned);
    pinned->attachWindow(pinnedWindow);

    // The window moves to a denser display: same points, twice the pixels, and the X window grows.
    setResources("Xft.antialias:\t1\nXft.dpi:\t192\n");
    EXPECT_EQ(2.0, backend_->displayBackingScaleFactor());
    const bool followed = pumpUntil([&] { return window_->backingScaleFactor() == 2.0; });
    pinned->processEvents();
    setResources(saved);
    ASSERT_TRUE(followed);
    EXPECT_EQ(60, window_->frame().size.width);
    EXPECT_EQ(120u, window_->windowImage().width);
    EXPECT_EQ(std::make_pair(120, 80), other.geometry(backend_->windowID()));
    // A window whose host chose its factor keeps it.
    EXPECT_EQ(1.0, pinnedWindow->backingScaleFactor());
}

} // namespace

// Memory the display's side needs and cannot have (through plain requests, which the layer
// allocates for): the window says why, the display keeps what it showed, and the next change
// brings everything there.
TEST_F(NSWindowX11BackendTest, WhatTheDisplayHadNoMemoryForIsRefusedInWordsAndSentWithTheNextChange) {
    const struct {
        const char* name;
        NSUInteger failing; // the allocation from the change on, 1 for the first
        NSSize size;        // the window's size after the change
        const char* reason;
    } cases[] = {
        // The window image comes first, then the buffer for the display.
        {"the buffer for a new size",
         2,
         {60, 40},
         "the window could not be shown on the display at 60x40 pixels: no memory for its 9600-byte "
         "buffer; it is shown again once the memory is there"},
        // The window's filter rows come first, then the pixels of the request.
        {"the pixels of a request",
         2,
         {40, 30},
         "part of the window could not be sent to the display: no memory for the pixels of a request; it "
         "is sent with the next change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open({{0, 0}, {40, 30}}, 1.0, false);
        ASSERT_FALSE(HasFatalFailure());
        auto first = pattern(40, 30);
        window_->compositeImage(first.data(), 40, 30, 160, {{0, 0}, {40, 30}});
        ASSERT_TRUE(sameColours(window_->windowImage(), backend_->grabImage()));

        NSFailAllocationForTesting(c.failing);
        if (c.size.width != 40) {
            window_->setFrame({{0, 0}, c.size});
        } else {
            const std::vector<uint8_t> white(40 * 30 * 4, 0xff);
            window_->compositeImage(white.data(), 40, 30, 160, {{0, 0}, {40, 30}});
        }
        NSFailAllocationForTesting(0);
        EXPECT_EQ(window_->refusalCount(), 1u);
        EXPECT_EQ(window_->lastRefusalReason(), c.reason);

        // A change of one pixel: what the display missed comes with it.
        const std::vector<uint8_t> dot{0, 0x80, 0xff, 0xff};
        window_->compositeImage(dot.data(), 1, 1, 4, {{0, 0}, {1, 1}});
        EXPECT_TRUE(sameColours(window_->windowImage(), backend_->grabImage()))
            << "the display did not catch up";
        EXPECT_EQ(window_->refusalCount(), 1u);
    }
}
