// What a host pays per call through the public interface: an update of a small changed rectangle
// (the controller's view check and locks around the copy), and a whole shown frame (update, redraw
// request and the window's display cycle: scaled draw, present and composite) at both densities.

#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr double kWidth = 1920;
constexpr double kHeight = 1080;
constexpr NSUInteger kBytesPerRow = NSUInteger(kWidth) * 4;

struct BenchHost {
    explicit BenchHost(double factor) : buffer(kBytesPerRow * NSUInteger(kHeight)) {
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // The shifted term grows by one every 2048 bytes, so the pattern does not simply
            // repeat every 256: byte 0 is 0 and byte 2048 is 1.
            buffer[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
        }
        const NSRect frame = CGRectMake(0, 0, kWidth, kHeight);
        window = NSWindow::create(frame, factor);
        hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        window->setContentView(hosting);
        // The callbacks capture this, so the host must stay at one address; its mutex already
        // rules out copying and moving.
        rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting, nullptr, [] {},
            [this] {
                lock.lock();
                return true;
            },
            [this] { lock.unlock(); }, nullptr);
        // One full upload and one display cycle run before any timed loop, which keeps first-frame
        // work out of the figures.
        update(frame);
        rendering->setNeedsDisplayInRect(frame);
        window->displayIfNeeded();
    }
    void update(CGRect rect) {
        rendering->updateTextureInFrame(rect, buffer.data(), CGSizeMake(kWidth, kHeight), kBytesPerRow, 32);
    }

    // Members are destroyed in reverse order, so the buffer and the mutex outlive the host's
    // references to the window and controller.
    std::vector<std::uint8_t> buffer;
    std::mutex lock;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting;
    std::shared_ptr<KQMetalRendering> rendering;
};

void BM_ControllerUpdate(benchmark::State& state) {
    BenchHost host(1.0);
    const double side = double(state.range(0));
    const CGRect rect = CGRectMake((kWidth - side) / 2, (kHeight - side) / 2, side, side);
    for (auto _ : state) {
        host.update(rect);
    }
    // Items are pixels: a side of 256 counts 65536 per iteration.
    state.SetItemsProcessed(state.iterations() * int64_t(side * side));
}
BENCHMARK(BM_ControllerUpdate)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_ControllerShownFrame(benchmark::State& state) {
    BenchHost host(double(state.range(0)));
    // The centred 256 square on the 1920 x 1080 buffer: (1920 - 256) / 2 = 832 and (1080 - 256) /
    // 2 = 412.
    const CGRect changed = CGRectMake(832, 412, 256, 256);
    for (auto _ : state) {
        host.update(changed);
        // The whole view is marked although only the square changed, so the redraw request does
        // not shrink with the update.
        host.rendering->setNeedsDisplayInRect(host.hosting->bounds());
        host.window->displayIfNeeded();
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// The argument is the backing scale, so 2 means 3840 x 2160 pixels. Wall time is used because the
// calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_ControllerShownFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
