#include "examples/kqdrawing-vnc/VncMainLoop.h"

#include "Platform/AppKit/NSWindowX11Backend.h"
#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncDisplay.h"
#include "examples/kqdrawing-vnc/VncLocalPointer.h"
#include "examples/kqdrawing-vnc/VncSession.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

VncMainLoop::VncMainLoop(const Parts& parts, double seconds) : parts_(parts), seconds_(seconds) {}

void VncMainLoop::interrupt() noexcept {
    interrupted_ = true;
    parts_.display.wakeMainThread();
}

VncMainLoop::End VncMainLoop::run() {
    using Clock = std::chrono::steady_clock;
    VncSession& session = parts_.session;
    VncDisplay& display = parts_.display;
    VncWakeup& wakeup = display.mainThreadWakeup();
    const auto start = Clock::now();
    const auto at = [start](double seconds) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    double nextReport = 1;
    uint64_t reportedFrames = 0; // the frames drawn by the last progress line
    End end = End::Interrupted;
    while (true) {
        ++turns_;
        if (interrupted_) {
            end = End::Interrupted;
            break;
        }
        if (session.finished()) {
            end = End::SessionEnded;
            break;
        }
        if (parts_.backend != nullptr) {
            // The window's resizes run in here: no frame draws from it meanwhile.
            const auto held = display.holdFrames();
            if (!parts_.backend->processEvents()) {
                end = End::WindowClosed;
                break;
            }
        }
        for (const std::string& warning : session.takeWarnings()) {
            std::fprintf(stderr, "kqdrawing-vnc: refused: %s\n", warning.c_str());
        }
        if (parts_.localPointer != nullptr) {
            parts_.localPointer->setHidden(session.drawsCursor());
        }
        // What the protocol thread left, what the window asked for, and what came too soon after
        // the last frame once it is due.
        display.takeLeftFrame();
        bool notDue = false;
        const DemoViewer::Frame frame = display.showIfDue(&notDue);
        std::optional<Clock::time_point> until; // none: no limit
        const auto later = [&until](Clock::time_point when) {
            until = std::min(until.value_or(Clock::time_point::max()), when);
        };
        if (notDue) {
            later(display.nextFrameDue());
        }
        if (frame == DemoViewer::Frame::Drawn && parts_.backend != nullptr) {
            // The present talked to the display, and xcb may have read the window's events off the
            // connection meanwhile, where a wait on it no longer sees them: they are handled first.
            later(Clock::now());
        }

        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds_ > 0 && elapsed >= seconds_) {
            end = End::TimeUp;
            break;
        }
        // A line each second while frames come; none while the picture stands still, so that an
        // idle viewer is not woken to say so.
        if (elapsed >= nextReport) {
            const uint64_t frames = display.totals().frames;
            if (frames != reportedFrames) {
                std::printf("%s\n", parts_.statistics.progressLine(elapsed).c_str());
                std::fflush(stdout);
                reportedFrames = frames;
            }
            nextReport = std::floor(elapsed) + 1;
        }
        if (display.totals().frames != reportedFrames) {
            later(at(nextReport));
        } else {
            // Asked before the count is read again: a frame drawn between the two wakes the loop
            // rather than waiting unsaid for the next event.
            display.wakeMainThreadAfterNextFrame();
            if (display.totals().frames != reportedFrames) {
                later(at(nextReport));
            }
        }

        if (seconds_ > 0) {
            later(at(seconds_));
        }
        if (wakeup.descriptor() < 0) {
            // No eventfd: the notices cannot wake the wait, so it looks again every 10 ms.
            later(Clock::now() + std::chrono::milliseconds(10));
        }
        if (parts_.backend != nullptr) {
            const double left =
                until ? std::max(0.0, std::chrono::duration<double>(*until - Clock::now()).count())
                      : std::numeric_limits<double>::infinity();
            parts_.backend->waitForEvents(left, wakeup.descriptor());
            wakeup.take();
        } else {
            wakeup.wait(until);
        }
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
    return end;
}
