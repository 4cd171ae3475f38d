// The display cycle the protocol thread and the main thread share: a frame only once the frame
// interval has passed (the first at once), the updates it presents counted, those of a cycle that
// drew nothing kept for the next, and what the protocol thread leaves to the main thread.

#include "examples/kqdrawing-vnc/VncDisplay.h"

#include "KQDrawing/KQMetalRendering.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

class VncDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        DemoViewer::Options options;
        options.windowSize = {64, 48};
        std::string error;
        viewer_ = DemoViewer::create(options, error);
        ASSERT_TRUE(viewer_) << error;
    }

    // An update of the whole 64 x 48 screen handed over and marked, as the session does.
    void update() {
        const CGSize size = CGSizeMake(64, 48);
        viewer_->renderer()->updateTextureInFrame(CGRectMake(0, 0, 64, 48), pixels_.data(), size, 64 * 4, 32);
        viewer_->renderer()->setNeedsDisplayInRect(viewer_->viewBounds());
        statistics_.recordUpdateShown(VncStatistics::Clock::now());
    }

    bool presented(uint64_t count) {
        return statistics_.waitForUpdatesPresented(count, std::chrono::seconds(0));
    }

    std::unique_ptr<DemoViewer> viewer_;
    VncStatistics statistics_;
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(64 * 48 * 4, 0x5a);
};

TEST_F(VncDisplayTest, DrawsOnlyOnceTheFrameIntervalHasPassedButAlwaysWhenTold) {
    VncDisplay display(*viewer_, statistics_, {.framesPerSecond = 1});
    update();
    const auto before = VncStatistics::Clock::now();
    EXPECT_EQ(DemoViewer::Frame::Drawn, display.showIfDue()); // the first frame is always due
    EXPECT_GT(display.nextFrameDue(), before + std::chrono::milliseconds(999));
    EXPECT_LE(display.nextFrameDue(), VncStatistics::Clock::now() + std::chrono::seconds(1));
    update();
    EXPECT_EQ(DemoViewer::Frame::None, display.showIfDue()); // a second within the interval is not
    EXPECT_FALSE(presented(2));
    EXPECT_EQ(DemoViewer::Frame::Drawn, display.show()); // the update stayed marked for it
    EXPECT_TRUE(presented(2));

    VncDisplay quick(*viewer_, statistics_, {.framesPerSecond = 40});
    update();
    EXPECT_EQ(DemoViewer::Frame::Drawn, quick.showIfDue());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    update();
    EXPECT_EQ(DemoViewer::Frame::Drawn, quick.showIfDue());

    VncDisplay unlimited(*viewer_, statistics_, {.framesPerSecond = 0});
    for (int i = 0; i < 3; ++i) {
        update();
        EXPECT_EQ(DemoViewer::Frame::Drawn, unlimited.showIfDue()) << i;
    }
    EXPECT_TRUE(presented(7));
    EXPECT_EQ(7u, statistics_.figures().figures(1).framesDrawn);
}

TEST_F(VncDisplayTest, AnUpdateACycleDidNotDrawIsPresentedByTheNext) {
    VncDisplay display(*viewer_, statistics_, {.framesPerSecond = 0, .measuresProcessorTime = true});
    update();
    ASSERT_EQ(DemoViewer::Frame::Drawn, display.show());
    // Shown to the statistics but nothing marked: the cycle draws nothing and keeps the update.
    statistics_.recordUpdateShown(VncStatistics::Clock::now());
    EXPECT_EQ(DemoViewer::Frame::None, display.show());
    EXPECT_FALSE(presented(2));
    update();
    EXPECT_EQ(DemoViewer::Frame::Drawn, display.show());
    EXPECT_TRUE(presented(3));

    const VncDisplay::Totals totals = display.totals();
    EXPECT_EQ(2u, totals.frames);
    EXPECT_GT(totals.seconds, 0);
    EXPECT_GT(totals.processorSeconds, 0);
}

// Whether a notice waits on the main thread's wakeup; takes it.
bool noticed(VncDisplay& display) {
    pollfd ready{display.mainThreadWakeup().descriptor(), POLLIN, 0};
    const bool waiting = poll(&ready, 1, 0) == 1;
    display.mainThreadWakeup().take();
    return waiting;
}

TEST_F(VncDisplayTest, TheProtocolThreadDrawsSmallFramesAndLeavesTheOthersToTheMainThread) {
    struct Case {
        const char* name;
        uint64_t damagedPixels;
        bool moreWaiting;
        bool soonAfterAFrame;
        bool drawnHere;
    };
    const Case cases[] = {
        {"small and due", 999, false, false, true},
        {"large", 1000, false, false, false},
        {"small with more data waiting", 1, true, false, false},
        {"small but too soon after the last frame", 1, false, true, false},
    };
    uint64_t shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VncDisplay display(*viewer_, statistics_, {.framesPerSecond = 1, .mainThreadFramePixels = 1000});
        if (c.soonAfterAFrame) {
            update();
            ASSERT_EQ(DemoViewer::Frame::Drawn, display.show());
            ++shown;
        }
        noticed(display);
        update();
        ++shown;
        EXPECT_EQ(c.drawnHere, display.showOrLeaveToMainThread(c.damagedPixels, c.moreWaiting));
        EXPECT_EQ(c.drawnHere, presented(shown));
        // A frame left behind wakes the main thread, once, and stays marked for it.
        EXPECT_EQ(!c.drawnHere, noticed(display));
        EXPECT_EQ(!c.drawnHere, display.takeLeftFrame());
        EXPECT_FALSE(display.takeLeftFrame());
        if (!c.drawnHere) {
            EXPECT_EQ(DemoViewer::Frame::Drawn, display.show());
            EXPECT_TRUE(presented(shown));
        }
    }
}

TEST_F(VncDisplayTest, AFrameDrawnElsewhereWakesTheMainThreadOnlyWhenAskedTo) {
    VncDisplay quiet(*viewer_, statistics_, {.framesPerSecond = 0});
    update();
    ASSERT_TRUE(quiet.showOrLeaveToMainThread(1, false));
    EXPECT_FALSE(noticed(quiet));
    // Asked once: the next frame wakes it, the one after does not.
    quiet.wakeMainThreadAfterNextFrame();
    for (const bool expected : {true, false}) {
        update();
        ASSERT_TRUE(quiet.showOrLeaveToMainThread(1, false));
        EXPECT_EQ(expected, noticed(quiet));
    }

    // On screen every frame does: its present may have taken the window's events off the display.
    VncDisplay onScreen(*viewer_, statistics_, {.framesPerSecond = 0, .wakesMainThreadAfterFrames = true});
    for (int i = 0; i < 2; ++i) {
        update();
        ASSERT_TRUE(onScreen.showOrLeaveToMainThread(1, false));
        EXPECT_TRUE(noticed(onScreen)) << i;
    }
}

} // namespace
