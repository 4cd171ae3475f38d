/*
 * Plays a remote computer for the viewer. A paced thread calls tick, which changes resolution when
 * due, applies the latest pointer, advances the desktop, uploads the changed rectangles, sends the
 * cursor if it differs, and then asks for redraws. Pixels change under the viewer's buffer lock;
 * the pointer, the failure text and the stop signal each have their own lock, as other threads
 * reach them. The remaining state has no lock and belongs to whichever thread runs tick.
 */
#include "examples/kqdrawing-demo/DemoServer.h"

#include "KQDrawing/KQDrawingGeometry.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoOptions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <new>

namespace {

int secondsSinceMidnight() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

CGRect cgRect(const DemoRect& r) {
    return CGRectMake(r.x, r.y, r.width, r.height);
}

} // namespace

DemoServer::DemoServer(DemoViewer& viewer, DemoStatistics& statistics, const Options& options)
    : viewer_(viewer), statistics_(statistics), options_(options), desktop_(options.width, options.height),
      nextResolutionChange_(options.resolutionInterval) {
    // A rate outside the demo's range would make the period overflow the clock, or never come.
    options_.fps = options.fps >= DemoOptions::kMinFps ? std::min(options.fps, DemoOptions::kMaxFps)
                                                       : DemoOptions::kMinFps;
    // Announced before the first tick; after this only a resolution change sets the size again.
    viewer_.processor()->setSize(CGSizeMake(desktop_.width(), desktop_.height()));
}

DemoServer::~DemoServer() {
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // first.
    stop();
}

void DemoServer::start() {
    // Set before the thread exists, since run tests it at once and would otherwise return without
    // a tick.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void DemoServer::stop() {
    {
        // The flag changes under the lock so that it can't slip between the waiter's test and its
        // sleep; the notification would then be lost and stop would wait out the period.
        std::lock_guard lock(wakeLock_);
        running_ = false;
    }
    wake_.notify_all();
    // False when the thread never started or was already joined, which makes a repeated stop
    // harmless.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DemoServer::setPointer(std::optional<std::pair<double, double>> fraction) {
    std::lock_guard lock(pointerLock_);
    pointer_ = fraction;
}

std::string DemoServer::failure() const {
    std::lock_guard lock(failureLock_);
    return failure_;
}

void DemoServer::run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.fps));
    auto next = start;
    try {
        while (running_) {
            tick(std::chrono::duration<double>(Clock::now() - start).count());
            // Counts from the previous deadline, so a tick's own time doesn't stretch the period:
            // with 20 ms periods, a 5 ms tick is followed by a 15 ms wait.
            next += period;
            const auto now = Clock::now();
            if (next < now) {
                next = now; // fell behind: do not try to catch up with a burst
            }
            std::unique_lock lock(wakeLock_);
            wake_.wait_until(lock, next, [this] { return !running_; });
        }
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(failureLock_);
        failure_ = "not enough memory for a " + std::to_string(desktop_.width()) + " x " +
                   std::to_string(desktop_.height()) + " remote screen";
    }
    running_ = false;
}

std::shared_ptr<NSImage> DemoServer::cursorImage(DemoCursorShape shape, int scale) {
    // The first request for a shape and scale inserts null, filled below. Later requests return
    // the same pointer, which lets tick detect a changed cursor by comparing pointers.
    auto& image = cursors_[{shape, scale}];
    if (!image) {
        // The remote computer draws its cursor at its own UI scale and hands the pixels as they are:
        // the image's size is its pixel size, and the cursor rectangle says where they go.
        const DemoCursorImage pixels = DemoCursorShapes::make(shape, scale);
        image = NSImage::imageWithRGBAPixels(pixels.rgba.data(), NSUInteger(pixels.pixelsWide),
                                             NSUInteger(pixels.pixelsHigh), 0,
                                             CGSizeMake(pixels.pixelsWide, pixels.pixelsHigh));
    }
    return image;
}

void DemoServer::tick(double seconds) {
    KQMetalRendering& renderer = *viewer_.renderer();
    if (options_.resolutionInterval > 0 && seconds >= nextResolutionChange_) {
        // Counts from this tick rather than the missed deadline: a change made at 4.5 s with an
        // interval of 4 is followed by one at 8.5 s.
        nextResolutionChange_ = seconds + options_.resolutionInterval;
        small_ = !small_;
        // 1280 x 800 becomes 960 x 600; the lower bound matters for a side of 1, where 1 * 3 / 4
        // is 0.
        const int width = small_ ? std::max(1, options_.width * 3 / 4) : options_.width;
        const int height = small_ ? std::max(1, options_.height * 3 / 4) : options_.height;
        {
            std::lock_guard lock(viewer_.bufferLock());
            desktop_.resize(width, height);
        }
        viewer_.processor()->setSize(CGSizeMake(width, height));
        statistics_.recordResolutionChange();
        // Null matches no cached image, so this tick sends the cursor again even if it hasn't
        // moved: its frame depends on the screen's size.
        lastCursor_.reset();
    }

    std::optional<std::pair<double, double>> pointer;
    {
        // Copied out so that this lock is released before the buffer lock is taken.
        std::lock_guard lock(pointerLock_);
        pointer = pointer_;
    }
    std::vector<DemoRect> changed;
    {
        std::lock_guard lock(viewer_.bufferLock());
        if (pointer) {
            desktop_.setPointer(
                std::pair{pointer->first * desktop_.width(), pointer->second * desktop_.height()});
        } else {
            desktop_.setPointer(std::nullopt);
        }
        changed = desktop_.advance(seconds, options_.clock ? options_.clock() : secondsSinceMidnight());
    }

    // The buffer is only read between the lock and unlock callbacks, which take the same lock.
    const DemoImage& image = desktop_.image();
    const CGSize size = CGSizeMake(image.width, image.height);
    uint64_t pixels = 0;
    for (const DemoRect& rect : changed) {
        renderer.updateTextureInFrame(cgRect(rect), image.pixels.data(), size, image.bytesPerRow(), 32);
        pixels += uint64_t(rect.area());
    }
    if (!changed.empty()) {
        statistics_.recordUpdate(changed.size(), pixels);
    }

    // The cursor, placed in frame-image pixels with the origin at the bottom-left.
    const int scale = desktop_.uiScale();
    const auto cursor = cursorImage(desktop_.cursorShape(), scale);
    const auto [hotX, hotY] = DemoCursorShapes::hotSpot(desktop_.cursorShape());
    const CGPoint hotSpot = CGPointMake(hotX * scale, hotY * scale);
    // The image's top-left corner on a whole buffer pixel, so that its pixels stay sharp.
    const CGPoint cursorAt = CGPointMake(std::round(desktop_.cursorX() - hotSpot.x) + hotSpot.x,
                                         std::round(desktop_.cursorY() - hotSpot.y) + hotSpot.y);
    // The corner is already whole, so the casts lose nothing: pointer x 100.4 with a scaled hot
    // spot of 6 gives round(94.4) = 94. It can be negative near an edge, hence the clipping below.
    const DemoRect cursorRect{int(cursorAt.x - hotSpot.x), int(cursorAt.y - hotSpot.y),
                              int(cursor->size().width), int(cursor->size().height)};
    std::vector<DemoRect> marks = changed;
    if (cursor != lastCursor_ || cursorRect != lastCursorRect_) {
        renderer.updateCursorTextureForImage(
            cursor, KQCursorFrameForPointer(cursorAt, hotSpot, cursor->size(), size));
        statistics_.recordCursorUpdate();
        // The old place is redrawn to remove the cursor there, the new one to show it.
        DemoAddDirtyRect(marks, lastCursorRect_.intersection(image.bounds()));
        DemoAddDirtyRect(marks, cursorRect.intersection(image.bounds()));
        lastCursor_ = cursor;
        lastCursorRect_ = cursorRect;
    }
    // Requested last, so a redraw that follows finds the new texture and cursor already handed
    // over.
    for (const DemoRect& rect : marks) {
        renderer.setNeedsDisplayInRect(viewer_.viewRectForBufferRect(cgRect(rect), size));
    }
}
