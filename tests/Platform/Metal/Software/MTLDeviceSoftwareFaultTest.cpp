// The software device's faults on demand: a memory budget, one allocation made to fail, and the
// device lost mid-commit, a worker thread the system will not start. Each refusal says which rule
// it broke.

#include "Platform/Foundation/NSWorkerPool.h"
#include "Platform/Metal/MTLDrawable.h"
#include "Platform/Metal/MetalTestSupport.h"

#include <gtest/gtest.h>

using namespace MetalTestSupport;

namespace {

// Stands in for a window's drawable and counts how often it is presented. The test keeps its own
// shared pointer to it, so the count can still be read after the commit.
class CountingDrawable final : public MTLDrawable {
public:
    void present() override { ++presents; }
    int presents = 0;
};

} // namespace

// A request can fail in two ways, each with its own message: it is larger than the whole budget,
// or larger than what live objects leave of it. The exact sums also show that the harness itself
// holds no counted memory.
TEST(MTLDeviceSoftwareFault, TheBudgetHoldsLiveTexturesAndBuffersAndSaysWhatDoesNotFit) {
    Harness h;
    h.device->setMemoryBudget(1 << 20);
    auto a = h.texture(256, 256); // 256 KiB
    ASSERT_TRUE(a);
    auto buffer = h.device->newBufferWithLength(4096, 0);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(h.device->memoryInUse(), 256u * 1024 + 4096);

    // The refusal must leave the count alone: the next message still finds 1024 - 256 - 4 = 764
    // KiB left.
    EXPECT_FALSE(h.texture(1024, 1024)); // 4 MiB: never fits
    EXPECT_EQ(h.device->lastRefusalReason(),
              "the device is out of memory: 4194304 bytes for a 1024x1024 texture exceed the 1 MiB budget");
    // 512 * 384 * 4 = 786432 bytes against 782336 left, so it misses by exactly the 4096 bytes of
    // the buffer.
    auto b = h.texture(512, 384); // 768 KiB, only 764 KiB left
    EXPECT_FALSE(b);
    EXPECT_EQ(h.device->lastRefusalReason(),
              "the device is out of memory: 786432 bytes for a 512x384 texture "
              "exceed the 764 KiB left of the 1 MiB budget");

    // Drops the last reference to the first texture. With the buffer's 4 KiB still held, 1020 KiB
    // are free and the 768 KiB refused above now fit.
    a.reset();
    EXPECT_EQ(h.device->memoryInUse(), 4096u);
    EXPECT_TRUE(h.texture(512, 384)) << "memory given back is there again";
}

TEST(MTLDeviceSoftwareFault, TheChosenAllocationFailsOnceAndTheOthersSucceed) {
    Harness h;
    const NSUInteger before = h.device->allocationsAttempted();
    // The argument counts attempts from this call on, while the message gives the device's running
    // number, hence before + 2.
    h.device->failAllocationForTesting(2);
    EXPECT_TRUE(h.texture(8, 8));
    EXPECT_FALSE(h.device->newBufferWithLength(64, 0));
    EXPECT_EQ(h.device->lastRefusalReason(),
              "the device is out of memory: 64 bytes for a buffer could not be had "
              "(allocation " +
                  std::to_string(before + 2) + " was set to fail)");
    // The same request as the refused one now succeeds, so the fault is spent after one use. The
    // refused attempt counts too, which makes three.
    EXPECT_TRUE(h.device->newBufferWithLength(64, 0));
    EXPECT_EQ(h.device->allocationsAttempted(), before + 3);
}

// Every row breaks a single rule and is valid otherwise, so the message can come from that rule
// alone. The usage 0x100 appears in decimal, as 256.
TEST(MTLDeviceSoftwareFault, EachTextureRuleIsNamedWhenItRefuses) {
    Harness h;
    struct Case {
        NSUInteger width, height, format, usage;
        const char* reason;
    };
    const NSUInteger usage = MTLTextureUsageShaderRead;
    for (const Case& c : std::initializer_list<Case>{
             {0, 8, MTLPixelFormatBGRA8Unorm, usage,
              "cannot make the texture: a texture of 0x8 pixels holds none"},
             {16385, 8, MTLPixelFormatBGRA8Unorm, usage,
              "cannot make the texture: 16385x8 is larger than the 16384 pixels a side this device holds"},
             {8, 8, 999, usage, "cannot make the texture: the pixel format 999 is not one this device has"},
             {8, 8, MTLPixelFormatBGRA8Unorm, 0x100,
              "cannot make the texture: the usage 256 holds unknown bits"},
         }) {
        SCOPED_TRACE(c.reason);
        EXPECT_FALSE(h.texture(c.width, c.height, c.format, c.usage));
        EXPECT_EQ(h.device->lastRefusalReason(), c.reason);
    }
}

TEST(MTLDeviceSoftwareFault, ADeviceLostMidCommitPresentsNothingAndMakesNothingMore) {
    Harness h;
    auto target = h.texture(16, 16);
    auto state = h.pipeline("fragment_solid");
    auto quadBuffer = h.vertices(quad(-1, -1, 1, 1));
    ASSERT_TRUE(target && state && quadBuffer);

    // The target, pipeline and vertices have to exist before the loss, since a lost device refuses
    // new textures and buffers.
    h.device->loseDeviceForTesting(1);
    auto commandBuffer = h.queue->commandBuffer();
    for (int pass = 0; pass < 2; ++pass) {
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target));
        Harness::encode(*encoder, state, quadBuffer, solid({255, 0, 0, 255}));
        encoder->endEncoding();
    }
    auto drawable = std::make_shared<CountingDrawable>();
    commandBuffer->presentDrawable(drawable);
    bool handled = false;
    // The flag is read straight after commit() with no wait, so the test relies on the handler
    // having run by the time commit() returns.
    commandBuffer->addCompletedHandler([&](const std::shared_ptr<MTLCommandBuffer>&) { handled = true; });
    commandBuffer->commit();

    EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusError);
    ASSERT_TRUE(commandBuffer->error());
    EXPECT_EQ(commandBuffer->error()->localizedDescription(),
              "the command buffer did not run: the device was lost");
    EXPECT_EQ(drawable->presents, 0);
    EXPECT_TRUE(handled) << "a failed buffer still completes";
    EXPECT_TRUE(h.device->isLost());
    EXPECT_FALSE(h.texture(8, 8));
    EXPECT_EQ(h.device->lastRefusalReason(), "cannot make the texture: the device was lost");
    EXPECT_FALSE(h.device->newBufferWithLength(64, 0));
    // What it made earlier can still be read, as a window showing it would.
    std::vector<std::uint8_t> pixels(16 * 16 * 4);
    // Rows are 16 * 4 = 64 bytes apart. The check is that the read succeeds, not which colours it
    // returns.
    EXPECT_TRUE(target->getBytes(pixels.data(), 16 * 4, MTLRegionMake2D(0, 0, 16, 16), 0));
}

TEST(MTLDeviceSoftwareFault, AWorkerThreadTheSystemRefusesLeavesTheDeviceDrawingOnTheOthers) {
    // A target tall enough for every worker to take bands of it; a pass that leaves one band
    // undrawn leaves its rows clear.
    auto drawOn = [](Harness& h) {
        // The quad ends at x = 0.5, which is column (0.5 + 1) / 2 * 640 = 480, so every row has
        // both drawn and clear pixels.
        auto target = h.texture(640, 480);
        auto state = h.pipeline("fragment_solid");
        auto quadBuffer = h.vertices(quad(-1, -1, 0.5f, 1));
        h.draw(target, state, quadBuffer, solid({10, 200, 30, 255}), MTLLoadActionClear);
        return Harness::bytes(*target);
    };
    Harness single(1);
    const auto expected = drawOn(single);
    for (unsigned failingStart : {1u, 3u}) {
        SCOPED_TRACE("thread start " + std::to_string(failingStart) + " refused");
        // The setting belongs to the pool class, not to one device. It must be in place before the
        // first pass starts the threads, and is reset to 0 after the draw so that later devices
        // start theirs normally.
        NSWorkerPool::failThreadStartForTesting(failingStart);
        Harness h(8);
        EXPECT_EQ(h.device->workerCount(), 8u) << "no worker starts before the first pass";
        EXPECT_TRUE(drawOn(h) == expected);
        NSWorkerPool::failThreadStartForTesting(0);
        // The committing thread is worker 1, so refusing start 3 leaves it and two started
        // threads, and the message names worker thread 4 of 8. Refusing start 1 leaves the
        // committing thread alone.
        EXPECT_EQ(h.device->workerCount(), failingStart);
        EXPECT_NE(h.device->workerStartFailure().find("worker thread " + std::to_string(failingStart + 1) +
                                                      " of 8"),
                  std::string::npos)
            << h.device->workerStartFailure();
        EXPECT_TRUE(h.device->lastRefusalReason().empty()) << "running on fewer workers refuses nothing";
    }
    EXPECT_TRUE(single.device->workerStartFailure().empty());
}
