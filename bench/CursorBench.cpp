// Cursor updates through the public API, the calls a host makes at mouse rate: the same image at a new
// place (nothing to upload: only a new quad), and a new image of the same size (refilled in place).

#include "bench/KQBenchHost.h"

#include <benchmark/benchmark.h>

namespace {

std::unique_ptr<KQBenchHost> cursorHost(benchmark::State& state) {
    auto screen = KQBenchScreen::load(1920, 1080);
    auto host = screen ? KQBenchHost::create(std::move(*screen), CGSizeMake(1920, 1080), 1.0) : nullptr;
    if (!host) {
        state.SkipWithError("no screen image or no controller");
        return nullptr;
    }
    host->updateWholeFrame();
    host->displayFrame();
    return host;
}

// Where the cursor is on the i-th update: a walk across the screen, a new place every time.
CGRect cursorFrameAt(std::size_t i) {
    return CGRectMake(static_cast<double>(i % 1800), static_cast<double>((i / 1800 * 7) % 1000), 64, 64);
}

void setCounters(benchmark::State& state, const MTLDeviceCounters& before, const MTLDeviceCounters& after) {
    const auto updates = static_cast<double>(state.iterations());
    state.counters["textures/update"] =
        static_cast<double>(after.texturesMade - before.texturesMade) / updates;
    state.counters["buffers/update"] = static_cast<double>(after.buffersMade - before.buffersMade) / updates;
}

void BM_CursorMove(benchmark::State& state) {
    auto host = cursorHost(state);
    if (!host) {
        return;
    }
    // The host keeps its cursor image and hands the same one with every move.
    const auto image = KQBenchHost::cursorImage(0);
    host->rendering().updateCursorTextureForImage(image, cursorFrameAt(0));
    const MTLDeviceCounters before = host->device()->counters();
    std::size_t i = 1;
    for (auto _ : state) {
        host->rendering().updateCursorTextureForImage(image, cursorFrameAt(i++));
    }
    setCounters(state, before, host->device()->counters());
}

void BM_CursorShape(benchmark::State& state) {
    auto host = cursorHost(state);
    if (!host) {
        return;
    }
    // The arrow and the text beam in turn, as the pointer crosses into a text field and back.
    const std::shared_ptr<NSImage> shapes[] = {KQBenchHost::cursorImage(0), KQBenchHost::cursorImage(1)};
    const CGRect frame = cursorFrameAt(100);
    host->rendering().updateCursorTextureForImage(shapes[0], frame);
    const MTLDeviceCounters before = host->device()->counters();
    std::size_t i = 1;
    for (auto _ : state) {
        host->rendering().updateCursorTextureForImage(shapes[i++ & 1], frame);
    }
    setCounters(state, before, host->device()->counters());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 64 * 4);
}

BENCHMARK(BM_CursorMove)->Name("BM_CursorMove/64x64");
BENCHMARK(BM_CursorShape)->Name("BM_CursorShape/64x64");

} // namespace
