// The viewer against a real TigerVNC server: a private Xvnc on a free display, a pattern of ours on
// its screen, and the viewer run as a user runs it, its snapshot compared with the server's screen as
// xwd reads it.

#include "VncViewerFixture.h"

namespace {

class VncViewerXvncTest : public VncViewerTest {};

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
