// The viewer against a server of ours that breaks the rules after a good first frame: each break
// is refused with a message that says what the server did, the viewer ends cleanly (exit 1, no
// crash, nothing read outside a buffer under the address sanitizer), keeps the last good frame
// and stays within its memory.

#include "VncViewerFixture.h"

#include <algorithm>

namespace {

struct Scenario {
    const char* name;
    const char* words;
};

class VncViewerHostileServerTest : public VncViewerTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(VncViewerHostileServerTest, RefusesWithAMessageAndKeepsTheLastGoodFrame) {
    const Scenario& s = GetParam();
    VncTestProcess server({KQ_TOOLS_DIR "/kq-vnc-hostile-server", s.name});
    const std::string listening = server.readLine(10);
    int port = 0;
    ASSERT_EQ(1, std::sscanf(listening.c_str(), "listening %d", &port)) << listening;
    const Outcome outcome = viewer("127.0.0.1::" + std::to_string(port) +
                                   " --headless --seconds 8 --timeout 1 --snapshot " + path("last.png"));
    EXPECT_EQ(1, outcome.status) << outcome.out << outcome.err;
    EXPECT_EQ(1, std::count(outcome.err.begin(), outcome.err.end(), '\n')) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(s.words)) << outcome.err;

    // The good frame the server sent first, whatever came after it.
    const DemoImage last = read("last.png");
    ASSERT_EQ(64, last.width);
    ASSERT_EQ(48, last.height);
    int64_t wrong = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint8_t* p = last.pixel(x, y);
            wrong += p[0] != uint8_t(x * 4) || p[1] != uint8_t(y * 5) || p[2] != uint8_t((x ^ y) * 3);
        }
    }
    EXPECT_EQ(0, wrong);

    // Nothing the server claimed was allocated: the viewer stays near what a small desktop costs.
    double peak = 0;
    const size_t at = outcome.out.find("peak memory");
    ASSERT_NE(std::string::npos, at) << outcome.out;
    ASSERT_EQ(1, std::sscanf(outcome.out.c_str() + at, "peak memory %lf", &peak));
    EXPECT_LT(peak, 400) << "MiB";
}

INSTANTIATE_TEST_SUITE_P(Breaks, VncViewerHostileServerTest,
                         ::testing::Values(Scenario{"edges", "Rect too large"},
                                           Scenario{"huge-desktop", "65535 x 65535"},
                                           Scenario{"big-desktop", "budget is 256 MiB"},
                                           Scenario{"cursor-short", "closed the connection"},
                                           Scenario{"alpha-huge", "Rect too large: 2000x2000"},
                                           Scenario{"close-mid", "closed the connection"},
                                           Scenario{"stall-mid", "stopped in the middle of a message"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Not every server is hostile: the cursor with alpha, which libvncclient does not read itself.
TEST_F(VncViewerTest, AnAlphaCursorIsBlendedWithItsHotspotOnThePointer) {
    VncTestProcess server({KQ_TOOLS_DIR "/kq-vnc-hostile-server", "alpha-cursor"});
    int port = 0;
    ASSERT_EQ(1, std::sscanf(server.readLine(10).c_str(), "listening %d", &port));
    const Outcome outcome = viewer("127.0.0.1::" + std::to_string(port) +
                                   " --headless --seconds 2.5 --snapshot " + path("cursor.png"));
    ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
    EXPECT_EQ("", outcome.err);
    const DemoImage shown = read("cursor.png");
    ASSERT_EQ(64, shown.width);
    int64_t wrong = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint8_t frame[3] = {uint8_t(x * 4), uint8_t(y * 5), uint8_t((x ^ y) * 3)};
            // The hotspot (1, 2) on the pointer (20, 10): the cursor covers 19..22 x 8..11.
            const bool under = x >= 19 && x < 23 && y >= 8 && y < 12;
            for (int k = 0; k < 3; ++k) {
                // Straight red 255 at alpha 128 over the frame: blue and green only lose half.
                const int want =
                    under ? (k == 2 ? (255 * 128 + frame[k] * 127) / 255 : frame[k] * 127 / 255) : frame[k];
                wrong += std::abs(int(shown.pixel(x, y)[k]) - want) > 2;
            }
        }
    }
    EXPECT_EQ(0, wrong);
}

} // namespace
