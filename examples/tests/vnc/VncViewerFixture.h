#pragma once
// The fixture of the viewer's process tests: a folder of its own, the viewer run as a user runs it
// (headless unless told otherwise, bounded in time), a private Xvnc with the pattern of ours on its
// screen, and the comparison of a snapshot with the server's screen.

#include "Support/KQTestFolder.h"
#include "VncTestServers.h"
#include "examples/Support/DemoPNG.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class VncViewerTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return folder_.path(name); }

    // Runs the viewer without a display of its own, bounded in time.
    Outcome viewer(const std::string& arguments, const std::string& environment = "") const {
        const VncTestCommandResult run = VncTestRun("env -u DISPLAY -u KQ_VNC_PASSWORD " + environment +
                                                        " " KQ_TOOLS_DIR "/kqdrawing-vnc " + arguments,
                                                    60);
        return {run.status, run.out, run.err};
    }

    // Starts the server with the pattern on its screen and the pointer parked at (px, py).
    bool startServer(VncTestXvnc::Options options, int px, int py) {
        server_ = std::make_unique<VncTestXvnc>(options);
        if (!server_->started()) {
            return false;
        }
        pattern_ =
            std::make_unique<VncTestProcess>(std::vector<std::string>{KQ_TOOLS_DIR "/kq-vnc-test-pattern"},
                                             std::vector<std::string>{"DISPLAY=" + server_->display()});
        const std::string ready = pattern_->readLine(15);
        EXPECT_EQ(0u, ready.rfind("ready", 0)) << "the pattern program said '" << ready << "'";
        const VncTestCommandResult moved =
            VncTestRun("DISPLAY=" + server_->display() + " xdotool mousemove " + std::to_string(px) + " " +
                       std::to_string(py));
        EXPECT_EQ(0, moved.status) << moved.err;
        return true;
    }

    DemoImage read(const std::string& name) const {
        DemoImage image;
        std::string error;
        EXPECT_TRUE(DemoPNG::read(path(name), image, error)) << error;
        return image;
    }

    // Compares the snapshot with the server's screen replicated `scale` times, except in the box
    // around the pointer where the cursor is drawn; answers how many pixels differ, and says where
    // the first ones are.
    static int64_t differences(const DemoImage& snapshot, const DemoImage& screen, int scale, int px, int py,
                               std::string& where) {
        int64_t count = 0;
        for (int y = 0; y < snapshot.height; ++y) {
            for (int x = 0; x < snapshot.width; ++x) {
                const int rx = x / scale, ry = y / scale;
                if (rx >= px - 32 && rx < px + 32 && ry >= py - 32 && ry < py + 32) {
                    continue;
                }
                const uint8_t* got = snapshot.pixel(x, y);
                const uint8_t* want = screen.pixel(rx, ry);
                if (std::memcmp(got, want, 3) != 0) {
                    if (count++ < 3) {
                        char text[160];
                        std::snprintf(text, sizeof text, " (%d,%d) got %02x%02x%02x want %02x%02x%02x", x, y,
                                      got[2], got[1], got[0], want[2], want[1], want[0]);
                        where += text;
                    }
                }
            }
        }
        return count;
    }

    // First, so that it goes last, after the server and the programs that may still write in it.
    KQTestFolder folder_{"kq-vnc"};
    std::unique_ptr<VncTestXvnc> server_;
    std::unique_ptr<VncTestProcess> pattern_;
};
