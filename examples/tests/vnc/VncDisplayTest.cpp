// The display cycle the protocol thread and the main thread share: a frame only once the frame
// interval has passed (the first at once), the updates it presents counted, and those of a cycle that
// drew nothing kept for the next.

#include "examples/kqdrawing-vnc/VncDisplay.h"

#include "KQDrawing/KQMetalRendering.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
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

} // namespace
