// How fast the X11 backend puts a window image on the display: through shared memory and through
// plain put-image requests, the whole window and one 256 x 256 tile. Needs $DISPLAY (an Xvfb will
// do); without one they are not registered, and one line says so.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Platform/AppKit/NSWindowX11Connection.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

void showWindowImage(benchmark::State& state) {
    const bool sharedMemory = state.range(0) != 0;
    const auto width = NSUInteger(state.range(1)), height = NSUInteger(state.range(2));
    const auto tile = NSUInteger(state.range(3));
    NSWindowX11Backend::Options options;
    options.allowSharedMemory = sharedMemory;
    options.title = "KQDrawing benchmark";
    const auto backend = NSWindowX11Backend::create(options);
    if (!backend) {
        state.SkipWithError("no X display ($DISPLAY)");
        return;
    }
    const auto window = NSWindow::create({{0, 0}, {double(width), double(height)}}, 1.0, backend);
    backend->attachWindow(window);
    if (backend->usesSharedMemory() != sharedMemory) {
        state.SkipWithError("the display does not share memory with us");
        return;
    }
    NSWindowImage image = window->windowImage();
    for (size_t i = 0; i < image.bytes.size(); ++i) {
        image.bytes[i] = uint8_t(i * 31);
    }
    const NSWindowImageRect rect =
        tile == 0 ? NSWindowImageRect{0, 0, width, height}
                  : NSWindowImageRect{width / 3, height / 3, std::min(tile, width), std::min(tile, height)};
    for (auto _ : state) {
        backend->windowImageDidChange(image, rect);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rect.width * rect.height * 4));
    state.counters["Mpixel/s"] = benchmark::Counter(
        double(state.iterations()) * double(rect.width * rect.height) / 1e6, benchmark::Counter::kIsRate);
}

// A Vulkan device's frame presented in an X window through its swapchain, by way of a view as the
// library presents: the whole frame, or only a tenth of it each way said to have changed.
void presentTextureOnScreen(benchmark::State& state) {
    const bool damageOnly = state.range(0) != 0;
    auto device = MTLCreateDevice(MTLDeviceKind::Vulkan);
    if (!device) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    NSWindowX11Backend::Options options;
    options.title = "KQDrawing benchmark";
    const auto backend = NSWindowX11Backend::create(options);
    if (!backend) {
        state.SkipWithError("no X display ($DISPLAY)");
        return;
    }
    const auto window = NSWindow::create({{0, 0}, {1920, 1080}}, 1.0, backend);
    backend->attachWindow(window);
    auto view = MTKView::create(CGRectMake(0, 0, 1920, 1080), device);
    window->contentView()->addSubview(view);
    auto drawable = view->currentDrawable();
    if (!drawable) {
        state.SkipWithError("no drawable");
        return;
    }
    drawable->present();
    const uint64_t before = backend->texturesShown();
    for (auto _ : state) {
        if (damageOnly) {
            drawable->setPresentRegions({MTLRegionMake2D(864, 486, 192, 108)});
        }
        drawable->present();
    }
    if (backend->texturesShown() - before != uint64_t(state.iterations())) {
        state.SkipWithError("a frame did not go through the swapchain");
    }
}

// Registered only when a display answers, so that a run without one says why in a line instead of
// reporting each case as an error.
[[maybe_unused]] const bool kOnScreenRegistered = [] {
    if (!NSWindowX11Connection::open("", true)) {
        std::fprintf(stderr, "skipping the on-screen benchmarks (showWindowImage): no X display answers "
                             "(set DISPLAY, an Xvfb will do)\n");
        return false;
    }
    benchmark::RegisterBenchmark("showWindowImage", showWindowImage)
        ->ArgNames({"shm", "width", "height", "tile"})
        ->Args({1, 1920, 1080, 0})
        ->Args({0, 1920, 1080, 0})
        ->Args({1, 1920, 1080, 256})
        ->Args({0, 1920, 1080, 256})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("presentTextureOnScreen", presentTextureOnScreen)
        ->ArgName("damage_only")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    return true;
}();

} // namespace
