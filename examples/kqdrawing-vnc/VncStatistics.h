#pragma once
// What the viewer tells its user: the demo's figures (frames with their times, updates, rectangles,
// pixels, cursor changes, resolution changes) and, on top, how long a framebuffer update took from
// its arrival on the socket to the frame that shows it being presented. The protocol thread records
// arrivals, the display thread the presents; every operation may be called from any thread.

#include "examples/Support/DemoStatistics.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class VncStatistics {
public:
    using Clock = std::chrono::steady_clock;

    DemoStatistics& figures() { return figures_; }

    // An update has arrived at `arrival`, been handed to the library and marked for display.
    void recordUpdateShown(Clock::time_point arrival);
    // Called by the display thread around one display cycle: the updates marked before it began
    // are taken, and given back when the cycle drew nothing.
    std::vector<Clock::time_point> takeWaitingUpdates();
    void recordPresented(const std::vector<Clock::time_point>& arrivals, Clock::time_point presented);
    void giveBackWaitingUpdates(const std::vector<Clock::time_point>& arrivals);
    void recordRefusal();

    std::string progressLine(double elapsedSeconds) const;
    std::string report(double elapsedSeconds) const;
    // The most memory the process has held at once, resident.
    static double peakMebibytes();

private:
    DemoStatistics figures_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> waiting_;
    std::vector<double> latencySeconds_;
    uint64_t refusals_ = 0;
};
