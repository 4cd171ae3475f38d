// The Vulkan device's faults on demand, through the frontend as the drawing system meets them: each
// allocation the backend makes failing as the driver answers when memory runs out, a pipeline the
// driver cannot compile, and the device lost at a submission. Each refusal says which rule it broke
// (a failed call by its name and result), and the device goes on (or, lost, stays lost) without a
// word from the validation layer.

#if KQ_DEVICE_VULKAN

#include "Platform/Metal/MTLDrawable.h"
#include "Platform/Metal/MetalTestSupport.h"
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Support/KQTestDevices.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace MetalTestSupport;

namespace {

using VulkanHarness = BasicHarness<MTLDeviceVulkan>;

// Stands in for a window's drawable and only counts how often it is handed over, so the loss test
// can tell 0 presents (loss found at the submission) from 1 (loss found at the fence).
class CountingDrawable final : public MTLDrawable {
public:
    void present() override { ++presents; }
    int presents = 0;
};

// Four bytes a pixel, rows tightly packed. Multiplying by 7 steps through all 256 byte values
// before repeating; alone, that would make every row of a 2048-wide picture the same, since its
// 8192 bytes are a multiple of 256. The i / 4096 term prevents this: row 1 begins at 8192 * 7 + 2,
// which the cast cuts to 2, where row 0 begins with 0. A copy that lands some rows off therefore
// shows, unless it is off by a multiple of 128 rows.
std::vector<std::uint8_t> pattern(NSUInteger width, NSUInteger height) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    return bytes;
}

// Commits one pass of `draws` solid quads (each its own draw) into target; the buffer is answered
// once it has completed, for its status and error, as a host reads them.
std::shared_ptr<MTLCommandBuffer> commitDraws(VulkanHarness& h, const std::shared_ptr<MTLTexture>& target,
                                              int draws, const Bindings& bindings = solid({9, 8, 7, 255})) {
    // The fragment function has to match the bindings: one that samples needs a texture bound, and
    // the solid one takes none.
    auto state = h.pipeline(bindings.texture ? "fragment_sample_nearest" : "fragment_solid");
    auto quadBuffer = h.vertices(quad(-1, -1, 1, 1));
    auto commandBuffer = h.queue->commandBuffer();
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    for (int i = 0; i < draws; ++i) {
        VulkanHarness::encode(*encoder, state, quadBuffer, bindings);
    }
    encoder->endEncoding();
    commandBuffer->commit();
    // The wait makes the status final, so callers may compare it at once. It also means the work
    // has been submitted, which the cases about beginning a new command buffer rely on.
    commandBuffer->waitUntilCompleted();
    return commandBuffer;
}

// Gives each test a harness around the device under test. The tests that arm a fault on many
// devices build further harnesses from GetParam(), as a lost device or a spent fault must not
// reach the next round.
class MTLDeviceVulkanFault : public KQDeviceTest {
protected:
    void SetUp() override {
        KQDeviceTest::SetUp();
        // A skip in the base class only returns from the base's own SetUp, so it has to be asked
        // for here; going on would build a harness around a device that may not be there.
        if (IsSkipped()) {
            return;
        }
        h = std::make_unique<VulkanHarness>(std::static_pointer_cast<MTLDeviceVulkan>(device));
        ASSERT_TRUE(h->library);
    }
    void TearDown() override {
        // The harness holds a reference to the device, so it is let go of before the base class
        // takes down its own.
        h.reset();
        KQDeviceTest::TearDown();
    }

    // Null in a skipped test. The refusal table's test replaces it for every case.
    std::unique_ptr<VulkanHarness> h;
};

// A reason whose byte count the driver decides: "*" stands for it.
void expectReason(const std::string& reason, const std::string& expected) {
    // Only the first star is a placeholder; a text without one has to match exactly.
    const auto star = expected.find('*');
    if (star == std::string::npos) {
        EXPECT_EQ(reason, expected);
        return;
    }
    const std::string before = expected.substr(0, star), after = expected.substr(star + 1);
    // The order of the conditions matters: the length check keeps the subtraction below it from
    // wrapping. It also demands at least one digit and keeps the two halves from overlapping: with
    // "ab*ba" expected, "aba" starts and ends rightly, but its 3 characters are not more than 4.
    // For "ab64ba" the middle is "64", which holds nothing but digits, and it passes.
    EXPECT_TRUE(reason.starts_with(before) && reason.ends_with(after) &&
                reason.size() > before.size() + after.size() &&
                reason.substr(before.size(), reason.size() - before.size() - after.size())
                        .find_first_not_of("0123456789") == std::string::npos)
        << "reason:   " << reason << "\nexpected: " << expected;
}

// One row of the table below. Each row runs on a device of its own, so it may leave that device
// lost, short of budget or with a fault still armed. What a row needs but does not want counted
// has to be made before it arms the fault.
struct RefusalCase {
    const char* name;
    // Arms the fault and makes the call that meets it; answers whether the call was refused.
    std::function<bool(VulkanHarness&)> run;
    // The device's lastRefusalReason; "#" stands for the allocation's number and "*" for a byte count.
    const char* reason;
};

const RefusalCase kRefusals[] = {
    {"TextureOutOfDeviceMemory",
     [](VulkanHarness& h) {
         // Allocations are counted from this call, so 1 is the very next one. Without a second
         // argument the failure is reported as VK_ERROR_OUT_OF_DEVICE_MEMORY.
         h.device->failAllocationForTesting(1);
         return !h.texture(64, 64);
     },
     "the device is out of memory: * bytes for a 64x64 texture could not be had "
     "(allocation # was set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"TextureOutOfHostMemory",
     [](VulkanHarness& h) {
         // The result given here also picks the wording: host memory makes the reason speak of
         // "the machine" where device memory makes it speak of "the device".
         h.device->failAllocationForTesting(1, VK_ERROR_OUT_OF_HOST_MEMORY);
         return !h.texture(64, 64);
     },
     "the machine is out of memory: * bytes for a 64x64 texture could not be had "
     "(allocation # was set to fail) (VK_ERROR_OUT_OF_HOST_MEMORY)"},
    {"TextureAboveTheBudget",
     [](VulkanHarness& h) {
         h.device->setMemoryBudget(4 << 20); // the staging ring alone holds more
         // At 4 bytes a pixel this texture needs 256 KiB, which would fit in 4 MiB by itself. It
         // is refused because what the device already holds counts against the budget too, and the
         // reason gives what is left as 0 bytes, not as a negative or wrapped number.
         return !h.texture(256, 256);
     },
     "the device is out of memory: * bytes for a 256x256 texture exceed the 0 bytes left of the 4 MiB "
     "budget (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"Buffer",
     [](VulkanHarness& h) {
         h.device->failAllocationForTesting(1);
         return !h.device->newBufferWithLength(64, 0);
     },
     "the device is out of memory: * bytes for a buffer could not be had (allocation # was set to fail) "
     "(VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"StagingRingGrowingForALargeCopy",
     [](VulkanHarness& h) {
         // 2048 * 1100 * 4 is 9011200 bytes, about 8.6 MiB, more than the staging ring holds at
         // first. The texture is made before the fault is armed, so the first allocation counted
         // is the ring's growth.
         auto target = h.texture(2048, 1100, MTLPixelFormatBGRA8Unorm, MTLTextureUsageShaderRead);
         const auto bytes = pattern(2048, 1100);
         h.device->failAllocationForTesting(1);
         return !target->replaceRegion(MTLRegionMake2D(0, 0, 2048, 1100), 0, bytes.data(), 2048 * 4);
     },
     "cannot copy 2048x1100 pixels into the texture: the device is out of memory: * bytes for the "
     "staging ring could not be had (allocation # was set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"ReadbackBuffer",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         std::vector<std::uint8_t> out(8 * 8 * 4);
         // The target exists already, so the next allocation is the buffer the pixels are read
         // back through, which the first getBytes has to make.
         h.device->failAllocationForTesting(1);
         return !target->getBytes(out.data(), 8 * 4, MTLRegionMake2D(0, 0, 8, 8), 0);
     },
     "cannot copy 8x8 pixels out of the texture: the device is out of memory: * bytes for the readback "
     "buffer could not be had (allocation # was set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"DescriptorPoolGrowingForManyDraws",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         // Called ahead of the arming, so that nothing it allocates is counted among the three.
         h.pipeline("fragment_solid");
         h.device->failAllocationForTesting(3); // the quad's buffer, the stand-in texture, then the pool
         // A commit has no return value to refuse with, so the refusal is read from the finished
         // buffer's status.
         return commitDraws(h, target, 300)->status() == MTLCommandBufferStatusError;
     },
     "cannot run the command buffer: the device is out of memory: a descriptor pool of 512 sets could "
     "not be had (allocation # was set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"StandInTextureOfADrawThatSamplesNone",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         auto state = h.pipeline("fragment_solid");
         auto quadBuffer = h.vertices(quad(-1, -1, 1, 1));
         // The pass is written out here, not left to commitDraws, because the state and the quad's
         // buffer must exist before this call. The first allocation after it is then the 1x1
         // texture bound for a draw that samples none.
         h.device->failAllocationForTesting(1);
         auto commandBuffer = h.queue->commandBuffer();
         auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
         VulkanHarness::encode(*encoder, state, quadBuffer, solid({1, 2, 3, 255}));
         encoder->endEncoding();
         commandBuffer->commit();
         commandBuffer->waitUntilCompleted();
         return commandBuffer->status() == MTLCommandBufferStatusError;
     },
     "cannot run the command buffer: the texture a draw without one samples could not be made: the "
     "device is out of memory: * bytes for a 1x1 texture could not be had (allocation # was set to "
     "fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"PipelineTheDriverCannotCompile",
     [](VulkanHarness& h) {
         // This fault strikes the making of a pipeline, not an allocation, so the expected reason
         // names the failed call and has no allocation number.
         h.device->failPipelineForTesting(VK_ERROR_OUT_OF_DEVICE_MEMORY);
         std::shared_ptr<NSError> error;
         const bool refused =
             !h.device->newRenderPipelineStateWithDescriptor(h.pipelineDescriptor("fragment_solid"), &error);
         // The caller's error says it as the refusal does.
         EXPECT_EQ(error ? error->localizedDescription() : "", h.device->lastRefusalReason());
         return refused;
     },
     "cannot make the render pipeline state: the pipeline for triangle strips could not be made: "
     "vkCreateGraphicsPipelines failed: VK_ERROR_OUT_OF_DEVICE_MEMORY"},
    {"PipelineOfAnotherPrimitiveAtItsFirstDraw",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         // Making the state builds the pipeline for triangle strips, which must succeed here. The
         // one for triangles is only made once a draw asks for it, so the fault armed below meets
         // that second pipeline.
         auto state = h.pipeline("fragment_solid");
         auto quadBuffer = h.vertices(quad(-1, -1, 1, 1));
         h.device->failPipelineForTesting(VK_ERROR_OUT_OF_HOST_MEMORY);
         auto commandBuffer = h.queue->commandBuffer();
         auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
         VulkanHarness::encode(*encoder, state, quadBuffer, solid({1, 2, 3, 255}, MTLPrimitiveTypeTriangle));
         encoder->endEncoding();
         commandBuffer->commit();
         // Read without waiting: the pipeline is needed to record the work, so the refusal has to
         // be known by the time commit returns.
         return commandBuffer->status() == MTLCommandBufferStatusError;
     },
     "cannot run the command buffer: the pipeline for triangles could not be made: "
     "vkCreateGraphicsPipelines failed: VK_ERROR_OUT_OF_HOST_MEMORY"},
    {"LibraryWithoutItsSpirv",
     [](VulkanHarness& h) { return !h.device->newLibraryWithFile("/nonexistent/shaders.metallib", nullptr); },
     "cannot load the shader library \"/nonexistent/shaders.metallib\": there is no SPIR-V folder "
     "/nonexistent/shaders.metallib.spirv beside it"},
    {"CopyIntoATextureOfALostDevice",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         const auto bytes = pattern(8, 8);
         // Without arguments the device is lost at once, not at a later submission or wait, so the
         // reason names no Vulkan call.
         h.device->loseDeviceForTesting();
         return !target->replaceRegion(MTLRegionMake2D(0, 0, 8, 8), 0, bytes.data(), 8 * 4);
     },
     "cannot copy 8x8 pixels into the texture: the device was lost"},
    {"CopyOutOfATextureOfALostDevice",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         std::vector<std::uint8_t> out(8 * 8 * 4);
         // The pixels lived in the lost device's memory, so reading them must be refused, and not
         // answered with the zeros that out holds.
         h.device->loseDeviceForTesting();
         return !target->getBytes(out.data(), 8 * 4, MTLRegionMake2D(0, 0, 8, 8), 0);
     },
     "cannot copy 8x8 pixels out of the texture: the device was lost, and its textures with it"},
    {"CopyWhenNoCommandBufferCanBeBegun",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         commitDraws(h, target, 1); // submitted: the next copy begins a command buffer of its own
         const auto bytes = pattern(8, 8);
         h.device->failAllocationForTesting(1);
         return !target->replaceRegion(MTLRegionMake2D(0, 0, 8, 8), 0, bytes.data(), 8 * 4);
     },
     "cannot copy 8x8 pixels into the texture: the device is out of memory: a command buffer to record "
     "into could not be had (allocation # was set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"TextureWhenNoCommandBufferCanBeBegun",
     [](VulkanHarness& h) {
         // Submits whatever was being recorded, so the zero fill of the next texture has to begin
         // a command buffer of its own.
         commitDraws(h, h.texture(8, 8), 1);
         h.device->failAllocationForTesting(2); // after the image: its zero fill
         return !h.texture(8, 8);
     },
     "the device is out of memory: a command buffer to record into could not be had (allocation # was "
     "set to fail) (VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
    {"CommitLostAtItsSubmission",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         // The first submission after this call finds the device lost, so the work never reaches
         // the queue; with LossPoint::Wait, as in the next case, the submission succeeds and the
         // loss is found at the fence.
         h.device->loseDeviceForTesting(1, VulkanFaults::LossPoint::Submit);
         return commitDraws(h, target, 1)->status() == MTLCommandBufferStatusError;
     },
     "cannot finish the command buffer: the device was lost: vkQueueSubmit answered VK_ERROR_DEVICE_LOST"},
    {"CommitLostWhileItRan",
     [](VulkanHarness& h) {
         auto target = h.texture(8, 8);
         h.device->loseDeviceForTesting(1, VulkanFaults::LossPoint::Wait);
         return commitDraws(h, target, 1)->status() == MTLCommandBufferStatusError;
     },
     "cannot finish the command buffer: the device was lost: vkWaitForFences answered VK_ERROR_DEVICE_LOST"},
};

} // namespace

// Runs each row of the table and compares the device's last reason with the expected text, after
// filling in the parts that differ from run to run.
TEST_P(MTLDeviceVulkanFault, EachBackendRefusalNamesItsRule) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        // A fresh device each time: the render pass, ring and readback buffer are each made once.
        h = std::make_unique<VulkanHarness>(
            std::static_pointer_cast<MTLDeviceVulkan>(MTLCreateDevice(GetParam())));
        // Taken once the harness is built, so only the refusals of the case itself count.
        const NSUInteger refusedBefore = h->refusals();
        EXPECT_TRUE(c.run(*h)) << "the call was not refused";
        // More, not exactly one more: a case may be refused at several steps. Only the last reason
        // is compared.
        EXPECT_GT(h->refusals(), refusedBefore);
        const std::string reason = h->device->lastRefusalReason();
        // The switch counts from the arming; the number names whichever allocation it struck.
        std::string expected = c.reason;
        if (const auto at = expected.find('#'); at != std::string::npos) {
            // The number is copied out of the reason itself, so its presence is checked but not
            // its value. "(allocation " is 12 characters long: if it is found at 100 in "...
            // (allocation 37 was set to fail)", the digits start at 112, the next space is at 114,
            // and 114 - 100 - 12 gives a length of 2, "37".
            const auto number = reason.find("(allocation ");
            ASSERT_NE(number, std::string::npos) << reason;
            const auto digits = reason.substr(number + 12, reason.find(' ', number + 12) - number - 12);
            expected.replace(at, 1, digits);
        }
        expectReason(reason, expected);
    }
}

// A first frame without faults counts the allocations a frame makes. Then, for each of them, a
// fresh device fails just that one, and must refuse the frame, stay usable and draw the next frame
// whole.
TEST_P(MTLDeviceVulkanFault, EveryAllocationOfADrawFailsInTurnAndTheNextDrawIsWhole) {
    // What a frame does on a fresh device: a frame texture filled from the host, a target, a quad,
    // a pipeline, one pass, and the picture read back.
    const auto source = pattern(32, 24);
    // Answers false as soon as anything is refused. All it makes is local, so a frame that fails
    // halfway also lets go of its textures and buffers on return, which the memory check at the
    // end of the test relies on.
    auto frame = [&](VulkanHarness& harness, std::vector<std::uint8_t>* out) {
        auto texture = harness.texture(32, 24, MTLPixelFormatBGRA8Unorm, MTLTextureUsageShaderRead);
        auto target = harness.texture(32, 24);
        auto state = harness.pipeline("fragment_sample_nearest");
        auto quadBuffer = harness.vertices(quad(-1, -1, 1, 1));
        // A refused object comes back null, so this has to be settled before the encoding below
        // uses any of them.
        if (!texture || !target || !state || !quadBuffer ||
            !texture->replaceRegion(MTLRegionMake2D(0, 0, 32, 24), 0, source.data(), 32 * 4)) {
            return false;
        }
        auto commandBuffer = harness.queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(harness.pass(target));
        VulkanHarness::encode(*encoder, state, quadBuffer, sampling(texture));
        encoder->endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        // Cleared first, so pixels left by an earlier frame can't pass for this one's.
        out->assign(32 * 24 * 4, 0);
        return commandBuffer->status() == MTLCommandBufferStatusCompleted &&
               target->getBytes(out->data(), 32 * 4, MTLRegionMake2D(0, 0, 32, 24), 0);
    };
    std::vector<std::uint8_t> clean;
    // Read after the harness is built, just as the faults below are armed after theirs: both
    // counts then start at the same point, and the nth allocation falls within the frame.
    const NSUInteger before = h->device->allocationsAttempted();
    ASSERT_TRUE(frame(*h, &clean));
    // The quad covers a target of the texture's own size and samples the nearest pixel, so the
    // picture must be the source byte for byte.
    ASSERT_EQ(clean, source);
    const NSUInteger allocations = h->device->allocationsAttempted() - before;
    ASSERT_GE(allocations, 4u) << "two textures, a buffer and the readback buffer";
    for (NSUInteger nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(allocations));
        VulkanHarness fresh(std::static_pointer_cast<MTLDeviceVulkan>(MTLCreateDevice(GetParam())));
        fresh.device->failAllocationForTesting(nth);
        std::vector<std::uint8_t> shown;
        EXPECT_FALSE(frame(fresh, &shown));
        // The frame must have failed for the fault that was armed and not for some other reason.
        EXPECT_NE(fresh.device->lastRefusalReason().find("was set to fail"), std::string::npos)
            << fresh.device->lastRefusalReason();
        EXPECT_FALSE(fresh.device->isLost()) << "running out of memory is no loss";
        // The fault strikes once, so the same device must now manage the whole frame, including
        // whatever the failed one left half made.
        EXPECT_TRUE(frame(fresh, &shown)) << fresh.device->lastRefusalReason();
        EXPECT_EQ(shown, source);
        // Both frames have let go of what they made, so only the memory the device keeps for its
        // own work may remain.
        EXPECT_EQ(fresh.device->memoryInUse(), fresh.device->workingMemoryInUse())
            << "textures or buffers of the frames outlived them";
    }
}

TEST_P(MTLDeviceVulkanFault, ADeviceLostAtASubmissionShowsNothingAndMakesNothingMore) {
    for (const auto point : {VulkanFaults::LossPoint::Submit, VulkanFaults::LossPoint::Wait}) {
        SCOPED_TRACE(point == VulkanFaults::LossPoint::Submit ? "at vkQueueSubmit" : "at the fence wait");
        // A loss is for good, so each point of loss needs a device of its own.
        VulkanHarness lost(std::static_pointer_cast<MTLDeviceVulkan>(MTLCreateDevice(GetParam())));
        auto target = lost.texture(16, 16);
        auto state = lost.pipeline("fragment_solid");
        auto quadBuffer = lost.vertices(quad(-1, -1, 1, 1));
        // Made before the loss is armed, as a lost device makes nothing; they are used again below
        // to encode on it.
        ASSERT_TRUE(target && state && quadBuffer);

        lost.device->loseDeviceForTesting(1, point);
        const NSUInteger executedBefore = lost.device->counters().passesExecuted;
        auto commandBuffer = lost.queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(lost.pass(target));
        VulkanHarness::encode(*encoder, state, quadBuffer, solid({255, 0, 0, 255}));
        encoder->endEncoding();
        auto drawable = std::make_shared<CountingDrawable>();
        commandBuffer->presentDrawable(drawable);
        // Atomic because a completed handler may run on another thread than the test's.
        std::atomic<int> handled{0};
        commandBuffer->addCompletedHandler([&](const std::shared_ptr<MTLCommandBuffer>&) { ++handled; });
        commandBuffer->commit();
        // Found at the submission, nothing is handed over; found at the fence, the drawable was
        // handed over already, and the device shows nothing behind the lost work (the swapchain and
        // window tests look at what shows).
        EXPECT_EQ(drawable->presents, point == VulkanFaults::LossPoint::Submit ? 0 : 1);
        commandBuffer->waitUntilCompleted();

        EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusError);
        ASSERT_TRUE(commandBuffer->error());
        // Only the beginning is compared, as the rest names the Vulkan call that found the loss,
        // which differs between the two points.
        EXPECT_TRUE(commandBuffer->error()->localizedDescription().starts_with(
            "the command buffer did not run: the device was lost: "))
            << commandBuffer->error()->localizedDescription();
        EXPECT_EQ(handled.load(), 1) << "a failed buffer still completes, once";
        EXPECT_EQ(lost.device->counters().passesExecuted, executedBefore)
            << "a pass that did not run counts as executed, which it does not on the software device";
        EXPECT_TRUE(lost.device->isLost());
        EXPECT_FALSE(lost.texture(8, 8));
        EXPECT_EQ(lost.device->lastRefusalReason(), "cannot make the texture: the device was lost");
        EXPECT_FALSE(lost.device->newBufferWithLength(64, 0));
        // What it made earlier still encodes, but nothing of it runs.
        const NSUInteger executed = lost.device->counters().passesExecuted;
        auto again = lost.queue->commandBuffer();
        auto next = again->renderCommandEncoderWithDescriptor(lost.pass(target));
        VulkanHarness::encode(*next, state, quadBuffer, solid({0, 255, 0, 255}));
        next->endEncoding();
        again->commit();
        again->waitUntilCompleted();
        EXPECT_EQ(again->status(), MTLCommandBufferStatusError);
        EXPECT_EQ(lost.device->counters().passesExecuted, executed);
    }
    // A new device goes on as if nothing had happened.
    auto target = h->texture(4, 4);
    h->draw(target, h->pipeline("fragment_solid"), h->vertices(quad(-1, -1, 1, 1)), solid({10, 20, 30, 255}));
    // The solid colour comes as RGBA; the target holds BGRA.
    EXPECT_EQ(VulkanHarness::pixel(*target, 2, 2), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
}

// Walks one texture through a refused large copy, a small copy under the same tight budget, and
// the large copy again with the budget lifted, to show that a refusal leaves both texture and ring
// usable.
TEST_P(MTLDeviceVulkanFault, ALargeCopyRefusedForItsStagingSucceedsOnceMemoryIsThere) {
    auto target = h->texture(2048, 1100, MTLPixelFormatBGRA8Unorm, MTLTextureUsageShaderRead);
    const auto bytes = pattern(2048, 1100);
    const auto region = MTLRegionMake2D(0, 0, 2048, 1100);
    // Leaves 1 MiB beyond what is held now, while the copy needs about 8.6 MiB of staging: the
    // growth can't fit, whatever size the driver rounds it to.
    h->device->setMemoryBudget(h->device->memoryInUse() + (1 << 20));
    EXPECT_FALSE(target->replaceRegion(region, 0, bytes.data(), 2048 * 4));
    EXPECT_NE(h->device->lastRefusalReason().find("for the staging ring exceed the"), std::string::npos)
        << h->device->lastRefusalReason();
    // Small copies still go through the ring made again at its first size.
    const std::vector<std::uint8_t> corner(4 * 4 * 4, 0x5A);
    EXPECT_TRUE(target->replaceRegion(MTLRegionMake2D(0, 0, 4, 4), 0, corner.data(), 4 * 4))
        << h->device->lastRefusalReason();
    // Zero lifts the limit and does not forbid every allocation: the copy refused above has to
    // succeed right after it.
    h->device->setMemoryBudget(0);
    ASSERT_TRUE(target->replaceRegion(region, 0, bytes.data(), 2048 * 4)) << h->device->lastRefusalReason();
    std::vector<std::uint8_t> out(bytes.size());
    ASSERT_TRUE(target->getBytes(out.data(), 2048 * 4, region, 0));
    // The large copy covers the corner as well, so none of the 0x5A bytes may be left.
    EXPECT_EQ(out, bytes);
}

// The value given here is what GetParam() answers, so it decides the kind of every further device
// the tests make.
INSTANTIATE_TEST_SUITE_P(Devices, MTLDeviceVulkanFault, testing::Values(MTLDeviceKind::Vulkan),
                         KQTestDeviceName);

#endif
