// libswscale's Lanczos enlargement of the same screen, the quality users ask other viewers for, with
// its own slice threads on as many cores as the software device uses.

#include "bench/KQBenchScreen.h"
#include "bench/KQBenchThreads.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// av_frame_free takes the address of a pointer and nulls it. Here that is the parameter's own
// copy, which is enough because unique_ptr drops its pointer itself.
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ContextDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Gives a frame that owns its pixel memory, or null when either allocation fails. Format and size
// have to be set before av_frame_get_buffer, which works out the planes from them.
Frame bgraFrame(int width, int height) {
    Frame frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = width;
    frame->height = height;
    // Alignment 0 leaves the row alignment to libavutil, so linesize[0] may be larger than width *
    // 4. The move is needed because a conditional expression would otherwise copy the frame, which
    // unique_ptr forbids.
    return av_frame_get_buffer(frame.get(), 0) == 0 ? std::move(frame) : nullptr;
}

// A context set up through options, the only way to reach the slice threads.
std::unique_ptr<SwsContext, ContextDeleter> lanczosContext(int sourceWidth, int sourceHeight, int targetWidth,
                                                           int targetHeight, unsigned threads) {
    std::unique_ptr<SwsContext, ContextDeleter> context(sws_alloc_context());
    if (!context) {
        return nullptr;
    }
    auto* c = context.get();
    // The chain stops at the first option refused, as av_opt_set_int answers a negative number on
    // error. All of them must be set before sws_init_context, which builds the scaler from their
    // values.
    const bool set =
        av_opt_set_int(c, "srcw", sourceWidth, 0) >= 0 && av_opt_set_int(c, "srch", sourceHeight, 0) >= 0 &&
        av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
        av_opt_set_int(c, "dstw", targetWidth, 0) >= 0 && av_opt_set_int(c, "dsth", targetHeight, 0) >= 0 &&
        av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
        av_opt_set_int(c, "sws_flags", SWS_LANCZOS, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
        return nullptr;
    }
    return context;
}

void BM_PeerSwscaleLanczos(benchmark::State& state, int sourceWidth, int sourceHeight, int targetWidth,
                           int targetHeight) {
    auto screen =
        KQBenchScreen::load(static_cast<NSUInteger>(sourceWidth), static_cast<NSUInteger>(sourceHeight));
    const unsigned threads = KQBenchThreadCount();
    auto context = lanczosContext(sourceWidth, sourceHeight, targetWidth, targetHeight, threads);
    Frame source = bgraFrame(sourceWidth, sourceHeight);
    Frame target = bgraFrame(targetWidth, targetHeight);
    // A null from any of the four steps above ends up here, before anything is dereferenced.
    if (!screen || !context || !source || !target) {
        state.SkipWithError("no screen image or no scaler");
        return;
    }
    // Copied row by row because the two strides may differ. Each copy takes the screen's full
    // bytesPerRow, so that must not exceed the frame's linesize[0].
    for (int y = 0; y < sourceHeight; ++y) {
        std::memcpy(source->data[0] + y * source->linesize[0], screen->bgra.data() + y * screen->bytesPerRow,
                    screen->bytesPerRow);
    }
    // The first frame builds the filters and starts the threads; later frames reuse them.
    if (sws_scale_frame(context.get(), target.get(), source.get()) < 0) {
        state.SkipWithError("libswscale refused the frame");
        return;
    }
    for (auto _ : state) {
        sws_scale_frame(context.get(), target.get(), source.get());
        benchmark::DoNotOptimize(target->data[0]);
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
}

// Enlarges by 1.5 each way: 2880 / 1920 = 1620 / 1080 = 1.5.
BENCHMARK_CAPTURE(BM_PeerSwscaleLanczos, 1920x1080_to_2880x1620, 1920, 1080, 2880, 1620)
    ->Unit(benchmark::kMillisecond);

} // namespace
