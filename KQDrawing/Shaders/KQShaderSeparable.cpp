#include "KQDrawing/Shaders/KQShaderSeparable.h"

#include "KQDrawing/Shaders/KQShaderAllocation.h"
#include "KQDrawing/Shaders/KQShaderFixedMath.h"
#include "KQDrawing/Shaders/KQShaderFixedSteps128.h"
#include "KQDrawing/Shaders/KQShaderFixedWide.h"
#include "KQDrawing/Shaders/KQShaderFixedWide512.h"
#include "KQDrawing/Shaders/KQShaderRowWindows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

using namespace KQShaderFixedMath;

// Most taps along an axis this filter takes; beyond them (reductions below about 0.4) the filter that
// combines rows first does the work.
constexpr int32_t kMostTaps = 16;
// Texels past a row's end that a pixel's taps may reach read a copy of the row's last texels followed
// by its last one repeated, as clamping to the edge would give.
constexpr int32_t kEdgeTexels = kMostTaps;
// Source rows kept per thread: a span reads at most kMostTaps of them, and a row of the target is cut
// into at most two spans of kSpanPixels on a 3840-pixel target, so a band's rows of both spans fit.
constexpr size_t kKeptRows = 2 * kMostTaps;

// One source row filtered along x for one span: four values per target pixel, and the smallest and
// largest byte of each channel among the pixel's near texels. One pixel more than the span holds, so
// that two pixels can always be read at once.
struct KeptRow {
    uint64_t draw = 0;
    const uint8_t* bytes = nullptr;
    const KQShaderTaps* table = nullptr;
    uint64_t fill = 0;
    int32_t row = -1;
    uint32_t first = 0;
    uint32_t count = 0;
    uint64_t used = 0; // the span that last read it
    std::vector<int16_t> values;
    std::vector<uint8_t> low;
    std::vector<uint8_t> high;
};

struct Kept {
    std::vector<KeptRow> rows;
    uint64_t spans = 0;
    std::vector<const KeptRow*> picked;
    std::vector<int32_t> weightPairs;
    // The 512-bit stage's windows (KQShaderRowWindows) of the table that last filled them, known by
    // its address and filling.
    KQShaderRowWindows windows;
    KQShaderRowWindowsView windowsView{};
    const KQShaderTaps* windowsTable = nullptr;
    uint64_t windowsFill = 0;
};
thread_local Kept tKept;

// Filters pixels first .. first + count - 1 of row along x into kept.
void filterRow(const KQShaderSource& source, const uint8_t* row, const KQShaderTaps& xt, uint32_t first,
               uint32_t count, uint32_t vectorBits, const KQShaderRowWindowsView* windows, KeptRow& kept) {
    const int32_t tx = xt.fixedTaps;
    const int32_t width = source.width;
    const int32_t edgeFrom = width - kEdgeTexels;
    // Only a span whose taps reach the row's end reads the copy (bases grow, or shrink, steadily from
    // pixel to pixel, so its end pixels say): made for every row, its read of the row's far end missed
    // the cache on each one.
    uint8_t edge[8 * kEdgeTexels];
    if (std::max(xt.fixedBase[first], xt.fixedBase[first + count - 1]) + tx > width) {
        std::memcpy(edge, row + 4 * static_cast<size_t>(edgeFrom), 4 * kEdgeTexels);
        for (int32_t c = kEdgeTexels; c < 2 * kEdgeTexels; ++c) {
            std::memcpy(edge + 4 * c, row + 4 * static_cast<size_t>(width - 1), 4);
        }
    }
    int16_t* values = kept.values.data();
    uint8_t* low = kept.low.data();
    uint8_t* high = kept.high.data();
    uint32_t i = 0;
#if defined(__x86_64__)
    if (vectorBits >= 256 && (tx == 8 || tx == 10)) {
        const KQShaderWideRow table{row,
                                    edge,
                                    width,
                                    xt.fixedBase.data(),
                                    xt.fixedWeight.data(),
                                    xt.nearFirst.data(),
                                    xt.nearLast.data(),
                                    tx,
                                    false,
                                    true,
                                    nullptr,
                                    0,
                                    0,
                                    nullptr,
                                    windows};
        size_t done =
            vectorBits >= 512 ? KQShaderFilterRowValues512(table, first, count, values, low, high) : 0;
        done += KQShaderFilterRowValuesWide(table, first + done, count - done, values + 4 * done,
                                            low + 4 * done, high + 4 * done);
        i = static_cast<uint32_t>(done);
    }
#else
    (void)vectorBits;
    (void)windows;
#endif
    for (; i < count; ++i) {
        const size_t p = static_cast<size_t>(first) + i;
        const int32_t b = xt.fixedBase[p];
        const int16_t* w = xt.fixedWeight.data() + p * static_cast<size_t>(tx);
        const uint8_t* texels =
            b + tx <= width ? row + 4 * static_cast<size_t>(b) : edge + 4 * static_cast<size_t>(b - edgeFrom);
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128i sum = zero;
        for (int32_t m = 0; m < tx; m += 2) {
            // Texels m and m + 1 as 16-bit lanes, channel by channel: m.0, (m+1).0, m.1, (m+1).1, ...
            const __m128i two =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + 4 * m)), zero);
            const __m128i pairs = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
            sum =
                _mm_add_epi32(sum, _mm_madd_epi16(pairs, _mm_set1_epi32(KQShaderWeightPair(w[m], w[m + 1]))));
        }
        const __m128i v = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kByteRound)), kByteShift);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(values + 4 * i), clampValues(_mm_packs_epi32(v, v)));
        __m128i l;
        __m128i h;
        nearTexels(row, xt.nearFirst[p], xt.nearLast[p], l, h);
        const int32_t lw = _mm_cvtsi128_si32(l);
        const int32_t hw = _mm_cvtsi128_si32(h);
        std::memcpy(low + 4 * i, &lw, 4);
        std::memcpy(high + 4 * i, &hw, 4);
#else
        for (int ch = 0; ch < 4; ++ch) {
            int32_t sum = 0;
            for (int32_t m = 0; m < tx; ++m) {
                sum += int32_t{texels[4 * m + ch]} * w[m];
            }
            values[4 * i + ch] = static_cast<int16_t>(KQShaderClampValue((sum + kByteRound) >> kByteShift));
            uint8_t l = 255;
            uint8_t h = 0;
            for (int32_t c = xt.nearFirst[p]; c <= xt.nearLast[p]; ++c) {
                l = std::min(l, row[4 * static_cast<size_t>(c) + ch]);
                h = std::max(h, row[4 * static_cast<size_t>(c) + ch]);
            }
            low[4 * i + ch] = l;
            high[4 * i + ch] = h;
        }
#endif
    }
    // The pixel past the span, read with the last one and dropped.
    std::memset(values + 4 * static_cast<size_t>(count), 0, 4 * sizeof(int16_t));
    std::memset(low + 4 * static_cast<size_t>(count), 0, 4);
    std::memset(high + 4 * static_cast<size_t>(count), 0, 4);
}

// The row kept for this span, filtered now if no kept one answers for it.
const KeptRow& keptRow(Kept& kept, const KQShaderSource& source, int32_t row, const KQShaderTaps& xt,
                       uint32_t first, uint32_t count, uint32_t vectorBits,
                       const KQShaderRowWindowsView* windows) {
    const uint64_t span = kept.spans;
    KeptRow* oldest = nullptr;
    for (KeptRow& k : kept.rows) {
        // A row kept without a draw serial answers only within the call that filtered it.
        if (k.row == row && k.first == first && k.count == count && k.table == &xt && k.fill == xt.fill &&
            k.bytes == source.bytes && k.draw == source.draw && (k.draw != 0 || k.used == span)) {
            k.used = span;
            return k;
        }
        if (k.used != span && (oldest == nullptr || k.used < oldest->used)) {
            oldest = &k;
        }
    }
    // kKeptRows exceeds the rows one span reads, so some row is always free.
    KeptRow& k = *oldest;
    k.row = -1;
    KQShaderResize(k.values, 4 * (static_cast<size_t>(count) + 1));
    KQShaderResize(k.low, 4 * (static_cast<size_t>(count) + 1));
    KQShaderResize(k.high, 4 * (static_cast<size_t>(count) + 1));
    filterRow(source, source.bytes + static_cast<uint64_t>(row) * source.bytesPerRow, xt, first, count,
              vectorBits, windows, k);
    k.draw = source.draw;
    k.bytes = source.bytes;
    k.table = &xt;
    k.fill = xt.fill;
    k.row = row;
    k.first = first;
    k.count = count;
    k.used = span;
    return k;
}

// Combines the rows' values down their weights and finishes each pixel against the near rows' range.
void combineRows(const KQShaderValueRows& rows, uint32_t count, uint32_t vectorBits) {
    const int16_t* const* values = rows.values;
    const uint8_t* const* lows = rows.low;
    const uint8_t* const* highs = rows.high;
    const int32_t ty = rows.taps;
    const int32_t nearFirst = rows.nearFirst;
    const int32_t nearLast = rows.nearLast;
    const bool bgra = rows.bgra;
    uint8_t* const out = rows.out;
    uint32_t i = 0;
#if defined(__x86_64__)
    if (vectorBits >= 256) {
        // The 256-bit stage goes on from the pixel the 512-bit one stopped at.
        const size_t done = vectorBits >= 512 ? KQShaderCombineValueRows512(rows, count) : 0;
        i = static_cast<uint32_t>(KQShaderCombineValueRowsWide(rows, done, count));
    }
#else
    (void)vectorBits;
#endif
#if defined(__SSE2__)
    const int32_t* weightPairs = rows.weightPairs;
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(kValueRound);
    // Two pixels at a time; an odd last pixel is read with the padding after it.
    for (; i < count; i += 2) {
        __m128i sum0 = zero;
        __m128i sum1 = zero;
        for (int32_t k = 0; k < ty; k += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values[k] + 4 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values[k + 1] + 4 * i));
            const __m128i w = _mm_set1_epi32(weightPairs[k / 2]);
            sum0 = _mm_add_epi32(sum0, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
            sum1 = _mm_add_epi32(sum1, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
        }
        __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lows[nearFirst] + 4 * i));
        __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(highs[nearFirst] + 4 * i));
        for (int32_t k = nearFirst + 1; k <= nearLast; ++k) {
            low = _mm_min_epu8(low, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lows[k] + 4 * i)));
            high = _mm_max_epu8(high, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(highs[k] + 4 * i)));
        }
        const __m128i v =
            clampValues(_mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sum0, round), kValueShift),
                                        _mm_srai_epi32(_mm_add_epi32(sum1, round), kValueShift)));
        __m128i r = finishValues(v, _mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero));
        if (bgra) {
            r = swapWords(r);
        }
        const __m128i bytes = _mm_packus_epi16(r, r);
        if (i + 1 < count) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(i)), bytes);
        } else {
            const int32_t word = _mm_cvtsi128_si32(bytes);
            std::memcpy(out + 4 * static_cast<size_t>(i), &word, 4);
        }
    }
#else
    const int16_t* weights = rows.weights;
    for (; i < count; ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            int32_t sum = 0;
            uint8_t low = 255;
            uint8_t high = 0;
            for (int32_t k = 0; k < ty; ++k) {
                sum += int32_t{values[k][4 * i + ch]} * weights[k];
                if (k >= nearFirst && k <= nearLast) {
                    low = std::min(low, lows[k][4 * i + ch]);
                    high = std::max(high, highs[k][4 * i + ch]);
                }
            }
            const int32_t v = KQShaderClampValue((sum + kValueRound) >> kValueShift);
            out[4 * static_cast<size_t>(i) + (bgra && ch != 1 && ch != 3 ? 2 - ch : ch)] =
                KQShaderFinishValue(v, low, high);
        }
    }
#endif
}

} // namespace

bool KQShaderSeparableSpan(const KQShaderSource& source, const KQShaderTaps& xt, uint32_t xOffset,
                           const KQShaderTaps& yt, uint32_t yOffset, uint32_t count, uint32_t vectorBits,
                           uint8_t* rgbaOut) {
    const int32_t tx = xt.fixedTaps;
    const int32_t ty = yt.fixedTaps;
    if (!source.opaque || source.width < kEdgeTexels || tx > kMostTaps || ty > kMostTaps || count == 0) {
        return false;
    }
    Kept& kept = tKept;
    if (kept.rows.empty()) {
        KQShaderResize(kept.rows, kKeptRows);
    }
    KQShaderResize(kept.picked, static_cast<size_t>(ty));
    KQShaderResize(kept.weightPairs, static_cast<size_t>(ty / 2));
    ++kept.spans;

    const int32_t yBase = yt.fixedBase[yOffset];
    const int16_t* yWeights = yt.fixedWeight.data() + static_cast<size_t>(yOffset) * static_cast<size_t>(ty);
    for (int32_t k = 0; k < ty; k += 2) {
        kept.weightPairs[static_cast<size_t>(k / 2)] = KQShaderWeightPair(yWeights[k], yWeights[k + 1]);
    }
    const KQShaderRowWindowsView* windows = nullptr;
#if defined(__x86_64__)
    // A table of no known filling would have to be laid out again for every span: it goes without.
    if (vectorBits >= 512 && tx == 8 && xt.fill != 0 && KQShaderRowWindowsOn()) {
        if (kept.windowsTable != &xt || kept.windowsFill != xt.fill) {
            kept.windowsTable = nullptr; // until the windows below are whole
            KQShaderRowWindowsMake(xt.fixedBase.data(), xt.fixedWeight.data(), xt.nearFirst.data(),
                                   xt.nearLast.data(), xt.fixedBase.size(), kept.windows);
            kept.windowsView = {kept.windows.group.data(), kept.windows.patterns.data(),
                                kept.windows.steps.data()};
            kept.windowsTable = &xt;
            kept.windowsFill = xt.fill;
        }
        windows = &kept.windowsView;
    }
#endif
    for (int32_t k = 0; k < ty; ++k) {
        // Rows past the last one weigh nothing; they repeat it.
        kept.picked[static_cast<size_t>(k)] = &keptRow(kept, source, std::min(yBase + k, source.height - 1),
                                                       xt, xOffset, count, vectorBits, windows);
    }
    const int16_t* values[kMostTaps];
    const uint8_t* lows[kMostTaps];
    const uint8_t* highs[kMostTaps];
    for (int32_t k = 0; k < ty; ++k) {
        values[k] = kept.picked[static_cast<size_t>(k)]->values.data();
        lows[k] = kept.picked[static_cast<size_t>(k)]->low.data();
        highs[k] = kept.picked[static_cast<size_t>(k)]->high.data();
    }
    const KQShaderValueRows rows{values,
                                 lows,
                                 highs,
                                 yWeights,
                                 kept.weightPairs.data(),
                                 ty,
                                 yt.nearFirst[yOffset] - yBase,
                                 yt.nearLast[yOffset] - yBase,
                                 source.bgra,
                                 rgbaOut};
    combineRows(rows, count, vectorBits);
    return true;
}
