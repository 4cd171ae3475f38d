#pragma once
// The viewer's display cycle, shared by the two threads that draw. The protocol thread draws each
// update right after handing it to the library, on the core whose caches still hold its pixels and
// without waking another thread; the main thread draws what the window asks for by itself (a new
// size, a new scale factor, the end of the session) and what came faster than the frame rate allows.
// One frame at a time, and a frame only once the frame interval has passed since the one before.
// The frame's times, the updates it presented and their latency go to the statistics.
//
// Owned by whoever runs the session (the viewer's main, the benchmark), beside the viewer and the
// statistics it was made with, which must outlive it. Every operation may be called from any thread.

#include "examples/Client/DemoViewer.h"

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
    };
    VncDisplay(DemoViewer& viewer, VncStatistics& statistics, const Options& options);

    // Draws what is marked if a frame is due; answers None when nothing was marked or it is not due
    // yet (what is marked stays marked for a later call).
    DemoViewer::Frame showIfDue();
    // Draws what is marked now, due or not.
    DemoViewer::Frame show();

    // When the next frame will be due: the last frame's time and the frame interval, whichever
    // thread drew it (in the past while nothing was drawn yet or there is no limit).
    Clock::time_point nextFrameDue() const;

    // Holds frames back while the caller changes what they draw from (the window's size, say).
    std::unique_lock<std::mutex> holdFrames() { return std::unique_lock(mutex_); }

    // Sums over the frames drawn so far: their count, wall time and, when measured, processor time.
    struct Totals {
        uint64_t frames = 0;
        double seconds = 0;
        double processorSeconds = 0;
    };
    Totals totals() const;

private:
    DemoViewer::Frame showLocked();

    DemoViewer& viewer_;
    VncStatistics& statistics_;
    const Clock::duration interval_;
    const bool measuresProcessorTime_;
    mutable std::mutex mutex_; // held for each frame, and everything below
    Clock::time_point lastFrame_{};
    Totals totals_;
    std::vector<Clock::time_point> arrivals_; // kept for its capacity: no allocation per frame
};
