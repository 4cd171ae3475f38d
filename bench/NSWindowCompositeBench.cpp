// What the window's fallback costs: a source of another size than its place, filtered into a
// 1920 x 1080 window (halved from 3840 x 2160, enlarged by 1.5 from 1280 x 720). Drawables of their
// view's pixel size never come this way; a drawable made before a resize and presented after does.

#include "Platform/AppKit/NSWindow.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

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
