// What showing one frame costs the window: a drawable of the whole view presented and composited
// into the window image, at the two display densities the library draws for.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <benchmark/benchmark.h>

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

// The same with the frame copied into the window image at once, as a window on screen copies every
// present (and a headless one when its image is read): the view's pixels reach the image opaque.
void presentWholeViewCopiedIn(benchmark::State& state) {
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
        window->copyInShownPixels();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width * factor) * int64_t(height * factor));
    state.counters["pixels"] = width * factor * height * factor;
}

BENCHMARK(presentWholeViewCopiedIn)
    ->Args({1920, 1080, 1})
    ->Args({1440, 810, 2})
    ->Unit(benchmark::kMillisecond);

} // namespace

// A drawable of a device whose textures a loss takes along is copied into a headless window as it
// is presented. Read back whole at every present, or only where the frame says it changed (a tenth
// of the view each way): the two ways of keeping the last frame, side by side.
void presentVulkanDrawable(benchmark::State& state) {
    const bool wholeFrame = state.range(0) == 0;
    auto device = MTLCreateDevice(MTLDeviceKind::Vulkan);
    if (!device) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    auto window = NSWindow::create(CGRectMake(0, 0, 1920, 1080), 1.0);
    auto view = MTKView::create(CGRectMake(0, 0, 1920, 1080), device);
    window->contentView()->addSubview(view);
    auto drawable = view->currentDrawable();
    if (!drawable) {
        state.SkipWithError("no drawable");
        return;
    }
    drawable->present(); // the whole frame once, so that the next ones build on it
    for (auto _ : state) {
        if (!wholeFrame) {
            drawable->setPresentRegions({MTLRegionMake2D(864, 486, 192, 108)});
        }
        drawable->present();
    }
    state.counters["pixels read/frame"] = wholeFrame ? 1920.0 * 1080.0 : 192.0 * 108.0;
}

BENCHMARK(presentVulkanDrawable)
    ->ArgName("damage_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
