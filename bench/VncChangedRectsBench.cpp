// BM_VncChangedRects/<pattern>/<count>: merging the rectangles of one update as the VNC viewer
// does, for a full screen in one-row stripes and for a checkerboard of pixels that nothing merges,
// at growing counts: the time per rectangle should grow with the logarithm of the count at most.
// BM_DemoAddDirtyRect/checkerboard/<count> is merging them one by one into a list, for comparison.

#include "examples/Support/DemoRect.h"
#include "examples/kqdrawing-vnc/VncChangedRects.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

std::vector<DemoRect> oneRowStripes(int count) {
    std::vector<DemoRect> rects;
    for (int y = 0; y < count; ++y) {
        rects.push_back({0, y, 1920, 1});
    }
    return rects;
}

std::vector<DemoRect> checkerboard(int count) {
    std::vector<DemoRect> rects;
    for (int i = 0; int(rects.size()) < count; ++i) {
        const int y = i / 128, x = (i % 128) * 2 + y % 2;
        rects.push_back({x, y, 1, 1});
    }
    return rects;
}

void BM_VncChangedRects(benchmark::State& state, std::vector<DemoRect> (*pattern)(int)) {
    const std::vector<DemoRect> rects = pattern(int(state.range(0)));
    VncChangedRects changed;
    for (auto _ : state) {
        for (const DemoRect& r : rects) {
            changed.add(r);
        }
        benchmark::DoNotOptimize(changed.take());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rects.size()));
}

void BM_DemoAddDirtyRect(benchmark::State& state) {
    const std::vector<DemoRect> rects = checkerboard(int(state.range(0)));
    for (auto _ : state) {
        std::vector<DemoRect> list;
        for (const DemoRect& r : rects) {
            DemoAddDirtyRect(list, r);
        }
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rects.size()));
}

BENCHMARK_CAPTURE(BM_VncChangedRects, stripes, oneRowStripes)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VncChangedRects, checkerboard, checkerboard)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemoAddDirtyRect)
    ->Name("BM_DemoAddDirtyRect/checkerboard")
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);

} // namespace
