// The viewer's main loop and protocol thread against a loopback server of ours: asleep while the
// remote screen stands still (their turns counted over an idle second, with a bound generous enough
// for a loaded machine and far below a loop that ticks at the frame rate), and awake at once for a
// change, the user's input, an interrupt, the session's end or the end of its time. Headless, and
// in a window on an Xvfb of the test's own, where the loop also waits on the display's connection.

#include "examples/kqdrawing-vnc/VncMainLoop.h"

#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Support/X11ThrowawayDisplay.h"
#include "VncLoopbackServer.h"
#include "VncTestServers.h"
#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncDisplay.h"
#include "examples/kqdrawing-vnc/VncLayout.h"
#include "examples/kqdrawing-vnc/VncSession.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 256;
constexpr int kHeight = 192;
// Turns over an idle second: a loop woken at 60 frames a second would take 60, a protocol thread
// woken every 5 ms 200.
constexpr uint64_t kIdleTurns = 10;

class VncMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { connect(); }

    void connect() {
        rfbLogEnable(0);
        screen_ = VncLoopbackScreen(kWidth, kHeight, pixels_.data());
        ASSERT_NE(nullptr, screen_);
        screen_->deferUpdateTime = 0;
        screen_->screenData = this;
        screen_->ptrAddEvent = [](int, int x, int, rfbClientPtr client) {
            static_cast<VncMainLoopTest*>(client->screen->screenData)->pointerX_ = x;
        };
        const int port = VncListenOnFreeLoopbackPort(screen_);
        ASSERT_NE(0, port);
        // Served on one thread of ours rather than libvncserver's own, whose shutdown races with
        // its client threads: every call into the server is made there.
        serving_ = true;
        server_ = std::thread([this] {
            while (serving_) {
                {
                    std::lock_guard lock(changesLock_);
                    for (const auto& [x, y, w, h] : changes_) {
                        rfbMarkRectAsModified(screen_, x, y, x + w, y + h);
                    }
                    changes_.clear();
                }
                rfbProcessEvents(screen_, 2000);
            }
            rfbShutdownServer(screen_, TRUE);
        });

        VncSession::Options options;
        options.server = {"127.0.0.1", port};
        std::string error;
        session_ = VncSession::connect(options, error);
        ASSERT_TRUE(session_) << error;
        DemoViewer::Options viewerOptions;
        viewerOptions.windowSize = {kWidth, kHeight};
        viewerOptions.backend = backend_;
        viewer_ = DemoViewer::create(viewerOptions, error);
        ASSERT_TRUE(viewer_) << error;
        layout_ = std::make_unique<VncLayout>(*viewer_, VncViewMode::Fit, NSZeroSize);
        // A change of 64 x 64 pixels or more is the main thread's to draw.
        display_ = std::make_unique<VncDisplay>(
            *viewer_, statistics_,
            VncDisplay::Options{.mainThreadFramePixels = 64 * 64,
                                .wakesMainThreadAfterFrames = backend_ != nullptr});
    }

    void TearDown() override {
        if (session_) {
            session_->stop();
        }
        stopServer();
        if (screen_ != nullptr) {
            screen_->frameBuffer = nullptr;
            rfbScreenCleanup(screen_);
        }
    }

    void stopServer() {
        serving_ = false;
        if (server_.joinable()) {
            server_.join();
        }
    }

    // Starts the session and runs the loop on a thread of its own, as the viewer's main thread, which
    // is also where the window is put on screen.
    void startLoop(double seconds) {
        loop_ = std::make_unique<VncMainLoop>(
            VncMainLoop::Parts{*session_, *display_, statistics_, backend_.get()}, seconds);
        ended_ = std::async(std::launch::async, [this] {
            if (backend_) {
                backend_->attachWindow(viewer_->window());
            }
            session_->start(*viewer_, *layout_, statistics_, display_.get());
            return loop_->run();
        });
    }
    // The loop's end within `bound`, or a failure and an interrupt to end it.
    std::optional<VncMainLoop::End> endWithin(std::chrono::seconds bound) {
        if (ended_.wait_for(bound) != std::future_status::ready) {
            loop_->interrupt();
            ended_.wait();
            return std::nullopt;
        }
        return ended_.get();
    }

    // Whether the loop goes past `turns` within a bound.
    bool turnsPast(uint64_t turns) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (loop_->turns() <= turns && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return loop_->turns() > turns;
    }

    void change(int x, int y, int width, int height) {
        std::lock_guard lock(changesLock_);
        changes_.push_back({x, y, width, height});
    }

    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(size_t(kWidth) * kHeight * 4, 0x40);
    rfbScreenInfoPtr screen_ = nullptr;
    std::atomic<bool> serving_{false};
    std::thread server_;
    std::mutex changesLock_;
    std::vector<std::array<int, 4>> changes_; // x, y, width, height, for the server's thread
    std::atomic<int> pointerX_{-1};
    std::shared_ptr<NSWindowX11Backend> backend_;
    std::unique_ptr<VncSession> session_;
    std::unique_ptr<DemoViewer> viewer_;
    std::unique_ptr<VncLayout> layout_;
    VncStatistics statistics_;
    std::unique_ptr<VncDisplay> display_;
    std::unique_ptr<VncMainLoop> loop_;
    std::future<VncMainLoop::End> ended_;
};

// The same in a window: the loop also waits on the X display's connection.
class VncMainLoopOnScreenTest : public VncMainLoopTest {
protected:
    void SetUp() override {
        xvfb_ = std::make_unique<X11ThrowawayDisplay>(190, 199);
        if (xvfb_->name().empty()) {
            GTEST_SKIP() << "no Xvfb to start on :190 to :199";
        }
        NSWindowX11Backend::Options options;
        options.displayName = xvfb_->name();
        backend_ = NSWindowX11Backend::create(options);
        ASSERT_TRUE(backend_) << "no connection to " << xvfb_->name();
        connect();
    }
    void TearDown() override {
        VncMainLoopTest::TearDown();
        backend_.reset();
    }

    std::unique_ptr<X11ThrowawayDisplay> xvfb_;
};

TEST_F(VncMainLoopOnScreenTest, SleepsWhileNothingHappensAndWakesForTheWindowsEvents) {
    startLoop(0);
    ASSERT_TRUE(statistics_.waitForUpdatesPresented(2, 10s));
    std::this_thread::sleep_for(1200ms);
    const uint64_t loopBefore = loop_->turns(), protocolBefore = session_->protocolTurns();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(loop_->turns() - loopBefore, kIdleTurns);
    EXPECT_LE(session_->protocolTurns() - protocolBefore, kIdleTurns);

    // The pointer moved over the window is an event the loop wakes for.
    const uint64_t asleep = loop_->turns();
    const VncTestCommandResult moved =
        VncTestRun("DISPLAY=" + xvfb_->name() + " xdotool mousemove 40 40 mousemove 60 50");
    ASSERT_EQ(0, moved.status) << moved.err;
    EXPECT_TRUE(turnsPast(asleep));

    loop_->interrupt();
    EXPECT_EQ(VncMainLoop::End::Interrupted, endWithin(5s));
}

TEST_F(VncMainLoopTest, SleepsWhileNothingHappensAndWakesForChangesAndInput) {
    startLoop(0);
    // The buffer handed over whole at the start, then the server's first update of the whole
    // screen: both the loop's to draw.
    ASSERT_TRUE(statistics_.waitForUpdatesPresented(2, 10s));
    std::this_thread::sleep_for(1200ms); // past the progress line after the first frame
    const uint64_t loopBefore = loop_->turns(), protocolBefore = session_->protocolTurns();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(loop_->turns() - loopBefore, kIdleTurns);
    EXPECT_LE(session_->protocolTurns() - protocolBefore, kIdleTurns);

    // A small change is drawn by the protocol thread, a large one by the loop, each woken for it.
    const uint64_t framesBefore = display_->totals().frames, presented = statistics_.updatesPresented();
    change(10, 10, 8, 8);
    EXPECT_TRUE(statistics_.waitForUpdatesPresented(presented + 1, 10s));
    change(0, 0, kWidth, kHeight);
    EXPECT_TRUE(statistics_.waitForUpdatesPresented(presented + 2, 10s));
    EXPECT_EQ(framesBefore + 2, display_->totals().frames);

    // Input queued by another thread reaches the server while the protocol thread sleeps.
    session_->sendPointer(123, 45, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pointerX_ != 123 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(123, pointerX_);

    loop_->interrupt();
    EXPECT_EQ(VncMainLoop::End::Interrupted, endWithin(5s));
}

struct Ending {
    std::string name;
    double seconds;
    std::function<void(VncMainLoopTest&, VncMainLoop&)> trigger;
    VncMainLoop::End expected;
};

class VncMainLoopEndTest : public VncMainLoopTest, public ::testing::WithParamInterface<Ending> {
public:
    using VncMainLoopTest::stopServer;
};

TEST_P(VncMainLoopEndTest, EndsAtOnceWhateverEndsIt) {
    startLoop(GetParam().seconds);
    ASSERT_TRUE(statistics_.waitForUpdatesPresented(1, 10s));
    const auto began = std::chrono::steady_clock::now();
    GetParam().trigger(*this, *loop_);
    EXPECT_EQ(GetParam().expected, endWithin(5s));
    // Not a tick later: the loop was asleep with nothing to wait for but the notice.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, VncMainLoopEndTest,
    ::testing::Values(Ending{"Interrupt", 0, [](VncMainLoopTest&, VncMainLoop& loop) { loop.interrupt(); },
                             VncMainLoop::End::Interrupted},
                      // From another thread as a signal comes: after 300 ms of sleep.
                      Ending{"InterruptWhileAsleep", 0,
                             [](VncMainLoopTest&, VncMainLoop& loop) {
                                 std::this_thread::sleep_for(300ms);
                                 loop.interrupt();
                             },
                             VncMainLoop::End::Interrupted},
                      Ending{"ServerGoes", 0,
                             [](VncMainLoopTest& test, VncMainLoop&) {
                                 static_cast<VncMainLoopEndTest&>(test).stopServer();
                             },
                             VncMainLoop::End::SessionEnded},
                      Ending{"TimeIsUp", 1.5, [](VncMainLoopTest&, VncMainLoop&) {},
                             VncMainLoop::End::TimeUp}),
    [](const auto& info) { return info.param.name; });

} // namespace
