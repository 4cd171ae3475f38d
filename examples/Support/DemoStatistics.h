#pragma once
// What the demo tells its user: frames drawn with their times, frames the library refused, updates and
// rectangles sent, pixels moved and cursor changes. The server thread and the display thread record into one
// instance; every operation may be called from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct DemoFigures {
    uint64_t framesDrawn = 0;
    uint64_t framesRefused = 0; // display cycles in which the library drew nothing for a marked view
    uint64_t updatesSent = 0;   // frame updates, each one or more rectangles
    uint64_t rectanglesSent = 0;
    uint64_t pixelsSent = 0;
    uint64_t cursorUpdates = 0;
    uint64_t resolutionChanges = 0;
    double seconds = 0;
    double medianFrameMilliseconds = 0;
    double p99FrameMilliseconds = 0;

    double framesPerSecond() const { return seconds > 0 ? framesDrawn / seconds : 0; }
    double rectanglesPerSecond() const { return seconds > 0 ? rectanglesSent / seconds : 0; }
    double megapixelsPerSecond() const { return seconds > 0 ? pixelsSent / seconds / 1e6 : 0; }
    // One line while running, a few at the end.
    std::string progressLine() const;
    std::string report() const;
};

class DemoStatistics {
public:
    void recordFrame(double seconds);
    void recordRefusedFrame();
    void recordUpdate(uint64_t rectangles, uint64_t pixels);
    void recordCursorUpdate();
    void recordResolutionChange();
    // Figures over everything recorded, for a run of the given length.
    DemoFigures figures(double elapsedSeconds) const;

    // The value below which the given fraction of the samples lies, by nearest rank; 0 for none.
    static double percentile(std::vector<double> samples, double fraction);

private:
    mutable std::mutex mutex_;
    std::vector<double> frameSeconds_;
    DemoFigures counts_;
};
