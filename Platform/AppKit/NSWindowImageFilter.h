#pragma once
// Resamples a source of 4-byte pixels over a rectangle of the window image whose pixel size differs
// from the source's. Each axis is filtered on its own: a reduction averages the source over each
// target pixel's footprint (box, exact area weights), an enlargement interpolates between the two
// source pixels nearest the target pixel's centre (bilinear, edges clamped), and an axis of equal
// sizes copies. So no source pixel is dropped, and none stands in for its neighbours. The four bytes
// of a pixel are filtered alike and alone: none of them weighs the others.
//
// Private to the layer: made by the window for one composite, with its image locked; filterRows may
// then run from several threads at once on rows of their own.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <cstdint>
#include <vector>

class NSWindowImageFilter {
public:
    // Larger extents, source or target, are not filtered: their weights would overflow the integer
    // arithmetic that keeps them exact.
    static constexpr NSUInteger maximumExtent = NSUInteger(1) << 31;

    // A source of sourceWidth x sourceHeight pixels spread over targetWidth x targetHeight pixels, of
    // which visibleWidth x visibleHeight from target pixel (firstX, firstY) on are written. Every
    // extent is at least 1 and at most maximumExtent, and the visible part lies inside the target.
    NSWindowImageFilter(NSUInteger sourceWidth, NSUInteger sourceHeight, NSUInteger targetWidth,
                        NSUInteger targetHeight, NSUInteger firstX, NSUInteger firstY,
                        NSUInteger visibleWidth, NSUInteger visibleHeight);

    // Writes visible rows firstRow .. firstRow + rowCount - 1 (counted from the visible part's top) to
    // target, the visible part's top-left pixel, rows targetBytesPerRow apart. source is the source's
    // top-left pixel, rows sourceBytesPerRow apart. scratch holds scratchValues() values of the
    // caller's, one block for each thread filtering at once: filtering allocates nothing, so that
    // running out of memory is met before any band starts, never on a worker thread.
    void filterRows(const std::uint8_t* source, NSUInteger sourceBytesPerRow, NSUInteger firstRow,
                    NSUInteger rowCount, std::uint8_t* target, NSUInteger targetBytesPerRow,
                    std::uint32_t* scratch) const;
    NSUInteger scratchValues() const { return 3 * 4 * (x_.tapStart.size() - 1); }

private:
    // Weights are fixed point with this many fraction bits; a target pixel's weights sum to exactly
    // one, so flat areas stay exactly flat.
    static constexpr unsigned kWeightBits = 14;

    // The taps of one axis: written pixel i takes source pixels index[tapStart[i] .. tapStart[i + 1])
    // with the weights beside them.
    struct Axis {
        std::vector<std::uint32_t> tapStart;
        std::vector<NSUInteger> index;
        std::vector<std::uint32_t> weight;
        bool copies = false; // one tap of weight one on consecutive source pixels
    };
    static Axis makeAxis(NSUInteger sourceExtent, NSUInteger targetExtent, NSUInteger first,
                         NSUInteger count);

    Axis x_;
    Axis y_;
};
