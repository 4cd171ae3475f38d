// The software device's workers between command buffers: asleep once the device is idle, woken when a
// command buffer is made so that they are running by its commit, and never woken for a buffer the
// committing thread runs alone.

#include "Platform/Metal/MetalTestSupport.h"
#include "Support/KQTestWaiting.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

using namespace MetalTestSupport;
using namespace std::chrono_literals;

namespace {

void clear(Harness& h, const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
           const std::shared_ptr<MTLTexture>& target, MTLClearColor colour = MTLClearColorMake(0, 0, 1, 1)) {
    auto encoder =
        commandBuffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionClear, colour));
    ASSERT_TRUE(encoder);
    encoder->endEncoding();
    commandBuffer->commit();
}

struct LingerCase {
    const char* name;
    const char* environment; // KQ_SOFTWARE_LINGER_US, or null to leave the default
    bool prewakes;
};

void PrintTo(const LingerCase& c, std::ostream* os) {
    *os << c.name;
}

class SoftwareWorkers : public ::testing::TestWithParam<LingerCase> {};

} // namespace

TEST_P(SoftwareWorkers, SleepWhenIdleAndWakeWhenACommandBufferOfTheirSizeIsMade) {
    const LingerCase& c = GetParam();
    if (c.environment) {
        setenv("KQ_SOFTWARE_LINGER_US", c.environment, 1);
    }
    Harness h(8);
    auto large = h.texture(1024, 512); // a clear of 512 Ki pixels takes all eight workers
    auto small = h.texture(16, 16);
    // After a buffer the committing thread ran alone, nobody is woken for the next.
    clear(h, h.queue->commandBuffer(), small);
    unsetenv("KQ_SOFTWARE_LINGER_US");
    ASSERT_EQ(h.device->workersOfLastCommandBuffer(), 1u);
    ASSERT_TRUE(KQTestWaiting::eventually([&] { return h.device->workersAsleep() == 7; }))
        << h.device->workersAsleep();
    auto afterSmall = h.queue->commandBuffer();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.device->workerWakeUps(), 0u) << "woken for a buffer likely to need none";
    clear(h, afterSmall, large);
    ASSERT_EQ(h.device->workersOfLastCommandBuffer(), 8u);
    // Frames that follow each other closely; for one long after the last, its making wakes nobody.
    for (int i = 0; i < 50 && !h.device->workersLingerAfterCommandBuffers(); ++i) {
        clear(h, h.queue->commandBuffer(), large);
    }
    EXPECT_EQ(h.device->workersLingerAfterCommandBuffers(), c.prewakes);

    ASSERT_TRUE(KQTestWaiting::eventually([&] { return h.device->workersAsleep() == 7; }))
        << h.device->workersAsleep();
    const auto before = KQTestWaiting::processorTime();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(KQTestWaiting::processorTime() - before, 50ms) << "an idle device used processor time";

    // The next buffer is likely the size of the last and as close behind: its making wakes seven
    // workers, who wait a moment for its commit and then sleep again.
    const std::uint64_t woken = h.device->workerWakeUps();
    auto next = h.queue->commandBuffer();
    if (c.prewakes) {
        EXPECT_TRUE(KQTestWaiting::eventually([&] { return h.device->workerWakeUps() >= woken + 7; }))
            << h.device->workerWakeUps() - woken << " woken";
        EXPECT_TRUE(KQTestWaiting::eventually([&] { return h.device->workersAsleep() == 7; }));
    } else {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(h.device->workerWakeUps(), woken);
    }
    clear(h, next, large, MTLClearColorMake(1, 0, 0, 1));
    const std::vector<std::uint8_t> bytes = Harness::bytes(*large);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        ASSERT_EQ((std::array<std::uint8_t, 4>{bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]}),
                  (std::array<std::uint8_t, 4>{0, 0, 255, 255}))
            << "pixel " << i / 4 << " of the buffer made while the workers were woken";
    }
}

INSTANTIATE_TEST_SUITE_P(Lingers, SoftwareWorkers,
                         ::testing::Values(LingerCase{"Default", nullptr, true},
                                           LingerCase{"TurnedOff", "0", false}),
                         [](const ::testing::TestParamInfo<LingerCase>& info) { return info.param.name; });
