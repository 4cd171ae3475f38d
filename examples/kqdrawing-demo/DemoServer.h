#pragma once
// The host thread that plays the remote computer: it runs the synthetic desktop, and sends the
// renderer controller only the rectangles that changed, the cursor image whenever its shape or
// place changes, and redraw requests for what it touched. Every so often the remote screen changes
// resolution, which the image-buffer processor announces.
//
// Owned by the demo's main thread, which starts and stops it; setPointer may be called from any
// thread.

#include "examples/Support/DemoDesktop.h"
#include "examples/Support/DemoStatistics.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class DemoViewer;
class NSImage;

class DemoServer {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        double fps = 60;
        // Seconds between resolution changes; the screen alternates between the size asked for
        // and a smaller one.
        double resolutionInterval = 4;
        // Seconds since midnight for the clock; the local time when not given.
        std::function<int()> clock;
    };

    DemoServer(DemoViewer& viewer, DemoStatistics& statistics, const Options& options);
    ~DemoServer();

    void start();
    // Stops the thread after its current tick (a wait for the next one ends at once) and waits for it.
    void stop();
    // Empty while the thread runs well; otherwise why it stopped by itself, in words (it ran out of
    // memory for the remote screen, say). Any thread.
    std::string failure() const;

    // The user's pointer as a fraction of the shown image (0..1 from the top-left), or none.
    void setPointer(std::optional<std::pair<double, double>> fraction);
    // Runs one tick on the calling thread, for a server that is not started (tests, snapshots).
    void tick(double seconds);
    // The cursor's rectangle in buffer pixels (origin top-left) as last sent, and the screen.
    DemoRect lastCursorRect() const { return lastCursorRect_; }
    const DemoDesktop& desktop() const { return desktop_; }

private:
    void run();
    std::shared_ptr<NSImage> cursorImage(DemoCursorShape shape, int scale);

    DemoViewer& viewer_;
    DemoStatistics& statistics_;
    Options options_;
    DemoDesktop desktop_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    // Wakes the thread's wait for its next tick when it is asked to stop.
    std::mutex wakeLock_;
    std::condition_variable wake_;
    mutable std::mutex failureLock_;
    std::string failure_;

    std::mutex pointerLock_;
    std::optional<std::pair<double, double>> pointer_;

    double nextResolutionChange_;
    bool small_ = false;
    std::map<std::pair<DemoCursorShape, int>, std::shared_ptr<NSImage>> cursors_;
    std::shared_ptr<NSImage> lastCursor_;
    DemoRect lastCursorRect_;
};
