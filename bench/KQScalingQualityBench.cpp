// How close each scaler comes to the truth on screen content. A desktop is rendered at 2x, reduced by
// exact area averaging to 1x (what a remote 1x screen sends), and that is enlarged by 1.5; the truth
// is the 2x original area-reduced straight to 1.5x. Each benchmark reports PSNR_dB over the colour
// channels; the timings are incidental.

#include "KQBenchGPU.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <dlfcn.h>

#if __has_include(<libswscale/swscale.h>)
extern "C" {
#include <libswscale/swscale.h>
}
#define KQ_BENCH_HAVE_SWSCALE 1
#endif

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

#ifdef KQ_BENCH_HAVE_SWSCALE
// libswscale is loaded at run time, so that the benchmark builds and runs where only its headers are.
struct Swscale {
    decltype(&sws_getContext) getContext = nullptr;
    decltype(&sws_scale) scale = nullptr;
    decltype(&sws_freeContext) freeContext = nullptr;

    Swscale() {
        for (const char* name : {"libswscale.so", "libswscale.so.7", "libswscale.so.6", "libswscale.so.5"}) {
            if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
                getContext = reinterpret_cast<decltype(getContext)>(dlsym(handle, "sws_getContext"));
                scale = reinterpret_cast<decltype(scale)>(dlsym(handle, "sws_scale"));
                freeContext = reinterpret_cast<decltype(freeContext)>(dlsym(handle, "sws_freeContext"));
                break;
            }
        }
    }
    bool ready() const { return getContext && scale && freeContext; }
};

// Lanczos (3 lobes, libswscale's default) on planar RGB, so that no colour-space conversion enters.
void BM_QualitySwscaleLanczos(benchmark::State& state) {
    static const Swscale sws;
    if (!sws.ready()) {
        state.SkipWithError("libswscale is not installed");
        return;
    }
    const KQScreenImage& source = pictures().source;
    std::vector<uint8_t> in[3];
    std::vector<uint8_t> out[3];
    for (int plane = 0; plane < 3; ++plane) {
        in[plane].resize(static_cast<size_t>(kWidth1x) * kHeight1x);
        out[plane].resize(static_cast<size_t>(kWidth) * kHeight);
    }
    // GBRP holds the planes G, B, R.
    const int channelOfPlane[3] = {1, 2, 0};
    for (size_t i = 0; i < in[0].size(); ++i) {
        for (int plane = 0; plane < 3; ++plane) {
            in[plane][i] = source.rgba[4 * i + channelOfPlane[plane]];
        }
    }
    SwsContext* context = sws.getContext(
        kWidth1x, kHeight1x, AV_PIX_FMT_GBRP, kWidth, kHeight, AV_PIX_FMT_GBRP,
        SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    const uint8_t* const inPlanes[4] = {in[0].data(), in[1].data(), in[2].data(), nullptr};
    const int inStrides[4] = {kWidth1x, kWidth1x, kWidth1x, 0};
    uint8_t* const outPlanes[4] = {out[0].data(), out[1].data(), out[2].data(), nullptr};
    const int outStrides[4] = {kWidth, kWidth, kWidth, 0};
    for (auto _ : state) {
        sws.scale(context, inPlanes, inStrides, 0, kHeight1x, outPlanes, outStrides);
    }
    sws.freeContext(context);
    KQScreenImage result(kWidth, kHeight);
    for (size_t i = 0; i < out[0].size(); ++i) {
        for (int plane = 0; plane < 3; ++plane) {
            result.rgba[4 * i + channelOfPlane[plane]] = out[plane][i];
        }
    }
    state.counters["PSNR_dB"] = KQScreenImagePSNR(result, pictures().truth);
}
BENCHMARK(BM_QualitySwscaleLanczos)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK(BM_QualityThreePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualitySinglePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QualityBilinear)->Unit(benchmark::kMillisecond);
