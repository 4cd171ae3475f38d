// Whole frames through the public API, as a host sees them: the screen image updated once, then each
// iteration one turn of the frame loop (the view marked, the window's display cycle, the controller's
// draw with the cursor over the frame, the command buffer committed and the drawable presented into
// the window). Beside them, the memory traffic a frame of the output size cannot go below.

#include "bench/KQBenchCopies.h"
#include "bench/KQBenchHost.h"
#include "bench/KQBenchThreads.h"
#include "bench/KQBenchWorkers.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void BM_Draw(benchmark::State& state, NSUInteger sourceWidth, NSUInteger sourceHeight, NSUInteger targetWidth,
             NSUInteger targetHeight, double factor, MTLDeviceKind kind = MTLDeviceKind::Automatic) {
    auto device = kind == MTLDeviceKind::Automatic ? MTLCreateSystemDefaultDevice() : MTLCreateDevice(kind);
    if (!device) {
        state.SkipWithError("no device of that kind on this machine");
        return;
    }
    auto screen = KQBenchScreen::load(sourceWidth, sourceHeight);
    if (!screen) {
        state.SkipWithError("no screen image of that size");
        return;
    }
    auto host = KQBenchHost::create(
        std::move(*screen),
        CGSizeMake(static_cast<double>(targetWidth) / factor, static_cast<double>(targetHeight) / factor),
        factor, device);
    if (!host) {
        state.SkipWithError("no controller");
        return;
    }
    host->updateWholeFrame();
    host->rendering().updateCursorTextureForImage(
        KQBenchHost::cursorImage(0),
        CGRectMake(static_cast<double>(sourceWidth) / 2, static_cast<double>(sourceHeight) / 2, 64, 64));
    // The first frame compiles the pipeline and makes its intermediates; later frames reuse them.
    host->displayFrame();
    const MTLDeviceCounters before = host->device()->counters();
    const KQBenchCopies copiesBefore = KQBenchCopiesOf(*host->device());
    const NSWindowImage image = host->window()->windowImage();
    if (before.drawablesPresented != 1 || image.width != targetWidth || image.height != targetHeight) {
        state.SkipWithError("the first frame did not reach the window at the target size");
        return;
    }

    for (auto _ : state) {
        host->displayFrame();
    }

    const MTLDeviceCounters after = host->device()->counters();
    const auto frames = static_cast<double>(state.iterations());
    if (after.drawablesPresented - before.drawablesPresented != static_cast<NSUInteger>(state.iterations())) {
        state.SkipWithError("a turn of the frame loop presented no frame");
        return;
    }
    state.counters["passes/frame"] =
        static_cast<double>(after.passesExecuted - before.passesExecuted) / frames;
    state.counters["textures/frame"] = static_cast<double>(after.texturesMade - before.texturesMade) / frames;
    state.counters["threads"] = KQBenchThreadCount();
    const KQBenchCopies copiesAfter = KQBenchCopiesOf(*host->device());
    if (copiesAfter.known) {
        // What crossed between the CPU and the device each frame: the frame texture must not.
        state.counters["MB uploaded/frame"] =
            static_cast<double>(copiesAfter.uploaded - copiesBefore.uploaded) / frames / 1e6;
        state.counters["MB read back/frame"] =
            static_cast<double>(copiesAfter.readBack - copiesBefore.readBack) / frames / 1e6;
    }
}

// Enlarged by 1.5 through the three passes, by 2 through the one pass (pixel replication), reduced
// through the three passes, and a larger screen enlarged by 1.5 in one pass.
// Names are given whole: a name inside the capture macro would be reformatted as an expression.
BENCHMARK_CAPTURE(BM_Draw, enlarged_three_passes, 1920, 1080, 2880, 1620, 1.0)
    ->Name("BM_Draw/1920x1080_to_2880x1620/1.0")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, replicated_one_pass, 1920, 1080, 3840, 2160, 2.0)
    ->Name("BM_Draw/1920x1080_to_3840x2160/2.0")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, reduced_three_passes, 1920, 1080, 1280, 720, 1.0)
    ->Name("BM_Draw/1920x1080_to_1280x720/1.0")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, enlarged_one_pass, 2560, 1440, 3840, 2160, 2.0)
    ->Name("BM_Draw/2560x1440_to_3840x2160/2.0")
    ->Unit(benchmark::kMillisecond);

// The same frames on the Vulkan device where there is one (lavapipe on a machine without a GPU).
BENCHMARK_CAPTURE(BM_Draw, enlarged_three_passes_vulkan, 1920, 1080, 2880, 1620, 1.0, MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/1920x1080_to_2880x1620/1.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, replicated_one_pass_vulkan, 1920, 1080, 3840, 2160, 2.0, MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/1920x1080_to_3840x2160/2.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, reduced_three_passes_vulkan, 1920, 1080, 1280, 720, 1.0, MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/1920x1080_to_1280x720/1.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, enlarged_one_pass_vulkan, 2560, 1440, 3840, 2160, 2.0, MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/2560x1440_to_3840x2160/2.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);

// The bytes of one output frame copied once, over row bands on the same number of threads as the
// draws: no draw that writes its target can be faster.
void BM_OutputMemcpy(benchmark::State& state, NSUInteger width, NSUInteger height) {
    const NSUInteger bytesPerRow = width * 4;
    std::vector<std::uint8_t> source(bytesPerRow * height, 0x5A);
    std::vector<std::uint8_t> target(bytesPerRow * height, 0);
    KQBenchWorkers workers(KQBenchThreadCount());
    constexpr std::size_t kBandRows = 16;
    const std::size_t bands = (height + kBandRows - 1) / kBandRows;
    auto copy = [&](std::size_t band) {
        const std::size_t first = band * kBandRows;
        const std::size_t rows = std::min<std::size_t>(kBandRows, height - first);
        std::memcpy(target.data() + first * bytesPerRow, source.data() + first * bytesPerRow,
                    rows * bytesPerRow);
    };
    workers.run(bands, copy);
    for (auto _ : state) {
        workers.run(bands, copy);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = workers.count();
}

BENCHMARK_CAPTURE(BM_OutputMemcpy, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OutputMemcpy, 2880x1620, 2880, 1620)->Unit(benchmark::kMillisecond);

} // namespace
