/*
 * Collects counters and frame times under one mutex and turns them into printable figures. The
 * record methods add to the shared state, figures() takes a consistent copy of it and derives the
 * percentiles, and DemoFigures formats that copy without needing the lock. Rates are worked out
 * from the elapsed time given to figures(), so a copy without it shows them as 0.
 */
#include "examples/Support/DemoStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string DemoFigures::progressLine() const {
    char line[256];
    // snprintf cuts the line to the buffer instead of overrunning it. The casts match %llu on
    // platforms where uint64_t is unsigned long.
    std::snprintf(line, sizeof line,
                  "%5.1f s  %6llu frames (%5.1f/s, %llu refused)  %6llu updates  %7.0f rects/s  %7.1f MP/s  "
                  "frame %.2f ms "
                  "(p99 %.2f)  cursor %llu",
                  seconds, static_cast<unsigned long long>(framesDrawn), framesPerSecond(),
                  static_cast<unsigned long long>(framesRefused),
                  static_cast<unsigned long long>(updatesSent), rectanglesPerSecond(), megapixelsPerSecond(),
                  medianFrameMilliseconds, p99FrameMilliseconds,
                  static_cast<unsigned long long>(cursorUpdates));
    return line;
}

std::string DemoFigures::report() const {
    char text[1024];
    std::snprintf(
        text, sizeof text,
        "ran %.1f s\n"
        "  frames drawn       %llu (%.1f per second)\n"
        "  frames refused     %llu (the library drew nothing)\n"
        "  updates sent       %llu, %llu rectangles (%.0f per second)\n"
        "  pixels sent        %.1f megapixels per second\n"
        "  frame time         median %.2f ms, 99th percentile %.2f ms\n"
        "  cursor updates     %llu\n"
        "  resolution changes %llu\n",
        seconds, static_cast<unsigned long long>(framesDrawn), framesPerSecond(),
        static_cast<unsigned long long>(framesRefused), static_cast<unsigned long long>(updatesSent),
        static_cast<unsigned long long>(rectanglesSent), rectanglesPerSecond(), megapixelsPerSecond(),
        medianFrameMilliseconds, p99FrameMilliseconds, static_cast<unsigned long long>(cursorUpdates),
        static_cast<unsigned long long>(resolutionChanges));
    return text;
}

void DemoStatistics::recordFrame(double seconds) {
    std::lock_guard lock(mutex_);
    ++counts_.framesDrawn;
    // Each time is kept, since exact percentiles cannot be had from a running sum; the list grows
    // by one double per drawn frame.
    frameSeconds_.push_back(seconds);
}

void DemoStatistics::recordRefusedFrame() {
    std::lock_guard lock(mutex_);
    ++counts_.framesRefused;
}

void DemoStatistics::recordUpdate(uint64_t rectangles, uint64_t pixels) {
    std::lock_guard lock(mutex_);
    // One update counts once however many rectangles it carries, and all three counters change
    // under the same lock, so a snapshot never shows an update without its pixels.
    ++counts_.updatesSent;
    counts_.rectanglesSent += rectangles;
    counts_.pixelsSent += pixels;
}

void DemoStatistics::recordCursorUpdate() {
    std::lock_guard lock(mutex_);
    ++counts_.cursorUpdates;
}

void DemoStatistics::recordResolutionChange() {
    std::lock_guard lock(mutex_);
    ++counts_.resolutionChanges;
}

DemoFigures DemoStatistics::figures(double elapsedSeconds) const {
    std::vector<double> samples;
    DemoFigures figures;
    {
        // The lock covers just the copying; the selection work happens afterwards, so recording
        // threads are not held up by it.
        std::lock_guard lock(mutex_);
        samples = frameSeconds_;
        figures = counts_;
    }
    figures.seconds = elapsedSeconds;
    // The first call gets a copy because the samples are needed again; the second may take them
    // over. The times are in seconds, hence the factor of 1000.
    figures.medianFrameMilliseconds = percentile(samples, 0.5) * 1e3;
    figures.p99FrameMilliseconds = percentile(std::move(samples), 0.99) * 1e3;
    return figures;
}

double DemoStatistics::percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    // Nearest rank, counted from 1: with 5 samples, 0.5 gives ceil(2.5) = 3 and so index 2, and
    // 0.99 gives ceil(4.95) = 5 and index 4. A fraction of 0 gives rank 0, which is taken as the
    // smallest sample.
    const double rank = std::ceil(std::clamp(fraction, 0.0, 1.0) * double(samples.size()));
    const size_t index = rank < 1 ? 0 : size_t(rank) - 1;
    // Puts just the wanted element in its sorted place, which is cheaper than a full sort. It
    // reorders the samples, which is why they are taken by value.
    std::nth_element(samples.begin(), samples.begin() + long(index), samples.end());
    return samples[index];
}
