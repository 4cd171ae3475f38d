#pragma once
// The pixels of one target that must be drawn again: a few disjoint rectangles in whole pixels, row 0
// at the top, or the whole target. Rectangles that meet are merged into the rectangle around them, so
// no pixel is in two of them and a blended pass drawn once per rectangle blends each pixel once; past a
// handful, the two whose merge adds the fewest pixels are merged, so that a frame costs a bounded
// number of draws whatever a host sends.
//
// A value: whoever holds one owns it, and it is used from one thread at a time. Its rectangles live
// inside it, so that a frame's damage is made, copied and kept without touching the heap.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class KQMetalDamage {
public:
    // Half-open: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
    struct Rect {
        std::int64_t x0 = 0;
        std::int64_t y0 = 0;
        std::int64_t x1 = 0;
        std::int64_t y1 = 0;

        bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
        std::int64_t area() const { return isEmpty() ? 0 : (x1 - x0) * (y1 - y0); }
        bool operator==(const Rect&) const = default;
    };

    // More rectangles than this are merged down to it.
    static constexpr std::size_t maximumRects = 16;

    // A pass's scissor rectangles, at most one for each of the damage's rectangles.
    class ScissorRects {
    public:
        const MTLScissorRect* begin() const { return rects_.data(); }
        const MTLScissorRect* end() const { return rects_.data() + count_; }
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        const MTLScissorRect& operator[](std::size_t i) const { return rects_[i]; }
        operator std::span<const MTLScissorRect>() const { return {rects_.data(), count_}; }

    private:
        friend class KQMetalDamage;
        std::array<MTLScissorRect, maximumRects> rects_{};
        std::size_t count_ = 0;
    };

    // No pixels.
    KQMetalDamage() = default;
    static KQMetalDamage whole();

    bool isWhole() const { return whole_; }
    bool isEmpty() const { return !whole_ && rects_.empty(); }
    // Empty for a whole damage, which has no extent of its own.
    std::span<const Rect> rects() const { return {rects_.data(), count_}; }

    void addRect(Rect rect);
    void add(const KQMetalDamage& other);

    // The damage of a pass's target when this is the damage of its source: every target pixel whose
    // filter taps reach a damaged source texel, along each axis on its own. An axis drawn 1:1 copies
    // texel for texel; any other ratio is widened by the filters' reach. Clipped to the target.
    KQMetalDamage mappedThroughPass(NSUInteger sourceWidth, NSUInteger sourceHeight, NSUInteger targetWidth,
                                    NSUInteger targetHeight) const;

    // The rectangles clipped to a target of that size, as scissor rectangles; a whole damage is the
    // one rectangle of the whole target. Empty rectangles are left out.
    ScissorRects scissorRectsForSize(NSUInteger width, NSUInteger height) const;

private:
    void removeAt(std::size_t index);

    bool whole_ = false;
    // One more than kept: a new rectangle joins before the two closest are merged.
    std::array<Rect, maximumRects + 1> rects_{};
    std::size_t count_ = 0;
};
