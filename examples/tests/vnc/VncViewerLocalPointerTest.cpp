// The user's own pointer over the viewer's window, as the X server shows it (read back with
// XFixes, which answers the image of the cursor at the pointer): hidden while the remote cursor is
// drawn in the window, shown again when the server takes its cursor away, and left alone outside
// the window.

#include "Support/KQTestFiles.h"
#include "VncViewerFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace {

// Whether every pixel of the cursor the X server shows at the pointer is transparent; nothing when
// the display or its XFixes cannot say.
std::optional<bool> cursorIsBlank(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::optional<bool> blank;
    if (!xcb_connection_has_error(c)) {
        // XFixes answers nothing to a client that has not said which version it speaks.
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        if (auto* image = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr)) {
            const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image);
            const int count = xcb_xfixes_get_cursor_image_cursor_image_length(image);
            blank = std::all_of(argb, argb + count, [](uint32_t pixel) { return (pixel >> 24) == 0; });
            std::free(image);
        }
    }
    xcb_disconnect(c);
    return blank;
}

// The answer once it is `wanted`, or the last one after a few seconds.
std::optional<bool> waitForCursorBlank(const std::string& display, bool wanted) {
    std::optional<bool> blank;
    for (int i = 0; i < 100; ++i) {
        blank = cursorIsBlank(display);
        if (blank == wanted) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return blank;
}

TEST_F(VncViewerTest, TheLocalPointerIsHiddenOverTheViewWhileTheRemoteCursorIsDrawn) {
    VncTestXvfb local;
    if (!local.started()) {
        GTEST_SKIP() << "no Xvfb for the viewer's window";
    }
    VncTestProcess server({KQ_TOOLS_DIR "/kq-vnc-hostile-server", "cursor-until-click"});
    const std::string listening = server.readLine(10);
    int port = 0;
    ASSERT_EQ(1, std::sscanf(listening.c_str(), "listening %d", &port)) << listening;
    VncTestProcess viewerProcess({KQ_TOOLS_DIR "/kqdrawing-vnc", "127.0.0.1::" + std::to_string(port),
                                  "--window", "320x240", "--scale", "1", "--seconds", "30"},
                                 {"DISPLAY=" + local.display()}, path("viewer.err"));
    const auto onViewer = [&](const std::string& command) {
        return VncTestRun("DISPLAY=" + local.display() + " " + command, 10);
    };
    const VncTestCommandResult found = onViewer("xdotool search --sync --name kqdrawing-vnc");
    ASSERT_EQ(0, found.status) << "the viewer's window did not show: " << found.err;
    const std::string window = found.out.substr(0, found.out.find('\n'));

    // Outside the window the display's own cursor shows, whatever the viewer does.
    ASSERT_EQ(0, onViewer("xdotool mousemove 2000 1400").status);
    ASSERT_EQ(std::optional<bool>(false), waitForCursorBlank(local.display(), false))
        << "the display shows no cursor of its own, so a hidden one would not tell";

    // Over the window, once the server's cursor has come and is drawn, only that one shows.
    ASSERT_EQ(0, onViewer("xdotool mousemove --window " + window + " 160 120").status);
    EXPECT_EQ(std::optional<bool>(true), waitForCursorBlank(local.display(), true));

    // The server takes its cursor away when a button is pressed: the local one comes back there.
    ASSERT_EQ(0, onViewer("xdotool click 1").status);
    EXPECT_EQ(std::optional<bool>(false), waitForCursorBlank(local.display(), false));
    ASSERT_EQ(0, onViewer("xdotool mousemove 2000 1400").status);
    EXPECT_EQ(std::optional<bool>(false), waitForCursorBlank(local.display(), false));
    viewerProcess.kill();
    EXPECT_EQ("", KQTestReadFile(path("viewer.err")));
}

} // namespace
