// A client that reconnects: one hosting view sees session after session, each a controller of its own
// that draws, then is let go of. Written against the public headers only, as a client would; the
// device is shared by all sessions so that its counters see what every one of them still holds.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Support/KQTestHost.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Smaller than a full-HD screen, which leaks the same per session and takes longer under sanitizers.
constexpr std::size_t kWidth = 640;
constexpr std::size_t kHeight = 360;
constexpr int kSessions = 60;
constexpr NSUInteger kDrawableBytes = kWidth * kHeight * 4;

bool windowShows(const NSWindowImage& image, const std::vector<std::uint8_t>& buffer) {
    if (image.width != kWidth || image.height != kHeight) {
        return false;
    }
    for (std::size_t y = 0; y < kHeight; ++y) {
        if (std::memcmp(image.pixelAt(0, y), &buffer[y * kWidth * 4], kWidth * 4) != 0) {
            return false;
        }
    }
    return true;
}

TEST(Sessions, AHostingViewKeepsAtMostOneEndedSessionsPictureWhateverTheNumberOfSessions) {
    auto device = MTLCreateSystemDefaultDevice();
    MTLSetSystemDefaultDeviceFactoryForTesting([device] { return device; });
    const NSRect frame = CGRectMake(0, 0, kWidth, kHeight);
    auto window = NSWindow::create(frame, 1.0);
    auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
    window->setContentView(hosting);
    const auto cursor = KQTestMakeCursor(std::vector<std::uint8_t>(16 * 16 * 4, 0), 16, 16);

    NSUInteger liveSessionBytes = 0;
    std::vector<std::uint8_t> shown;
    for (int session = 0; session < kSessions; ++session) {
        SCOPED_TRACE(testing::Message() << "session " << session);
        const auto buffer = KQTestMakeBuffer(kWidth, kHeight, static_cast<unsigned>(session));
        auto processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWidth, kHeight));
        std::shared_ptr<KQMetalRendering> rendering =
            std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
                hosting, processor, [] {}, [] { return true; }, [] {},
                std::make_shared<KQMetalCursorRendererFactory>());
        ASSERT_NE(rendering, nullptr);
        rendering->updateCursorTextureForImage(cursor, CGRectMake(0, 0, 16, 16));
        rendering->updateTextureInFrame(frame, buffer.data(), CGSizeMake(kWidth, kHeight), kWidth * 4, 32);
        // Placed but not drawn yet: the window still shows the last session's picture.
        if (!shown.empty()) {
            EXPECT_TRUE(windowShows(window->windowImage(), shown));
        }
        EXPECT_EQ(hosting->subviews().size(), 1u) << "an ended session's view is still in the hosting view";

        rendering->setNeedsDisplayInRect(hosting->bounds());
        window->displayIfNeeded();
        const NSUInteger drawnBytes = device->counters().textureBytesAlive;
        if (session == 0) {
            liveSessionBytes = drawnBytes;
        }
        // What a live session holds, and no more than one ended session's picture beside it.
        EXPECT_LE(drawnBytes, liveSessionBytes + kDrawableBytes);

        // Ended: the picture stays in the window, and the view gives back all but what shows it.
        rendering.reset();
        EXPECT_LE(device->counters().textureBytesAlive, kDrawableBytes);
        ASSERT_TRUE(windowShows(window->windowImage(), buffer));
        shown = buffer;
    }
    EXPECT_GT(liveSessionBytes, 2 * kDrawableBytes); // the frame, a drawable and the passes' textures
    MTLSetSystemDefaultDeviceFactoryForTesting({});
}

} // namespace
