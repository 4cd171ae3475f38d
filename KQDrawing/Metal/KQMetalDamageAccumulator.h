#pragma once
// What each of a view's drawables is missing. Between frames it gathers what changed: the frame
// texture's rectangles that updates copied, the view rectangles the host marked, and whether the cursor
// was handed over again. Each frame then turns them into the frame's own damage (what differs from the
// frame presented before it) and, from the frames presented since, the damage of the drawable it draws
// into: a drawable of age n (it holds the frame presented n presents ago) misses the damage of the
// n - 1 frames after that one and of this one. A drawable of unknown age, or a frame drawn another way
// than the last (another drawable size, scale factor, pipeline or frame texture), takes everything; so
// does a mark of the whole view, which runs every pass again as well.
//
// Owned by the renderer controller. Updates, marks and cursor changes come from the host's threads and
// frames from the drawing thread: everything is behind the accumulator's own lock, which is taken last
// and never held while anything else is called.

#include "KQDrawing/Metal/KQMetalDamage.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <array>
#include <mutex>
#include <vector>

class KQMetalDamageAccumulator {
public:
    // How a frame is drawn; two frames drawn the same way can be pieced together from damage.
    struct FrameKey {
        NSUInteger drawableWidth = 0;
        NSUInteger drawableHeight = 0;
        const void* pipeline = nullptr;
        NSUInteger textureGeneration = 0;
        bool operator==(const FrameKey&) const = default;
    };

    // What one frame draws, for the renderers and the present.
    struct Frame {
        KQMetalDamage source;   // frame-texture pixels changed since the last frame
        KQMetalDamage frame;    // drawable pixels that differ from the frame presented before
        KQMetalDamage drawable; // drawable pixels this drawable must be drawn over
    };

    // An update copied this rectangle of the frame texture (buffer pixels, row 0 at the top).
    void addSourceRect(CGRect rect);
    // The host marked this rectangle of the view (view points, y growing upward).
    void addViewRect(CGRect rect);
    // The cursor was handed over again (even an equal one at the same place).
    void addCursorChange();
    // The next frame draws everything: the last one may not have reached its drawable.
    void invalidate();

    // Starts a frame. targetDamageForSource maps the frame texture's damage to the drawable; the
    // view's bounds map its marks; cursorRect is where the cursor is drawn this frame (empty without
    // one); drawableAge is the drawable's (0 unknown).
    template <typename SourceToTarget>
    Frame beginFrame(const FrameKey& key, CGRect viewBounds, KQMetalDamage::Rect cursorRect,
                     NSUInteger drawableAge, const SourceToTarget& targetDamageForSource) {
        KQMetalDamage source;
        bool cursorChanged = false;
        bool whole = false;
        {
            std::lock_guard guard(lock_);
            source = source_;
            source_ = KQMetalDamage();
            // Traded rather than moved, so that both keep their room and a steady frame allocates none.
            frameMarks_.clear();
            frameMarks_.swap(marks_);
            cursorChanged = cursorChanged_;
            cursorChanged_ = false;
            whole = invalid_ || !(key == key_);
            invalid_ = false;
        }
        // Mapped outside the lock: it asks the pipeline.
        KQMetalDamage fromSource = whole ? KQMetalDamage::whole() : targetDamageForSource(source);
        return finishFrame(key, whole ? KQMetalDamage::whole() : source, fromSource, frameMarks_, viewBounds,
                           cursorRect, cursorChanged, drawableAge);
    }
    // The frame reached its drawable and the drawable was presented.
    void framePresented(const KQMetalDamage& frameDamage);

    // Frames kept for drawables that missed some: more than a view keeps drawables.
    static constexpr std::size_t historyLength = 4;
    // Marks kept one by one between frames; past this they are kept as the rectangle around them.
    static constexpr std::size_t maximumMarks = 64;

private:
    Frame finishFrame(const FrameKey& key, const KQMetalDamage& source, const KQMetalDamage& fromSource,
                      const std::vector<CGRect>& marks, CGRect viewBounds, KQMetalDamage::Rect cursorRect,
                      bool cursorChanged, NSUInteger drawableAge);

    std::mutex lock_;
    KQMetalDamage source_;
    std::vector<CGRect> marks_;
    std::vector<CGRect> frameMarks_; // the marks of the frame being begun; the drawing thread's own
    bool cursorChanged_ = false;
    bool invalid_ = true;
    FrameKey key_;
    KQMetalDamage::Rect lastCursorRect_;
    std::array<KQMetalDamage, historyLength> presented_; // a ring: the newest at newest_
    std::size_t newest_ = 0;
    std::size_t presentedCount_ = 0;
};
