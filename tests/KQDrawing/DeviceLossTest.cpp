// A GPU device that is lost in the middle of a frame, through the public API as a host meets it: the
// controller stops drawing, says so once where the host reads it, the window keeps its last picture,
// and a new controller on a new device goes on in the same hosting view. Under the address
// sanitizer nothing may be drawn from memory the lost session gave back. It runs on every device:
// the software device is lost halfway through a commit, the Vulkan device at the fence wait of its
// submission, as VK_ERROR_DEVICE_LOST comes on a GPU reset.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "Support/KQTestDevices.h"
#include "Support/KQTestFaults.h"
#include "Support/KQTestHost.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kWidth = 48;
constexpr std::size_t kHeight = 32;

class ErrorObserver final : public NSObject {
public:
    void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<NSObject>&,
                                const NSKeyValueChange&, void*) override {
        if (keyPath == "lastError") {
            ++notices;
        }
    }
    std::atomic<int> notices{0};
};

std::shared_ptr<MTLDevice> makeDevice(MTLDeviceKind kind) {
    if (kind == MTLDeviceKind::Software) {
        return MTLDeviceSoftware::create(2);
    }
    return MTLCreateDevice(kind);
}

struct Session {
    Session(MTLDeviceKind kind, const std::shared_ptr<NSView>& hosting,
            const std::shared_ptr<KQTestImageBufferProcessor>& processor)
        : device(makeDevice(kind)), faults(device), hosting(hosting) {
        MTLSetSystemDefaultDeviceFactoryForTesting([device = device] { return device; });
        rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting, processor, [] {}, [] { return true; }, [] {},
            std::make_shared<KQMetalCursorRendererFactory>());
        MTLSetSystemDefaultDeviceFactoryForTesting({});
        observer = std::make_shared<ErrorObserver>();
        rendering->addObserver(observer, "lastError", 0, nullptr);
    }
    ~Session() { rendering->removeObserver(observer.get(), "lastError"); }

    void update(const std::vector<std::uint8_t>& buffer) {
        rendering->updateTextureInFrame(CGRectMake(0, 0, kWidth, kHeight), buffer.data(),
                                        CGSizeMake(kWidth, kHeight), kWidth * 4, 32);
        rendering->updateCursorTextureForImage(
            KQTestMakeCursor(std::vector<std::uint8_t>(8 * 8 * 4, 0xC0), 8, 8), CGRectMake(4, 4, 8, 8));
        rendering->setNeedsDisplayInRect(hosting->bounds());
    }

    std::shared_ptr<MTLDevice> device;
    KQTestFaults faults;
    std::shared_ptr<NSView> hosting;
    std::shared_ptr<KQMetalRendering> rendering;
    std::shared_ptr<ErrorObserver> observer;
};

class DeviceLoss : public KQDeviceTest {};

// At factor 1 the frame takes three passes and the software device's loss strikes between them; at
// 2 it takes one, and the cursor's pass is the one left unrun.
void loseASession(MTLDeviceKind kind, double factor) {
    const NSRect frame = CGRectMake(0, 0, kWidth, kHeight);
    auto window = NSWindow::create(frame, factor);
    auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
    window->setContentView(hosting);
    auto processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWidth, kHeight));

    auto lost = std::make_unique<Session>(kind, hosting, processor);
    lost->update(KQTestMakeBuffer(kWidth, kHeight, 1));
    window->displayIfNeeded();
    const NSWindowImage good = window->windowImage();
    ASSERT_EQ(lost->rendering->lastError(), nullptr);

    lost->faults.loseDevice(1);
    lost->update(KQTestMakeBuffer(kWidth, kHeight, 2));
    window->displayIfNeeded();
    // A device that finds the loss at its fence says so once the frame's work has been waited for:
    // the host hears of it through the notice, as it would on any thread.
    for (int waited = 0; lost->observer->notices == 0 && waited < 10000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto error = lost->rendering->lastError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), KQDrawingErrorDeviceLost);
    EXPECT_NE(error->localizedDescription().find("the GPU device was lost"), std::string::npos)
        << error->localizedDescription();
    EXPECT_EQ(window->windowImage().bytes, good.bytes) << "half a frame of a lost device was shown";

    // Later calls return at once, draw nothing and say nothing more.
    const MTLDeviceCounters before = lost->device->counters();
    for (unsigned seed = 3; seed < 6; ++seed) {
        lost->update(KQTestMakeBuffer(kWidth, kHeight, seed));
        window->displayIfNeeded();
    }
    EXPECT_EQ(lost->device->counters().commandBuffersCommitted, before.commandBuffersCommitted);
    EXPECT_EQ(lost->observer->notices, 1);
    EXPECT_EQ(lost->rendering->lastError(), error);
    EXPECT_EQ(window->windowImage().bytes, good.bytes);

    // The host lets the lost session go, device and all, and starts another in the same view.
    lost.reset();
    EXPECT_EQ(window->windowImage().bytes, good.bytes);
    Session next(kind, hosting, processor);
    const std::vector<std::uint8_t> buffer = KQTestMakeBuffer(kWidth, kHeight, 7);
    next.update(buffer);
    window->displayIfNeeded();
    EXPECT_EQ(next.rendering->lastError(), nullptr);
    const NSWindowImage shown = window->windowImage();
    EXPECT_NE(shown.bytes, good.bytes);
    if (factor == 1.0) {
        // Pixel for pixel away from the cursor (rows from the top; the cursor sits near the bottom).
        for (std::size_t y = 0; y < 16; ++y) {
            for (std::size_t x = 0; x < kWidth; ++x) {
                ASSERT_EQ(KQTestPixelAt(shown, x, y), KQTestPixelAt(buffer, kWidth, x, y)) << x << ", " << y;
            }
        }
    }
}

} // namespace

TEST_P(DeviceLoss, TheControllerStopsSaysSoOnceAndANewOneGoesOn) {
    for (const double factor : {1.0, 2.0}) {
        SCOPED_TRACE(factor == 1.0 ? "three passes at factor 1" : "one pass at factor 2");
        loseASession(GetParam(), factor);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceLoss, testing::ValuesIn(KQTestDeviceKinds()), KQTestDeviceName);
