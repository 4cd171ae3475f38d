// The demo's server as a client of the library: what it sends must give the window exactly the
// remote screen, with its cursor where the remote screen has it.

#include "examples/kqdrawing-demo/DemoServer.h"

#include "Platform/AppKit/NSWindow.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct Fixture {
    std::unique_ptr<DemoViewer> viewer;
    DemoStatistics statistics;
    std::unique_ptr<DemoServer> server;

    explicit Fixture(double resolutionInterval) {
        std::string error;
        DemoViewer::Options options;
        options.windowSize = {320, 200};
        viewer = DemoViewer::create(options, error);
        EXPECT_TRUE(viewer) << error;
        DemoServer::Options serverOptions;
        serverOptions.width = 320;
        serverOptions.height = 200;
        serverOptions.resolutionInterval = resolutionInterval;
        serverOptions.clock = [] {
            return 45296;
        };
        server = std::make_unique<DemoServer>(*viewer, statistics, serverOptions);
    }
};

TEST(DemoServer, WindowShowsTheRemoteScreenWithTheCursorInPlace) {
    Fixture f(0);
    ASSERT_TRUE(f.viewer);
    // Ticks with motion, scrolling and a clock; the last one is what the window must show.
    for (double t = 0; t < 1.0; t += 0.05) {
        f.server->tick(t);
        f.viewer->displayIfNeeded();
    }
    const NSWindowImage window = f.viewer->window()->windowImage();
    const DemoImage& screen = f.server->desktop().image();
    const DemoRect cursor = f.server->lastCursorRect();
    ASSERT_EQ(320u, window.width);
    ASSERT_FALSE(cursor.isEmpty());
    size_t cursorPixelsThatDiffer = 0;
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const bool same =
                std::memcmp(window.pixelAt(NSUInteger(x), NSUInteger(y)), screen.pixel(x, y), 3) == 0;
            if (cursor.contains(x, y)) {
                cursorPixelsThatDiffer += !same;
            } else {
                ASSERT_TRUE(same) << "at " << x << "," << y << ", away from the cursor at " << cursor.x << ","
                                  << cursor.y;
            }
        }
    }
    // The cursor covers a good part of its rectangle, there and not mirrored elsewhere.
    EXPECT_GT(cursorPixelsThatDiffer, size_t(cursor.width * cursor.height / 8));

    const DemoFigures figures = f.statistics.figures(1.0);
    EXPECT_EQ(20u, figures.updatesSent);
    EXPECT_GE(figures.cursorUpdates, 1u);
}

TEST(DemoServer, ResolutionChangeIsAnnouncedAndShown) {
    Fixture f(0.5);
    ASSERT_TRUE(f.viewer);
    f.server->tick(0.1);
    f.viewer->displayIfNeeded();
    const NSWindowImage before = f.viewer->window()->windowImage();
    f.server->tick(0.6);
    f.viewer->displayIfNeeded();
    EXPECT_EQ(240, f.viewer->processor()->size().width);
    EXPECT_EQ(150, f.viewer->processor()->size().height);
    EXPECT_EQ(240, f.server->desktop().width());
    EXPECT_EQ(1u, f.statistics.figures(1).resolutionChanges);
    // The window keeps its size and shows the smaller screen scaled up: the picture changed.
    const NSWindowImage after = f.viewer->window()->windowImage();
    ASSERT_EQ(before.width, after.width);
    EXPECT_NE(before.bytes, after.bytes);
    // And back to the full size a little later.
    f.server->tick(1.2);
    EXPECT_EQ(320, f.viewer->processor()->size().width);
}

} // namespace
