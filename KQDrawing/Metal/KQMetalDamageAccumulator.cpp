/*
 * Gathers changes between frames and turns them into the pixels the next frame must draw again.
 * The add functions only record, under the lock; beginFrame takes the record, maps the source
 * damage with the lock released, and finishFrame then adds marks and cursor and widens the result
 * by the frames the drawable missed. framePresented feeds that history, so it must be called once
 * for each presented frame, in present order, because drawable ages count back through it.
 */
#include "KQDrawing/Metal/KQMetalDamageAccumulator.h"

#include <algorithm>
#include <cmath>

namespace {

// A rectangle as whole pixels, rounded outwards; one that is not finite could be anywhere, so it
// stands for everything.
KQMetalDamage::Rect pixelRect(double x0, double y0, double x1, double y1) {
    // Far beyond any texture; keeps the conversions defined.
    constexpr double kLimit = 1e9;
    // Tested before clamping, because std::clamp returns a NaN unchanged and casting that to an
    // integer is undefined.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        constexpr auto kAll = static_cast<std::int64_t>(kLimit);
        return KQMetalDamage::Rect{-kAll, -kAll, kAll, kAll};
    }
    // The corners may come in either order. A span of 10.2 to 19.5 becomes 10 to 20.
    return KQMetalDamage::Rect{
        static_cast<std::int64_t>(std::clamp(std::floor(std::min(x0, x1)), -kLimit, kLimit)),
        static_cast<std::int64_t>(std::clamp(std::floor(std::min(y0, y1)), -kLimit, kLimit)),
        static_cast<std::int64_t>(std::clamp(std::ceil(std::max(x0, x1)), -kLimit, kLimit)),
        static_cast<std::int64_t>(std::clamp(std::ceil(std::max(y0, y1)), -kLimit, kLimit))};
}

} // namespace

void KQMetalDamageAccumulator::addSourceRect(CGRect rect) {
    const KQMetalDamage::Rect pixels =
        pixelRect(CGRectGetMinX(rect), CGRectGetMinY(rect), CGRectGetMaxX(rect), CGRectGetMaxY(rect));
    std::lock_guard guard(lock_);
    source_.addRect(pixels);
}

void KQMetalDamageAccumulator::addViewRect(CGRect rect) {
    std::lock_guard guard(lock_);
    // Kept in view points, since the bounds and drawable size that turn them into pixels are known
    // only when a frame begins.
    if (marks_.size() < maximumMarks) {
        marks_.push_back(rect);
        return;
    }
    double x0 = CGRectGetMinX(rect), y0 = CGRectGetMinY(rect);
    double x1 = CGRectGetMaxX(rect), y1 = CGRectGetMaxY(rect);
    for (const CGRect& mark : marks_) {
        x0 = std::min(x0, CGRectGetMinX(mark));
        y0 = std::min(y0, CGRectGetMinY(mark));
        x1 = std::max(x1, CGRectGetMaxX(mark));
        y1 = std::max(y1, CGRectGetMaxY(mark));
    }
    // The 65th mark folds all into one, so the list restarts at a single entry.
    marks_.assign(1, CGRectMake(x0, y0, x1 - x0, y1 - y0));
}

void KQMetalDamageAccumulator::addCursorChange() {
    std::lock_guard guard(lock_);
    // Needed when the cursor's rectangle stays equal, which the comparison in finishFrame would
    // take for no change.
    cursorChanged_ = true;
}

void KQMetalDamageAccumulator::invalidate() {
    std::lock_guard guard(lock_);
    invalid_ = true;
}

KQMetalDamageAccumulator::Frame
KQMetalDamageAccumulator::finishFrame(const FrameKey& key, const KQMetalDamage& source,
                                      const KQMetalDamage& fromSource, const std::vector<CGRect>& marks,
                                      CGRect viewBounds, KQMetalDamage::Rect cursorRect, bool cursorChanged,
                                      NSUInteger drawableAge) {
    // Changes recorded since beginFrame released the lock stay for the following frame.
    std::lock_guard guard(lock_);
    Frame frame;
    frame.source = source;
    frame.frame = fromSource;
    const bool whole = frame.frame.isWhole();
    if (!whole) {
        // Marks are in the view's points, y up; the drawable covers the view's bounds in pixels, row
        // 0 at the top.
        const CGRect bounds = CGRectStandardize(viewBounds);
        const double width = bounds.size.width;
        const double height = bounds.size.height;
        if (!marks.empty() && !(width > 0.0 && height > 0.0)) {
            frame.frame = KQMetalDamage::whole();
        } else {
            const double sx = static_cast<double>(key.drawableWidth) / width;
            const double sy = static_cast<double>(key.drawableHeight) / height;
            for (const CGRect& mark : marks) {
                // The y axis flips here: in a view 100 points high drawn 200 pixels high, a mark
                // from y 10 to 20 covers rows 160 to 180, then 159 to 181 with the margin below.
                KQMetalDamage::Rect pixels = pixelRect((CGRectGetMinX(mark) - bounds.origin.x) * sx,
                                                       (CGRectGetMaxY(bounds) - CGRectGetMaxY(mark)) * sy,
                                                       (CGRectGetMaxX(mark) - bounds.origin.x) * sx,
                                                       (CGRectGetMaxY(bounds) - CGRectGetMinY(mark)) * sy);
                pixels.x0 -= 1;
                pixels.y0 -= 1;
                pixels.x1 += 1;
                pixels.y1 += 1;
                // The whole view marked is a host asking for the whole frame, as after a change it
                // cannot name: every pass runs again over everything.
                if (pixels.x0 <= 0 && pixels.y0 <= 0 &&
                    pixels.x1 >= static_cast<std::int64_t>(key.drawableWidth) &&
                    pixels.y1 >= static_cast<std::int64_t>(key.drawableHeight)) {
                    frame.source = KQMetalDamage::whole();
                    frame.frame = KQMetalDamage::whole();
                    break;
                }
                frame.frame.addRect(pixels);
            }
        }
        if (cursorChanged || !(cursorRect == lastCursorRect_)) {
            // The old place must be drawn again to erase the cursor there; an empty rectangle adds
            // nothing.
            frame.frame.addRect(lastCursorRect_);
            frame.frame.addRect(cursorRect);
        }
    }
    // Recorded even for a whole frame, and before it is presented, so a frame that never reaches
    // its drawable calls for invalidate().
    lastCursorRect_ = cursorRect;
    key_ = key;

    frame.drawable = frame.frame;
    if (!frame.drawable.isWhole()) {
        // Age 0 is tested first because the unsigned subtraction would wrap. Age 3 needs two
        // earlier frames, so with one recorded everything is drawn.
        if (drawableAge == 0 || drawableAge - 1 > presentedCount_) {
            frame.drawable = KQMetalDamage::whole();
        } else {
            for (NSUInteger i = 0; i + 1 < drawableAge; ++i) {
                // Walks back from the newest: with newest_ 0 and age 3 it reads slots 0 and 3.
                // Adding historyLength keeps the unsigned index from wrapping.
                frame.drawable.add(presented_[(newest_ + historyLength - i) % historyLength]);
            }
        }
    }
    return frame;
}

void KQMetalDamageAccumulator::framePresented(const KQMetalDamage& frameDamage) {
    std::lock_guard guard(lock_);
    newest_ = (newest_ + 1) % historyLength;
    presented_[newest_] = frameDamage;
    presentedCount_ = std::min(presentedCount_ + 1, historyLength);
}
