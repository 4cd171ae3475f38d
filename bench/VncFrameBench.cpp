// BM_VncFrame/1920x1080/<sequence>/<encoding>: a loopback server of ours on libvncserver's server
// side plays a sequence of screen changes (typing, scrolling, a window dragged, the whole screen
// changing), and the viewer's whole path shows each one: the server's encoding, the socket,
// libvncclient's decoding into the viewer's buffer, updateTextureInFrame, the frame drawn and
// presented in a headless window, as the viewer draws it: a small change on the protocol thread, a
// large one on the benchmark's thread, which plays the viewer's main thread. One iteration is one
// change, from the server's buffer to the present.
//
// BM_VncFrameDrawOnly/1920x1080/<sequence> hands the same rectangles of the same pictures straight to
// the library through the same viewer pieces, with no protocol, each change as long after the last
// as a change takes to come through VNC: the difference between the two is what VNC costs, on both
// sides of the socket. Its time leaves out the painting of each change (the remote machine's work)
// and the wait; cpu_ms is the processor time of all the process's threads, the device's workers with
// them, for the hand-over and the frame. .../back_to_back draws each change straight after the last,
// the library's best case, which no viewer's frame finds it in.
//
// The server runs on threads of its own, as a remote machine would, so that its encoder never runs
// on the thread that draws the frames. Where the time of BM_VncFrame goes, per change, as counters:
// server_ms, the server's processor time encoding and writing each update; decode_ms, the protocol
// thread's processor time inside libvncclient reading and decoding; viewer_ms, everything the
// viewer adds to that: the protocol thread's processor time in the hooks and the hand-over of the
// rectangles to the library, and the frame drawn and presented (frame_ms of it, wall time). wait_ms
// is how long the hand-over waited besides, for the frame texture while another frame drew from it.
// viewer_cpu_ms is viewer_ms in processor time: the protocol thread's in the hooks and the hand-over,
// and every thread's while the frame draws, which a loaded machine swings far less than wall time.
// viewer_ms against BM_VncFrameDrawOnly of the same sequence, and viewer_cpu_ms against its cpu_ms,
// are what the viewer costs beyond decoding, against the library alone drawing the same frames.

#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "bench/KQScreenImage.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoRect.h"
#include "examples/kqdrawing-vnc/VncDisplay.h"
#include "examples/kqdrawing-vnc/VncLayout.h"
#include "examples/kqdrawing-vnc/VncSession.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"
#include "examples/tests/vnc/VncLoopbackServer.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <rfb/rfb.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

enum class Sequence { Typing, Scrolling, Drag, FullScreen };

// The remote screen, B, G, R, unused, and the changes of one sequence played on it.
class ScreenPlay {
public:
    explicit ScreenPlay(Sequence sequence) : sequence_(sequence), pixels_(size_t(kWidth) * kHeight * 4) {
        const KQScreenImage base = KQScreenImageMake(kWidth, kHeight, 7);
        const KQScreenImage other = KQScreenImageMake(kWidth, kHeight, 11);
        base_.resize(pixels_.size());
        other_.resize(pixels_.size());
        for (size_t i = 0; i < pixels_.size(); i += 4) {
            for (const auto& [from, to] : {std::pair{&base.rgba, &base_}, std::pair{&other.rgba, &other_}}) {
                (*to)[i] = (*from)[i + 2];
                (*to)[i + 1] = (*from)[i + 1];
                (*to)[i + 2] = (*from)[i];
                (*to)[i + 3] = 0;
            }
        }
        pixels_ = base_;
    }

    uint8_t* pixels() { return pixels_.data(); }

    // Plays the next step; answers what changed.
    std::vector<DemoRect> step() {
        const int n = step_++;
        std::vector<DemoRect> changed;
        switch (sequence_) {
        case Sequence::Typing: { // one 12 x 22 glyph after another along lines of a terminal
            const int column = n % 100, line = (n / 100) % 30;
            const DemoRect glyph{100 + column * 12, 100 + line * 24, 12, 22};
            copy(other_, glyph, glyph.x, glyph.y);
            changed.push_back(glyph);
            break;
        }
        case Sequence::Scrolling: { // a 1000 x 720 terminal scrolls by one 24-pixel line
            const DemoRect area{200, 150, 1000, 720};
            for (int y = area.y; y < area.maxY() - 24; ++y) {
                std::memmove(row(y) + area.x * 4, row(y + 24) + area.x * 4, size_t(area.width) * 4);
            }
            copy(other_, {area.x, 150 + (n % 30) * 24, area.width, 24}, area.x, area.maxY() - 24);
            changed.push_back(area);
            break;
        }
        case Sequence::Drag: { // a 640 x 480 window moved 8 pixels right, then back
            const int from = 300 + (n % 60 < 30 ? n % 60 : 60 - n % 60) * 8;
            const int to = from + (n % 60 < 30 ? 8 : -8);
            const DemoRect old{from, 200, 640, 480};
            copy(base_, old, old.x, old.y);
            copy(other_, {0, 0, 640, 480}, to, 200);
            changed.push_back(old.unionWith({to, 200, 640, 480}));
            break;
        }
        case Sequence::FullScreen:
            pixels_ = (n % 2 == 0) ? other_ : base_;
            changed.push_back({0, 0, kWidth, kHeight});
            break;
        }
        return changed;
    }

private:
    uint8_t* row(int y) { return pixels_.data() + size_t(y) * kWidth * 4; }
    void copy(const std::vector<uint8_t>& from, DemoRect source, int x, int y) {
        for (int r = 0; r < source.height; ++r) {
            std::memcpy(row(y + r) + size_t(x) * 4,
                        from.data() + (size_t(source.y + r) * kWidth + source.x) * 4,
                        size_t(source.width) * 4);
        }
    }

    Sequence sequence_;
    int step_ = 0;
    std::vector<uint8_t> pixels_, base_, other_;
};

std::unique_ptr<DemoViewer> headlessViewer() {
    DemoViewer::Options options;
    options.windowSize = {kWidth, kHeight};
    std::string error;
    return DemoViewer::create(options, error);
}

// The server's processor time, summed over the updates it sends, on its own output thread: the
// hooks run just before and after each update is encoded and written.
struct ServerTime {
    std::atomic<int64_t> nanoseconds{0};
    std::atomic<uint64_t> updates{0};
};
thread_local int64_t updateBegan = 0;

int64_t threadNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The processor time of every thread of the process: a frame's, with the device's workers.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_VncFrame(benchmark::State& state, Sequence sequence, const char* encodings) {
    ScreenPlay play(sequence);
    ServerTime serverTime;
    rfbLogEnable(0);
    rfbScreenInfoPtr screen = VncLoopbackScreen(kWidth, kHeight, play.pixels());
    if (screen == nullptr) {
        state.SkipWithError("no memory for the server's screen");
        return;
    }
    // Served as soon as it is marked: the server's own batching is not what is measured.
    screen->deferUpdateTime = 0;
    screen->screenData = &serverTime;
    screen->displayHook = [](rfbClientPtr) {
        updateBegan = threadNanoseconds();
    };
    screen->displayFinishedHook = [](rfbClientPtr client, int) {
        auto* time = static_cast<ServerTime*>(client->screen->screenData);
        time->nanoseconds += threadNanoseconds() - updateBegan;
        ++time->updates;
    };
    const int port = VncListenOnFreeLoopbackPort(screen);
    auto viewer = headlessViewer();
    if (port == 0 || !viewer) {
        state.SkipWithError("no loopback server or no viewer");
        return;
    }
    // The server runs on threads of its own, an output thread per client that encodes and writes an
    // update as soon as one is both marked and asked for, as a remote machine would: its encoder's
    // state never passes through the caches of the thread that draws the frames.
    rfbRunEventLoop(screen, -1, TRUE);
    const auto endServer = [&] {
        rfbShutdownServer(screen, TRUE);
        screen->frameBuffer = nullptr;
        rfbScreenCleanup(screen);
    };
    VncSession::Options options;
    options.server = {"127.0.0.1", port};
    options.encodings = encodings;
    std::string error;
    auto session = VncSession::connect(options, error);
    if (!session) {
        state.SkipWithError(error.c_str());
        endServer();
        return;
    }
    VncStatistics statistics;
    VncLayout layout(*viewer, VncViewMode::Fit, NSZeroSize);
    // Every update drawn as it comes, as the viewer does at its frame rate's limit.
    VncDisplay::Options displayOptions;
    displayOptions.framesPerSecond = 0;
    displayOptions.measuresProcessorTime = true;
    // The benchmark's thread is the viewer's main thread: woken by the display after each frame the
    // protocol thread drew, as the benchmark waits for it, or for a frame left to it to draw.
    displayOptions.wakesMainThreadAfterFrames = true;
    VncDisplay display(*viewer, statistics, displayOptions);
    session->start(*viewer, layout, statistics, &display);

    uint64_t presented = 0;
    // Sleeps until the next update is presented: no thread of the benchmark's spins beside the
    // viewer's. It draws, as the viewer's main thread does, the large updates the protocol thread
    // leaves to it, and a frame that found the view still being rebuilt (the first may) after 20 ms.
    const auto waitUntilPresented = [&] {
        ++presented;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!statistics.waitForUpdatesPresented(presented, std::chrono::seconds(0))) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) {
                return false;
            }
            display.mainThreadWakeup().wait(now + std::chrono::milliseconds(20));
            if (statistics.waitForUpdatesPresented(presented, std::chrono::seconds(0))) {
                break; // the protocol thread drew it
            }
            display.takeLeftFrame();
            display.show();
        }
        return true;
    };
    // The first whole frame: the session hands over its empty buffer once when it starts, then
    // every update the server sends, one per change from here on.
    for (int i = 0; i < 10000 && serverTime.updates == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    presented = serverTime.updates;
    if (!waitUntilPresented()) {
        state.SkipWithError("the first frame never came");
    }
    const VncDisplay::Totals framesBefore = display.totals();
    const int64_t serverBefore = serverTime.nanoseconds;
    const uint64_t updatesBefore = serverTime.updates;
    const double decodingBefore = statistics.decodingSeconds();
    const double viewerBefore = statistics.viewerSeconds();
    const double waitBefore = statistics.viewerWaitSeconds();
    uint64_t pixels = 0;
    for (auto _ : state) {
        // The server sent its last update whole before the viewer showed it, so it reads nothing of
        // its buffer while the next change is painted.
        for (const DemoRect& r : play.step()) {
            rfbMarkRectAsModified(screen, r.x, r.y, r.maxX(), r.maxY());
            pixels += uint64_t(r.area());
        }
        if (!waitUntilPresented()) {
            state.SkipWithError("an update never came");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["MP/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    session->stop(); // after the stop nothing more is added to the protocol thread's sums
    const auto perChange = [](double seconds) {
        return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
    };
    const VncDisplay::Totals framesAfter = display.totals();
    const double frameSeconds = framesAfter.seconds - framesBefore.seconds;
    const double frameProcessorSeconds = framesAfter.processorSeconds - framesBefore.processorSeconds;
    state.counters["decode_ms"] = perChange(statistics.decodingSeconds() - decodingBefore);
    state.counters["frame_ms"] = perChange(frameSeconds);
    // Of frame_ms, the frames the protocol thread drew, holding back the next update's decoding.
    state.counters["held_ms"] =
        perChange(framesAfter.protocolThreadSeconds - framesBefore.protocolThreadSeconds);
    state.counters["wait_ms"] = perChange(statistics.viewerWaitSeconds() - waitBefore);
    state.counters["viewer_ms"] = perChange(statistics.viewerSeconds() - viewerBefore + frameSeconds);
    state.counters["viewer_cpu_ms"] =
        perChange(statistics.viewerSeconds() - viewerBefore + frameProcessorSeconds);
    // Frames per change: 1, or a frame drew more than one change.
    state.counters["frames"] = benchmark::Counter(double(framesAfter.frames - framesBefore.frames),
                                                  benchmark::Counter::kAvgIterations);
    endServer(); // its threads are joined, and with them the last update's time
    state.counters["server_ms"] = perChange(double(serverTime.nanoseconds - serverBefore) * 1e-9);
    // One update per change, or the frames drew beside the decoding of the next.
    state.counters["updates"] =
        benchmark::Counter(double(serverTime.updates - updatesBefore), benchmark::Counter::kAvgIterations);
}

void BM_VncFrameDrawOnly(benchmark::State& state, Sequence sequence, std::chrono::microseconds arrival) {
    ScreenPlay play(sequence);
    auto viewer = headlessViewer();
    if (!viewer) {
        state.SkipWithError("no viewer");
        return;
    }
    KQMetalRendering& renderer = *viewer->renderer();
    const CGSize size = CGSizeMake(kWidth, kHeight);
    renderer.updateTextureInFrame(CGRectMake(0, 0, kWidth, kHeight), play.pixels(), size, kWidth * 4, 32);
    renderer.setNeedsDisplayInRect(viewer->viewBounds());
    viewer->displayIfNeeded();
    uint64_t pixels = 0;
    double processorSeconds = 0;
    for (auto _ : state) {
        // Painting the change is the remote machine's work, not the library's: it is left out, as
        // the server's is from BM_VncFrame's viewer_ms.
        state.PauseTiming();
        const std::vector<DemoRect> changed = play.step();
        // The next change comes as long after the last as it takes to come over VNC: the thread
        // waits as the viewer's does, and then draws in caches and on cores that idled meanwhile.
        if (arrival.count() > 0) {
            std::this_thread::sleep_for(arrival);
        }
        const double processorBefore = processSeconds();
        state.ResumeTiming();
        for (const DemoRect& r : changed) {
            const CGRect rect = CGRectMake(r.x, r.y, r.width, r.height);
            renderer.updateTextureInFrame(rect, play.pixels(), size, kWidth * 4, 32);
            renderer.setNeedsDisplayInRect(viewer->viewRectForBufferRect(rect, size));
            pixels += uint64_t(r.area());
        }
        viewer->displayIfNeeded();
        processorSeconds += processSeconds() - processorBefore;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["MP/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["cpu_ms"] = benchmark::Counter(processorSeconds * 1e3, benchmark::Counter::kAvgIterations);
}

// Each sequence in Tight and ZRLE, and beside them the same frames without the protocol, coming as
// often as they do through the viewer. A frame after an idle wait costs more than one drawn straight
// after the last: on this machine 1.6 times for typing after 0.3 ms and 2-3 times for the others after
// 10 ms, and no more after 40 ms than after 10. Timed back to back, the library alone was measured in
// a state no viewer's frame ever finds it in.
const bool registered = [] {
    using std::chrono::microseconds;
    struct Played {
        Sequence sequence;
        std::string name;
        // How long a change takes to arrive in BM_VncFrame (the server's encoding and the decoding),
        // at most 10 ms, beyond which waiting longer changes nothing but the benchmark's length.
        microseconds arrival;
    };
    const Played sequences[] = {{Sequence::Typing, "typing", microseconds(250)},
                                {Sequence::Scrolling, "scrolling", microseconds(10000)},
                                {Sequence::Drag, "drag", microseconds(6000)},
                                {Sequence::FullScreen, "fullscreen", microseconds(10000)}};
    for (const Played& played : sequences) {
        for (const char* encoding : {"tight", "zrle"}) {
            benchmark::RegisterBenchmark(("BM_VncFrame/1920x1080/" + played.name + "/" + encoding).c_str(),
                                         BM_VncFrame, played.sequence, encoding)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("BM_VncFrameDrawOnly/1920x1080/" + played.name).c_str(),
                                     BM_VncFrameDrawOnly, played.sequence, played.arrival)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // The library's best case beside it, for comparison: each change straight after the last.
        benchmark::RegisterBenchmark(
            ("BM_VncFrameDrawOnly/1920x1080/" + played.name + "/back_to_back").c_str(), BM_VncFrameDrawOnly,
            played.sequence, microseconds(0))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

} // namespace
