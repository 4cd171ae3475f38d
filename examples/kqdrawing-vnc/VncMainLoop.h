#pragma once
// The viewer's main thread while a session runs: the window's events (resizes, input, the close),
// the refusals said on stderr, the local pointer hidden while the remote cursor shows, the frames the
// protocol thread left to it drawn when they are due, and a progress line each second while frames
// come. Between those it sleeps: on the X display's connection and the display's wakeup, until an X
// event, a frame left to it, a warning, the session's end or an interrupt; a frame that is not due
// yet, the next progress line while frames come and the end of a run limited in time are the only
// deadlines it keeps. Nothing wakes it while nothing happens.
//
// Owned by the viewer's main function, beside the session, the display, the statistics and the
// backend it was made with, which outlive it. run belongs to the main thread; interrupt and turns
// may be called from any thread, interrupt also from a signal handler.

#include <atomic>
#include <cstdint>

class NSWindowX11Backend;
class VncDisplay;
class VncLocalPointer;
class VncSession;
class VncStatistics;

class VncMainLoop {
public:
    struct Parts {
        VncSession& session;
        VncDisplay& display;
        VncStatistics& statistics;
        NSWindowX11Backend* backend = nullptr; // null: headless
        VncLocalPointer* localPointer = nullptr;
    };
    // `seconds`: how long to run at most; 0 for no limit.
    VncMainLoop(const Parts& parts, double seconds);

    enum class End { Interrupted, SessionEnded, WindowClosed, TimeUp };
    End run();
    // Ends run at its next turn, which comes at once.
    void interrupt() noexcept;
    // How many times run has gone round (been woken, mostly).
    uint64_t turns() const { return turns_; }
    // Seconds since run began, at its end.
    double elapsedSeconds() const { return elapsed_; }

private:
    Parts parts_;
    const double seconds_;
    std::atomic<bool> interrupted_{false};
    std::atomic<uint64_t> turns_{0};
    double elapsed_ = 0;
};
