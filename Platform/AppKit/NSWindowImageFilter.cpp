#include "Platform/AppKit/NSWindowImageFilter.h"

#include <algorithm>
#include <cstring>

NSWindowImageFilter::NSWindowImageFilter(NSUInteger sourceWidth, NSUInteger sourceHeight,
                                         NSUInteger targetWidth, NSUInteger targetHeight, NSUInteger firstX,
                                         NSUInteger firstY, NSUInteger visibleWidth, NSUInteger visibleHeight)
    : x_(makeAxis(sourceWidth, targetWidth, firstX, visibleWidth)),
      y_(makeAxis(sourceHeight, targetHeight, firstY, visibleHeight)) {}

NSWindowImageFilter::Axis NSWindowImageFilter::makeAxis(NSUInteger sourceExtent, NSUInteger targetExtent,
                                                        NSUInteger first, NSUInteger count) {
    constexpr std::uint64_t one = std::uint64_t(1) << kWeightBits;
    const std::uint64_t s = sourceExtent;
    const std::uint64_t t = targetExtent;
    Axis axis;
    axis.copies = s == t;
    axis.tapStart.reserve(count + 1);
    axis.tapStart.push_back(0);
    auto tap = [&axis](std::uint64_t index, std::uint64_t weight) {
        if (weight != 0) {
            axis.index.push_back(NSUInteger(index));
            axis.weight.push_back(std::uint32_t(weight));
        }
    };
    for (std::uint64_t pixel = first; pixel < first + count; ++pixel) {
        if (s == t) {
            tap(pixel, one);
        } else if (s > t) {
            // The pixel covers source [pixel s / t, (pixel + 1) s / t). Counted in t-ths of a source
            // pixel that is [pixel s, (pixel + 1) s), and source pixel i covers [i t, (i + 1) t): each
            // source pixel weighs its overlap, all in integers.
            const std::uint64_t lo = pixel * s;
            const std::uint64_t hi = lo + s;
            std::uint64_t covered = 0;
            std::uint64_t previous = 0;
            for (std::uint64_t i = lo / t; i * t < hi; ++i) {
                covered += std::min(hi, (i + 1) * t) - std::max(lo, i * t);
                // Rounded as a running total, so that the weights sum to exactly one.
                const std::uint64_t upTo = (covered * one + s / 2) / s;
                tap(i, upTo - previous);
                previous = upTo;
            }
        } else {
            // The pixel's centre in source pixels, centres at whole numbers:
            // (pixel + 1/2) s / t - 1/2 = ((2 pixel + 1) s - t) / 2t, at least -1/2.
            const std::int64_t numerator = std::int64_t((2 * pixel + 1) * s) - std::int64_t(t);
            const std::int64_t denominator = std::int64_t(2 * t);
            const std::int64_t below = numerator >= 0 ? numerator / denominator : -1;
            const auto fraction = std::uint64_t(numerator - below * denominator);
            const std::uint64_t weightAbove = (fraction * one + t) / std::uint64_t(denominator);
            // Clamped to the edge pixels, as a texture's edge clamps.
            const std::uint64_t a = below < 0 ? 0 : std::uint64_t(below);
            const std::uint64_t b = std::min(std::uint64_t(below + 1), s - 1);
            if (a == b) {
                tap(a, one);
            } else {
                tap(a, one - weightAbove);
                tap(b, weightAbove);
            }
        }
        axis.tapStart.push_back(std::uint32_t(axis.index.size()));
    }
    return axis;
}

void NSWindowImageFilter::filterRows(const std::uint8_t* source, NSUInteger sourceBytesPerRow,
                                     NSUInteger firstRow, NSUInteger rowCount, std::uint8_t* target,
                                     NSUInteger targetBytesPerRow, std::uint32_t* scratch) const {
    const NSUInteger width = x_.tapStart.size() - 1;
    const NSUInteger values = width * 4;
    // A source row filtered along x keeps kRowBits of fraction: a loss below a 200th of a level, and
    // the sums of a target row's taps then stay within 32 bits (255 << (kWeightBits + kRowBits)).
    constexpr unsigned kRowBits = 7;
    constexpr unsigned kDropBits = kWeightBits - kRowBits;
    // The two source rows filtered last: consecutive target rows share rows, two at a time when
    // enlarging and at the seams of a reduction.
    struct FilteredRow {
        NSUInteger index = NSUInteger(-1);
        std::uint32_t* values = nullptr;
    };
    FilteredRow rows[2] = {{NSUInteger(-1), scratch}, {NSUInteger(-1), scratch + values}};
    std::uint32_t* const sums = scratch + 2 * values;
    unsigned older = 0;
    auto filtered = [&](NSUInteger index) -> const std::uint32_t* {
        for (const FilteredRow& row : rows) {
            if (row.index == index) {
                return row.values;
            }
        }
        FilteredRow& row = rows[older];
        older ^= 1u;
        row.index = index;
        std::uint32_t* out = row.values;
        const std::uint8_t* in = source + index * sourceBytesPerRow;
        if (x_.copies) {
            in += x_.index[0] * 4;
            for (NSUInteger v = 0; v < values; ++v) {
                out[v] = std::uint32_t(in[v]) << kRowBits;
            }
            return out;
        }
        for (NSUInteger i = 0; i < width; ++i) {
            std::uint32_t sum[4] = {1u << (kDropBits - 1), 1u << (kDropBits - 1), 1u << (kDropBits - 1),
                                    1u << (kDropBits - 1)};
            for (std::uint32_t k = x_.tapStart[i]; k < x_.tapStart[i + 1]; ++k) {
                const std::uint8_t* texel = in + x_.index[k] * 4;
                const std::uint32_t w = x_.weight[k];
                for (int c = 0; c < 4; ++c) {
                    sum[c] += w * texel[c];
                }
            }
            for (int c = 0; c < 4; ++c) {
                out[i * 4 + c] = sum[c] >> kDropBits;
            }
        }
        return out;
    };

    for (NSUInteger r = 0; r < rowCount; ++r) {
        const NSUInteger y = firstRow + r;
        std::uint8_t* out = target + r * targetBytesPerRow;
        const std::uint32_t begin = y_.tapStart[y];
        const std::uint32_t end = y_.tapStart[y + 1];
        // A row of one tap has weight one: the row filtered along x is the answer.
        if (end - begin == 1) {
            const NSUInteger index = y_.index[begin];
            if (x_.copies) {
                std::memcpy(out, source + index * sourceBytesPerRow + x_.index[0] * 4, values);
                continue;
            }
            const std::uint32_t* row = filtered(index);
            for (NSUInteger v = 0; v < values; ++v) {
                out[v] = std::uint8_t((row[v] + (1u << (kRowBits - 1))) >> kRowBits);
            }
            continue;
        }
        constexpr unsigned bits = kWeightBits + kRowBits;
        std::fill(sums, sums + values, 1u << (bits - 1));
        for (std::uint32_t k = begin; k < end; ++k) {
            const std::uint32_t* row = filtered(y_.index[k]);
            const std::uint32_t w = y_.weight[k];
            for (NSUInteger v = 0; v < values; ++v) {
                sums[v] += w * row[v];
            }
        }
        for (NSUInteger v = 0; v < values; ++v) {
            out[v] = std::uint8_t(sums[v] >> bits);
        }
    }
}
