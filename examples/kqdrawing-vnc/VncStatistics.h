#pragma once
// What the viewer tells its user: the demo's figures (frames with their times, updates, rectangles,
// pixels, cursor changes, resolution changes) and, on top, how long a framebuffer update took from
// its arrival on the socket to the frame that shows it being presented. The protocol thread records
// arrivals, the display thread the presents; every operation may be called from any thread. Its
// memory stays the same however many updates a session shows: the latencies are kept as a histogram,
// whose percentiles are within VncLatencyHistogram::kPrecision of the exact ones.

#include "examples/Support/DemoStatistics.h"
#include "examples/kqdrawing-vnc/VncLatencyHistogram.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class VncStatistics {
public:
    using Clock = std::chrono::steady_clock;

    DemoStatistics& figures() { return figures_; }

    // An update has arrived at `arrival`, been handed to the library and marked for display.
    void recordUpdateShown(Clock::time_point arrival);
    // Blocks until `count` updates have been shown since the start, or the time is up; answers
    // whether they were. For a caller that draws only when there is something new to draw.
    bool waitForUpdatesShown(uint64_t count, std::chrono::duration<double> timeout);
    // Blocks until `count` updates have been presented since the start, or the time is up; answers
    // whether they were.
    bool waitForUpdatesPresented(uint64_t count, std::chrono::duration<double> timeout);
    // Called around one display cycle: the updates marked before it began are taken (into the
    // caller's vector, whose capacity the next updates then use), and given back when the cycle
    // drew nothing.
    void takeWaitingUpdates(std::vector<Clock::time_point>& into);
    void recordPresented(const std::vector<Clock::time_point>& arrivals, Clock::time_point presented);
    void giveBackWaitingUpdates(const std::vector<Clock::time_point>& arrivals);
    void recordRefusal();
    // Where the protocol thread's time goes, summed: its processor time inside libvncclient reading
    // and decoding the server's messages, its processor time in the viewer's own work (the hooks,
    // the hand-over of the changed rectangles to the library, the cursor), and how long that work
    // waited besides, mostly for the frame texture while the display thread drew from it.
    void recordProtocolTime(double decodingSeconds, double viewerSeconds, double viewerWaitSeconds);
    double decodingSeconds() const;
    double viewerSeconds() const;
    double viewerWaitSeconds() const;

    // The latency from arrival to present below which `fraction` of the updates presented lie.
    double latencyPercentile(double fraction) const;
    uint64_t updatesPresented() const;

    std::string progressLine(double elapsedSeconds) const;
    std::string report(double elapsedSeconds) const;
    // The most memory the process has held at once, resident.
    static double peakMebibytes();

private:
    DemoStatistics figures_;
    mutable std::mutex mutex_;
    std::condition_variable shown_;
    std::condition_variable presented_;
    uint64_t updatesShown_ = 0;
    uint64_t updatesPresented_ = 0;
    std::vector<Clock::time_point> waiting_;
    VncLatencyHistogram latencies_; // a fixed size however long the session runs
    uint64_t refusals_ = 0;
    double decodingSeconds_ = 0;
    double viewerSeconds_ = 0;
    double viewerWaitSeconds_ = 0;
};
