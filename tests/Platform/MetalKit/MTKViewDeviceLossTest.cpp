// A headless window showing a view's frames when the device goes: the last frame presented stays
// the window's picture, also when nothing read it before the loss, on every device. On a device
// whose textures go with it, the window copies each frame as it is presented, and only what changed
// where it still shows the frame before.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/MetalKit/MTKViewDelegate.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"
#include "Support/KQTestDevices.h"
#include "Support/KQTestFaults.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr NSUInteger kWidth = 40;
constexpr NSUInteger kHeight = 30;

class Drawer final : public MTKViewDelegate {
public:
    void mtkView(const std::shared_ptr<MTKView>&, CGSize) override {}
    void drawInMTKView(const std::shared_ptr<MTKView>& view) override { onDraw(*view); }
    std::function<void(MTKView&)> onDraw;
};

// The frame's picture: every pixel differs from frame to frame, alpha left at zero so that the
// window's opaque copy shows.
std::vector<std::uint8_t> picture(unsigned frame) {
    std::vector<std::uint8_t> bytes(kWidth * kHeight * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = std::uint8_t(i / 4 + frame * 37);
        bytes[i + 1] = std::uint8_t(i / 64 + frame);
        bytes[i + 2] = std::uint8_t(frame * 11);
        bytes[i + 3] = 0;
    }
    return bytes;
}

std::vector<std::uint8_t> opaque(std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 3; i < bytes.size(); i += 4) {
        bytes[i] = 255;
    }
    return bytes;
}

NSUInteger bytesReadBack(const MTLDevice& device) {
#if KQ_DEVICE_VULKAN
    if (const auto* vulkan = dynamic_cast<const MTLDeviceVulkan*>(&device)) {
        return vulkan->bytesReadBack();
    }
#endif
    (void)device;
    return 0;
}

class MTKViewDeviceLoss : public KQDeviceTest {
protected:
    void SetUp() override {
        KQDeviceTest::SetUp();
        if (!IsSkipped()) {
            start();
        }
    }

    // A window of one view on `device`.
    void start() {
        window = NSWindow::create(CGRectMake(0, 0, kWidth, kHeight), 1.0);
        view = MTKView::create(CGRectMake(0, 0, kWidth, kHeight), device);
        drawer = std::make_shared<Drawer>();
        view->setDelegate(drawer);
        window->contentView()->addSubview(view);
        queue = device->newCommandQueue();
    }

    // Presents a drawable holding `bytes`; with `changed`, the frame says it differs from the one
    // before only there (a region of no pixels: nowhere).
    void present(const std::vector<std::uint8_t>& bytes, std::vector<MTLRegion> changed = {}) {
        drawer->onDraw = [&](MTKView& v) {
            auto drawable = v.currentDrawable();
            ASSERT_TRUE(drawable);
            ASSERT_TRUE(drawable->texture()->replaceRegion(MTLRegionMake2D(0, 0, kWidth, kHeight), 0,
                                                           bytes.data(), kWidth * 4));
            drawable->setPresentRegions(changed);
            auto commandBuffer = queue->commandBuffer();
            commandBuffer->presentDrawable(drawable);
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
            ASSERT_EQ(commandBuffer->status(), MTLCommandBufferStatusCompleted);
        };
        view->draw();
    }

    void loseTheDevice() {
        KQTestFaults(device).loseDevice(1);
        auto commandBuffer = queue->commandBuffer();
        auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
        auto target = view->currentDrawable();
        ASSERT_TRUE(target);
        pass->colorAttachments()[0].setTexture(target->texture());
        pass->colorAttachments()[0].setLoadAction(MTLLoadActionClear);
        pass->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
        commandBuffer->renderCommandEncoderWithDescriptor(pass)->endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        ASSERT_EQ(commandBuffer->status(), MTLCommandBufferStatusError);
        ASSERT_TRUE(device->isLost());
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<MTKView> view;
    std::shared_ptr<Drawer> drawer;
    std::shared_ptr<MTLCommandQueue> queue;
};

} // namespace

TEST_P(MTKViewDeviceLoss, TheLastFramePresentedStaysTheWindowsPictureThoughNothingReadIt) {
    struct Case {
        const char* name;
        // What the second frame says changed since the first.
        std::vector<MTLRegion> changed;
    };
    const Case cases[] = {
        {"a whole frame", {}},
        {"two rectangles of it", {MTLRegionMake2D(0, 0, kWidth, 3), MTLRegionMake2D(5, 3, 7, kHeight - 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) {
            device = MTLCreateDevice(GetParam());
            start();
        }
        // The second frame differs from the first only where it says.
        std::vector<std::uint8_t> second = picture(1);
        const std::vector<std::uint8_t> third = picture(2);
        for (const MTLRegion& region : c.changed) {
            for (NSUInteger y = region.origin.y; y < region.origin.y + region.size.height; ++y) {
                std::copy_n(third.begin() + (y * kWidth + region.origin.x) * 4, region.size.width * 4,
                            second.begin() + (y * kWidth + region.origin.x) * 4);
            }
        }
        present(picture(1));
        present(c.changed.empty() ? third : second, c.changed);
        loseTheDevice();
        EXPECT_EQ(window->windowImage().bytes, opaque(c.changed.empty() ? third : second))
            << "the window lost the frame it showed when the device went";
    }
}

TEST_P(MTKViewDeviceLoss, ADeviceThatTakesItsTexturesAlongIsReadOnlyWhereTheFrameChanged) {
    if (device->texturesOutliveLoss()) {
        GTEST_SKIP() << "the window reads this device's drawables only when its picture is read";
    }
    present(picture(1));
    const NSUInteger before = bytesReadBack(*device);
    const MTLRegion changed = MTLRegionMake2D(3, 4, 10, 6);
    std::vector<std::uint8_t> next = picture(1);
    next[(5 * kWidth + 4) * 4] ^= 0xFF;
    present(next, {changed});
    EXPECT_EQ(bytesReadBack(*device) - before, changed.size.width * changed.size.height * 4);
    present(next, {MTLRegionMake2D(0, 0, 0, 0)});
    EXPECT_EQ(bytesReadBack(*device) - before, changed.size.width * changed.size.height * 4)
        << "a frame that changed nothing was read";
    EXPECT_EQ(window->windowImage().bytes, opaque(next));
    EXPECT_EQ(bytesReadBack(*device) - before, changed.size.width * changed.size.height * 4)
        << "reading the picture read the drawable again";
}

INSTANTIATE_TEST_SUITE_P(Devices, MTKViewDeviceLoss, testing::ValuesIn(KQTestDeviceKinds()),
                         KQTestDeviceName);
