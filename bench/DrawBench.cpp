// Whole frames through the public API, as a host sees them: the screen image updated once, then each
// iteration one turn of the frame loop (the view marked, the window's display cycle, the controller's
// draw with the cursor over the frame, the command buffer committed and the drawable presented into
// the window). Beside them, the memory traffic a frame of the output size cannot go below.

#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "bench/KQBenchCopies.h"
#include "bench/KQBenchHost.h"
#include "bench/KQBenchThreads.h"
#include "bench/KQBenchWorkers.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The committed screenshot of that size, or for a size without one the top-left corner of the
// full-HD screenshot.
std::optional<KQBenchScreen> screenOfSize(NSUInteger width, NSUInteger height) {
    if (auto screen = KQBenchScreen::load(width, height)) {
        return screen;
    }
    auto full = KQBenchScreen::load(1920, 1080);
    if (!full || width > full->width || height > full->height) {
        return std::nullopt;
    }
    KQBenchScreen crop;
    crop.width = width;
    crop.height = height;
    crop.bytesPerRow = width * 4;
    crop.bgra.resize(crop.bytesPerRow * height);
    for (NSUInteger y = 0; y < height; ++y) {
        std::memcpy(crop.bgra.data() + y * crop.bytesPerRow, full->bgra.data() + y * full->bytesPerRow,
                    crop.bytesPerRow);
    }
    return crop;
}

// Sets KQ_SOFTWARE_THREADS while the host's device and window are made and first draw, so that both
// the device's passes and the window's composites run on that many threads; 0 leaves the default.
class WorkerCountScope {
public:
    explicit WorkerCountScope(unsigned workers) {
        if (const char* value = std::getenv(kName)) {
            previous_ = value;
        }
        if (workers != 0) {
            setenv(kName, std::to_string(workers).c_str(), 1);
        }
    }
    ~WorkerCountScope() {
        if (previous_) {
            setenv(kName, previous_->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    WorkerCountScope(const WorkerCountScope&) = delete;
    WorkerCountScope& operator=(const WorkerCountScope&) = delete;

private:
    static constexpr const char* kName = "KQ_SOFTWARE_THREADS";
    std::optional<std::string> previous_;
};

void BM_Draw(benchmark::State& state, NSUInteger sourceWidth, NSUInteger sourceHeight, NSUInteger targetWidth,
             NSUInteger targetHeight, double factor, unsigned workers,
             MTLDeviceKind kind = MTLDeviceKind::Automatic, bool banding = true) {
    std::optional<WorkerCountScope> workerCount(std::in_place, workers);
    auto device = kind == MTLDeviceKind::Automatic ? MTLCreateSystemDefaultDevice() : MTLCreateDevice(kind);
    if (!device) {
        state.SkipWithError("no device of that kind on this machine");
        return;
    }
    auto screen = screenOfSize(sourceWidth, sourceHeight);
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
    workerCount.reset();
    const auto software = std::dynamic_pointer_cast<MTLDeviceSoftware>(host->device());
    if (software) {
        software->setBandingForTesting(banding);
    }
    const NSUInteger bandedBefore = software ? software->passesRunInBands() : 0;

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
    if (software) {
        state.counters["passes in bands/frame"] =
            static_cast<double>(software->passesRunInBands() - bandedBefore) / frames;
    }
    state.counters["threads"] = software ? software->workerCount() : KQBenchThreadCount();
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
// through the three passes, a larger screen enlarged by 1.5 in one pass, and a small frame whose cost
// is mostly what a frame costs whatever its size. Each at the default worker count and at 2 workers,
// as a 2-core machine runs it; the small frame and the three-pass enlargement also at 1.
struct DrawCase {
    const char* name;
    NSUInteger sourceWidth;
    NSUInteger sourceHeight;
    NSUInteger targetWidth;
    NSUInteger targetHeight;
    double factor;
    std::vector<unsigned> workerCounts; // 0: the default
};

const bool kDrawRegistered = [] {
    const DrawCase cases[] = {
        {"BM_Draw/1920x1080_to_2880x1620/1.0", 1920, 1080, 2880, 1620, 1.0, {0, 1, 2}},
        {"BM_Draw/1920x1080_to_3840x2160/2.0", 1920, 1080, 3840, 2160, 2.0, {0, 2}},
        {"BM_Draw/1920x1080_to_1280x720/1.0", 1920, 1080, 1280, 720, 1.0, {0, 2}},
        {"BM_Draw/2560x1440_to_3840x2160/2.0", 2560, 1440, 3840, 2160, 2.0, {0, 2}},
        {"BM_Draw/64x64_to_96x96/1.0", 64, 64, 96, 96, 1.0, {0, 1, 2}},
    };
    for (const DrawCase& c : cases) {
        for (const unsigned workers : c.workerCounts) {
            const std::string name = workers == 0
                                         ? std::string(c.name)
                                         : std::string(c.name) + "/threads:" + std::to_string(workers);
            const bool small = c.targetWidth * c.targetHeight < 1024 * 1024;
            benchmark::RegisterBenchmark(name.c_str(), [c, workers](benchmark::State& state) {
                BM_Draw(state, c.sourceWidth, c.sourceHeight, c.targetWidth, c.targetHeight, c.factor,
                        workers);
            })->Unit(small ? benchmark::kMicrosecond : benchmark::kMillisecond);
        }
    }
    return true;
}();

// The three-pass enlargement with every pass run whole after the one before, as the device ran them
// before it ran chains of passes band by band: what the bands save, measured side by side.
const bool kUnbandedRegistered = [] {
    for (const unsigned workers : {0u, 1u, 2u}) {
        const std::string name = std::string("BM_Draw/1920x1080_to_2880x1620/1.0") +
                                 (workers == 0 ? "" : "/threads:" + std::to_string(workers)) + "/bands:off";
        benchmark::RegisterBenchmark(name.c_str(), [workers](benchmark::State& state) {
            BM_Draw(state, 1920, 1080, 2880, 1620, 1.0, workers, MTLDeviceKind::Automatic, false);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

// The same frames on the Vulkan device where there is one (lavapipe on a machine without a GPU).
BENCHMARK_CAPTURE(BM_Draw, enlarged_three_passes_vulkan, 1920, 1080, 2880, 1620, 1.0, 0u,
                  MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/1920x1080_to_2880x1620/1.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, replicated_one_pass_vulkan, 1920, 1080, 3840, 2160, 2.0, 0u, MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/1920x1080_to_3840x2160/2.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, reduced_three_passes_vulkan, 1920, 1080, 1280, 720, 1.0, 0u, MTLDeviceKind::Vulkan)
    ->Name("BM_Draw/1920x1080_to_1280x720/1.0/device:vulkan")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Draw, enlarged_one_pass_vulkan, 2560, 1440, 3840, 2160, 2.0, 0u, MTLDeviceKind::Vulkan)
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
