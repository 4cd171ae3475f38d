// When a committed command buffer's work is done, on every device: a device that runs passes inside
// commit and one that only submits them must look alike to the frontend's callers. The buffer
// completes once, its handlers run before waitUntilCompleted returns, a texture read right after a
// commit holds what the commit drew, and the bytes each frame uploads reach that frame's passes
// however many frames are still running.

#include "Platform/Metal/MetalTestSupport.h"
#include "Support/KQTestDevices.h"

#include <atomic>

using namespace MetalTestSupport;

namespace {

using DeviceHarness = BasicHarness<MTLDevice>;

// A different picture for each frame, so that a frame showing another's bytes is seen.
std::vector<std::uint8_t> frameBytes(NSUInteger width, NSUInteger height, unsigned frame) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (NSUInteger i = 0; i < width * height; ++i) {
        bytes[4 * i + 0] = static_cast<std::uint8_t>(i * 7 + frame * 31);
        bytes[4 * i + 1] = static_cast<std::uint8_t>(i / width + frame * 17);
        bytes[4 * i + 2] = static_cast<std::uint8_t>(frame * 53);
        bytes[4 * i + 3] = 255;
    }
    return bytes;
}

class MTLCommandBufferCompletionTest : public KQDeviceTest {};

TEST_P(MTLCommandBufferCompletionTest, CompletesOnceAndWaitReturnsAfterTheHandlers) {
    DeviceHarness h(device);
    auto target = h.texture(16, 16);
    auto commandBuffer = h.queue->commandBuffer();
    commandBuffer->waitUntilCompleted(); // not committed: returns at once
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
    DeviceHarness::encode(*encoder, h.pipeline("fragment_solid"), h.vertices(quad(-1, -1, 1, 1)),
                          solid({1, 2, 3, 255}));
    encoder->endEncoding();
    std::atomic<int> calls{0};
    std::atomic<NSUInteger> statusSeen{MTLCommandBufferStatusNotEnqueued};
    for (int i = 0; i < 2; ++i) {
        commandBuffer->addCompletedHandler([&](const std::shared_ptr<MTLCommandBuffer>& b) {
            statusSeen = b ? b->status() : MTLCommandBufferStatusNotEnqueued;
            ++calls;
        });
    }
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(statusSeen.load(), MTLCommandBufferStatusCompleted);
    EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusCompleted);
    EXPECT_FALSE(commandBuffer->error());
    commandBuffer->waitUntilCompleted(); // done already: returns at once, the handlers ran once
    EXPECT_EQ(calls.load(), 2);
}

TEST_P(MTLCommandBufferCompletionTest, EveryFrameShowsItsOwnUploadsWhileEarlierFramesRun) {
    DeviceHarness h(device);
    constexpr NSUInteger kSide = 256;
    constexpr unsigned kFrames = 12; // several turns of any ring of frames a device keeps
    auto source = h.texture(kSide, kSide);
    auto state = h.pipeline("fragment_sample_nearest");
    auto all = h.vertices(quad(-1, -1, 1, 1));
    std::vector<std::shared_ptr<MTLTexture>> targets;
    std::vector<std::shared_ptr<MTLCommandBuffer>> buffers;
    for (unsigned frame = 0; frame < kFrames; ++frame) {
        // The same texture each frame: its upload lands behind the previous frame's reading of it.
        const auto bytes = frameBytes(kSide, kSide, frame);
        ASSERT_TRUE(source->replaceRegion(MTLRegionMake2D(0, 0, kSide, kSide), 0, bytes.data(), kSide * 4));
        targets.push_back(h.texture(kSide, kSide));
        auto commandBuffer = h.queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(targets.back()));
        DeviceHarness::encode(*encoder, state, all, sampling(source));
        encoder->endEncoding();
        commandBuffer->commit(); // no wait: the next frame is recorded while this one may run
        buffers.push_back(commandBuffer);
    }
    // Read right after the last commit, without waiting: the read waits for the writes it reads.
    for (unsigned frame = kFrames; frame-- > 0;) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(DeviceHarness::bytes(*targets[frame]), frameBytes(kSide, kSide, frame));
    }
    for (const auto& commandBuffer : buffers) {
        commandBuffer->waitUntilCompleted();
        EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusCompleted);
    }
    EXPECT_EQ(h.refusals(), 0u);
}

TEST_P(MTLCommandBufferCompletionTest, AHandlerRunsForABufferItsHostLetGoOf) {
    DeviceHarness h(device);
    auto target = h.texture(64, 64);
    auto state = h.pipeline("fragment_solid");
    auto all = h.vertices(quad(-1, -1, 1, 1));
    std::atomic<bool> ran{false};
    auto commit = [&](std::function<void()> handler) {
        auto commandBuffer = h.queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
        DeviceHarness::encode(*encoder, state, all, solid({9, 8, 7, 255}));
        encoder->endEncoding();
        if (handler) {
            commandBuffer->addCompletedHandler([handler](const auto&) { handler(); });
        }
        commandBuffer->commit();
        return commandBuffer;
    };
    commit([&] { ran = true; }).reset(); // let go of at once
    // Buffers complete in the order they were committed.
    commit(nullptr)->waitUntilCompleted();
    EXPECT_TRUE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Devices, MTLCommandBufferCompletionTest, testing::ValuesIn(KQTestDeviceKinds()),
                         KQTestDeviceName);

} // namespace
