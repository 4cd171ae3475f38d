// The copy of a target that a draw blending source-over in its shader reads on the Vulkan device:
// only the draw's scissor is copied.

#if KQ_DEVICE_VULKAN

#include "Platform/Metal/MetalTestSupport.h"
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Support/KQTestDevices.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace MetalTestSupport;

namespace {

using VulkanHarness = BasicHarness<MTLDeviceVulkan>;

class MTLDeviceVulkanTargetCopy : public KQDeviceTest {
protected:
    void SetUp() override {
        KQDeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        h = std::make_unique<VulkanHarness>(std::static_pointer_cast<MTLDeviceVulkan>(device));
        ASSERT_TRUE(h->library);
        blend = h->pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, sourceOver());
        whole = h->vertices(quad(-1, -1, 1, 1));
        target = h->texture(64, 48);
        ASSERT_TRUE(blend && whole && target);
    }
    void TearDown() override {
        target.reset();
        h.reset();
        KQDeviceTest::TearDown();
    }

    // One pass of a blending draw per rectangle; answers the command buffer's status.
    NSUInteger blendInto(const std::vector<MTLScissorRect>& rects) {
        auto commandBuffer = h->queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h->pass(target));
        for (const MTLScissorRect& rect : rects) {
            encoder->setScissorRect(rect);
            VulkanHarness::encode(*encoder, blend, whole, solid({200, 100, 50, 128}));
        }
        encoder->endEncoding();
        commandBuffer->commit();
        return commandBuffer->status();
    }

    std::unique_ptr<VulkanHarness> h;
    std::shared_ptr<MTLRenderPipelineState> blend;
    std::shared_ptr<MTLBuffer> whole;
    std::shared_ptr<MTLTexture> target;
};

} // namespace

TEST_P(MTLDeviceVulkanTargetCopy, ABlendingDrawCopiesOnlyItsScissor) {
    struct Case {
        const char* name;
        std::vector<MTLScissorRect> rects;
        NSUInteger pixels;
    };
    const Case cases[] = {
        {"no scissor: the whole target", {MTLScissorRect{0, 0, 64, 48}}, 64 * 48},
        {"a cursor's rectangle", {MTLScissorRect{20, 10, 12, 16}}, 12 * 16},
        {"two damaged rectangles", {MTLScissorRect{0, 0, 64, 2}, MTLScissorRect{63, 2, 1, 46}}, 64 * 2 + 46},
        {"an empty one draws and copies nothing", {MTLScissorRect{5, 5, 0, 9}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NSUInteger before = h->device->pixelsCopiedForBlending();
        EXPECT_EQ(blendInto(c.rects), MTLCommandBufferStatusCompleted);
        EXPECT_EQ(h->device->pixelsCopiedForBlending() - before, c.pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, MTLDeviceVulkanTargetCopy, testing::Values(MTLDeviceKind::Vulkan),
                         KQTestDeviceName);

#endif
