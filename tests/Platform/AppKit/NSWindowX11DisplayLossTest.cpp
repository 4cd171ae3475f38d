// The X server dying under a window: every path of the backend meets the broken connection in the
// same way, the host hears of it once, nothing blocks or crashes afterwards, and the window's own
// image keeps the last picture.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Support/X11ThrowawayDisplay.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct LossCase {
    const char* name;
    bool sharedMemory;
    // What the host does first after the server has gone: each is a different way into the
    // broken connection.
    enum class FirstCall { ProcessEvents, ChangeTheImage, ResizeTheWindow, GrabTheDisplay } first;
};

class NSWindowX11DisplayLoss : public ::testing::TestWithParam<LossCase> {};

std::vector<std::uint8_t> pattern(NSUInteger width, NSUInteger height, unsigned seed) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i % 4 == 3 ? 255 : std::uint8_t(i * 7 + seed * 31);
    }
    return bytes;
}

} // namespace

TEST_P(NSWindowX11DisplayLoss, EveryPathEndsInOneLossTheHostHearsOnce) {
    const LossCase& c = GetParam();
    X11ThrowawayDisplay display;
    if (display.name().empty()) {
        GTEST_SKIP() << "no Xvfb to start on :170 to :179";
    }
    NSWindowX11Backend::Options options;
    options.displayName = display.name();
    options.allowSharedMemory = c.sharedMemory;
    auto backend = NSWindowX11Backend::create(options);
    ASSERT_TRUE(backend);
    auto window = NSWindow::create(CGRectMake(0, 0, 64, 48), 1.0, backend);
    backend->attachWindow(window);
    std::vector<std::string> heard;
    backend->setDisplayLostCallback([&heard](const std::string& reason) { heard.push_back(reason); });
    const auto picture = pattern(64, 48, 1);
    window->compositeImage(picture.data(), 64, 48, 64 * 4, CGRectMake(0, 0, 64, 48));
    ASSERT_TRUE(backend->processEvents());
    const NSWindowImage shown = window->windowImage();
    EXPECT_FALSE(backend->isDisplayLost());

    display.kill();
    const auto start = std::chrono::steady_clock::now();
    const auto later = pattern(64, 48, 2);
    switch (c.first) {
    case LossCase::FirstCall::ProcessEvents:
        break;
    case LossCase::FirstCall::ChangeTheImage:
        window->compositeImage(later.data(), 64, 48, 64 * 4, CGRectMake(0, 0, 64, 48));
        break;
    case LossCase::FirstCall::ResizeTheWindow:
        window->setFrame(CGRectMake(0, 0, 80, 60));
        break;
    case LossCase::FirstCall::GrabTheDisplay:
        EXPECT_EQ(backend->grabImage().width, 0u);
        break;
    }
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        ended = !backend->processEvents();
        backend->waitForEvents(0.05);
    }
    ASSERT_TRUE(ended) << "the loss went unnoticed";
    EXPECT_TRUE(backend->isDisplayLost());
    EXPECT_TRUE(backend->isClosed());
    EXPECT_EQ(backend->displayLostReason(), "the X display closed");

    // Everything afterwards returns at once and asks nothing of the display.
    window->compositeImage(later.data(), 64, 48, 64 * 4, CGRectMake(0, 0, 64, 48));
    window->setFrame(CGRectMake(0, 0, 32, 24));
    window->setFrame(CGRectMake(0, 0, 64, 48));
    window->compositeImage(picture.data(), 64, 48, 64 * 4, CGRectMake(0, 0, 64, 48));
    EXPECT_FALSE(backend->processEvents());
    backend->waitForEvents(0.01);
    EXPECT_EQ(backend->grabImage().width, 0u);
    EXPECT_EQ(heard, std::vector<std::string>{"the X display closed"});
    // The NSWindow's image is its own: the last picture drawn is still there to be read.
    EXPECT_EQ(window->windowImage().bytes, shown.bytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NSWindowX11DisplayLoss,
    ::testing::Values(LossCase{"EventsThroughSharedMemory", true, LossCase::FirstCall::ProcessEvents},
                      LossCase{"EventsThroughPlainRequests", false, LossCase::FirstCall::ProcessEvents},
                      LossCase{"AnImageChangeThroughSharedMemory", true, LossCase::FirstCall::ChangeTheImage},
                      LossCase{"AnImageChangeThroughPlainRequests", false,
                               LossCase::FirstCall::ChangeTheImage},
                      LossCase{"AWindowResize", true, LossCase::FirstCall::ResizeTheWindow},
                      LossCase{"AGrab", false, LossCase::FirstCall::GrabTheDisplay}),
    [](const auto& info) { return std::string(info.param.name); });
