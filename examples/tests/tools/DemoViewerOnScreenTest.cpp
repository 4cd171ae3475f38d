// A host drawing through the public API into a real X11 window: what the display shows is what a
// headless window shows for the same input.

#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Support/X11TestDisplay.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoCursorShapes.h"
#include "examples/Support/DemoDesktop.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

// Draws the same desktop and cursor into a viewer and answers its window image.
NSWindowImage draw(DemoViewer& viewer, const DemoImage& screen) {
    KQMetalRendering& renderer = *viewer.renderer();
    const CGSize size = CGSizeMake(screen.width, screen.height);
    viewer.processor()->setSize(size);
    renderer.updateTextureInFrame(CGRectMake(0, 0, size.width, size.height), screen.pixels.data(), size,
                                  screen.bytesPerRow(), 32);
    // At scale 1 the shape has one pixel per point, so its pixel size also serves as the image
    // size and the size of the cursor's frame.
    const DemoCursorImage cursor = DemoCursorShapes::make(DemoCursorShape::Hand, 1);
    renderer.updateCursorTextureForImage(
        NSImage::imageWithRGBAPixels(cursor.rgba.data(), NSUInteger(cursor.pixelsWide),
                                     NSUInteger(cursor.pixelsHigh), 0,
                                     CGSizeMake(cursor.pixelsWide, cursor.pixelsHigh)),
        CGRectMake(100, 60, cursor.pixelsWide, cursor.pixelsHigh));
    // Marks the whole view, so the frame about to be drawn covers the complete window even when
    // this viewer has drawn before.
    renderer.setNeedsDisplayInRect(viewer.viewBounds());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return an image.
    EXPECT_EQ(DemoViewer::Frame::Drawn, viewer.displayIfNeeded());
    return viewer.window()->windowImage();
}

// Counts pixels whose first three bytes differ and ignores the fourth. Images of unequal size give
// SIZE_MAX, which can't pass for a match and keeps the loops from reading beyond the smaller
// image.
size_t differingPixels(const NSWindowImage& a, const NSWindowImage& b) {
    if (a.width != b.width || a.height != b.height) {
        return SIZE_MAX;
    }
    size_t count = 0;
    for (NSUInteger y = 0; y < a.height; ++y) {
        for (NSUInteger x = 0; x < a.width; ++x) {
            count += std::memcmp(a.pixelAt(x, y), b.pixelAt(x, y), 3) != 0;
        }
    }
    return count;
}

// The window size is in points and factor gives the pixels per point, so {300, 200} at 2.0 is a
// window of 600 x 400 pixels.
struct OnScreenCase {
    double factor;
    NSSize window;
    bool sharedMemory;
};

class DemoViewerOnScreen : public ::testing::TestWithParam<OnScreenCase> {};

TEST_P(DemoViewerOnScreen, DisplayShowsTheHeadlessWindowImage) {
    const std::string& display = X11TestDisplay::name();
    if (display.empty()) {
        GTEST_SKIP() << "no X display and no Xvfb to start";
    }
    const auto [factor, windowSize, sharedMemory] = GetParam();
    // Advanced once and then left alone, so both viewers draw the very same picture.
    DemoDesktop desktop(480, 300);
    desktop.advance(1.5, 3600);

    std::string error;
    DemoViewer::Options options;
    options.windowSize = windowSize;
    options.backingScaleFactor = factor;
    // options has no backend yet, which makes this viewer headless. The backend is set further
    // down, after this call.
    auto headless = DemoViewer::create(options, error);
    ASSERT_TRUE(headless) << error;
    const NSWindowImage expected = draw(*headless, desktop.image());

    NSWindowX11Backend::Options x11;
    x11.displayName = display;
    x11.allowSharedMemory = sharedMemory;
    auto backend = NSWindowX11Backend::create(x11);
    ASSERT_TRUE(backend);
    // The only option changed between the two viewers, so a difference in the images comes from
    // showing the window on a display.
    options.backend = backend;
    auto onScreen = DemoViewer::create(options, error);
    ASSERT_TRUE(onScreen) << error;
    // The window exists only once the viewer has been created, and it must be attached before
    // drawing so that the frame reaches the display.
    backend->attachWindow(onScreen->window());
    const NSWindowImage shown = draw(*onScreen, desktop.image());
    backend->processEvents();

    // Compares the two window images first and stops if they differ. Only when they agree does a
    // mismatch in the grabbed image point to the way from the window to the display.
    ASSERT_EQ(size_t(0), differingPixels(expected, shown)) << "the window images differ";
    EXPECT_EQ(size_t(0), differingPixels(expected, backend->grabImage()))
        << "the display shows something else";
}

// The user makes the window larger: the window and its hosting view take the new size, the next
// update brings the library's view along, and the display shows what a headless window of that size
// shows.
TEST(DemoViewerOnScreenResize, TheShownImageFollowsTheWindowsNewSize) {
    const std::string& display = X11TestDisplay::name();
    if (display.empty()) {
        GTEST_SKIP() << "no X display and no Xvfb to start";
    }
    DemoDesktop desktop(480, 300);
    desktop.advance(2.5, 7200);
    std::string error;
    NSWindowX11Backend::Options x11;
    x11.displayName = display;
    auto backend = NSWindowX11Backend::create(x11);
    ASSERT_TRUE(backend);
    DemoViewer::Options options;
    // 240 x 150 points at factor 2 are 480 x 300 pixels, the size of the desktop, so the first
    // frame is shown unscaled.
    options.windowSize = {240, 150};
    options.backingScaleFactor = 2;
    options.backend = backend;
    auto onScreen = DemoViewer::create(options, error);
    ASSERT_TRUE(onScreen) << error;
    backend->attachWindow(onScreen->window());
    draw(*onScreen, desktop.image());

    // A second connection plays the user, so the new size reaches the backend from outside, as an
    // event. X11 sizes are in pixels: 640 x 360 at factor 2 becomes 320 x 180 points.
    xcb_connection_t* user = xcb_connect(display.c_str(), nullptr);
    const uint32_t size[] = {640, 360};
    xcb_configure_window(user, backend->windowID(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    // Waiting for any reply sends the buffered resize request and proves that the server has
    // handled it, since requests of one connection are processed in order. Without it the
    // disconnect could drop the request. The reply is allocated by xcb and has to be freed.
    std::free(xcb_get_input_focus_reply(user, xcb_get_input_focus(user), nullptr));
    xcb_disconnect(user);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The window takes its new size only when the backend processes the event, so this polls in
    // steps of up to 10 ms. The deadline ends the loop if no event comes, and the assertion after
    // it tells the two endings apart.
    while (onScreen->window()->frame().size.width != 320 && std::chrono::steady_clock::now() < deadline) {
        backend->waitForEvents(0.01);
        backend->processEvents();
    }
    ASSERT_EQ(320, onScreen->window()->frame().size.width);
    EXPECT_EQ(180, onScreen->hostingView()->bounds().size.height);
    const NSWindowImage shown = draw(*onScreen, desktop.image());

    options.windowSize = {320, 180};
    // Without a backend the viewer is headless again. It is created at the new size directly and
    // so serves as the reference for a window that grew to it.
    options.backend = nullptr;
    auto headless = DemoViewer::create(options, error);
    ASSERT_TRUE(headless) << error;
    const NSWindowImage expected = draw(*headless, desktop.image());
    ASSERT_EQ(640u, expected.width);
    EXPECT_EQ(size_t(0), differingPixels(expected, shown));
    EXPECT_EQ(size_t(0), differingPixels(expected, backend->grabImage()));
}

INSTANTIATE_TEST_SUITE_P(Windows, DemoViewerOnScreen,
                         ::testing::Values(OnScreenCase{1.0, {480, 300}, true},
                                           OnScreenCase{1.0, {400, 260}, false},
                                           OnScreenCase{2.0, {300, 200}, true}),
                         [](const ::testing::TestParamInfo<OnScreenCase>& info) {
                             // Gives names such as shm_480x300_at1. The casts drop fractions and
                             // with them the dot, which a test name may not contain; factors 1 and
                             // 1.5 would both end in at1.
                             const OnScreenCase& c = info.param;
                             return std::string(c.sharedMemory ? "shm_" : "plain_") +
                                    std::to_string(int(c.window.width)) + "x" +
                                    std::to_string(int(c.window.height)) + "_at" +
                                    std::to_string(int(c.factor));
                         });

} // namespace
