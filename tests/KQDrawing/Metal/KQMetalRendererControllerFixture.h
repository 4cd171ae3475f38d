/*
 * Puts the hosting view into its window before any controller exists, so a controller's first
 * update can place a Metal view that joins a window at once. Tests then make a controller, push
 * whole frames through it, and read the callback counts or the device's counters. The callbacks
 * capture the fixture itself, so a controller must not call them after the test object is gone.
 */
#pragma once
// A host around one renderer controller for its unit tests: a 64 x 48 hosting view in a window at
// factor 1.0, an image-buffer processor, a buffer, an opaque 8 x 8 cursor, and counts of the
// callbacks.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/Metal/KQMetalRendererController.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Support/KQTestHost.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>

namespace KQControllerTesting {

constexpr double kWidth = 64;
constexpr double kHeight = 48;
constexpr NSRect kHostingFrame{{0, 0}, {kWidth, kHeight}};

// Compares exactly, with no tolerance, and reports each differing field on its own.
inline void expectRect(NSRect actual, NSRect expected) {
    EXPECT_EQ(actual.origin.x, expected.origin.x);
    EXPECT_EQ(actual.origin.y, expected.origin.y);
    EXPECT_EQ(actual.size.width, expected.size.width);
    EXPECT_EQ(actual.size.height, expected.size.height);
}

// A hosting view whose bounds can be made to fail once, to see the controller's lock survive it.
class ThrowingHostingView final : public KQMetalRendererControllerDelegate {
public:
    using KQMetalRendererControllerDelegate::KQMetalRendererControllerDelegate;
    NSRect bounds() const override {
        // The exchange clears the flag before throwing, so one arming fails exactly one call and
        // the next call works again.
        if (throwOnce.exchange(false)) {
            throw std::runtime_error("bounds unavailable");
        }
        return KQMetalRendererControllerDelegate::bounds();
    }
    // Mutable because the const bounds() has to clear it.
    mutable std::atomic<bool> throwOnce{false};
};

class KQMetalRendererControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        window = NSWindow::create(kHostingFrame, 1.0);
        hosting = std::make_shared<ThrowingHostingView>(kHostingFrame);
        window->contentView()->addSubview(hosting);
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWidth, kHeight));
        pixels = KQTestMakeBuffer(kWidth, kHeight, 1);
        cursorPixels.assign(8 * 8 * 4, 0xFF);
        cursor = KQTestMakeCursor(cursorPixels, 8, 8);
    }
    // The factory is process-wide, so one installed by a test would otherwise carry over into the
    // next.
    void TearDown() override { MTLSetSystemDefaultDeviceFactoryForTesting({}); }

    std::shared_ptr<KQMetalRendererController> makeController(bool withCursorFactory = true) {
        return KQMetalRendererController::create(
            hosting, processor, [this] { ++redraws; },
            [this] {
                // The host's lock is always granted here; the counter only records that it was
                // asked for.
                ++locks;
                return true;
            },
            [this] { ++unlocks; },
            withCursorFactory ? std::make_shared<KQMetalCursorRendererFactory>() : nullptr);
    }
    // Sends the whole buffer as changed: rows of 64 * 4 = 256 bytes without padding, at 32 bits a
    // pixel.
    void update(KQMetalRendererController& controller) {
        controller.updateTextureInFrame(CGRectMake(0, 0, kWidth, kHeight), pixels.data(),
                                        CGSizeMake(kWidth, kHeight), kWidth * 4, 32);
    }
    // Returns a copy, so a test can keep one from before a step and subtract it from a later one.
    static MTLDeviceCounters counters(const KQMetalRendererController& controller) {
        return controller.device()->counters();
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ThrowingHostingView> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> cursorPixels;
    std::shared_ptr<NSImage> cursor;
    // Atomic so that callbacks may count from any thread.
    std::atomic<int> redraws{0};
    std::atomic<int> locks{0};
    std::atomic<int> unlocks{0};
};

} // namespace KQControllerTesting
