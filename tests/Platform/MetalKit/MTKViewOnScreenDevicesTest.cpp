// A view drawing on screen, on every device: what the X window shows and what the window image says
// are the frame just presented. The Vulkan device shows its frames through a swapchain on the X
// window, the software device through the window image.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/MetalKit/MTKViewDelegate.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"
#include "Support/KQTestDevices.h"
#include "Support/KQTestFaults.h"
#include "Support/X11TestDisplay.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <xcb/xcb.h>

namespace {

// Clears each drawable to the colour of the frame's number.
class ClearingDelegate : public MTKViewDelegate {
public:
    explicit ClearingDelegate(std::shared_ptr<MTLCommandQueue> queue) : queue_(std::move(queue)) {}
    void mtkView(const std::shared_ptr<MTKView>&, CGSize) override {}
    void drawInMTKView(const std::shared_ptr<MTKView>& view) override {
        auto drawable = view->currentDrawable();
        if (!drawable) {
            return;
        }
        auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
        pass->colorAttachments()[0].setTexture(drawable->texture());
        pass->colorAttachments()[0].setLoadAction(MTLLoadActionClear);
        pass->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
        pass->colorAttachments()[0].setClearColor(colour(frame));
        auto buffer = queue_->commandBuffer();
        buffer->renderCommandEncoderWithDescriptor(pass)->endEncoding();
        buffer->presentDrawable(drawable);
        buffer->commit();
    }
    static MTLClearColor colour(int frame) {
        return MTLClearColorMake(frame * 40 / 255.0, 100 / 255.0, 200 / 255.0, 1);
    }

    int frame = 0;

private:
    std::shared_ptr<MTLCommandQueue> queue_;
};

bool allPixels(const NSWindowImage& image, NSUInteger width, NSUInteger height, int frame) {
    if (image.width != width || image.height != height) {
        return false;
    }
    const std::uint8_t expected[3] = {200, 100, static_cast<std::uint8_t>(frame * 40)}; // B, G, R
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width; ++x) {
            if (std::memcmp(image.pixelAt(x, y), expected, 3) != 0) {
                return false;
            }
        }
    }
    return true;
}

class MTKViewOnScreenDevicesTest : public KQDeviceTest {
protected:
    void SetUp() override {
        KQDeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (X11TestDisplay::name().empty()) {
            GTEST_SKIP() << "no X display";
        }
        NSWindowX11Backend::Options options;
        options.displayName = X11TestDisplay::name();
        backend_ = NSWindowX11Backend::create(options);
        ASSERT_TRUE(backend_);
        window_ = NSWindow::create(CGRectMake(0, 0, 48, 32), 1.0, backend_);
        view_ = MTKView::create(CGRectMake(0, 0, 48, 32), device);
        view_->setPaused(true);
        delegate_ = std::make_shared<ClearingDelegate>(device->newCommandQueue());
        view_->setDelegate(delegate_);
        window_->setContentView(view_);
        backend_->attachWindow(window_);
    }
    void TearDown() override {
        view_.reset();
        window_.reset();
        backend_.reset();
        KQDeviceTest::TearDown();
    }

    // Until the X window shows the frame, for at most two seconds.
    bool displayShows(NSUInteger width, NSUInteger height, int frame) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            backend_->processEvents();
            if (allPixels(backend_->grabImage(), width, height, frame)) {
                return true;
            }
            backend_->waitForEvents(0.01);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    bool presentsThroughASwapchain() const { return GetParam() == MTLDeviceKind::Vulkan; }

    std::shared_ptr<NSWindowX11Backend> backend_;
    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<MTKView> view_;
    std::shared_ptr<ClearingDelegate> delegate_;
};

TEST_P(MTKViewOnScreenDevicesTest, TheWindowAndItsImageShowEachFrame) {
    for (int frame = 1; frame <= 3; ++frame) {
        delegate_->frame = frame;
        view_->draw();
        EXPECT_TRUE(displayShows(48, 32, frame)) << "frame " << frame;
        EXPECT_TRUE(allPixels(window_->windowImage(), 48, 32, frame)) << "frame " << frame;
    }
    EXPECT_EQ(backend_->texturesShown(), presentsThroughASwapchain() ? 3u : 0u);
}

TEST_P(MTKViewOnScreenDevicesTest, AResizedWindowShowsTheNextFrameAtItsNewSize) {
    delegate_->frame = 1;
    view_->draw();
    ASSERT_TRUE(displayShows(48, 32, 1));
    window_->setFrame(CGRectMake(0, 0, 64, 40));
    view_->setFrame(CGRectMake(0, 0, 64, 40));
    delegate_->frame = 2;
    view_->draw();
    EXPECT_TRUE(displayShows(64, 40, 2));
    EXPECT_TRUE(allPixels(window_->windowImage(), 64, 40, 2));
    EXPECT_EQ(backend_->texturesShown(), presentsThroughASwapchain() ? 2u : 0u);
}

// The device goes while the X window shows its frame, and then the window is exposed (another
// window moved off it, say): it shows the last frame again, from the window image.
TEST_P(MTKViewOnScreenDevicesTest, AnExposedWindowShowsTheLastFrameOfALostDevice) {
    for (int frame = 1; frame <= 2; ++frame) {
        delegate_->frame = frame;
        view_->draw();
        ASSERT_TRUE(displayShows(48, 32, frame)) << "frame " << frame;
    }
    KQTestFaults(device).loseDevice(1);
    delegate_->frame = 3;
    view_->draw();
    ASSERT_TRUE(device->isLost());

    // Cleared to its background and exposed, as the X server does when something uncovers it.
    xcb_connection_t* other = xcb_connect(X11TestDisplay::name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const uint32_t magenta = 0x00FF00FF;
    xcb_change_window_attributes(other, backend_->windowID(), XCB_CW_BACK_PIXEL, &magenta);
    xcb_clear_area(other, 1, backend_->windowID(), 0, 0, 0, 0);
    // A round trip: the server has cleared the window before the test looks.
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    xcb_disconnect(other);
    EXPECT_TRUE(displayShows(48, 32, 2)) << "the X window lost the last frame";
    EXPECT_TRUE(allPixels(window_->windowImage(), 48, 32, 2));
}

INSTANTIATE_TEST_SUITE_P(Devices, MTKViewOnScreenDevicesTest, testing::ValuesIn(KQTestDeviceKinds()),
                         KQTestDeviceName);

} // namespace
