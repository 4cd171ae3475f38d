#include "KQDrawing/Shaders/KQShaderFixedWide512.h"

#include "KQDrawing/Shaders/KQShaderFixedMath.h"
#include "KQDrawing/Shaders/KQShaderRowWindows.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their unused result lanes from a deliberately undefined value
// (_mm512_undefined_epi32), which its own flow analysis then calls uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

using namespace KQShaderFixedMath;

namespace {

inline __m512i load(const uint8_t* p) {
    return _mm512_loadu_si512(p);
}

inline __m512i clampValues(__m512i v) {
    return _mm512_min_epi16(_mm512_max_epi16(v, _mm512_set1_epi16(kValueLow)), _mm512_set1_epi16(kValueHigh));
}

inline __m512i finishValues(__m512i v, __m512i low, __m512i high) {
    const __m512i held = _mm512_min_epi16(_mm512_max_epi16(v, _mm512_slli_epi16(low, kFraction)),
                                          _mm512_slli_epi16(high, kFraction));
    const __m512i r =
        _mm512_add_epi16(held, _mm512_mulhi_epi16(_mm512_sub_epi16(v, held), _mm512_set1_epi16(kKeep)));
    return _mm512_srai_epi16(_mm512_add_epi16(r, _mm512_set1_epi16(1 << (kFraction - 1))), kFraction);
}

// The 256-bit combiner's steps on sixteen columns, the multiply-add and the add of each pair of rows in
// one instruction.
template <int Taps>
size_t combineRows(const uint8_t* const* rows, const int32_t* weightPairs, int32_t rowCount,
                   int32_t nearFirst, int32_t nearLast, size_t width, KQShaderRows& out) {
    const int32_t taps = Taps > 0 ? Taps : rowCount;
    const __m512i zero = _mm512_setzero_si512();
    const __m512i round = _mm512_set1_epi32(kByteRound);
    const __m512i swapRedBlue =
        _mm512_broadcast_i32x4(_mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15));
    // Quarters of values in channel order (columns 0, 1 | 4, 5 | ... and 2, 3 | 6, 7 | ...) back into
    // column order.
    const __m512i firstColumns = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i lastColumns = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    const bool track = out.trackAlpha;
    __m512i seenLow = _mm512_set1_epi8(static_cast<char>(0xFF));
    __m512i seenHigh = zero;
    size_t c = 0;
    for (; c + 16 <= width; c += 16) {
        __m512i sum0 = zero;
        __m512i sum1 = zero;
        __m512i sum2 = zero;
        __m512i sum3 = zero;
        for (int32_t k = 0; k < taps; k += 2) {
            const __m512i a = load(rows[k] + 4 * c);
            const __m512i b = load(rows[k + 1] + 4 * c);
            const __m512i w = _mm512_set1_epi32(weightPairs[k / 2]);
            const __m512i ab01 = _mm512_unpacklo_epi8(a, b);
            const __m512i ab23 = _mm512_unpackhi_epi8(a, b);
            sum0 = _mm512_dpwssd_epi32(sum0, _mm512_unpacklo_epi8(ab01, zero), w);
            sum1 = _mm512_dpwssd_epi32(sum1, _mm512_unpackhi_epi8(ab01, zero), w);
            sum2 = _mm512_dpwssd_epi32(sum2, _mm512_unpacklo_epi8(ab23, zero), w);
            sum3 = _mm512_dpwssd_epi32(sum3, _mm512_unpackhi_epi8(ab23, zero), w);
            if (track) {
                seenLow = _mm512_min_epu8(seenLow, _mm512_min_epu8(a, b));
                seenHigh = _mm512_max_epu8(seenHigh, _mm512_max_epu8(a, b));
            }
        }
        __m512i low = load(rows[nearFirst] + 4 * c);
        __m512i high = low;
        for (int32_t k = nearFirst + 1; k <= nearLast; ++k) {
            const __m512i a = load(rows[k] + 4 * c);
            low = _mm512_min_epu8(low, a);
            high = _mm512_max_epu8(high, a);
        }
        const __m512i v01 =
            clampValues(_mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(sum0, round), kByteShift),
                                           _mm512_srai_epi32(_mm512_add_epi32(sum1, round), kByteShift)));
        const __m512i v23 =
            clampValues(_mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(sum2, round), kByteShift),
                                           _mm512_srai_epi32(_mm512_add_epi32(sum3, round), kByteShift)));
        if (out.direct != nullptr) {
            const __m512i r01 =
                finishValues(v01, _mm512_unpacklo_epi8(low, zero), _mm512_unpacklo_epi8(high, zero));
            const __m512i r23 =
                finishValues(v23, _mm512_unpackhi_epi8(low, zero), _mm512_unpackhi_epi8(high, zero));
            __m512i bytes = _mm512_packus_epi16(r01, r23);
            if (out.bgra) {
                bytes = _mm512_shuffle_epi8(bytes, swapRedBlue);
            }
            _mm512_storeu_si512(out.direct + 4 * c, bytes);
        } else {
            _mm512_storeu_si512(out.columns + 4 * c, _mm512_permutex2var_epi64(v01, firstColumns, v23));
            _mm512_storeu_si512(out.columns + 4 * c + 32, _mm512_permutex2var_epi64(v01, lastColumns, v23));
            _mm512_storeu_si512(out.low + 4 * c, low);
            _mm512_storeu_si512(out.high + 4 * c, high);
        }
    }
    if (track && c > 0) {
        alignas(64) uint8_t seen[2][64];
        _mm512_store_si512(seen[0], seenLow);
        _mm512_store_si512(seen[1], seenHigh);
        for (int i = 3; i < 64; i += 4) {
            if (seen[0][i] < out.alphaLow) {
                out.alphaLow = seen[0][i];
            }
            if (seen[1][i] > out.alphaHigh) {
                out.alphaHigh = seen[1][i];
            }
        }
    }
    return c;
}

// One texel in every 32-bit lane, straight from memory: a load alone, no shuffle.
inline __m256i texelEverywhere(const uint8_t* row, int32_t c) {
    return _mm256_castps_si256(
        _mm256_broadcast_ss(reinterpret_cast<const float*>(row + 4 * static_cast<size_t>(c))));
}

// Eight texels, each in a 32-bit lane of its own, by broadcast loads merged with blends.
inline __m256i texelsAt(const uint8_t* row, const int32_t (&c)[8]) {
    __m256i v = texelEverywhere(row, c[0]);
    v = _mm256_blend_epi32(v, texelEverywhere(row, c[1]), 0x02);
    v = _mm256_blend_epi32(v, texelEverywhere(row, c[2]), 0x04);
    v = _mm256_blend_epi32(v, texelEverywhere(row, c[3]), 0x08);
    v = _mm256_blend_epi32(v, texelEverywhere(row, c[4]), 0x10);
    v = _mm256_blend_epi32(v, texelEverywhere(row, c[5]), 0x20);
    v = _mm256_blend_epi32(v, texelEverywhere(row, c[6]), 0x40);
    return _mm256_blend_epi32(v, texelEverywhere(row, c[7]), 0x80);
}

// The near range of pixels p + 0, 4, 1, 5, 2, 6, 3, 7 (the order the packed sums take), as bytes
// widened to 16 bits: the ends of each, then the texels between them up to spread.
inline void nearOfEight(const uint8_t* row, const int32_t* nearFirst, const int32_t* nearLast, int32_t spread,
                        size_t p, __m512i& low, __m512i& high) {
    static constexpr int kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    int32_t f[8];
    int32_t l[8];
    for (int i = 0; i < 8; ++i) {
        f[i] = nearFirst[p + kOrder[i]];
        l[i] = nearLast[p + kOrder[i]];
    }
    const __m256i a = texelsAt(row, f);
    const __m256i b = texelsAt(row, l);
    __m256i lo = _mm256_min_epu8(a, b);
    __m256i hi = _mm256_max_epu8(a, b);
    for (int32_t j = 1; j < spread; ++j) {
        int32_t m[8];
        for (int i = 0; i < 8; ++i) {
            m[i] = f[i] + j < l[i] ? f[i] + j : l[i];
        }
        const __m256i t = texelsAt(row, m);
        lo = _mm256_min_epu8(lo, t);
        hi = _mm256_max_epu8(hi, t);
    }
    low = _mm512_cvtepu8_epi16(lo);
    high = _mm512_cvtepu8_epi16(hi);
}

// The 256-bit row filter's steps for eight taps on two pixels a register: texels c .. c + 3 of pixel p,
// c + 4 .. c + 7, then the same of p + 1, each quarter spread into pairs as the 128-bit steps spread
// them, against the weight planes of p and p + 1 side by side.
template <bool Bgra> size_t filterRow(const KQShaderWideRow& t, size_t first, size_t count, uint8_t* out) {
    const uint8_t* const row = t.row;
    const int32_t* const base = t.base;
    const int16_t* const firstPlane = t.planes;
    const int16_t* const secondPlane = t.planes + 16 * t.pixels;
    const int32_t* const nearFirst = t.nearFirst;
    const int32_t* const nearLast = t.nearLast;
    const int32_t spread = t.nearSpread;
    // Groups of eight start at first + 8k: the index table's groups when first is one of theirs.
    const int32_t* const nearIndex = t.nearIndex != nullptr && first % 8 == 0 ? t.nearIndex : nullptr;
    const __m512i lastBase = _mm512_set1_epi32(t.width - 8);
    const __m512i firstOrder =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1));
    const __m512i secondOrder =
        _mm512_broadcast_i32x4(_mm_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1));
    const __m512i round = _mm512_set1_epi32(1 << (kValueShift - kFraction - 1));
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i swapRedBlue =
        _mm512_broadcast_i32x4(_mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15));
    // Texels of pixels p and p + 1: p's first eight in the first half, p + 1's in the second.
    auto twoTexels = [&](size_t p) {
        return _mm512_inserti64x4(
            _mm512_castsi256_si512(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * static_cast<size_t>(base[p])))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * static_cast<size_t>(base[p + 1]))),
            1);
    };
    // Sums of pixels p and p + 1: p's taps 0 to 3 and 4 to 7 in the first two quarters, p + 1's in the
    // last two.
    auto twoSums = [&](size_t p, __m512i texels) {
        const __m512i sum = _mm512_madd_epi16(_mm512_shuffle_epi8(texels, firstOrder),
                                              _mm512_loadu_si512(firstPlane + 16 * p));
        return _mm512_dpwssd_epi32(sum, _mm512_shuffle_epi8(texels, secondOrder),
                                   _mm512_loadu_si512(secondPlane + 16 * p));
    };
    // Pixels p .. p + 3, one a quarter, rounded and shifted to values.
    auto fourValues = [&](size_t p, __m512i texels01, __m512i texels23) {
        const __m512i s01 = twoSums(p, texels01);
        const __m512i s23 = twoSums(p + 2, texels23);
        const __m512i sum = _mm512_add_epi32(_mm512_shuffle_i64x2(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)),
                                             _mm512_shuffle_i64x2(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm512_srai_epi32(_mm512_add_epi32(sum, round), kValueShift - kFraction);
    };
    // Pixels p .. p + 7 finished, quarters holding p + 0, 4 | 1, 5 | 2, 6 | 3, 7.
    auto eightFinished = [&](size_t p) {
        const __m512i t01 = twoTexels(p);
        const __m512i t23 = twoTexels(p + 2);
        const __m512i t45 = twoTexels(p + 4);
        const __m512i t67 = twoTexels(p + 6);
        const __m512i v =
            clampValues(_mm512_packs_epi32(fourValues(p, t01, t23), fourValues(p + 4, t45, t67)));
        __m512i low;
        __m512i high;
        if (nearIndex != nullptr) {
            // The near ends are among the texels already loaded: two permutes pick them, ends of
            // p + 0, 4, 1, 5 from the first pairs' texels and of p + 2, 6, 3, 7 from the others'.
            const int32_t* index = nearIndex + 4 * p;
            const __m512i ends = _mm512_mask_blend_epi32(
                0xF0F0, _mm512_permutex2var_epi32(t01, _mm512_loadu_si512(index), t45),
                _mm512_permutex2var_epi32(t23, _mm512_loadu_si512(index + 16), t67));
            const __m512i swapped = _mm512_shuffle_i64x2(ends, ends, _MM_SHUFFLE(1, 0, 3, 2));
            low = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(_mm512_min_epu8(ends, swapped)));
            high = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(_mm512_max_epu8(ends, swapped)));
        } else {
            nearOfEight(row, nearFirst, nearLast, spread, p, low, high);
        }
        return finishValues(v, low, high);
    };
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const size_t p = first + i;
        if (_mm512_cmpgt_epi32_mask(_mm512_loadu_si512(base + p), lastBase) != 0) {
            break; // a pixel whose taps run past the row's end: the 256-bit filter reads the edge copy
        }
        const __m512i r0 = eightFinished(p);
        const __m512i r1 = eightFinished(p + 8);
        __m512i bytes = _mm512_permutexvar_epi32(order, _mm512_packus_epi16(r0, r1));
        if constexpr (Bgra) {
            bytes = _mm512_shuffle_epi8(bytes, swapRedBlue);
        }
        _mm512_storeu_si512(out + 4 * i, bytes);
    }
    return i;
}

// Eight texels of a row, in order, each in a 32-bit lane of its own: the near ends and what lies
// between them, for pixels p .. p + 7 of the separable filter's stage along x.
inline void nearOfEightInOrder(const uint8_t* row, const int32_t* nearFirst, const int32_t* nearLast,
                               size_t p, __m256i& low, __m256i& high) {
    int32_t f[8];
    int32_t l[8];
    int32_t spread = 0;
    for (int i = 0; i < 8; ++i) {
        f[i] = nearFirst[p + i];
        l[i] = nearLast[p + i];
        spread = l[i] - f[i] > spread ? l[i] - f[i] : spread;
    }
    const __m256i a = texelsAt(row, f);
    const __m256i b = texelsAt(row, l);
    low = _mm256_min_epu8(a, b);
    high = _mm256_max_epu8(a, b);
    // Texels between the ends: none on an enlargement, whose neighbourhood is one or two texels.
    for (int32_t j = 1; j < spread; ++j) {
        int32_t m[8];
        for (int i = 0; i < 8; ++i) {
            m[i] = f[i] + j < l[i] ? f[i] + j : l[i];
        }
        const __m256i t = texelsAt(row, m);
        low = _mm256_min_epu8(low, t);
        high = _mm256_max_epu8(high, t);
    }
}

// 16-bit lane indices that spread the weights of pixels p and p + 1 (loaded side by side, Taps each)
// as the 256-bit stage spreads each one's: weights m, m + 1 of p in every 32-bit lane of the first
// quarter, m + step, m + step + 1 in the second, and the same of p + 1 in the last two.
template <int Taps> inline __m512i weightOrder(int m, int step) {
    alignas(64) int16_t index[32];
    const int from[4] = {m, m + step, Taps + m, Taps + m + step};
    for (int q = 0; q < 4; ++q) {
        for (int k = 0; k < 4; ++k) {
            index[8 * q + 2 * k] = static_cast<int16_t>(from[q]);
            index[8 * q + 2 * k + 1] = static_cast<int16_t>(from[q] + 1);
        }
    }
    return _mm512_load_si512(index);
}

// The 256-bit stage along x on two pixels a register: p's texels 0 .. 3 and 4 .. 7 in the first two
// quarters, p + 1's in the last two, spread into pairs as the 256-bit stage spreads them, and the
// weights spread by one permute each instead of a broadcast and two shuffles a pixel.
template <int Taps>
size_t filterRowValues(const KQShaderWideRow& t, size_t first, size_t count, int16_t* values, uint8_t* low,
                       uint8_t* high) {
    const uint8_t* const row = t.row;
    const int32_t* const base = t.base;
    const int16_t* const weights = t.weights;
    const __m512i lastBase = _mm512_set1_epi32(t.width - Taps);
    const __m512i firstOrder =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1));
    const __m512i secondOrder =
        _mm512_broadcast_i32x4(_mm_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1));
    const __m512i firstWeights = weightOrder<Taps>(0, 4);
    const __m512i secondWeights = weightOrder<Taps>(2, 4);
    const __m512i extraWeights = weightOrder<Taps>(8, 0);
    const __m512i round = _mm512_set1_epi32(kByteRound);
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    auto texelsOf = [&](size_t p) {
        return row + 4 * static_cast<size_t>(base[p]);
    };
    // Sums of pixels p and p + 1: p's taps 0 to 3 and 4 to 7 (and 8, 9 with ten) in the first two
    // quarters, p + 1's in the last two.
    auto twoSums = [&](size_t p) {
        const uint8_t* a = texelsOf(p);
        const uint8_t* b = texelsOf(p + 1);
        const __m512i texels = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
        const int16_t* w = weights + p * Taps;
        const __m512i both =
            Taps == 8 ? _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)))
                      : _mm512_maskz_loadu_epi16((1u << (2 * Taps)) - 1, w);
        __m512i sum = _mm512_madd_epi16(_mm512_shuffle_epi8(texels, firstOrder),
                                        _mm512_permutexvar_epi16(firstWeights, both));
        sum = _mm512_dpwssd_epi32(sum, _mm512_shuffle_epi8(texels, secondOrder),
                                  _mm512_permutexvar_epi16(secondWeights, both));
        if constexpr (Taps == 10) {
            // Texels 8 and 9 of each in the first and third quarters alone; the others stay zero.
            const __m512i ends = _mm512_inserti64x4(
                _mm512_zextsi256_si512(
                    _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 32)))),
                _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 32))), 1);
            sum = _mm512_dpwssd_epi32(sum, _mm512_shuffle_epi8(ends, firstOrder),
                                      _mm512_permutexvar_epi16(extraWeights, both));
        }
        return sum;
    };
    // Pixels p .. p + 3, one a quarter, rounded and shifted to values.
    auto fourValues = [&](size_t p) {
        const __m512i s01 = twoSums(p);
        const __m512i s23 = twoSums(p + 2);
        const __m512i sum = _mm512_add_epi32(_mm512_shuffle_i64x2(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)),
                                             _mm512_shuffle_i64x2(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm512_srai_epi32(_mm512_add_epi32(sum, round), kByteShift);
    };
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const size_t p = first + i;
        if (_mm512_mask_cmpgt_epi32_mask(0xFF, _mm512_maskz_loadu_epi32(0xFF, base + p), lastBase) != 0) {
            break; // a pixel whose taps run past the row's end: the 256-bit stage reads the edge copy
        }
        // Quarters hold pixels p + 0, 4 | 1, 5 | 2, 6 | 3, 7 after the pack: back into order.
        const __m512i v = _mm512_permutexvar_epi64(
            order, clampValues(_mm512_packs_epi32(fourValues(p), fourValues(p + 4))));
        _mm512_storeu_si512(values + 4 * i, v);
        __m256i l;
        __m256i h;
        nearOfEightInOrder(row, t.nearFirst, t.nearLast, p, l, h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + 4 * i), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + 4 * i), h);
    }
    return i;
}

// The 256-bit stage down y on eight pixels a register, two a quarter as the 128-bit step holds them,
// the multiply-add and the add of each pair of rows in one instruction.
template <int Taps>
size_t combineValueRows(const int16_t* const* values, const uint8_t* const* low, const uint8_t* const* high,
                        const int32_t* weightPairs, int32_t rowCount, int32_t nearFirst, int32_t nearLast,
                        size_t count, bool bgra, uint8_t* out) {
    const int32_t ty = Taps > 0 ? Taps : rowCount;
    const __m512i round = _mm512_set1_epi32(kValueRound);
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m512i sum0 = _mm512_setzero_si512();
        __m512i sum1 = _mm512_setzero_si512();
        for (int32_t k = 0; k < ty; k += 2) {
            const __m512i a = _mm512_loadu_si512(values[k] + 4 * i);
            const __m512i b = _mm512_loadu_si512(values[k + 1] + 4 * i);
            const __m512i w = _mm512_set1_epi32(weightPairs[k / 2]);
            sum0 = _mm512_dpwssd_epi32(sum0, _mm512_unpacklo_epi16(a, b), w);
            sum1 = _mm512_dpwssd_epi32(sum1, _mm512_unpackhi_epi16(a, b), w);
        }
        __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low[nearFirst] + 4 * i));
        __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high[nearFirst] + 4 * i));
        for (int32_t k = nearFirst + 1; k <= nearLast; ++k) {
            l = _mm256_min_epu8(l, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low[k] + 4 * i)));
            h = _mm256_max_epu8(h, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high[k] + 4 * i)));
        }
        const __m512i v =
            clampValues(_mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(sum0, round), kValueShift),
                                           _mm512_srai_epi32(_mm512_add_epi32(sum1, round), kValueShift)));
        __m512i r = finishValues(v, _mm512_cvtepu8_epi16(l), _mm512_cvtepu8_epi16(h));
        if (bgra) {
            r = _mm512_shufflehi_epi16(_mm512_shufflelo_epi16(r, _MM_SHUFFLE(3, 0, 1, 2)),
                                       _MM_SHUFFLE(3, 0, 1, 2));
        }
        // Each quarter's two pixels packed into its first eight bytes, the quarters then side by side.
        const __m512i bytes = _mm512_permutexvar_epi64(order, _mm512_packus_epi16(r, r));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), _mm512_castsi512_si256(bytes));
    }
    return i;
}

// Words of a 512-bit register whose odd bytes a byte permute zeroes: bytes widened to 16 bits.
constexpr __mmask64 kEvenBytes = 0x5555555555555555ull;

#define KQ_WINDOWS_TARGET __attribute__((target("avx512vbmi")))
#define KQ_WINDOWS_INLINE __attribute__((target("avx512vbmi"), always_inline)) inline

inline __m512i patternVector(const uint8_t* pattern, size_t v) {
    return _mm512_loadu_si512(pattern + 64 * v);
}

// The sums of four pixels from p on, one a quarter, out of their window: pattern vectors v .. v + 3
// spread taps 0, 1 | 2, 3 | 4, 5 | 6, 7 of each into madd order, against their weights (p a multiple of
// four, whose four steps lie one after the other).
// Taps 2j and 2j + 1 of four pixels in madd order, by pattern vector v.
KQ_WINDOWS_INLINE __m512i spread(__m512i texels, const uint8_t* pattern, size_t v) {
    return _mm512_maskz_permutexvar_epi8(kEvenBytes, patternVector(pattern, v), texels);
}

KQ_WINDOWS_INLINE __m512i windowSums(__m512i texels, const uint8_t* pattern, size_t v, const int16_t* steps,
                                     size_t p) {
    const int16_t* w = steps + 32 * p;
    // Two sums of two steps each, added at the end: a shorter chain of dependent instructions.
    const __m512i front =
        _mm512_dpwssd_epi32(_mm512_madd_epi16(spread(texels, pattern, v), _mm512_loadu_si512(w)),
                            spread(texels, pattern, v + 1), _mm512_loadu_si512(w + 32));
    const __m512i back =
        _mm512_dpwssd_epi32(_mm512_madd_epi16(spread(texels, pattern, v + 2), _mm512_loadu_si512(w + 64)),
                            spread(texels, pattern, v + 3), _mm512_loadu_si512(w + 96));
    return _mm512_add_epi32(front, back);
}

// KQShaderFilterRowValues512's pixels eight at a time from one window each, while their group has a
// pattern and its window lies inside the row: answers how many it did.
KQ_WINDOWS_TARGET size_t filterRowValuesWindows(const KQShaderWideRow& t, size_t first, size_t count,
                                                int16_t* values, uint8_t* low, uint8_t* high) {
    // The layout's constants only: this file reads the table through plain pointers and instantiates
    // nothing of the vectors that hold it.
    constexpr uint16_t kNone = KQShaderRowWindows::kNone;
    constexpr int32_t kTexels = KQShaderRowWindows::kTexels;
    constexpr size_t kPatternBytes = 64 * KQShaderRowWindows::kVectors;
    const uint8_t* const row = t.row;
    const int32_t* const base = t.base;
    const int32_t lastBase = t.width - kTexels;
    const uint16_t* const group = t.windows->group;
    const uint8_t* const patterns = t.windows->patterns;
    const int16_t* const steps = t.windows->steps;
    const __m512i round = _mm512_set1_epi32(kByteRound);
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    size_t i = 0;
    for (; i + 8 <= count && first % 4 == 0; i += 8) {
        const size_t p = first + i;
        const uint16_t g = group[p];
        const int32_t b = base[p];
        if (g == kNone || b > lastBase) {
            break;
        }
        const uint8_t* pattern = patterns + kPatternBytes * g;
        const __m512i texels = _mm512_loadu_si512(row + 4 * static_cast<size_t>(b));
        const __m512i s0 = windowSums(texels, pattern, 0, steps, p);
        const __m512i s1 = windowSums(texels, pattern, 4, steps, p + 4);
        const __m512i v = _mm512_permutexvar_epi64(
            order,
            clampValues(_mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(s0, round), kByteShift),
                                           _mm512_srai_epi32(_mm512_add_epi32(s1, round), kByteShift))));
        _mm512_storeu_si512(values + 4 * i, v);
        const __m512i firstTexels = _mm512_permutexvar_epi8(patternVector(pattern, 8), texels);
        const __m512i lastTexels = _mm512_permutexvar_epi8(patternVector(pattern, 9), texels);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + 4 * i),
                            _mm512_castsi512_si256(_mm512_min_epu8(firstTexels, lastTexels)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + 4 * i),
                            _mm512_castsi512_si256(_mm512_max_epu8(firstTexels, lastTexels)));
    }
    return i;
}

} // namespace

size_t KQShaderCombineRows512(KQShaderRows& out, size_t width) {
    const uint8_t* const* rows = out.rows;
    const int32_t* weightPairs = out.weightPairs;
    const int32_t taps = out.taps;
    const int32_t nearFirst = out.nearFirst;
    const int32_t nearLast = out.nearLast;
    size_t c;
    switch (taps) {
    case 8:
        c = combineRows<8>(rows, weightPairs, taps, nearFirst, nearLast, width, out);
        break;
    case 10:
        c = combineRows<10>(rows, weightPairs, taps, nearFirst, nearLast, width, out);
        break;
    default:
        c = combineRows<0>(rows, weightPairs, taps, nearFirst, nearLast, width, out);
        break;
    }
    _mm256_zeroupper();
    return c;
}

size_t KQShaderFilterRow512(const KQShaderWideRow& row, size_t first, size_t count, uint8_t* out) {
    if (!row.opaque || row.taps != 8 || row.planes == nullptr) {
        return 0;
    }
    const size_t done =
        row.bgra ? filterRow<true>(row, first, count, out) : filterRow<false>(row, first, count, out);
    _mm256_zeroupper();
    return done;
}

size_t KQShaderFilterRowValues512(const KQShaderWideRow& row, size_t first, size_t count, int16_t* values,
                                  uint8_t* low, uint8_t* high) {
    size_t done = 0;
    if (row.taps == 8 && row.windows != nullptr) {
        done = filterRowValuesWindows(row, first, count, values, low, high);
    }
    if (row.taps == 10) {
        done = filterRowValues<10>(row, first, count, values, low, high);
    } else {
        done += filterRowValues<8>(row, first + done, count - done, values + 4 * done, low + 4 * done,
                                   high + 4 * done);
    }
    _mm256_zeroupper();
    return done;
}

size_t KQShaderCombineValueRows512(const KQShaderValueRows& rows, size_t count) {
    size_t done;
    switch (rows.taps) {
    case 8:
        done = combineValueRows<8>(rows.values, rows.low, rows.high, rows.weightPairs, rows.taps,
                                   rows.nearFirst, rows.nearLast, count, rows.bgra, rows.out);
        break;
    case 10:
        done = combineValueRows<10>(rows.values, rows.low, rows.high, rows.weightPairs, rows.taps,
                                    rows.nearFirst, rows.nearLast, count, rows.bgra, rows.out);
        break;
    default:
        done = combineValueRows<0>(rows.values, rows.low, rows.high, rows.weightPairs, rows.taps,
                                   rows.nearFirst, rows.nearLast, count, rows.bgra, rows.out);
        break;
    }
    _mm256_zeroupper();
    return done;
}
#endif
