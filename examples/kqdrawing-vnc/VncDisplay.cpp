/*
 * Paces and measures the drawing of frames for two threads. Each path to a frame ends in
 * showLocked, which runs under mutex_, draws through the viewer and books the outcome in the
 * totals and the statistics. The protocol thread either draws at once or sets leftFrame_ and wakes
 * the main thread. Those two flags are atomics outside the lock, so setting or taking them never
 * waits for a frame in progress.
 */
#include "examples/kqdrawing-vnc/VncDisplay.h"

#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <ctime>

namespace {

// Every thread's processor time, in microseconds on Linux: the frame's with the device's workers.
double processSeconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

VncDisplay::Clock::duration intervalFor(double framesPerSecond) {
    // Written as a negation so that NaN, like 0 and negative rates, means no limit.
    if (!(framesPerSecond > 0)) {
        return VncDisplay::Clock::duration::zero();
    }
    // The cast rounds down to whole clock ticks: 60 frames per second give 16,666,666 ns on a
    // nanosecond clock.
    return std::chrono::duration_cast<VncDisplay::Clock::duration>(
        std::chrono::duration<double>(1.0 / framesPerSecond));
}

} // namespace

VncDisplay::VncDisplay(DemoViewer& viewer, VncStatistics& statistics, const Options& options)
    : viewer_(viewer), statistics_(statistics), interval_(intervalFor(options.framesPerSecond)),
      measuresProcessorTime_(options.measuresProcessorTime),
      mainThreadFramePixels_(options.mainThreadFramePixels),
      wakesMainThreadAfterFrames_(options.wakesMainThreadAfterFrames) {}

DemoViewer::Frame VncDisplay::showIfDue(bool* notDue) {
    std::lock_guard lock(mutex_);
    const bool waits = notDueLocked();
    if (notDue != nullptr) {
        *notDue = waits;
    }
    return waits ? DemoViewer::Frame::None : showLocked();
}

bool VncDisplay::showOrLeaveToMainThread(uint64_t damagedPixels, bool moreWaiting) {
    if (damagedPixels < mainThreadFramePixels_ && !moreWaiting) {
        bool notDue = false;
        DemoViewer::Frame frame = DemoViewer::Frame::None;
        {
            std::lock_guard lock(mutex_);
            // showLocked adds to the total only for a drawn frame, so the difference is zero for
            // one refused or with nothing to show.
            const double before = totals_.seconds;
            notDue = notDueLocked();
            if (!notDue) {
                frame = showLocked();
                totals_.protocolThreadSeconds += totals_.seconds - before;
            }
        }
        if (!notDue) {
            // The exchange comes last so that only a drawn frame uses up the one-time request.
            if (frame == DemoViewer::Frame::Drawn &&
                (wakesMainThreadAfterFrames_ || wakeAfterNextFrame_.exchange(false))) {
                mainThreadWakeup_.notify();
            }
            return frame == DemoViewer::Frame::Drawn;
        }
        // Came too soon after the last frame: the main thread draws it once it is due.
    }
    // The notice below serves a pending request as well. leftFrame_ is set before it, so that the
    // woken thread finds the flag.
    wakeAfterNextFrame_ = false;
    leftFrame_ = true;
    mainThreadWakeup_.notify();
    return false;
}

// The caller holds mutex_, which guards lastFrame_.
bool VncDisplay::notDueLocked() const {
    // The first frame is always due; the clock is read only where there is a limit to keep.
    return interval_ != Clock::duration::zero() && lastFrame_ != Clock::time_point{} &&
           Clock::now() - lastFrame_ < interval_;
}

DemoViewer::Frame VncDisplay::show() {
    std::lock_guard lock(mutex_);
    return showLocked();
}

DemoViewer::Frame VncDisplay::showLocked() {
    // The updates marked before the cycle starts are the ones it presents.
    statistics_.takeWaitingUpdates(arrivals_);
    const auto began = Clock::now();
    const double processorBefore = measuresProcessorTime_ ? processSeconds() : 0;
    const DemoViewer::Frame frame = viewer_.displayIfNeeded();
    const auto done = Clock::now();
    if (frame == DemoViewer::Frame::Drawn) {
        const double seconds = std::chrono::duration<double>(done - began).count();
        ++totals_.frames;
        totals_.seconds += seconds;
        if (measuresProcessorTime_) {
            totals_.processorSeconds += processSeconds() - processorBefore;
        }
        // The interval runs from the end of a drawn frame. A refused one leaves the time alone, so
        // a new attempt is not held back by it.
        lastFrame_ = done;
        statistics_.figures().recordFrame(seconds);
        statistics_.recordPresented(arrivals_, done);
    } else {
        if (frame == DemoViewer::Frame::Refused) {
            statistics_.figures().recordRefusedFrame();
        }
        // Nothing was presented, so these updates go back to waiting and a later frame can account
        // for them.
        statistics_.giveBackWaitingUpdates(arrivals_);
    }
    arrivals_.clear();
    return frame;
}

VncDisplay::Clock::time_point VncDisplay::nextFrameDue() const {
    std::lock_guard lock(mutex_);
    return lastFrame_ + interval_;
}

VncDisplay::Totals VncDisplay::totals() const {
    std::lock_guard lock(mutex_);
    return totals_;
}
