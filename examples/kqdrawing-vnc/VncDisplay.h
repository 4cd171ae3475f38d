#pragma once
// The viewer's display cycle, shared by the two threads that draw. The protocol thread draws a small
// update right after handing it to the library, on the core whose caches still hold its pixels and
// without waking another thread; a large one (or one followed by more data already read) it leaves
// to the main thread and wakes that, so that the next update's decoding does not wait for the frame.
// The main thread draws those, what the window asks for by itself (a new size, a new scale factor, the
// end of the session) and what came faster than the frame rate allows. One frame at a time, and a
// frame only once the frame interval has passed since the one before. The frame's times, the updates
// it presented and their latency go to the statistics.
//
// The main thread sleeps on the display's wakeup until something is left to it: nothing wakes it
// while nothing happens.
//
// Owned by whoever runs the session (the viewer's main, the benchmark, the fuzz driver), beside the
// viewer and the statistics it was made with, which must outlive it. Every operation may be called
// from any thread; mainThreadWakeup().wait belongs to the one thread that plays the main thread.

#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncWakeup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

class VncStatistics;

class VncDisplay {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Frames per second at most; 0 draws every time something is marked.
        double framesPerSecond = 60;
        // Also sums every thread's processor time while frames draw (two system calls a frame).
        bool measuresProcessorTime = false;
        // An update whose damage covers at least this many buffer pixels (512 x 512, an eighth of
        // a 1080p screen, whose frame takes a few tenths of a millisecond) is drawn by the main
        // thread.
        uint64_t mainThreadFramePixels = uint64_t(1) << 18;
        // Wakes the main thread after every frame another thread drew. On screen the present talks
        // to the display, and xcb may then read the window's events off the connection, where the
        // main thread's wait on it no longer sees them.
        bool wakesMainThreadAfterFrames = false;
    };
    VncDisplay(DemoViewer& viewer, VncStatistics& statistics, const Options& options);

    // Draws what is marked if a frame is due; answers None when nothing was marked or it is not due
    // yet (what is marked stays marked for a later call; `notDue`, when given, tells which).
    DemoViewer::Frame showIfDue(bool* notDue = nullptr);
    // For the protocol thread, once it has handed an update over and marked it: draws it now when it
    // is small, due and nothing more is waiting to be decoded, else leaves it to the main thread and
    // wakes that. Answers whether this thread drew it.
    bool showOrLeaveToMainThread(uint64_t damagedPixels, bool moreWaiting);
    // True once for every frame left to the main thread since the last call.
    bool takeLeftFrame() { return leftFrame_.exchange(false); }
    // Where the main thread sleeps; every notice to it goes through here (the session's end, a
    // signal, a frame left to it).
    VncWakeup& mainThreadWakeup() { return mainThreadWakeup_; }
    void wakeMainThread() const noexcept { mainThreadWakeup_.notify(); }
    // Wakes the main thread after the next frame drawn elsewhere, once: for a main thread that goes
    // to sleep with nothing to wait for but would say when frames start coming again.
    void wakeMainThreadAfterNextFrame() { wakeAfterNextFrame_ = true; }
    // Draws what is marked now, due or not.
    DemoViewer::Frame show();

    // When the next frame will be due: the last frame's time and the frame interval, whichever
    // thread drew it (in the past while nothing was drawn yet or there is no limit).
    Clock::time_point nextFrameDue() const;

    // Holds frames back while the caller changes what they draw from (the window's size, say).
    std::unique_lock<std::mutex> holdFrames() { return std::unique_lock(mutex_); }

    // Sums over the frames drawn so far: their count, wall time and, when measured, processor time;
    // and of their wall time, that of the frames the protocol thread drew, while the next update
    // waited to be decoded.
    struct Totals {
        uint64_t frames = 0;
        double seconds = 0;
        double processorSeconds = 0;
        double protocolThreadSeconds = 0;
    };
    Totals totals() const;

private:
    DemoViewer::Frame showLocked();
    bool notDueLocked() const;

    DemoViewer& viewer_;
    VncStatistics& statistics_;
    const Clock::duration interval_;
    const bool measuresProcessorTime_;
    const uint64_t mainThreadFramePixels_;
    const bool wakesMainThreadAfterFrames_;
    VncWakeup mainThreadWakeup_;
    std::atomic<bool> leftFrame_{false};
    std::atomic<bool> wakeAfterNextFrame_{false};
    mutable std::mutex mutex_; // held for each frame, and everything below
    Clock::time_point lastFrame_{};
    Totals totals_;
    std::vector<Clock::time_point> arrivals_; // kept for its capacity: no allocation per frame
};
