// pixman's bilinear enlargement of the same screen, what viewers built on it show, run over row
// bands on as many cores as the software device uses.

#include "bench/KQBenchScreen.h"
#include "bench/KQBenchThreads.h"
#include "bench/KQBenchWorkers.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <pixman.h>
#include <vector>

namespace {

struct ImageDeleter {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using Image = std::unique_ptr<pixman_image_t, ImageDeleter>;

void BM_PeerPixmanBilinear(benchmark::State& state, int sourceWidth, int sourceHeight, int targetWidth,
                           int targetHeight) {
    auto screen =
        KQBenchScreen::load(static_cast<NSUInteger>(sourceWidth), static_cast<NSUInteger>(sourceHeight));
    if (!screen) {
        state.SkipWithError("no screen image");
        return;
    }
    const unsigned threads = KQBenchThreadCount();
    KQBenchWorkers workers(threads);
    const int targetStride = targetWidth * 4;
    std::vector<std::uint32_t> target(static_cast<std::size_t>(targetWidth) * targetHeight);

    // BGRA bytes in memory are pixman's a8r8g8b8 on a little-endian machine. Each band has images of
    // its own: pixman validates an image lazily on first use, so threads must not share one. A band's
    // target image starts at the band's first row, and the transform maps target pixels to source
    // pixels, so each band composites from source y = its first row.
    const std::size_t bandCount = threads * 4;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(double(sourceWidth) / targetWidth),
                                pixman_double_to_fixed(double(sourceHeight) / targetHeight));
    struct Band {
        int top;
        int height;
        Image source;
        Image target;
    };
    std::vector<Band> bands;
    for (std::size_t i = 0; i < bandCount; ++i) {
        const int top = static_cast<int>(i * targetHeight / bandCount);
        const int bottom = static_cast<int>((i + 1) * targetHeight / bandCount);
        Image source(pixman_image_create_bits(PIXMAN_a8r8g8b8, sourceWidth, sourceHeight,
                                              reinterpret_cast<std::uint32_t*>(screen->bgra.data()),
                                              static_cast<int>(screen->bytesPerRow)));
        Image band(pixman_image_create_bits(PIXMAN_a8r8g8b8, targetWidth, bottom - top,
                                            target.data() + static_cast<std::size_t>(top) * targetWidth,
                                            targetStride));
        if (!source || !band || !pixman_image_set_transform(source.get(), &transform) ||
            !pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0)) {
            state.SkipWithError("pixman refused the images");
            return;
        }
        pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
        bands.push_back({top, bottom - top, std::move(source), std::move(band)});
    }
    auto frame = [&] {
        workers.run(bands.size(), [&](std::size_t i) {
            const Band& band = bands[i];
            pixman_image_composite32(PIXMAN_OP_SRC, band.source.get(), nullptr, band.target.get(), 0,
                                     band.top, 0, 0, 0, 0, targetWidth, band.height);
        });
    };
    frame();
    for (auto _ : state) {
        frame();
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
}

BENCHMARK_CAPTURE(BM_PeerPixmanBilinear, 1920x1080_to_2880x1620, 1920, 1080, 2880, 1620)
    ->Unit(benchmark::kMillisecond);

} // namespace
