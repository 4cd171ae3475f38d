// How the viewer ends when the server is not what it should be: one plain line on standard error,
// exit status 1, and the last good frame in the snapshot when one was asked for. The password is
// taken from a file or the environment and never shows in anything the viewer prints.

#include "VncViewerFixture.h"

#include <fstream>
#include <thread>

namespace {

// Each case runs the viewer as a separate process through the fixture's viewer() and judges it by
// its exit status, its output and the snapshot file. The first case uses fake servers. The other
// two need a real Xvnc and skip when it does not start, so a machine without it reports no
// failure.
class VncViewerErrorsTest : public VncViewerTest {
protected:
    // Counts newlines, not text: a message without its final newline gives 0 and fails a check for
    // 1, while "a\nb\n" gives 2.
    static int lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }
};

TEST_F(VncViewerErrorsTest, BadServersEndWithOnePlainLine) {
    // A port that nothing listens on: a fake server's, once it is gone.
    std::string unused;
    {
        VncTestFakeServer gone(VncTestFakeServer::Behaviour::CloseAtOnce);
        unused = gone.address();
    }
    // These live until the test ends, because each address is used only when the loop reaches its
    // case.
    VncTestFakeServer closes(VncTestFakeServer::Behaviour::CloseAtOnce);
    VncTestFakeServer silent(VncTestFakeServer::Behaviour::SayNothing);
    VncTestFakeServer garbage(VncTestFakeServer::Behaviour::SendGarbage);
    struct Case {
        const char* name;
        std::string address;
        const char* words;
    };
    for (const Case& c : {Case{"refused", unused, "the connection was refused"},
                          Case{"closes", closes.address(), "closed the connection during the handshake"},
                          Case{"stalls", silent.address(), "stopped answering during the handshake"},
                          Case{"garbage", garbage.address(), "broke the protocol during the handshake"},
                          Case{"unknown-host", "no-such-host.invalid:1", "cannot find the host"}}) {
        SCOPED_TRACE(c.name);
        // The one-second timeout lets the silent server be reported before the five-second run is
        // over.
        const Outcome outcome =
            viewer(c.address + " --headless --seconds 5 --timeout 1 --snapshot " + path("never.png"));
        EXPECT_EQ(1, outcome.status);
        EXPECT_EQ(1, lines(outcome.err)) << outcome.err;
        // A search from position 0 backwards can match only at the start, so anything printed
        // before the prefix fails here.
        EXPECT_EQ(0u, outcome.err.rfind("kqdrawing-vnc: ", 0)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.words)) << outcome.err;
        EXPECT_FALSE(fs::exists(path("never.png"))) << "no frame was shown, so there is nothing to write";
    }
}

TEST_F(VncViewerErrorsTest, VncAuthenticationTakesThePasswordFromAFileOrTheEnvironmentOnly) {
    const std::string secret = "Sesame42";
    // The temporary stream closes at the end of the statement, so the password is on disk before
    // vncpasswd reads it. Both passwords have eight characters, the most VNC authentication uses,
    // and they differ within them.
    std::ofstream(path("password")) << secret << "\n";
    std::ofstream(path("wrong")) << "Wrong999\n";
    const VncTestCommandResult made =
        VncTestRun("vncpasswd -f <" + path("password") + " >" + path("passwd.vnc"));
    if (made.status != 0) {
        GTEST_SKIP() << "vncpasswd (tigervnc-tools) is not there: " << made.err;
    }
    VncTestXvnc::Options options;
    options.securityTypes = "VncAuth";
    options.passwordFile = path("passwd.vnc");
    if (!startServer(options, 10, 10)) {
        GTEST_SKIP() << server_->why();
    }
    struct Case {
        const char* name;
        std::string arguments;
        std::string environment;
        int status;
        const char* words;
    };
    for (const Case& c : {Case{"file", "--password-file " + path("password"), "", 0, ""},
                          Case{"environment", "", "KQ_VNC_PASSWORD=" + secret, 0, ""},
                          Case{"wrong", "--password-file " + path("wrong"), "", 1, "refused the password"},
                          Case{"none", "", "", 1, "wants a password"},
                          Case{"missing-file", "--password-file " + path("nothing"), "", 1,
                               "cannot read the password file"}}) {
        SCOPED_TRACE(c.name);
        // The fixture unsets KQ_VNC_PASSWORD before adding the case's environment, so "none" holds
        // even when the calling shell sets the variable.
        const Outcome outcome =
            viewer(server_->address() + " --headless --seconds 0.5 " + c.arguments, c.environment);
        EXPECT_EQ(c.status, outcome.status) << outcome.out << outcome.err;
        if (c.status != 0) {
            EXPECT_EQ(1, lines(outcome.err)) << outcome.err;
            EXPECT_NE(std::string::npos, outcome.err.find(c.words)) << outcome.err;
        } else {
            EXPECT_EQ("", outcome.err);
        }
        EXPECT_EQ(std::string::npos, (outcome.out + outcome.err).find(secret));
    }
}

TEST_F(VncViewerErrorsTest, AServerThatGoesAwayLeavesTheLastGoodFrameInTheSnapshot) {
    const int px = 5, py = 5;
    if (!startServer({}, px, py)) {
        GTEST_SKIP() << server_->why();
    }
    DemoImage screen;
    std::string error;
    // Grabbed before the viewer starts, since the server is gone by the time the snapshot can be
    // compared.
    ASSERT_TRUE(VncTestGrabRoot(server_->display(), screen, error)) << error;
    Outcome outcome;
    // The thread writes outcome, so it may be read only after join(). A fatal assertion in between
    // would return with the thread still joinable and terminate the test program.
    std::thread run([&] {
        outcome = viewer(server_->address() + " --headless --seconds 20 --snapshot " + path("last.png"));
    });
    // Long enough for a first frame, and far below the 20 seconds after which the viewer would end
    // by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    server_->kill();
    run.join();
    EXPECT_EQ(1, outcome.status) << outcome.out;
    EXPECT_EQ(1, lines(outcome.err)) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find("closed the connection")) << outcome.err;
    const DemoImage last = read("last.png");
    ASSERT_EQ(screen.width, last.width);
    std::string where;
    // With the pointer at (5, 5), pixels with both x and y below 37 are left out because the
    // cursor is drawn there.
    EXPECT_EQ(0, differences(last, screen, 1, px, py, where)) << where;
}

} // namespace
