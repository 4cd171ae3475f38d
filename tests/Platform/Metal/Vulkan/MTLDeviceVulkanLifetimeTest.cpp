// What goes while a Vulkan device's work is still on the queue: a commit returns before its work has
// run, so pipeline states, textures, command buffers and the device itself may be let go of with
// frames in flight, a completed handler may hold the last reference to the device, and the process
// may exit with work on the queue. None of it may crash the driver, lose a handler or draw wrong
// pixels, and the validation layer says nothing.

#if KQ_DEVICE_VULKAN

#include "Platform/Metal/MetalTestSupport.h"
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Support/KQTestDevices.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KQ_LEAK_CHECKS 1
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace MetalTestSupport;

namespace {

using VulkanHarness = BasicHarness<MTLDeviceVulkan>;

// One pass of one solid quad into target, committed and not waited for.
std::shared_ptr<MTLCommandBuffer> commitSolid(VulkanHarness& h, const std::shared_ptr<MTLTexture>& target,
                                              const std::shared_ptr<MTLRenderPipelineState>& state,
                                              std::vector<std::uint8_t> rgba) {
    auto commandBuffer = h.queue->commandBuffer();
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    VulkanHarness::encode(*encoder, state, h.vertices(quad(-1, -1, 1, 1)), solid(rgba));
    encoder->endEncoding();
    commandBuffer->commit();
    return commandBuffer;
}

// A host that keeps its device for the life of the process and never lets go of it, as a global
// that is not destroyed, and exits while its frames are still on the queue.
void exitWithWorkOnTheQueue(MTLDeviceKind kind) {
#if KQ_LEAK_CHECKS
    // What the device holds is never given back, on purpose: not a leak to report.
    __lsan_disable();
#endif
    static auto* kept = new std::shared_ptr<MTLDevice>(MTLCreateDevice(kind));
    {
        VulkanHarness h(std::static_pointer_cast<MTLDeviceVulkan>(*kept));
        auto target = h.texture(1024, 1024);
        auto state = h.pipeline("fragment_solid");
        for (std::uint8_t i = 0; i < 6; ++i) {
            commitSolid(h, target, state, {i, 1, 2, 255});
        }
    }
    std::exit(0);
}

class MTLDeviceVulkanLifetime : public KQDeviceTest {};

TEST_P(MTLDeviceVulkanLifetime, PipelinesAndTexturesGoWhileTheFramesThatUseThemRun) {
    VulkanHarness h(std::static_pointer_cast<MTLDeviceVulkan>(device));
    auto kept = h.texture(32, 32);
    for (std::uint8_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(int(round));
        // A state, a target and a command buffer of their own, let go of as soon as committed; the
        // state made while earlier rounds may still run, and destroyed while later ones do.
        auto state = h.pipeline("fragment_solid");
        auto target = h.texture(32, 32);
        ASSERT_TRUE(state && target);
        commitSolid(h, target, state, {round, 2, 3, 255});
        commitSolid(h, kept, state, {round, 20, 30, 255});
    }
    // Read right after the last commit: the copy waits for the work before it.
    EXPECT_EQ(VulkanHarness::pixel(*kept, 5, 5), (std::array<std::uint8_t, 4>{30, 20, 7, 255}));
    EXPECT_EQ(h.refusals(), 0u) << h.device->lastRefusalReason();
}

TEST_P(MTLDeviceVulkanLifetime, TheDeviceGoesWithWorkInFlightAndEveryHandlerRunsOnce) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    constexpr int kBuffers = 6;
    {
        VulkanHarness h(std::static_pointer_cast<MTLDeviceVulkan>(device));
        device.reset();
        auto target = h.texture(64, 64);
        auto state = h.pipeline("fragment_solid");
        for (int i = 0; i < kBuffers; ++i) {
            auto commandBuffer = h.queue->commandBuffer();
            auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
            VulkanHarness::encode(*encoder, state, h.vertices(quad(-1, -1, 1, 1)), solid({1, 2, 3, 255}));
            encoder->endEncoding();
            commandBuffer->addCompletedHandler(
                [calls](const std::shared_ptr<MTLCommandBuffer>&) { ++*calls; });
            commandBuffer->commit();
        }
        // Everything, the device last, goes now, with the frames still on the queue.
    }
    EXPECT_EQ(calls->load(), kBuffers) << "the device went without running every handler, once";
}

TEST_P(MTLDeviceVulkanLifetime, AHandlerMayCopyPixelsOutAndLetGoOfTheLastReferenceToTheDevice) {
    auto vulkan = std::static_pointer_cast<MTLDeviceVulkan>(device);
    const std::weak_ptr<MTLDevice> watched = device;
    device.reset();
    auto seen = std::make_shared<std::atomic<int>>(-1);
    auto released = std::make_shared<std::atomic<bool>>(false);
    {
        VulkanHarness h(vulkan);
        vulkan.reset();
        auto target = h.texture(16, 16);
        auto commandBuffer = h.queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
        VulkanHarness::encode(*encoder, h.pipeline("fragment_solid"), h.vertices(quad(-1, -1, 1, 1)),
                              solid({9, 8, 7, 255}));
        encoder->endEncoding();
        // The handler holds the target and through it the device, and waits for the host to let go
        // of everything else; once it has run, nothing holds the device.
        commandBuffer->addCompletedHandler(
            [seen, released, target](const std::shared_ptr<MTLCommandBuffer>&) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!*released && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                *seen = VulkanHarness::pixel(*target, 3, 3)[0];
            });
        commandBuffer->commit();
    }
    *released = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(watched.expired()) << "the device outlived the handler that held it last";
    EXPECT_EQ(seen->load(), 7) << "the handler read something else than the pass drew";
}

TEST_P(MTLDeviceVulkanLifetime, TheProcessExitsWithWorkOnTheQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    device.reset();
    EXPECT_EXIT(exitWithWorkOnTheQueue(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Devices, MTLDeviceVulkanLifetime, testing::Values(MTLDeviceKind::Vulkan),
                         KQTestDeviceName);

} // namespace

#endif
