// Frames after a small change, through the public API as a client draws them: each iteration the
// change handed over and marked as a client marks it, then one turn of the frame loop (the window's
// display cycle, the controller's draw, the commit and the present). Measured beside the whole
// frames of BM_Draw of the same sizes, which they are a small part of.

#include "bench/KQBenchHost.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

enum class Change {
    OnePercent, // one 192 x 108 rectangle: a tenth of the screen each way
    Typing,     // ten 8 x 16 glyphs along a line
    Cursor,     // only the cursor, 10 px along
};

// Processor time of the whole process so far, every thread's, in microseconds.
double processMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// pause: the time between frames, outside the measured time (a client's frames come a display
// refresh apart, long after the workers of the last one have gone back to sleep); zero for frames back
// to back.
void BM_DrawDamaged(benchmark::State& state, NSUInteger targetWidth, NSUInteger targetHeight, double factor,
                    Change change, std::chrono::microseconds pause = {}) {
    auto screen = KQBenchScreen::load(1920, 1080);
    if (!screen) {
        state.SkipWithError("no screen image of that size");
        return;
    }
    auto host = KQBenchHost::create(
        std::move(*screen),
        CGSizeMake(static_cast<double>(targetWidth) / factor, static_cast<double>(targetHeight) / factor),
        factor);
    if (!host) {
        state.SkipWithError("no controller");
        return;
    }
    host->updateWholeFrame();
    const auto cursor = KQBenchHost::cursorImage(0);
    CGRect cursorFrame = CGRectMake(900, 500, 64, 64); // frame-image pixels, origin bottom-left
    host->rendering().updateCursorTextureForImage(cursor, cursorFrame);
    // The first frames compile the pipeline, make the intermediates and fill every drawable.
    for (int i = 0; i < 4; ++i) {
        host->displayFrame();
    }
    const MTLDeviceCounters before = host->device()->counters();

    std::vector<CGRect> rects;
    if (change == Change::OnePercent) {
        rects.push_back(CGRectMake(864, 486, 192, 108));
    } else if (change == Change::Typing) {
        for (int i = 0; i < 10; ++i) {
            rects.push_back(CGRectMake(400 + 8 * i, 300, 8, 16));
        }
    }
    double step = 10;
    const double processorBefore = processMicroseconds();
    for (auto _ : state) {
        if (pause.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(pause);
            state.ResumeTiming();
        }
        for (const CGRect& rect : rects) {
            host->update(rect);
            host->markBufferRect(rect);
        }
        if (change == Change::Cursor) {
            // Back and forth, so that it stays where the picture is; the client marks where it was
            // and where it goes, in buffer pixels (y from the top).
            const CGRect from = cursorFrame;
            cursorFrame.origin.x += step;
            step = -step;
            host->rendering().updateCursorTextureForImage(cursor, cursorFrame);
            for (const CGRect& at : {from, cursorFrame}) {
                host->markBufferRect(
                    CGRectMake(at.origin.x, 1080 - CGRectGetMaxY(at), at.size.width, at.size.height));
            }
        }
        host->displayMarked();
    }

    // Every thread's, the workers' spinning included, and for a paced frame the pause's share of it.
    state.counters["process_cpu_us/frame"] =
        (processMicroseconds() - processorBefore) / static_cast<double>(state.iterations());
    const MTLDeviceCounters after = host->device()->counters();
    if (after.drawablesPresented - before.drawablesPresented != static_cast<NSUInteger>(state.iterations())) {
        state.SkipWithError("a turn of the frame loop presented no frame");
        return;
    }
    state.counters["passes/frame"] = static_cast<double>(after.passesExecuted - before.passesExecuted) /
                                     static_cast<double>(state.iterations());
}

const bool kDrawDamagedRegistered = [] {
    struct Size {
        const char* name;
        NSUInteger width;
        NSUInteger height;
        double factor;
    };
    const Size sizes[] = {{"1920x1080_to_2880x1620/1.0", 2880, 1620, 1.0},
                          {"1920x1080_to_3840x2160/2.0", 3840, 2160, 2.0}};
    const std::pair<const char*, Change> changes[] = {
        {"1pct", Change::OnePercent}, {"typing", Change::Typing}, {"cursor", Change::Cursor}};
    for (const Size& size : sizes) {
        for (const auto& [what, change] : changes) {
            const std::string name = std::string("BM_DrawDamaged/") + size.name + "/" + what;
            benchmark::RegisterBenchmark(name.c_str(), [size, change = change](benchmark::State& state) {
                BM_DrawDamaged(state, size.width, size.height, size.factor, change);
            })->Unit(benchmark::kMicrosecond);
        }
    }
    // One damaged frame every 4 ms, where no worker still lingers from the last.
    for (const Size& size : sizes) {
        const std::string name = std::string("BM_DrawDamaged/") + size.name + "/1pct/paced:4ms";
        benchmark::RegisterBenchmark(name.c_str(), [size](benchmark::State& state) {
            BM_DrawDamaged(state, size.width, size.height, size.factor, Change::OnePercent,
                           std::chrono::milliseconds(4));
        })->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
