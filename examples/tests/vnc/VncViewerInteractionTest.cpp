// The viewer following a server that changes its size, and the user's pointer, buttons, wheel and
// keys reaching the right remote pixel through the view transform, in a real window on a private
// X display, read back on the server's side.

#include "Support/KQTestFiles.h"
#include "VncViewerFixture.h"
#include "examples/kqdrawing-vnc/VncViewTransform.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

class VncViewerInteractionTest : public VncViewerTest {
protected:
    std::string onServer(const std::string& command) const {
        return VncTestRun("DISPLAY=" + server_->display() + " " + command, 10).out;
    }
    // The server's pointer, as xdotool reads it there.
    std::pair<int, int> serverPointer() const {
        const std::string said = onServer("xdotool getmouselocation");
        int x = -1, y = -1;
        if (std::sscanf(said.c_str(), "x:%d y:%d", &x, &y) == 2) {
            return {x, y};
        }
        return {-1, -1};
    }
    // Bounded by time, not by tries: on a loaded machine each question to the server takes a while.
    std::pair<int, int> waitForServerPointer(std::pair<int, int> wanted) const {
        std::pair<int, int> now{-1, -1};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (now != wanted && std::chrono::steady_clock::now() < end) {
            now = serverPointer();
            if (now != wanted) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return now;
    }
    // Whether the pattern program says exactly this within a few seconds, passing over other lines.
    bool patternSaid(const std::string& line) {
        for (int i = 0; i < 40; ++i) {
            if (pattern_->readLine(0.25) == line) {
                return true;
            }
        }
        return false;
    }
    // The next line the pattern program prints that starts with the prefix, within a few seconds.
    std::string patternSays(const std::string& prefix) {
        for (int i = 0; i < 20; ++i) {
            const std::string line = pattern_->readLine(0.5);
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return "";
    }
};

TEST_F(VncViewerInteractionTest, AfterTheServerResizesTheSnapshotShowsTheNewSize) {
    const int px = 5, py = 5;
    if (!startServer({}, px, py)) {
        GTEST_SKIP() << server_->why();
    }
    struct Case {
        const char* name;
        const char* options;
        int width, height;
    };
    bool first = true;
    for (const Case& c : {Case{"one-to-one-follows", "--view 1:1", 640, 480},
                          Case{"fit-keeps-the-window", "--view fit --window 400x240", 400, 240}}) {
        SCOPED_TRACE(c.name);
        // Back to the first size, then to the larger one while the viewer runs.
        onServer("xrandr -s 320x240");
        if (!first) {
            EXPECT_TRUE(patternSaid("ready 320x240"));
        }
        first = false;
        Outcome outcome;
        std::thread run([&] {
            outcome = viewer(server_->address() + " --headless --seconds 4 " + c.options + " --snapshot " +
                             path("resized.png"));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        onServer("xrandr -s 640x480");
        EXPECT_TRUE(patternSaid("ready 640x480"));
        run.join();
        ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
        EXPECT_NE(std::string::npos, outcome.out.find("resolution changes 2")) << outcome.out;
        DemoImage screen;
        std::string error;
        ASSERT_TRUE(VncTestGrabRoot(server_->display(), screen, error)) << error;
        ASSERT_EQ(640, screen.width);
        const DemoImage shown = read("resized.png");
        ASSERT_EQ(c.width, shown.width);
        ASSERT_EQ(c.height, shown.height);
        std::string where;
        if (c.width == 640) {
            EXPECT_EQ(0, differences(shown, screen, 1, px, py, where)) << where;
            continue;
        }
        // Fit: halved into 320 x 240 points between two 40-point bars.
        int64_t wrong = 0;
        for (int y = 0; y < shown.height; ++y) {
            for (int x = 0; x < shown.width; ++x) {
                const uint8_t* got = shown.pixel(x, y);
                if (x < 40 || x >= 360) {
                    wrong += got[0] != 0x20 || got[1] != 0x20 || got[2] != 0x20;
                    continue;
                }
                const int rx = (x - 40) * 2, ry = y * 2;
                if (rx < 2 * px + 64 && ry < 2 * py + 64) {
                    continue; // the cursor's corner
                }
                for (int k = 0; k < 3; ++k) {
                    // A halving averages each 2 x 2 block; the rounding may differ by one.
                    const int average = (screen.pixel(rx, ry)[k] + screen.pixel(rx + 1, ry)[k] +
                                         screen.pixel(rx, ry + 1)[k] + screen.pixel(rx + 1, ry + 1)[k] + 2) /
                                        4;
                    wrong += std::abs(int(got[k]) - average) > 1;
                }
            }
        }
        EXPECT_EQ(0, wrong);
    }
}

struct InputCase {
    VncViewMode mode;
    double scale;
};

class VncViewerInputTest : public VncViewerInteractionTest,
                           public ::testing::WithParamInterface<InputCase> {};

TEST_P(VncViewerInputTest, PointerButtonsWheelAndKeysArriveAtTheRemotePixel) {
    const InputCase& c = GetParam();
    VncTestXvfb local;
    if (!local.started()) {
        GTEST_SKIP() << "no Xvfb for the viewer's window";
    }
    if (!startServer({}, 1, 1)) {
        GTEST_SKIP() << server_->why();
    }
    const NSSize window{700, 500};
    char scale[16];
    std::snprintf(scale, sizeof scale, "%g", c.scale);
    VncTestProcess viewerProcess({KQ_TOOLS_DIR "/kqdrawing-vnc", server_->address(), "--view",
                                  VncViewModeName(c.mode), "--scale", scale, "--window", "700x500",
                                  "--seconds", "60", "--snapshot", path("window.png")},
                                 {"DISPLAY=" + local.display()}, path("viewer.err"));
    const auto onViewer = [&](const std::string& command) {
        return VncTestRun("DISPLAY=" + local.display() + " " + command, 10);
    };
    const VncTestCommandResult found = onViewer("xdotool search --sync --name kqdrawing-vnc");
    ASSERT_EQ(0, found.status) << "the viewer's window did not show: " << found.err;
    const std::string windowId = found.out.substr(0, found.out.find('\n'));
    // The window shows before the session runs; on a loaded machine a pointer moved in between
    // can be taken for the window's last position, so wait for the line the viewer prints then.
    std::string said;
    for (int i = 0; i < 40 && said.rfind("kqdrawing-vnc: ", 0) != 0; ++i) {
        said = viewerProcess.readLine(0.25);
    }
    ASSERT_EQ(0u, said.rfind("kqdrawing-vnc: ", 0)) << "the viewer did not say it runs";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // connected and drawing

    const VncViewTransform transform(c.mode, window, 320, 240);
    // The X pixel of the window that shows a remote pixel's centre.
    const auto windowPixel = [&](int x, int y) {
        const NSPoint point = transform.windowPointForRemotePoint({x + 0.5, y + 0.5});
        return std::pair<int, int>{int(std::floor(point.x * c.scale)),
                                   int(std::floor((window.height - point.y) * c.scale))};
    };
    int button = 1;
    for (const auto& [x, y] : {std::pair{17, 23}, std::pair{300, 200}, std::pair{160, 121}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        const auto [wx, wy] = windowPixel(x, y);
        onViewer("xdotool mousemove --window " + windowId + " " + std::to_string(wx) + " " +
                 std::to_string(wy));
        EXPECT_EQ((std::pair{x, y}), waitForServerPointer({x, y}));
        onViewer("xdotool click " + std::to_string(button));
        EXPECT_EQ("press " + std::to_string(button) + " " + std::to_string(x) + " " + std::to_string(y),
                  patternSays("press"));
        button = button == 1 ? 3 : 4; // left, right, then the wheel
    }
    // The bars, and the window beyond the picture, are nothing the server hears of.
    const NSRect picture = transform.picture();
    if (picture.origin.x >= 2) {
        const auto before = serverPointer();
        onViewer("xdotool mousemove --window " + windowId + " 1 " +
                 std::to_string(int(window.height * c.scale / 2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(before, serverPointer());
    }
    if (c.mode == VncViewMode::Fit && c.scale == 1) {
        const auto [wx, wy] = windowPixel(100, 100);
        onViewer("xdotool mousemove --window " + windowId + " " + std::to_string(wx) + " " +
                 std::to_string(wy));
        waitForServerPointer({100, 100});
        // The server's own keycode for the keysym 'a', from its keyboard map.
        const std::string keycode =
            onServer("xmodmap -pke | grep \"= a A\" | head -1 | tr -s \" \" | cut -d\" \" -f2");
        ASSERT_FALSE(keycode.empty());
        onViewer("xdotool key a");
        EXPECT_EQ("key " + keycode.substr(0, keycode.find('\n')) + " 0", patternSays("key"));
    }
    // Back over the picture: the pattern's cursor, a red square with its hotspot at (3, 5), is drawn
    // with the hotspot on the pointer, scaled with the picture.
    const int x = 150, y = 100;
    const auto [wx, wy] = windowPixel(x, y);
    onViewer("xdotool mousemove --window " + windowId + " " + std::to_string(wx) + " " + std::to_string(wy));
    EXPECT_EQ((std::pair{x, y}), waitForServerPointer({x, y}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    viewerProcess.kill(); // the viewer ends on SIGTERM and writes its snapshot
    EXPECT_EQ("", KQTestReadFile(path("viewer.err")));
    DemoImage screen;
    std::string error;
    ASSERT_TRUE(VncTestGrabRoot(server_->display(), screen, error)) << error;
    const DemoImage shown = read("window.png");
    ASSERT_EQ(int(std::lround(window.width * c.scale)), shown.width);
    // Around it the picture is the server's screen exactly where each remote pixel covers whole
    // window pixels; a fitted picture is filtered, so there only the cursor's inside is checked.
    const bool exact = c.mode != VncViewMode::Fit && c.scale != 1.5;
    int64_t wrong = 0;
    for (int ry = y - 8; ry < y + 14; ++ry) {
        for (int rx = x - 6; rx < x + 16; ++rx) {
            const int cx = rx - x + 3, cy = ry - y + 5; // in the cursor's own pixels
            const bool inside = cx >= 1 && cy >= 1 && cx < 15 && cy < 15;
            const bool outside = cx < -1 || cy < -1 || cx > 16 || cy > 16;
            if (!inside && !outside) {
                continue; // the cursor's edge, blended with its neighbours by the scaling
            }
            const auto [ix, iy] = windowPixel(rx, ry);
            const uint8_t* got = shown.pixel(ix, iy);
            const uint8_t* want = inside ? (const uint8_t*)"\x00\x00\xff" : screen.pixel(rx, ry);
            wrong += std::memcmp(got, want, 3) != 0 && (inside || exact);
        }
    }
    EXPECT_EQ(0, wrong);
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndScales, VncViewerInputTest,
    ::testing::Values(InputCase{VncViewMode::Fit, 1}, InputCase{VncViewMode::Fit, 1.5},
                      InputCase{VncViewMode::Fit, 2}, InputCase{VncViewMode::OneToOne, 1},
                      InputCase{VncViewMode::OneToOne, 1.5}, InputCase{VncViewMode::OneToOne, 2},
                      InputCase{VncViewMode::Integer, 1}, InputCase{VncViewMode::Integer, 1.5},
                      InputCase{VncViewMode::Integer, 2}),
    [](const auto& info) {
        std::string name = std::string(info.param.mode == VncViewMode::Fit        ? "Fit"
                                       : info.param.mode == VncViewMode::OneToOne ? "OneToOne"
                                                                                  : "Integer") +
                           "_Scale" + std::to_string(int(info.param.scale * 10));
        return name;
    });

} // namespace
