#include "KQDrawing/Shaders/KQShaderFixed.h"

#include "KQDrawing/Shaders/KQShaderAllocation.h"
#include "KQDrawing/Shaders/KQShaderConfig.h"
#include "KQDrawing/Shaders/KQShaderFixedSteps128.h"
#include "KQDrawing/Shaders/KQShaderFixedWide.h"
#include "KQDrawing/Shaders/KQShaderFixedWide512.h"
#include "KQDrawing/Shaders/KQShaderRowWindows.h"
#include "KQDrawing/Shaders/KQShaderSeparable.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace KQShaderFixedMath;

// Read once, when the library loads. KQ_SHADER_DISABLE=avx2 in the environment then keeps the library
// to its 128-bit path on any processor, and KQ_SHADER_DISABLE=avx512 to its 256-bit one, so that tests
// can hold the widths to the same bytes and benchmarks can weigh them.
bool wideVectorsWanted(const char* width) {
    const char* disabled = std::getenv("KQ_SHADER_DISABLE");
    return disabled == nullptr || std::strstr(disabled, width) == nullptr;
}
const bool kWide = KQShaderHasWideVectors() && wideVectorsWanted("avx2");
const bool kWide512 = kWide && KQShaderHas512BitVectors() && wideVectorsWanted("avx512");
// KQ_SHADER_DISABLE=vbmi keeps the separable filter's 512-bit stage along x to its loop without windows.
const bool kWindows = kWide512 && KQShaderHas512BitBytePermutes() && wideVectorsWanted("vbmi");
const uint32_t kVectorBits = kWide512 ? 512 : kWide ? 256 : 128;

struct Scratch {
    std::vector<int16_t> columns; // the span's rows combined, four values per footprint column
    std::vector<int16_t> pairs;   // columns c and c + 1 interleaved channel by channel, for madd
    std::vector<uint8_t> low;     // per column channel, the smallest byte among the near rows
    std::vector<uint8_t> high;    // and the largest
    std::vector<const uint8_t*> rows;
    std::vector<int32_t> weightPairs; // the rows' weights two by two, as madd wants them
    // The row filter's weight planes (KQShaderWideRowWeights) of the table that last filled them, known
    // by its filling: a table's weights are the same for every row of a draw.
    std::vector<int16_t> planes;
    uint64_t planesFill = 0;
    int32_t nearSpread = 0;         // the largest nearLast - nearFirst of that table
    std::vector<int32_t> nearIndex; // KQShaderWideRow::nearIndex of that table, or empty
};
thread_local Scratch tScratch;

inline const uint8_t* rowOf(const KQShaderSource& source, int32_t row) {
    return source.bytes + static_cast<uint64_t>(row) * source.bytesPerRow;
}

// Smallest and largest alpha seen so far.
struct AlphaRange {
    uint8_t low = 255;
    uint8_t high = 0;
    void add(uint8_t a) {
        low = std::min(low, a);
        high = std::max(high, a);
    }
    bool uniform() const { return low >= high; }
#if defined(__SSE2__)
    // The alpha bytes (every fourth) of the lane-wise smallest and largest pixels seen.
    void addAlphas(__m128i seenLow, __m128i seenHigh) {
        alignas(16) uint8_t seen[2][16];
        _mm_store_si128(reinterpret_cast<__m128i*>(seen[0]), seenLow);
        _mm_store_si128(reinterpret_cast<__m128i*>(seen[1]), seenHigh);
        for (int i = 3; i < 16; i += 4) {
            add(seen[0][i]);
            add(seen[1][i]);
        }
    }
#endif
};

// Combines the block's rows down their weights, for width columns. Answers whether alpha was uniform
// over everything read. Taps is the number of rows when known at compile time, else 0.
template <int Taps> bool combineRows(KQShaderRows& block, size_t width) {
    // The block's fields in locals: the stores to the outputs could alias them otherwise.
    const KQShaderRows out = block;
    const uint8_t* const* rows = out.rows;
    const int16_t* weights = out.weights;
    const int32_t* weightPairs = out.weightPairs;
    const int32_t nearFirst = out.nearFirst;
    const int32_t nearLast = out.nearLast;
    const int32_t taps = Taps > 0 ? Taps : out.taps;
    AlphaRange alpha;
    size_t c = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i seenLow = _mm_set1_epi8(static_cast<char>(0xFF));
    __m128i seenHigh = zero;
    const __m128i round = _mm_set1_epi32(kByteRound);
#if defined(__x86_64__)
    if (kWide && width >= 8) {
        KQShaderRows wide = out;
        wide.alphaLow = 255;
        wide.alphaHigh = 0;
        if (kWide512 && width >= 16) {
            c = KQShaderCombineRows512(wide, width);
        }
        c = KQShaderCombineRowsWide(wide, c, width);
        alpha.add(wide.alphaLow);
        alpha.add(wide.alphaHigh);
    }
#endif
    const size_t narrowFrom = c;
    for (; c + 4 <= width; c += 4) {
        __m128i sum0 = zero;
        __m128i sum1 = zero;
        __m128i sum2 = zero;
        __m128i sum3 = zero;
        for (int32_t k = 0; k < taps; k += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 4 * c));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + 4 * c));
            const __m128i w = _mm_set1_epi32(weightPairs[k / 2]);
            // Bytes of the two rows side by side, so that each madd lane takes one channel of both.
            const __m128i ab01 = _mm_unpacklo_epi8(a, b);
            const __m128i ab23 = _mm_unpackhi_epi8(a, b);
            sum0 = _mm_add_epi32(sum0, _mm_madd_epi16(_mm_unpacklo_epi8(ab01, zero), w));
            sum1 = _mm_add_epi32(sum1, _mm_madd_epi16(_mm_unpackhi_epi8(ab01, zero), w));
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_unpacklo_epi8(ab23, zero), w));
            sum3 = _mm_add_epi32(sum3, _mm_madd_epi16(_mm_unpackhi_epi8(ab23, zero), w));
            seenLow = _mm_min_epu8(seenLow, _mm_min_epu8(a, b));
            seenHigh = _mm_max_epu8(seenHigh, _mm_max_epu8(a, b));
        }
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[nearFirst] + 4 * c));
        __m128i high = low;
        for (int32_t k = nearFirst + 1; k <= nearLast; ++k) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 4 * c));
            low = _mm_min_epu8(low, a);
            high = _mm_max_epu8(high, a);
        }
        const __m128i v01 =
            clampValues(_mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sum0, round), kByteShift),
                                        _mm_srai_epi32(_mm_add_epi32(sum1, round), kByteShift)));
        const __m128i v23 =
            clampValues(_mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sum2, round), kByteShift),
                                        _mm_srai_epi32(_mm_add_epi32(sum3, round), kByteShift)));
        if (out.direct != nullptr) {
            __m128i r01 = finishValues(v01, _mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero));
            __m128i r23 = finishValues(v23, _mm_unpackhi_epi8(low, zero), _mm_unpackhi_epi8(high, zero));
            if (out.bgra) {
                r01 = swapWords(r01);
                r23 = swapWords(r23);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.direct + 4 * c), _mm_packus_epi16(r01, r23));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.columns + 4 * c), v01);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.columns + 4 * c + 8), v23);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.low + 4 * c), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.high + 4 * c), high);
        }
    }
    if (c > narrowFrom) {
        alpha.addAlphas(seenLow, seenHigh);
    }
#else
    (void)weightPairs;
#endif
    for (; c < width; ++c) {
        int32_t sum[4] = {0, 0, 0, 0};
        uint8_t low[4] = {255, 255, 255, 255};
        uint8_t high[4] = {0, 0, 0, 0};
        for (int32_t k = 0; k < taps; ++k) {
            const uint8_t* p = rows[k] + 4 * c;
            for (int ch = 0; ch < 4; ++ch) {
                sum[ch] += int32_t{p[ch]} * weights[k];
                if (k >= nearFirst && k <= nearLast) {
                    low[ch] = std::min(low[ch], p[ch]);
                    high[ch] = std::max(high[ch], p[ch]);
                }
            }
            alpha.add(p[3]);
        }
        int32_t v[4];
        for (int ch = 0; ch < 4; ++ch) {
            v[ch] = KQShaderClampValue((sum[ch] + kByteRound) >> kByteShift);
        }
        if (out.direct != nullptr) {
            uint8_t* pixel = out.direct + 4 * c;
            for (int ch = 0; ch < 4; ++ch) {
                pixel[out.bgra && ch != 1 && ch != 3 ? 2 - ch : ch] =
                    KQShaderFinishValue(v[ch], low[ch], high[ch]);
            }
        } else {
            for (int ch = 0; ch < 4; ++ch) {
                out.columns[4 * c + ch] = static_cast<int16_t>(v[ch]);
            }
            std::memcpy(out.low + 4 * c, low, 4);
            std::memcpy(out.high + 4 * c, high, 4);
        }
    }
    return alpha.uniform();
}

// One source row as values, for the horizontal stage alone; the near range is the row itself.
bool widenRow(const uint8_t* row, size_t width, int16_t* columns) {
    AlphaRange alpha;
    size_t c = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i seenLow = _mm_set1_epi8(static_cast<char>(0xFF));
    __m128i seenHigh = zero;
    for (; c + 4 <= width; c += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + 4 * c),
                         _mm_slli_epi16(_mm_unpacklo_epi8(a, zero), kFraction));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + 4 * c + 8),
                         _mm_slli_epi16(_mm_unpackhi_epi8(a, zero), kFraction));
        seenLow = _mm_min_epu8(seenLow, a);
        seenHigh = _mm_max_epu8(seenHigh, a);
    }
    if (c > 0) {
        alpha.addAlphas(seenLow, seenHigh);
    }
#endif
    for (; c < width; ++c) {
        for (int ch = 0; ch < 4; ++ch) {
            columns[4 * c + ch] = static_cast<int16_t>(int32_t{row[4 * c + ch]} << kFraction);
        }
        alpha.add(row[4 * c + 3]);
    }
    return alpha.uniform();
}

bool combineRowsFor(KQShaderRows& rows, size_t width) {
    switch (rows.taps) {
    case 8:
        return combineRows<8>(rows, width);
    case 10:
        return combineRows<10>(rows, width);
    default:
        return combineRows<0>(rows, width);
    }
}

// One pixel's sums along the columns: its weights against the pair table from its first column on.
#if defined(__SSE2__)
inline __m128i maddPair(const int16_t* pairs, int32_t m, __m128i w) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 8 * m)), w);
}

template <int Taps> inline __m128i sumColumns(const int16_t* pairs, const int16_t* weights, int32_t taps) {
    if constexpr (Taps == 8 || Taps == 10) {
        // Eight weights in one load, spread two by two.
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights));
        __m128i acc = _mm_add_epi32(_mm_add_epi32(maddPair(pairs, 0, _mm_shuffle_epi32(w, 0x00)),
                                                  maddPair(pairs, 2, _mm_shuffle_epi32(w, 0x55))),
                                    _mm_add_epi32(maddPair(pairs, 4, _mm_shuffle_epi32(w, 0xAA)),
                                                  maddPair(pairs, 6, _mm_shuffle_epi32(w, 0xFF))));
        if constexpr (Taps == 10) {
            acc = _mm_add_epi32(acc, maddPair(pairs, 8, _mm_shuffle_epi32(load32(weights + 8), 0x00)));
        }
        return acc;
    } else {
        __m128i acc = _mm_setzero_si128();
        for (int32_t m = 0; m < taps; m += 2) {
            int32_t w;
            std::memcpy(&w, weights + m, 4);
            acc = _mm_add_epi32(acc, maddPair(pairs, m, _mm_set1_epi32(w)));
        }
        return acc;
    }
}
#else
template <int Taps>
inline void sumColumns(const int16_t* pairs, const int16_t* weights, int32_t taps, int32_t sum[4]) {
    const int32_t n = Taps > 0 ? Taps : taps;
    for (int ch = 0; ch < 4; ++ch) {
        sum[ch] = 0;
    }
    for (int32_t m = 0; m < n; m += 2) {
        for (int ch = 0; ch < 4; ++ch) {
            sum[ch] += int32_t{pairs[8 * m + 2 * ch]} * weights[m] +
                       int32_t{pairs[8 * m + 2 * ch + 1]} * weights[m + 1];
        }
    }
}
#endif

#if defined(__SSE2__)
// Two pixels, p0 and p1 (the same for an odd last pixel), as eight bytes in R, G, B, A order.
template <int Taps, bool SingleRow, bool Bgra>
__attribute__((always_inline)) inline __m128i filterTwo(const KQShaderColumns& t, size_t p0, size_t p1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(kValueRound);
    const ptrdiff_t lo = t.lo;
    const size_t taps = static_cast<size_t>(t.taps);
    const __m128i sum0 = sumColumns<Taps>(t.pairs + 8 * (t.base[p0] - lo), t.weights + p0 * taps, t.taps);
    const __m128i sum1 = sumColumns<Taps>(t.pairs + 8 * (t.base[p1] - lo), t.weights + p1 * taps, t.taps);
    __m128i l0;
    __m128i h0;
    __m128i l1;
    __m128i h1;
    if constexpr (SingleRow) {
        // The near range is the texels' own: each end read once.
        nearTexels(t.low, t.nearFirst[p0] - t.lo, t.nearLast[p0] - t.lo, l0, h0);
        nearTexels(t.low, t.nearFirst[p1] - t.lo, t.nearLast[p1] - t.lo, l1, h1);
    } else {
        nearRange(t.low, t.high, t.nearFirst[p0] - t.lo, t.nearLast[p0] - t.lo, l0, h0);
        nearRange(t.low, t.high, t.nearFirst[p1] - t.lo, t.nearLast[p1] - t.lo, l1, h1);
    }
    const __m128i v = clampValues(_mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sum0, round), kValueShift),
                                                  _mm_srai_epi32(_mm_add_epi32(sum1, round), kValueShift)));
    __m128i r = finishValues(v, _mm_unpacklo_epi8(_mm_unpacklo_epi32(l0, l1), zero),
                             _mm_unpacklo_epi8(_mm_unpacklo_epi32(h0, h1), zero));
    if constexpr (Bgra) {
        r = swapWords(r);
    }
    return _mm_packus_epi16(r, r);
}

// Filters pixels first .. first + count - 1 of the table into out.
template <int Taps, bool SingleRow, bool Bgra>
void filterColumns(const KQShaderColumns& table, size_t first, uint32_t count, uint8_t* out) {
    // A copy in locals: the stores to out could alias the caller's block otherwise.
    const KQShaderColumns t = table;
    uint32_t i = 0;
#if defined(__x86_64__)
    if (kWide && count >= 2) {
        KQShaderFilterColumnsWide(t, first, count / 2, out);
        i = count & ~1u;
    }
#endif
    for (; i + 2 <= count; i += 2) {
        const size_t p = first + i;
        const __m128i bytes = filterTwo<Taps, SingleRow, Bgra>(t, p, p + 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(i)), bytes);
    }
    if (i < count) {
        const size_t p = first + i;
        const __m128i bytes = filterTwo<Taps, SingleRow, Bgra>(t, p, p);
        const int32_t word = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + 4 * static_cast<size_t>(i), &word, 4);
    }
}
#else
template <int Taps, bool SingleRow, bool Bgra>
void filterColumns(const KQShaderColumns& t, size_t first, uint32_t count, uint8_t* out) {
    const size_t taps = static_cast<size_t>(t.taps);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t p = first + i;
        int32_t sum[4];
        sumColumns<Taps>(t.pairs + 8 * static_cast<size_t>(t.base[p] - t.lo), t.weights + p * taps, t.taps,
                         sum);
        uint8_t l[4] = {255, 255, 255, 255};
        uint8_t h[4] = {0, 0, 0, 0};
        for (int32_t c = t.nearFirst[p]; c <= t.nearLast[p]; ++c) {
            for (int ch = 0; ch < 4; ++ch) {
                l[ch] = std::min(l[ch], t.low[4 * static_cast<size_t>(c - t.lo) + ch]);
                h[ch] = std::max(h[ch], t.high[4 * static_cast<size_t>(c - t.lo) + ch]);
            }
        }
        uint8_t* o = out + 4 * i;
        for (int ch = 0; ch < 4; ++ch) {
            const int32_t v = KQShaderClampValue((sum[ch] + kValueRound) >> kValueShift);
            o[Bgra && ch != 1 && ch != 3 ? 2 - ch : ch] = KQShaderFinishValue(v, l[ch], h[ch]);
        }
    }
}
#endif

// pairs[c] holds columns c and c + 1 channel by channel: c.0, (c+1).0, c.1, (c+1).1, ...
void buildPairs(const int16_t* columns, size_t width, int16_t* pairs) {
    size_t c = 0;
#if defined(__SSE2__)
    for (; c + 1 < width; ++c) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(columns + 4 * c));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(columns + 4 * c + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 8 * c), _mm_unpacklo_epi16(a, b));
    }
#endif
    for (; c < width; ++c) {
        const size_t next = c + 1 < width ? c + 1 : c;
        for (int ch = 0; ch < 4; ++ch) {
            pairs[8 * c + 2 * ch] = columns[4 * c + ch];
            pairs[8 * c + 2 * ch + 1] = columns[4 * next + ch];
        }
    }
}

template <bool SingleRow, bool Bgra>
void filterColumnsWith(const KQShaderColumns& t, size_t first, uint32_t count, uint8_t* out) {
    // 8 taps: Lanczos-3 with its sharpening margin, every enlargement between 1x and 2x; 10: reductions
    // down to two thirds.
    switch (t.taps) {
    case 8:
        return filterColumns<8, SingleRow, Bgra>(t, first, count, out);
    case 10:
        return filterColumns<10, SingleRow, Bgra>(t, first, count, out);
    default:
        return filterColumns<0, SingleRow, Bgra>(t, first, count, out);
    }
}

void filterColumnsFor(const KQShaderColumns& t, size_t first, uint32_t count, uint8_t* out) {
    if (t.low == t.high) {
        return t.bgra ? filterColumnsWith<true, true>(t, first, count, out)
                      : filterColumnsWith<true, false>(t, first, count, out);
    }
    return t.bgra ? filterColumnsWith<false, true>(t, first, count, out)
                  : filterColumnsWith<false, false>(t, first, count, out);
}

#if defined(__x86_64__)
// Per group of eight pixels q .. q + 7, the 512-bit filter's two permutes of its pairs' texels: the
// first over pairs (q, q + 1) and (q + 4, q + 5), indices 0-15 and 16-31, picks the first near texels of
// q, q + 4, q + 1, q + 5 into lanes 0-3 and their last ones into 8-11; the second does q + 2, 6, 3, 7
// into lanes 4-7 and 12-15. Each pixel's texels from its first tap are 8 lanes of its pair.
void fillNearIndex(const KQShaderTaps& xt, size_t pixels, std::vector<int32_t>& index) {
    const size_t groups = pixels / 8;
    KQShaderAssign(index, 32 * groups, 0);
    static constexpr int kSlot[8] = {0, 4, 1, 5, 2, 6, 3, 7};       // the pixel of each lane, by lane
    static constexpr int kSource[8] = {0, 16, 8, 24, 0, 16, 8, 24}; // where its texels start
    for (size_t g = 0; g < groups; ++g) {
        int32_t* group = index.data() + 32 * g;
        for (int lane = 0; lane < 8; ++lane) {
            const size_t q = 8 * g + static_cast<size_t>(kSlot[lane]);
            // Lanes 0-3 and 8-11 of the first permute, 4-7 and 12-15 of the second.
            int32_t* permute = group + (lane < 4 ? 0 : 16);
            permute[lane] = kSource[lane] + xt.nearFirst[q] - xt.fixedBase[q];
            permute[lane + 8] = kSource[lane] + xt.nearLast[q] - xt.fixedBase[q];
        }
    }
}

const int16_t* rowWeightPlanes(Scratch& s, const KQShaderTaps& xt) {
    const size_t pixels = xt.fixedBase.size();
    if (xt.fill == 0 || xt.fill != s.planesFill || s.planes.size() != 32 * pixels) {
        s.planesFill = 0; // until the planes below are whole
        KQShaderResize(s.planes, 32 * pixels);
        KQShaderWideRowWeights(xt.fixedWeight.data(), xt.fixedTaps, pixels, s.planes.data());
        s.nearSpread = 0;
        bool inWindow = xt.fixedTaps == 8;
        for (size_t p = 0; p < pixels; ++p) {
            const int32_t f = xt.nearFirst[p] - xt.fixedBase[p];
            const int32_t l = xt.nearLast[p] - xt.fixedBase[p];
            s.nearSpread = std::max(s.nearSpread, l - f);
            inWindow = inWindow && f >= 0 && l <= 7 && l - f <= 1;
        }
        s.nearIndex.clear();
        if (kWide512 && inWindow) {
            fillNearIndex(xt, pixels, s.nearIndex);
        }
        s.planesFill = xt.fill;
    }
    return s.planes.data();
}
#endif

} // namespace

bool KQShaderHasWideVectors() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Here rather than in the 512-bit file, whose every instruction may be one this processor lacks.
bool KQShaderHas512BitVectors() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

bool KQShaderHas512BitBytePermutes() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return KQShaderHas512BitVectors() && __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

bool KQShaderRowWindowsOn() {
    return kWindows;
}

bool KQShaderFixedSpan(const KQShaderSource& source, const KQShaderTaps& xt, uint32_t xOffset,
                       const KQShaderTaps& yt, uint32_t yOffset, uint32_t count, uint8_t* rgbaOut) {
    Scratch& s = tScratch;
    const int32_t ty = yt.fixedTaps;
    const int32_t yBase = yt.fixedBase[yOffset];
    const int16_t* yWeights = yt.fixedWeight.data() + static_cast<size_t>(yOffset) * static_cast<size_t>(ty);
    const int32_t nearFirst = yt.nearFirst[yOffset] - yBase;
    const int32_t nearLast = yt.nearLast[yOffset] - yBase;
    KQShaderResize(s.weightPairs, static_cast<size_t>(ty / 2));
    for (int32_t k = 0; k < ty; k += 2) {
        s.weightPairs[static_cast<size_t>(k / 2)] = KQShaderWeightPair(yWeights[k], yWeights[k + 1]);
    }
    KQShaderResize(s.rows, static_cast<size_t>(ty));
    const uint8_t** rows = s.rows.data();

    // Columns that map one to one onto the span's pixels need no horizontal stage.
    if (xt.taps == 1 && xt.contiguous) {
        const int32_t first = xt.index[xOffset];
        for (int32_t k = 0; k < ty; ++k) {
            rows[k] = rowOf(source, std::min(yBase + k, source.height - 1)) + 4 * static_cast<size_t>(first);
        }
        KQShaderRows block{
            rows,    yWeights,    s.weightPairs.data(), ty,  nearFirst, nearLast, rgbaOut, nullptr, nullptr,
            nullptr, source.bgra, !source.opaque,       255, 0};
        return combineRowsFor(block, count) || source.opaque;
    }

    // The footprint: every column some pixel's taps reach, and one more for the last pair.
    const int32_t tx = xt.fixedTaps;
    const int32_t b0 = xt.fixedBase[xOffset];
    const int32_t b1 = xt.fixedBase[xOffset + count - 1];
    const int32_t lo = std::min(b0, b1);
    const size_t width = static_cast<size_t>(std::max(b0, b1) + tx + 1 - lo);
    // Columns past the source's last one weigh nothing; they repeat it.
    const size_t inside = std::min(width, static_cast<size_t>(source.width - lo));
    const bool singleRow = ty == 2 && yWeights[0] == (1 << kFixedWeightBits);
    // Both axes resampled from an opaque source (the frame in one pass): its rows are filtered along x
    // once and kept for the target rows after this one.
    if (!singleRow && KQShaderSeparableSpan(source, xt, xOffset, yt, yOffset, count, kVectorBits, rgbaOut)) {
        return true;
    }
#if defined(__x86_64__)
    if (kWide && singleRow && (tx == 8 || tx == 10) && source.width >= KQShaderWideRow::kEdgeTexels) {
        // One source row, read straight from its bytes. Pixels whose taps run past the row's end read
        // a copy of its last texels followed by its last one repeated, as the columns below would be.
        // Only a span that reaches the end needs the copy: made for every row, its read of the row's
        // far end missed the cache on each one, a few per cent of a whole frame.
        const uint8_t* row = rowOf(source, std::min(yBase, source.height - 1));
        constexpr int32_t kEdge = KQShaderWideRow::kEdgeTexels;
        uint8_t edge[8 * kEdge];
        if (std::max(b0, b1) + tx > source.width) {
            std::memcpy(edge, row + 4 * static_cast<size_t>(source.width - kEdge), 4 * kEdge);
            for (int32_t c = kEdge; c < 2 * kEdge; ++c) {
                std::memcpy(edge + 4 * c, row + 4 * static_cast<size_t>(source.width - 1), 4);
            }
        }
        const KQShaderWideRow table{row,
                                    edge,
                                    source.width,
                                    xt.fixedBase.data(),
                                    xt.fixedWeight.data(),
                                    xt.nearFirst.data(),
                                    xt.nearLast.data(),
                                    tx,
                                    source.bgra,
                                    source.opaque,
                                    rowWeightPlanes(s, xt),
                                    xt.fixedBase.size(),
                                    s.nearSpread,
                                    s.nearIndex.empty() ? nullptr : s.nearIndex.data(),
                                    nullptr};
        const size_t done = kWide512 ? KQShaderFilterRow512(table, xOffset, count, rgbaOut) : 0;
        if (done == count) {
            return true;
        }
        return KQShaderFilterRowWide(table, lo, lo + static_cast<int32_t>(inside) - 1, xOffset + done,
                                     count - done, rgbaOut + 4 * done);
    }
#endif
    KQShaderResize(s.columns, 4 * width);
    KQShaderResize(s.low, 4 * width);
    KQShaderResize(s.high, 4 * width);
    int16_t* columns = s.columns.data();
    const uint8_t* low = s.low.data();
    const uint8_t* high = s.high.data();
    for (int32_t k = 0; k < ty; ++k) {
        rows[k] = rowOf(source, std::min(yBase + k, source.height - 1)) + 4 * static_cast<size_t>(lo);
    }
    if (singleRow) {
        // One source row: the near range of each column is its own texel.
        if (!widenRow(rows[0], inside, columns) && !source.opaque) {
            return false;
        }
        low = rows[0];
        high = rows[0];
    } else {
        KQShaderRows block{
            rows,    yWeights,     s.weightPairs.data(), ty,    nearFirst,      nearLast, nullptr,
            columns, s.low.data(), s.high.data(),        false, !source.opaque, 255,      0};
        if (!combineRowsFor(block, inside) && !source.opaque) {
            return false;
        }
        for (size_t c = inside; c < width; ++c) {
            std::memcpy(s.low.data() + 4 * c, s.low.data() + 4 * (inside - 1), 4);
            std::memcpy(s.high.data() + 4 * c, s.high.data() + 4 * (inside - 1), 4);
        }
    }
    for (size_t c = inside; c < width; ++c) {
        std::memcpy(columns + 4 * c, columns + 4 * (inside - 1), 4 * sizeof(int16_t));
    }
    KQShaderResize(s.pairs, 8 * width);
    buildPairs(columns, width, s.pairs.data());
    const KQShaderColumns table{s.pairs.data(),
                                xt.fixedBase.data(),
                                xt.fixedWeight.data(),
                                xt.nearFirst.data(),
                                xt.nearLast.data(),
                                tx,
                                lo,
                                low,
                                high,
                                source.bgra};
    filterColumnsFor(table, xOffset, count, rgbaOut);
    return true;
}
