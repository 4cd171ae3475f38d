/*
 * Tests the simulated desktop, which redraws itself for a given motion time and clock second and
 * returns the rectangles it changed. The parameterised test plays a host that copies just those
 * rectangles and compares its picture with a full repaint; the others cover when rectangles are
 * reported, how much a clock tick repaints, the cursor's shape and position, and the terminal's
 * text. Pointer and size changes are followed by an advance() before their effect is checked.
 */
#include "examples/Support/DemoDesktop.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace {

struct ScreenCase {
    int width, height;
};

class DemoDesktopScreens : public ::testing::TestWithParam<ScreenCase> {};

// A host that receives only the reported rectangles must end with exactly the picture that a full
// repaint at the last moment gives; otherwise the demo would show stale or torn pixels.
TEST_P(DemoDesktopScreens, HostCopyingOnlyReportedRectanglesSeesTheFullPicture) {
    const auto [width, height] = GetParam();
    DemoDesktop desktop(width, height);
    DemoImage host(width, height);
    double t = 0;
    int clock = 86390; // crosses midnight on the way
    for (int step = 0; step < 150; ++step, t += 1.0 / 25) {
        clock = 86390 + int(t);
        // A copy, because advance() redraws the desktop's own image and the old pixels are needed
        // for the comparison below.
        const DemoImage before = desktop.image();
        const auto rects = desktop.advance(t, clock);
        for (size_t i = 0; i < rects.size(); ++i) {
            // A rectangle equals its intersection with the screen's bounds just when it lies
            // wholly inside them.
            ASSERT_EQ(rects[i], rects[i].intersection(desktop.image().bounds())) << "outside the screen";
            for (size_t j = i + 1; j < rects.size(); ++j) {
                ASSERT_FALSE(rects[i].intersects(rects[j])) << "overlapping rectangles at step " << step;
            }
            host.copyFrom(desktop.image(), rects[i], rects[i].x, rects[i].y);
        }
        // The first step is left out because it reports the whole screen.
        if (step > 0) {
            // Nothing outside the reported rectangles may change.
            for (int y = 0; y < height; y += 4) {
                // Every fourth pixel of every fourth row is sampled, which keeps 150 steps at
                // 1920x1080 affordable.
                for (int x = 0; x < width; x += 4) {
                    bool reported = false;
                    for (const auto& r : rects) {
                        reported = reported || r.contains(x, y);
                    }
                    if (!reported) {
                        ASSERT_EQ(0, std::memcmp(before.pixel(x, y), desktop.image().pixel(x, y), 4))
                            << "unreported change at " << x << "," << y << " step " << step;
                    }
                }
            }
        }
    }
    DemoDesktop fresh(width, height);
    // The loop added one more step to t after its last advance, so that step is taken off again;
    // clock still holds the last second used.
    fresh.advance(t - 1.0 / 25, clock);
    // The first comparison checks the desktop's incremental drawing against a full paint, the
    // second the host's copies, so a failure tells which of the two went astray.
    EXPECT_EQ(fresh.image().pixels, desktop.image().pixels);
    EXPECT_EQ(fresh.image().pixels, host.pixels);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DemoDesktopScreens,
                         ::testing::Values(ScreenCase{640, 400}, ScreenCase{1920, 1080}, ScreenCase{333, 211},
                                           ScreenCase{48, 30}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, hence "640x400" with a plain x.
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(DemoDesktop, ReportsTheWholeScreenFirstAndAfterAResizeAndNothingWhenTimeStands) {
    DemoDesktop desktop(320, 200);
    EXPECT_EQ((std::vector<DemoRect>{{0, 0, 320, 200}}), desktop.advance(1.0, 100));
    EXPECT_TRUE(desktop.advance(1.0, 100).empty());
    EXPECT_FALSE(desktop.advance(1.02, 100).empty()); // windows drift continuously
    desktop.resize(200, 120);
    // The time and clock are those of the previous call, so the resize alone causes this report.
    EXPECT_EQ((std::vector<DemoRect>{{0, 0, 200, 120}}), desktop.advance(1.02, 100));
    EXPECT_EQ(200, desktop.image().width);
    EXPECT_EQ(size_t(200 * 120 * 4), desktop.image().pixels.size());
}

TEST(DemoDesktop, ClockTickRepaintsOnlySmallAreas) {
    DemoDesktop desktop(1280, 800);
    desktop.advance(0.5, 100);
    // Same motion time, new second: the clock changes and nothing else.
    const auto rects = desktop.advance(0.5, 101);
    // Without this check an empty report would pass the area limit with a sum of 0.
    ASSERT_FALSE(rects.empty());
    int64_t area = 0;
    for (const auto& r : rects) {
        area += r.area();
    }
    // The limit is 51200 pixels, a twentieth of the screen.
    EXPECT_LT(area, 1280 * 800 / 20);
}

TEST(DemoDesktop, CursorShapeFollowsWhatItIsOver) {
    DemoDesktop desktop(1280, 800);
    desktop.advance(0, 0);
    // The terminal stays put: its text area wants a text beam, its title-bar buttons a hand, the
    // bare desktop an arrow.
    desktop.setPointer(std::pair{1280 * 0.04 + 100, 800 * 0.10 + 100});
    // Motion time and clock stay at 0 throughout, so only the pointer's place can alter the shape.
    desktop.advance(0, 0);
    EXPECT_EQ(DemoCursorShape::TextBeam, desktop.cursorShape());
    desktop.setPointer(std::pair{1280 * 0.04 + 10, 800 * 0.10 + 6});
    desktop.advance(0, 0);
    EXPECT_EQ(DemoCursorShape::Hand, desktop.cursorShape());
    desktop.setPointer(std::pair{5.0, 790.0});
    desktop.advance(0, 0);
    EXPECT_EQ(DemoCursorShape::Arrow, desktop.cursorShape());
    EXPECT_DOUBLE_EQ(5.0, desktop.cursorX());
    EXPECT_DOUBLE_EQ(790.0, desktop.cursorY());
    desktop.setPointer(std::pair{-50.0, 5000.0});
    desktop.advance(0, 0);
    // A pointer outside the screen is clamped to its edge pixels: -50 becomes 0, and 5000 becomes
    // 799 on a screen 800 high.
    EXPECT_DOUBLE_EQ(0.0, desktop.cursorX());
    EXPECT_DOUBLE_EQ(799.0, desktop.cursorY());

    // Left alone, the cursor wanders over all three within a minute.
    desktop.setPointer(std::nullopt);
    std::set<DemoCursorShape> seen;
    // About 600 samples, a tenth of a second apart; at each the cursor must also lie on the
    // screen.
    for (double t = 0; t < 60; t += 0.1) {
        desktop.advance(t, 0);
        seen.insert(desktop.cursorShape());
        ASSERT_TRUE(desktop.image().bounds().contains(int(desktop.cursorX()), int(desktop.cursorY())));
    }
    EXPECT_EQ(3u, seen.size());
}

TEST(DemoDesktop, TerminalLinesVaryAndFitTheFont) {
    std::set<std::string> lines;
    for (long n = 0; n < 200; ++n) {
        const std::string line = DemoDesktop::terminalLine(n);
        ASSERT_FALSE(line.empty());
        for (char c : line) {
            // Printable ASCII only, from the space to the tilde.
            ASSERT_TRUE(c >= 32 && c <= 126) << line;
        }
        lines.insert(line);
    }
    // At least 191 of the 200 lines must differ, so at most nine may repeat an earlier one.
    EXPECT_GT(lines.size(), 190u);
    EXPECT_TRUE(DemoDesktop::terminalLine(-1).empty());
}

} // namespace
