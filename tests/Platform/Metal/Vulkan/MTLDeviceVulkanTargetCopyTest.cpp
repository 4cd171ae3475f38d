// The copy of a target that a draw blending source-over in its shader reads on the Vulkan device:
// only the draw's scissor is copied, and the copy's memory is on the device's ledger, so a budget
// or an allocation that fails refuses it in words and the next frame draws once memory is there.

#if KQ_DEVICE_VULKAN

#include "Platform/Metal/MetalTestSupport.h"
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Support/KQTestDevices.h"

#include <functional>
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
        commandBuffer->waitUntilCompleted(); // as a host reads the status: once it has completed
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

TEST_P(MTLDeviceVulkanTargetCopy, TheCopyIsOnTheLedgerAsTheDevicesOwnMemory) {
    // The readback buffer is made first, so that what follows counts the copies alone.
    std::vector<std::uint8_t> pixel(4);
    ASSERT_TRUE(target->getBytes(pixel.data(), 4, MTLRegionMake2D(0, 0, 1, 1), 0));
    const NSUInteger before = h->device->memoryInUse();
    const NSUInteger workingBefore = h->device->workingMemoryInUse();
    ASSERT_EQ(blendInto({MTLScissorRect{0, 0, 64, 48}}), MTLCommandBufferStatusCompleted);
    const NSUInteger copy = h->device->memoryInUse() - before;
    EXPECT_GE(copy, 64u * 48 * 4) << "the copy of a 64x48 target is not on the ledger";
    EXPECT_EQ(h->device->workingMemoryInUse() - workingBefore, copy);

    // A larger target outgrows it: the larger copy takes the smaller one's place.
    const auto smaller = target; // kept, so that only the copies change what is held
    target = h->texture(128, 96);
    const NSUInteger withLarger = h->device->memoryInUse();
    ASSERT_EQ(blendInto({MTLScissorRect{0, 0, 8, 8}}), MTLCommandBufferStatusCompleted);
    // A submission of its own, after which the smaller copy is retired.
    ASSERT_TRUE(target->getBytes(pixel.data(), 4, MTLRegionMake2D(0, 0, 1, 1), 0));
    const NSUInteger largerCopy = h->device->memoryInUse() - (withLarger - copy);
    EXPECT_GE(largerCopy, 128u * 96 * 4);
    EXPECT_LT(largerCopy, 2 * 128u * 96 * 4) << "the outgrown copy is still held";
}

TEST_P(MTLDeviceVulkanTargetCopy, ACopyThatCannotBeHadIsARefusalInWordsAndTheNextFrameBlends) {
    struct Case {
        const char* name;
        std::function<void(MTLDeviceVulkan&)> arm;
        const char* words;
    };
    const Case cases[] = {
        {"an allocation that fails",
         // The first is the texture standing in for the one the draw samples none of.
         [](MTLDeviceVulkan& device) { device.failAllocationForTesting(2); },
         "cannot run the command buffer: the device is out of memory: "},
        {"a budget it does not fit",
         // Room for the stand-in texture, not for a 64x48 copy.
         [](MTLDeviceVulkan& device) { device.setMemoryBudget(device.memoryInUse() + 8192); },
         "for the 64x48 copy of the target a blending draw reads exceed the"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h = std::make_unique<VulkanHarness>(
            std::static_pointer_cast<MTLDeviceVulkan>(MTLCreateDevice(GetParam())));
        blend = h->pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, sourceOver());
        whole = h->vertices(quad(-1, -1, 1, 1));
        target = h->texture(64, 48);
        ASSERT_TRUE(blend && whole && target);
        const NSUInteger refusedBefore = h->refusals();
        c.arm(*h->device);
        EXPECT_EQ(blendInto({MTLScissorRect{0, 0, 64, 48}}), MTLCommandBufferStatusError);
        EXPECT_GT(h->refusals(), refusedBefore);
        const std::string reason = h->device->lastRefusalReason();
        EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
        EXPECT_NE(reason.find("copy of the target a blending draw reads"), std::string::npos) << reason;
        EXPECT_FALSE(h->device->isLost());

        h->device->setMemoryBudget(0);
        EXPECT_EQ(blendInto({MTLScissorRect{0, 0, 64, 48}}), MTLCommandBufferStatusCompleted)
            << h->device->lastRefusalReason();
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, MTLDeviceVulkanTargetCopy, testing::Values(MTLDeviceKind::Vulkan),
                         KQTestDeviceName);

#endif
