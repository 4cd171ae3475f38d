// The X server killed under the windowed viewer, as a crashed or closed display session would: the
// viewer ends at once with one plain line and exit code 1, lets go of the VNC server, and still
// writes the snapshot it was asked for from its last good frame. In the tsan build a thread left
// running or a race on the way out changes the exit code, so the same test holds the teardown to it.

#include "Support/KQTestFiles.h"
#include "Support/X11ThrowawayDisplay.h"
#include "VncViewerFixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The viewer as a child of its own, so that the test sees its exit status and when it came.
class Viewer {
public:
    Viewer(const std::vector<std::string>& arguments, const std::string& display, const std::string& out,
           const std::string& err) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(o, 1);
            dup2(e, 2);
            setenv("DISPLAY", display.c_str(), 1);
            unsetenv("KQ_VNC_PASSWORD");
            std::vector<char*> argv;
            for (const std::string& a : arguments) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Viewer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The wait status once it has ended within the time, else nothing (and it is still running).
    std::optional<int> waitFor(std::chrono::seconds bound) {
        const auto until = Clock::now() + bound;
        int status = 0;
        while (pid_ > 0 && Clock::now() < until) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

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
    const std::string out = path("stdout"), err = path("stderr"), snapshot = path("last.png");
    Viewer viewer({KQ_TOOLS_DIR "/kqdrawing-vnc", server_->address(), "--scale", "1", "--view", "1:1",
                   "--seconds", "60", "--snapshot", snapshot},
                  display.name(), out, err);

    // Up and drawing: its first progress line comes a second after it starts.
    const auto upBy = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < upBy && KQTestReadFile(out).find("frames") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(KQTestReadFile(out).find("on the X display"), std::string::npos)
        << KQTestReadFile(out) << KQTestReadFile(err);
    ASSERT_NE(KQTestReadFile(out).find("frames"), std::string::npos)
        << KQTestReadFile(out) << KQTestReadFile(err);
    DemoImage screen;
    std::string error;
    ASSERT_TRUE(VncTestGrabRoot(server_->display(), screen, error)) << error;

    display.kill();
    const auto killed = Clock::now();
    const std::optional<int> status = viewer.waitFor(std::chrono::seconds(20));
    const auto took = Clock::now() - killed;
    ASSERT_TRUE(status) << "the viewer did not end after its display was killed";
    EXPECT_LT(took, kX11ClientEndsWithin) << std::chrono::duration<double>(took).count() << " s";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << KQTestReadFile(err);
    EXPECT_EQ(WEXITSTATUS(*status), 1) << KQTestReadFile(err);
    EXPECT_EQ(KQTestReadFile(err), "kqdrawing-vnc: the X display closed\n");
    EXPECT_EQ(KQTestReadFile(out).find("the window was closed"), std::string::npos) << KQTestReadFile(out);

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
