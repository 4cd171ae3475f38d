// The viewer against a real TigerVNC server: a private Xvnc on a free display, a pattern of ours on
// its screen, and the viewer run as a user runs it, its snapshot compared with the server's screen as
// xwd reads it.

#include "VncTestServers.h"
#include "examples/Support/DemoPNG.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class VncViewerXvncTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ =
            fs::temp_directory_path() / ("kq-vnc-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::string path(const std::string& name) const { return (directory_ / name).string(); }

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

    std::unique_ptr<VncTestXvnc> server_;
    std::unique_ptr<VncTestProcess> pattern_;
    fs::path directory_;
};

TEST_F(VncViewerXvncTest, SnapshotEqualsTheServersScreenInEveryEncodingAndReplicatesItAtScaleTwo) {
    const int px = 290, py = 210;
    if (!startServer({}, px, py)) {
        GTEST_SKIP() << server_->why();
    }
    DemoImage screen;
    std::string error;
    ASSERT_TRUE(VncTestGrabRoot(server_->display(), screen, error)) << error;
    ASSERT_EQ(320, screen.width);
    ASSERT_EQ(240, screen.height);

    struct Case {
        const char* name;
        const char* options;
        int scale;
    };
    for (const Case& c :
         {Case{"tight", "--encodings tight", 1}, Case{"zrle", "--encodings zrle --compress 9", 1},
          Case{"hextile", "--encodings hextile", 1}, Case{"raw", "--encodings raw", 1},
          Case{"default-scale-2", "", 2}}) {
        SCOPED_TRACE(c.name);
        const std::string snapshot = std::string(c.name) + ".png";
        const Outcome outcome =
            viewer(server_->address() + " --headless --seconds 1.5 --scale " + std::to_string(c.scale) + " " +
                   c.options + " --snapshot " + path(snapshot));
        ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
        EXPECT_EQ("", outcome.err);
        for (const char* figure : {"frames drawn", "updates received", "megapixels per second",
                                   "update to screen", "99th percentile"}) {
            EXPECT_NE(std::string::npos, outcome.out.find(figure)) << figure << "\n" << outcome.out;
        }
        const DemoImage shown = read(snapshot);
        ASSERT_EQ(320 * c.scale, shown.width);
        ASSERT_EQ(240 * c.scale, shown.height);
        std::string where;
        EXPECT_EQ(0, differences(shown, screen, c.scale, px, py, where)) << where;
    }
}

} // namespace
