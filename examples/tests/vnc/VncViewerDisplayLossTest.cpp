// The X server killed under the windowed viewer, as a crashed or closed display session would: the
// viewer ends at once with one plain line and exit code 1, lets go of the VNC server, and still
// writes the snapshot it was asked for from its last good frame. In the tsan build a thread left
// running or a race on the way out changes the exit code, so the same test holds the teardown to it.

#include "Support/KQTestFiles.h"
#include "Support/X11ThrowawayDisplay.h"
#include "VncViewerFixture.h"
#include "examples/tests/tools/KQToolProcess.h"

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

TEST_F(VncViewerTest, KillingTheXDisplayEndsTheViewerPlainlyWithItsSnapshot) {
    VncTestXvnc::Options options;
    options.logFile = path("xvnc.log");
    if (!startServer(options, 5, 5)) {
        GTEST_SKIP() << server_->why();
    }
    X11ThrowawayDisplay display(180, 189);
    if (display.name().empty()) {
        GTEST_SKIP() << "no Xvfb to start on :180 to :189";
    }
    const std::string snapshot = path("last.png");
    KQToolRunOptions viewer;
    viewer.display = display.name();
    viewer.hiddenVariables = {"KQ_VNC_PASSWORD"};
    // Up and drawing: its first progress line comes a second after it starts. The server's screen
    // is taken then, for the comparison with the last good frame.
    viewer.terminateOnOutput = "frames";
    DemoImage screen;
    std::string error;
    bool grabbed = false;
    viewer.instead = [&] {
        grabbed = VncTestGrabRoot(server_->display(), screen, error);
        display.kill();
    };
    viewer.giveUpSeconds = 40;
    const KQToolRun run = KQRunTool(
        KQ_TOOLS_DIR "/kqdrawing-vnc",
        {server_->address(), "--scale", "1", "--view", "1:1", "--seconds", "60", "--snapshot", snapshot},
        folder_.folder().string(), viewer);
    ASSERT_NE(run.out.find("on the X display"), std::string::npos) << run.out << run.err;
    ASSERT_GE(run.secondsAfterTerminate, 0) << "the viewer never drew\n" << run.out << run.err;
    ASSERT_TRUE(grabbed) << error;
    ASSERT_EQ(run.signal, 0) << "the viewer did not end after its display was killed, or ended by signal "
                             << run.signal << "\n"
                             << run.err;
    EXPECT_LT(std::chrono::duration<double>(run.secondsAfterTerminate), kX11ClientEndsWithin)
        << run.secondsAfterTerminate << " s";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "kqdrawing-vnc: the X display closed\n");
    EXPECT_EQ(run.out.find("the window was closed"), std::string::npos) << run.out;

    // The last good frame is the server's screen, pixel for pixel outside the cursor.
    const DemoImage image = read("last.png");
    ASSERT_EQ(image.width, screen.width);
    ASSERT_EQ(image.height, screen.height);
    std::string where;
    EXPECT_EQ(0, differences(image, screen, 1, 5, 5, where)) << where;

    // The server heard the viewer go.
    const auto heardBy = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < heardBy && KQTestReadFile(path("xvnc.log")).find("closed") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(KQTestReadFile(path("xvnc.log")).find("Connections: closed"), std::string::npos)
        << KQTestReadFile(path("xvnc.log"));
}
