// What showing one frame costs the window: a drawable of the whole view presented and composited
// into the window image, at the two display densities the library draws for.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

void presentWholeView(benchmark::State& state) {
    const double width = double(state.range(0));
    const double height = double(state.range(1));
    const double factor = double(state.range(2));
    auto window = NSWindow::create(CGRectMake(0, 0, width, height), factor);
    auto view = MTKView::create(CGRectMake(0, 0, width, height), MTLCreateSystemDefaultDevice());
    window->contentView()->addSubview(view);
    auto drawable = view->currentDrawable();
    if (!drawable) {
        state.SkipWithError("no drawable");
        return;
    }
    for (auto _ : state) {
        drawable->present();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width * factor) * int64_t(height * factor));
    state.counters["pixels"] = width * factor * height * factor;
}

BENCHMARK(presentWholeView)->Args({1920, 1080, 1})->Args({1440, 810, 2})->Unit(benchmark::kMillisecond);

// What the window's fallback costs: a source of another size than its place, filtered into a
// 1920 x 1080 window (halved from 3840 x 2160, enlarged by 1.5 from 1280 x 720).
void compositeScaledSource(benchmark::State& state) {
    const auto width = NSUInteger(state.range(0));
    const auto height = NSUInteger(state.range(1));
    auto window = NSWindow::create(CGRectMake(0, 0, 1920, 1080), 1.0);
    std::vector<std::uint8_t> source(width * height * 4);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = std::uint8_t(i * 2654435761u >> 24);
    }
    for (auto _ : state) {
        window->compositeImage(source.data(), width, height, width * 4, CGRectMake(0, 0, 1920, 1080));
    }
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

BENCHMARK(compositeScaledSource)->Args({3840, 2160})->Args({1280, 720})->Unit(benchmark::kMillisecond);

} // namespace
