// The viewer against real servers: a private TigerVNC Xvnc on a free display, and x11vnc serving a
// private Xvfb, each with a pattern of ours on its screen, and the viewer run as a user runs it, its
// snapshot compared with the screen as xwd reads it.

#include "VncViewerFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Whether something answers on the IPv6 loopback address at the port.
bool answersOnIPv6Loopback(int port) {
    // A plain TCP connect is the whole probe: no byte is sent, so it tells that some listener
    // accepts on the port, not that it speaks VNC.
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    // A machine without IPv6 may refuse the socket itself; that counts as no answer, so the caller
    // skips instead of failing.
    if (probe < 0) {
        return false;
    }
    // The braces zero the fields not set below, the flow label and the scope id among them.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(uint16_t(port));
    // The result is kept before the close, so the descriptor is released whether or not the
    // connection was made.
    const bool answered = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return answered;
}

class VncViewerRealServerTest : public VncViewerTest {};

TEST_F(VncViewerRealServerTest, SnapshotEqualsTheServersScreenInEveryEncodingAndReplicatesItAtScaleTwo) {
    // A point inside the 320 x 240 screen; startServer and differences must be given the same one.
    const int px = 290, py = 210;
    if (!startServer({}, px, py)) {
        GTEST_SKIP() << server_->why();
    }
    // Grabbed once, before the loop: each case is compared with this one picture, so the server's
    // screen has to stay still across the viewer runs.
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
    // The last case names no encoding, which leaves the choice to the viewer, and at scale 2 its
    // snapshot must measure 640 x 480.
    for (const Case& c :
         {Case{"tight", "--encodings tight", 1}, Case{"zrle", "--encodings zrle --compress 9", 1},
          Case{"hextile", "--encodings hextile", 1}, Case{"raw", "--encodings raw", 1},
          Case{"default-scale-2", "", 2}}) {
        SCOPED_TRACE(c.name);
        // A file for each case, so that no case can read the picture an earlier one left.
        const std::string snapshot = std::string(c.name) + ".png";
        const Outcome outcome =
            viewer(server_->address() + " --headless --seconds 1.5 --scale " + std::to_string(c.scale) + " " +
                   c.options + " --snapshot " + path(snapshot));
        ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
        EXPECT_EQ("", outcome.err);
        // Only the labels of the report are looked for, since the figures beside them vary from
        // run to run.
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

TEST_F(VncViewerRealServerTest, SnapshotEqualsTheScreenX11vncServesFromAnXvfb) {
    if (access("/usr/bin/x11vnc", X_OK) != 0) {
        GTEST_SKIP() << "x11vnc is not installed";
    }
    VncTestXvfb display("320x240x24");
    if (!display.started()) {
        GTEST_SKIP() << "no Xvfb to serve";
    }
    VncTestProcess pattern({KQ_TOOLS_DIR "/kq-vnc-test-pattern"}, {"DISPLAY=" + display.display()});
    // rfind from position 0 gives 0 only when the line begins with "ready"; an empty line gives
    // npos and ends the test here.
    ASSERT_EQ(0u, pattern.readLine(15).rfind("ready", 0));
    const int px = 300, py = 220;
    // The pointer is placed before the screen is grabbed and the viewer runs, at the point
    // differences is given below.
    VncTestRun("DISPLAY=" + display.display() + " xdotool mousemove " + std::to_string(px) + " " +
               std::to_string(py));
    // x11vnc names its port once it listens.
    VncTestProcess server({"/usr/bin/x11vnc", "-display", display.display(), "-localhost", "-nopw", "-shared",
                           "-forever", "-autoport", "6160", "-quiet"});
    int port = 0;
    // A line that does not begin with "PORT=" leaves port at 0 and the loop reads on, for 40 reads
    // at the most.
    for (int i = 0; i < 40 && port == 0; ++i) {
        const std::string line = server.readLine(0.5);
        std::sscanf(line.c_str(), "PORT=%d", &port);
    }
    ASSERT_NE(0, port) << "x11vnc did not say its port";
    DemoImage screen;
    std::string error;
    ASSERT_TRUE(VncTestGrabRoot(display.display(), screen, error)) << error;
    const Outcome outcome = viewer("127.0.0.1::" + std::to_string(port) +
                                   " --headless --seconds 3 --snapshot " + path("x11vnc.png"));
    ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
    const DemoImage shown = read("x11vnc.png");
    ASSERT_EQ(320, shown.width);
    ASSERT_EQ(240, shown.height);
    std::string where;
    EXPECT_EQ(0, differences(shown, screen, 1, px, py, where)) << where;
}

TEST_F(VncViewerRealServerTest, ConnectsToAnIPv6LiteralByDisplayAndByPort) {
    const int px = 5, py = 5;
    if (!startServer({}, px, py)) {
        GTEST_SKIP() << server_->why();
    }
    // The server can be up and yet listen on IPv4 alone, so the IPv6 side is tried before the
    // viewer is blamed.
    if (!answersOnIPv6Loopback(server_->port())) {
        GTEST_SKIP() << "the server does not listen on ::1 (no IPv6 loopback on this machine)";
    }
    DemoImage screen;
    std::string error;
    ASSERT_TRUE(VncTestGrabRoot(server_->display(), screen, error)) << error;
    const std::string port = std::to_string(server_->port());
    // Two colons bring a port and one a display number: substr(1) drops the colon of the display's
    // name, so ":7" gives "[::1]:7". The third is a longer spelling of the same loopback address.
    for (const std::string& address :
         {"[::1]::" + port, "[::1]:" + server_->display().substr(1), "[0:0::1]::" + port}) {
        SCOPED_TRACE(address);
        const Outcome outcome = viewer(address + " --headless --seconds 1 --snapshot " + path("six.png"));
        ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
        EXPECT_EQ("", outcome.err);
        const DemoImage shown = read("six.png");
        ASSERT_EQ(320, shown.width);
        std::string where;
        EXPECT_EQ(0, differences(shown, screen, 1, px, py, where)) << where;
    }
    // Where nothing listens, the refusal names the address as it was given.
    const Outcome refused = viewer("[::1]::1 --headless --seconds 1");
    EXPECT_EQ(1, refused.status);
    // The brackets and both colons must come back unchanged in the message.
    EXPECT_NE(std::string::npos, refused.err.find("cannot connect to [::1]::1: the connection was refused"))
        << refused.err;
}

} // namespace
