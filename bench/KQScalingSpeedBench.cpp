// How fast the frame pipelines draw through the software device: the three-pass pipeline enlarging a
// 1080p screen by 1.5 (a 1x remote screen in a larger window) and the single-pass pipeline doubling it
// (a 1x remote screen on a 2x display). Each iteration is one frame, committed; target pixels per
// second are reported.

#include "KQBenchGPU.h"

#include <benchmark/benchmark.h>

namespace {

void drawFrames(benchmark::State& state, double scaleFactor, int sourceWidth, int sourceHeight,
                int targetWidth, int targetHeight) {
    const KQBenchGPU gpu;
    if (!gpu.ready()) {
        state.SkipWithError("no device or shader library");
        return;
    }
    const KQScreenImage picture = KQScreenImageMake(sourceWidth, sourceHeight, 7);
    auto pipeline = gpu.pipelines->renderPipelineWithScalingFactor(scaleFactor, false);
    auto source = gpu.texture(sourceWidth, sourceHeight, &picture);
    auto target = gpu.texture(targetWidth, targetHeight);
    gpu.drawFrame(*pipeline, source, target); // intermediates and filter tables are made once
    for (auto _ : state) {
        gpu.drawFrame(*pipeline, source, target);
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(targetWidth) * targetHeight,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ThreePass1080pTo1620p(benchmark::State& state) {
    drawFrames(state, 1.0, 1920, 1080, 2880, 1620);
}
void BM_SinglePass1080pTo2160p(benchmark::State& state) {
    drawFrames(state, 2.0, 1920, 1080, 3840, 2160);
}
void BM_SinglePass1080pTo1620p(benchmark::State& state) {
    drawFrames(state, 2.0, 1920, 1080, 2880, 1620);
}
void BM_ThreePass1080pTo720p(benchmark::State& state) {
    drawFrames(state, 1.0, 1920, 1080, 1280, 720);
}

} // namespace

BENCHMARK(BM_ThreePass1080pTo1620p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinglePass1080pTo2160p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinglePass1080pTo1620p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreePass1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();
