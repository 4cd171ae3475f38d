// What a client that reconnects pays: one session after another on the same hosting view at
// 1920 x 1080, each a controller that shows a frame and is then let go of. Reported: the time of a
// session, and what the process and the device still hold after the last one, per session seen.

#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kWidth = 1920;
constexpr double kHeight = 1080;
constexpr NSUInteger kBytesPerRow = NSUInteger(kWidth) * 4;

// Resident memory of the process in bytes, 0 where /proc cannot tell.
double residentBytes() {
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) {
        return 0;
    }
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
        resident = 0;
    }
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_ReconnectingSessions(benchmark::State& state) {
    // One device for all sessions, so that its counters see what every ended session still holds.
    auto device = MTLCreateSystemDefaultDevice();
    MTLSetSystemDefaultDeviceFactoryForTesting([device] { return device; });
    const NSRect frame = CGRectMake(0, 0, kWidth, kHeight);
    auto window = NSWindow::create(frame, 1.0);
    auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
    window->setContentView(hosting);
    std::vector<std::uint8_t> buffer(kBytesPerRow * NSUInteger(kHeight));
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    }
    auto session = [&] {
        auto rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting, nullptr, [] {}, [] { return true; }, [] {}, nullptr);
        rendering->updateTextureInFrame(frame, buffer.data(), CGSizeMake(kWidth, kHeight), kBytesPerRow, 32);
        rendering->setNeedsDisplayInRect(frame);
        window->displayIfNeeded();
    };
    session(); // the first session's one-time costs stay out of the figures
    const double residentBefore = residentBytes();
    for (auto _ : state) {
        session();
    }
    const double sessions = static_cast<double>(state.iterations());
    state.counters["RSS growth MB/session"] = (residentBytes() - residentBefore) / sessions / 1048576.0;
    state.counters["texture MB held after"] =
        static_cast<double>(device->counters().textureBytesAlive) / 1048576.0;
    state.counters["hosted views after"] = static_cast<double>(hosting->subviews().size());
    MTLSetSystemDefaultDeviceFactoryForTesting({});
}
BENCHMARK(BM_ReconnectingSessions)->Iterations(60)->Unit(benchmark::kMillisecond);

} // namespace
