/*
 * Measures how long updates take from arrival to screen and turns that, with the figures kept in
 * figures_, into a progress line and a closing report. An arrival time enters waiting_ through
 * recordUpdateShown, is taken out by takeWaitingUpdates, and then either becomes a latency in
 * recordPresented or returns through giveBackWaitingUpdates. One mutex guards the waiting list,
 * latencies, counters and time sums, while two condition variables let other threads wait for the
 * shown and presented counts.
 */
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <cstdio>
#include <sys/resource.h>

void VncStatistics::recordUpdateShown(Clock::time_point arrival) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(arrival);
        ++updatesShown_;
    }
    // Notified after the lock is released, so a woken waiter need not block again on the mutex.
    shown_.notify_all();
}

bool VncStatistics::waitForUpdatesShown(uint64_t count, std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex_);
    // The count is a running total, not a number of further updates: if it is already reached this
    // returns true at once, and false means the timeout passed first.
    return shown_.wait_for(lock, timeout, [&] { return updatesShown_ >= count; });
}

bool VncStatistics::waitForUpdatesPresented(uint64_t count, std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex_);
    return presented_.wait_for(lock, timeout, [&] { return updatesPresented_ >= count; });
}

void VncStatistics::takeWaitingUpdates(std::vector<Clock::time_point>& into) {
    std::lock_guard lock(mutex_);
    // Clearing first matters because the swap makes this vector the new waiting list; leftover
    // arrivals would be counted again. The swap also passes its capacity on for reuse.
    into.clear();
    into.swap(waiting_);
}

void VncStatistics::recordPresented(const std::vector<Clock::time_point>& arrivals,
                                    Clock::time_point presented) {
    {
        std::lock_guard lock(mutex_);
        for (const auto arrival : arrivals) {
            // All arrivals share one presentation time: those at 10 ms and 14 ms, presented at 20
            // ms, record 0.010 s and 0.006 s.
            latencies_.record(std::chrono::duration<double>(presented - arrival).count());
        }
        // Raised under the same lock as the latencies, so whoever waits for this count finds their
        // samples already recorded.
        updatesPresented_ += arrivals.size();
    }
    presented_.notify_all();
}

void VncStatistics::giveBackWaitingUpdates(const std::vector<Clock::time_point>& arrivals) {
    std::lock_guard lock(mutex_);
    // Put in front because they were taken before anything now waiting arrived. They keep their
    // original times, so a later presentation measures the whole delay, and updatesShown_ stays as
    // it is because they were counted already.
    waiting_.insert(waiting_.begin(), arrivals.begin(), arrivals.end());
}

void VncStatistics::recordProtocolTime(double decodingSeconds, double viewerSeconds,
                                       double viewerWaitSeconds) {
    std::lock_guard lock(mutex_);
    decodingSeconds_ += decodingSeconds;
    viewerSeconds_ += viewerSeconds;
    viewerWaitSeconds_ += viewerWaitSeconds;
}

double VncStatistics::decodingSeconds() const {
    std::lock_guard lock(mutex_);
    return decodingSeconds_;
}

double VncStatistics::viewerSeconds() const {
    std::lock_guard lock(mutex_);
    return viewerSeconds_;
}

double VncStatistics::viewerWaitSeconds() const {
    std::lock_guard lock(mutex_);
    return viewerWaitSeconds_;
}

double VncStatistics::latencyPercentile(double fraction) const {
    std::lock_guard lock(mutex_);
    return latencies_.percentile(fraction);
}

uint64_t VncStatistics::updatesPresented() const {
    std::lock_guard lock(mutex_);
    return updatesPresented_;
}

void VncStatistics::recordRefusal() {
    std::lock_guard lock(mutex_);
    ++refusals_;
}

std::string VncStatistics::progressLine(double elapsedSeconds) const {
    const DemoFigures f = figures_.figures(elapsedSeconds);
    double median = 0, p99 = 0;
    {
        // One lock covers both percentiles, so they describe the same samples; two calls to
        // latencyPercentile could have a presentation recorded between them.
        std::lock_guard lock(mutex_);
        median = latencies_.percentile(0.5);
        p99 = latencies_.percentile(0.99);
    }
    char line[320];
    std::snprintf(
        line, sizeof line,
        "%5.1f s  %6llu frames (%5.1f/s)  %6llu updates (%5.1f/s)  %7.0f rects/s  %7.1f MP/s  frame "
        "%.2f ms (p99 %.2f)  update to screen %.1f ms (p99 %.1f)",
        f.seconds, static_cast<unsigned long long>(f.framesDrawn), f.framesPerSecond(),
        static_cast<unsigned long long>(f.updatesSent),
        f.seconds > 0 ? double(f.updatesSent) / f.seconds : 0.0, f.rectanglesPerSecond(),
        f.megapixelsPerSecond(), f.medianFrameMilliseconds, f.p99FrameMilliseconds, median * 1e3, p99 * 1e3);
    return line;
}

double VncStatistics::peakMebibytes() {
    // Zeroed so that a failed call yields 0 rather than an indeterminate value.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kibibytes on Linux
}

std::string VncStatistics::report(double elapsedSeconds) const {
    const DemoFigures f = figures_.figures(elapsedSeconds);
    double median = 0, p99 = 0;
    uint64_t presented = 0, refusals = 0;
    {
        std::lock_guard lock(mutex_);
        median = latencies_.percentile(0.5);
        p99 = latencies_.percentile(0.99);
        // Taken from the latencies themselves, so the printed number of updates matches the
        // samples behind the percentiles.
        presented = latencies_.count();
        refusals = refusals_;
    }
    char text[1024];
    std::snprintf(text, sizeof text,
                  "ran %.1f s\n"
                  "  frames drawn       %llu (%.1f per second)\n"
                  "  updates received   %llu (%.1f per second), %llu rectangles (%.0f per second)\n"
                  "  pixels received    %.1f megapixels per second\n"
                  "  frame time         median %.2f ms, 99th percentile %.2f ms\n"
                  "  update to screen   median %.2f ms, 99th percentile %.2f ms (%llu updates)\n"
                  "  cursor updates     %llu\n"
                  "  resolution changes %llu\n"
                  "  refused from server %llu\n"
                  "  peak memory        %.0f MiB\n",
                  f.seconds, static_cast<unsigned long long>(f.framesDrawn), f.framesPerSecond(),
                  static_cast<unsigned long long>(f.updatesSent),
                  f.seconds > 0 ? double(f.updatesSent) / f.seconds : 0.0,
                  static_cast<unsigned long long>(f.rectanglesSent), f.rectanglesPerSecond(),
                  f.megapixelsPerSecond(), f.medianFrameMilliseconds, f.p99FrameMilliseconds, median * 1e3,
                  p99 * 1e3, static_cast<unsigned long long>(presented),
                  static_cast<unsigned long long>(f.cursorUpdates),
                  static_cast<unsigned long long>(f.resolutionChanges),
                  static_cast<unsigned long long>(refusals), peakMebibytes());
    return text;
}
