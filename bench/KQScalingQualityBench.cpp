// How close each scaler comes to the truth on screen content. A desktop is rendered at 2x, reduced by
// exact area averaging to 1x (what a remote 1x screen sends), and that is enlarged by 1.5; the truth
// is the 2x original area-reduced straight to 1.5x. Each benchmark reports PSNR_dB over the colour
// channels; the timings are incidental.

#include "KQBenchGPU.h"
#include "KQBenchSwscale.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kWidth2x = 1536;
constexpr int kHeight2x = 1024;
constexpr int kWidth1x = kWidth2x / 2;
constexpr int kHeight1x = kHeight2x / 2;
constexpr int kWidth = kWidth2x * 3 / 4;
constexpr int kHeight = kHeight2x * 3 / 4;

struct Pictures {
    KQScreenImage source; // 1x
    KQScreenImage truth;  // 1.5x
};

const Pictures& pictures() {
    static const Pictures made = [] {
        const KQScreenImage original = KQScreenImageMake(kWidth2x, kHeight2x, 1);
        return Pictures{KQScreenImageAreaResample(original, kWidth1x, kHeight1x),
                        KQScreenImageAreaResample(original, kWidth, kHeight)};
    }();
    return made;
}

void ours(benchmark::State& state, double scaleFactor) {
    const KQBenchGPU gpu;
    if (!gpu.ready()) {
        state.SkipWithError("no device or shader library");
        return;
    }
    auto pipeline = gpu.pipelines->renderPipelineWithScalingFactor(scaleFactor, false);
    auto source = gpu.texture(kWidth1x, kHeight1x, &pictures().source);
    auto target = gpu.texture(kWidth, kHeight);
    for (auto _ : state) {
        gpu.drawFrame(*pipeline, source, target);
    }
    state.counters["PSNR_dB"] = KQScreenImagePSNR(KQBenchGPU::read(target), pictures().truth);
}

void BM_QualityThreePass(benchmark::State& state) {
    ours(state, 1.0);
}
void BM_QualitySinglePass(benchmark::State& state) {
    ours(state, 2.0);
}

void BM_QualityBilinear(benchmark::State& state) {
    KQScreenImage result;
    for (auto _ : state) {
        result = KQScreenImageBilinear(pictures().source, kWidth, kHeight);
    }
    state.counters["PSNR_dB"] = KQScreenImagePSNR(result, pictures().truth);
}

void BM_QualitySwscaleLanczos(benchmark::State& state) {
    KQBenchSwscale::Scaler scaler(pictures().source, kWidth, kHeight, KQBenchSwscale::Filter::lanczos);
    if (!scaler.ready()) {
        state.SkipWithError("libswscale is not installed");
        return;
    }
    for (auto _ : state) {
        scaler.scale();
    }
    state.counters["PSNR_dB"] = KQScreenImagePSNR(scaler.result(), pictures().truth);
}
BENCHMARK(BM_QualitySwscaleLanczos)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK(BM_QualityThreePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualitySinglePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityBilinear)->Unit(benchmark::kMillisecond);
