/*
 * AVX2 versions of the fixed-point filter's stages, in two orders. Down first:
 * KQShaderCombineRowsWide merges source rows into finished pixels or into values, and
 * KQShaderFilterColumnsWide filters such values along x through the pair table of KQShaderColumns.
 * Along first: KQShaderFilterRowWide takes one row straight to pixels, while
 * KQShaderFilterRowValuesWide stops at values that KQShaderCombineValueRowsWide then merges down
 * y. KQShaderWideRowWeights has to fill the weight planes before KQShaderFilterRowWide reads them.
 * Stages that work in whole blocks leave the odd pixels at the end to the caller.
 */
#include "KQDrawing/Shaders/KQShaderFixedWide.h"

#include "KQDrawing/Shaders/KQShaderFixedMath.h"
#include "KQDrawing/Shaders/KQShaderFixedSteps128.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>

using namespace KQShaderFixedMath;

namespace {

// Holds sixteen values to -16384..24576, which is -256 to 384 levels in steps of 1/64.
// finishValues depends on it: the farthest a value can then lie below its near range is -16384 -
// 16320 = -32704, which still fits a signed 16-bit lane.
inline __m256i clampValues(__m256i v) {
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_set1_epi16(kValueLow)), _mm256_set1_epi16(kValueHigh));
}

// Expects values that went through clampValues, since the subtraction below could wrap otherwise,
// and low and high as bytes widened to 16 bits. The result is not yet held to 0..255: the packus
// that follows in the callers saturates it, where the scalar step uses std::clamp.
inline __m256i finishValues(__m256i v, __m256i low, __m256i high) {
    const __m256i held = _mm256_min_epi16(_mm256_max_epi16(v, _mm256_slli_epi16(low, kFraction)),
                                          _mm256_slli_epi16(high, kFraction));
    // mulhi keeps the upper 16 bits of a signed product, which equals the scalar step's arithmetic
    // shift by 16. That is why kKeep has to stay below 32768: a larger fraction would read as
    // negative in a signed lane.
    const __m256i r =
        _mm256_add_epi16(held, _mm256_mulhi_epi16(_mm256_sub_epi16(v, held), _mm256_set1_epi16(kKeep)));
    // Adding 32 before the shift by 6 rounds half up: 12832, or 200.5 levels, becomes 201.
    return _mm256_srai_epi16(_mm256_add_epi16(r, _mm256_set1_epi16(1 << (kFraction - 1))), kFraction);
}

// Both shuffles work inside 128-bit halves, which is enough because a pixel's four 16-bit lanes do
// not straddle them.
inline __m256i swapWords(__m256i v) {
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, _MM_SHUFFLE(3, 0, 1, 2)),
                                  _MM_SHUFFLE(3, 0, 1, 2));
}

// Accepts any alignment, as spans may begin at any column of a row.
inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m128i load128(const void* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Two 128-bit loads side by side: a in the low half, b in the high half.
inline __m256i loadTwo(const void* a, const void* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(a)), load128(b), 1);
}

// Sums the taps of two target pixels together: q0 and w0 in the low half, q1 and w1 in the high
// one, with four 32-bit channel sums per half. The pair table has eight numbers for column c,
// covering c and c + 1, so two taps further on is 16 numbers further on. Where Taps is neither 8
// nor 10 the runtime count drives the loop, and it must be even.
template <int Taps>
inline __m256i sumColumns(const int16_t* q0, const int16_t* q1, const int16_t* w0, const int16_t* w1,
                          int32_t taps) {
    if constexpr (Taps == 8 || Taps == 10) {
        // Eight weights form four 32-bit pairs per half. The shuffles 0x00, 0x55, 0xAA and 0xFF
        // spread pair 0, 1, 2 and 3 across the half, so the four channels of a pixel meet the same
        // two weights.
        const __m256i w = loadTwo(w0, w1);
        __m256i acc = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(loadTwo(q0, q1), _mm256_shuffle_epi32(w, 0x00)),
                             _mm256_madd_epi16(loadTwo(q0 + 16, q1 + 16), _mm256_shuffle_epi32(w, 0x55))),
            _mm256_add_epi32(_mm256_madd_epi16(loadTwo(q0 + 32, q1 + 32), _mm256_shuffle_epi32(w, 0xAA)),
                             _mm256_madd_epi16(loadTwo(q0 + 48, q1 + 48), _mm256_shuffle_epi32(w, 0xFF))));
        // Weights 8 and 9 lie beyond the 128 bits loaded above. They are fetched as one 32-bit
        // word per pixel, because another full load would run past the pixel's ten weights.
        if constexpr (Taps == 10) {
            int32_t a;
            int32_t b;
            __builtin_memcpy(&a, w0 + 8, 4);
            __builtin_memcpy(&b, w1 + 8, 4);
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(loadTwo(q0 + 64, q1 + 64),
                                       _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(a)),
                                                               _mm_set1_epi32(b), 1)));
        }
        return acc;
    } else {
        __m256i acc = _mm256_setzero_si256();
        // Tap m starts 8 * m numbers into the table: m = 4 reads at 32, the entry holding the
        // footprint's columns 4 and 5.
        for (int32_t m = 0; m < taps; m += 2) {
            int32_t a;
            int32_t b;
            __builtin_memcpy(&a, w0 + m, 4);
            __builtin_memcpy(&b, w1 + m, 4);
            const __m256i w =
                _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(a)), _mm_set1_epi32(b), 1);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(loadTwo(q0 + 8 * m, q1 + 8 * m), w));
        }
        return acc;
    }
}

// Filters combined columns into finished pixels, two a round. first indexes the per-pixel tables,
// but out is written from its start: pixel first + 2 * i lands at out + 8 * i. An odd last pixel
// is the caller's to do.
template <int Taps>
void filterColumns(const KQShaderColumns& t, size_t first, size_t pairsOfPixels, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m256i round = _mm256_set1_epi32(kValueRound);
    const ptrdiff_t lo = t.lo;
    const size_t taps = static_cast<size_t>(t.taps);
    for (size_t i = 0; i < pairsOfPixels; ++i) {
        const size_t p0 = first + 2 * i;
        const size_t p1 = p0 + 1;
        // Values carry 6 fractional bits and weights 14, so a product carries 20; adding 8192 and
        // shifting by 14 returns to 6. Level 100 is 6400; under weights that add up to 16384 the
        // sum is 104857600, which comes back as 6400.
        const __m256i sum = _mm256_srai_epi32(
            _mm256_add_epi32(sumColumns<Taps>(t.pairs + 8 * (t.base[p0] - lo),
                                              t.pairs + 8 * (t.base[p1] - lo), t.weights + p0 * taps,
                                              t.weights + p1 * taps, t.taps),
                             round),
            kValueShift);
        // packs saturates to 16 bits, so a sum that overshoots cannot wrap on its way to the
        // clamp. The low half supplies pixel p0, the high half p1.
        const __m128i v =
            clampValues(_mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
        __m128i l0;
        __m128i h0;
        __m128i l1;
        __m128i h1;
        // Near columns are numbered as in the source, whereas low and high begin at the
        // footprint's column lo: with lo = 40, near column 43 is entry 3. The bases above are
        // shifted for the same reason.
        nearRange(t.low, t.high, t.nearFirst[p0] - t.lo, t.nearLast[p0] - t.lo, l0, h0);
        nearRange(t.low, t.high, t.nearFirst[p1] - t.lo, t.nearLast[p1] - t.lo, l1, h1);
        // Interleaving 32-bit lanes sets p0's four bytes before p1's, the order of the pixels in
        // v, and interleaving with zero widens them to 16 bits.
        __m128i r = finishValues(v, _mm_unpacklo_epi8(_mm_unpacklo_epi32(l0, l1), zero),
                                 _mm_unpacklo_epi8(_mm_unpacklo_epi32(h0, h1), zero));
        if (t.bgra) {
            r = swapWords(r);
        }
        // Stores eight bytes, exactly the two pixels, so nothing behind the pair is touched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packus_epi16(r, r));
    }
}

// Texels c, c + 1 of each half, then c + 2, c + 3, as pairs of 16-bit lanes channel by channel (the
// narrow filter's pair table), zero-extended.
inline __m256i firstPairs(__m256i texels) {
    // A -1 in the mask writes a zero byte, so one shuffle both pairs the bytes and widens them:
    // channel 0 of two neighbouring texels, then channel 1, and so on. It cannot cross the 128-bit
    // halves, so eight loaded texels yield 0, 1 in the low half and 4, 5 in the high one.
    const __m256i order = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0, -1, 4,
                                           -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    return _mm256_shuffle_epi8(texels, order);
}

inline __m256i secondPairs(__m256i texels) {
    // Picks texels 2, 3 and 6, 7, the ones firstPairs leaves, so that the two together use each of
    // the eight taps once.
    const __m256i order = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, 8,
                                           -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    return _mm256_shuffle_epi8(texels, order);
}

// A ten-tap pixel's sums over its taps 8 and 9, on 128 bits; nothing for eight taps.
template <int Taps> inline __m128i sumNinthAndTenthTaps(const uint8_t* texels, const int16_t* weights) {
    // Loads just the eight bytes of texels 8 and 9, so the read ends with the tenth tap.
    if constexpr (Taps == 10) {
        int32_t w89;
        __builtin_memcpy(&w89, weights + 8, 4);
        const __m128i pair =
            _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + 32)),
                             _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1));
        return _mm_madd_epi16(pair, _mm_set1_epi32(w89));
    } else {
        (void)texels;
        (void)weights;
        // Zero lets a caller add extra without asking how many taps there are.
        return _mm_setzero_si128();
    }
}

// A pixel's sums over its first eight taps: four per half (taps 0 to 3 in the low half, 4 to 7 in the
// high one), and its taps 8 and 9 on 128 bits when it has ten.
template <int Taps> inline __m256i sumRow(const uint8_t* texels, const int16_t* weights, __m128i& extra) {
    // Both halves receive all eight weights because the byte shuffles below cannot cross halves,
    // and the high half needs w4 to w7.
    const __m256i w = _mm256_broadcastsi128_si256(load128(weights));
    // Weights w0, w1 (low half) and w4, w5 (high half) in every 32-bit lane; then w2, w3 and w6, w7.
    const __m256i w01 =
        _mm256_shuffle_epi8(w, _mm256_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11,
                                                8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11));
    const __m256i w23 =
        _mm256_shuffle_epi8(w, _mm256_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 12, 13, 14,
                                                15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15));
    const __m256i t = load(texels);
    extra = sumNinthAndTenthTaps<Taps>(texels, weights);
    // These are partial sums: a pixel's total exists once the caller has added the low half, the
    // high half and extra.
    return _mm256_add_epi32(_mm256_madd_epi16(firstPairs(t), w01), _mm256_madd_epi16(secondPairs(t), w23));
}

// The weights a pixel's sums want, from its planes (KQShaderWideRowWeights): no shuffle of its own.
template <int Taps>
inline __m256i sumRowPlanes(const uint8_t* texels, const int16_t* firstPlane, const int16_t* secondPlane,
                            const int16_t* weights, __m128i& extra) {
    // Gives the same sums as sumRow with the two shuffled weight vectors read from memory. The
    // plain weights are still needed for taps 8 and 9, which the planes do not hold.
    const __m256i t = load(texels);
    extra = sumNinthAndTenthTaps<Taps>(texels, weights);
    return _mm256_add_epi32(
        _mm256_madd_epi16(firstPairs(t), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(firstPlane))),
        _mm256_madd_epi16(secondPairs(t), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secondPlane))));
}

// One texel in every 32-bit lane, straight from memory: a load alone, no shuffle.
inline __m128i texelEverywhere(const uint8_t* row, int32_t c) {
    return _mm_castps_si128(
        _mm_broadcast_ss(reinterpret_cast<const float*>(row + 4 * static_cast<size_t>(c))));
}

// Four texels, each in a 32-bit lane of its own: broadcast loads merged by blends.
inline __m128i texelsAt(const uint8_t* row, int32_t a, int32_t b, int32_t c, int32_t d) {
    // Mask 0x2 takes lane 1 from b, 0x8 takes lane 3 from d, and 0xC joins the upper two lanes to
    // the lower two, giving a, b, c, d.
    return _mm_blend_epi32(_mm_blend_epi32(texelEverywhere(row, a), texelEverywhere(row, b), 0x2),
                           _mm_blend_epi32(texelEverywhere(row, c), texelEverywhere(row, d), 0x8), 0xC);
}

// The near range of four pixels (nearTexels of each), in the lanes of the four indices given. Spread
// is at least the largest nearLast - nearFirst of the four.
inline void nearOfFour(const uint8_t* row, const int32_t* nearFirst, const int32_t* nearLast, int32_t spread,
                       size_t a, size_t b, size_t c, size_t d, __m128i& low, __m128i& high) {
    const __m128i f = texelsAt(row, nearFirst[a], nearFirst[b], nearFirst[c], nearFirst[d]);
    const __m128i l = texelsAt(row, nearLast[a], nearLast[b], nearLast[c], nearLast[d]);
    low = _mm_min_epu8(f, l);
    high = _mm_max_epu8(f, l);
    // Texels between the two ends: none on an enlargement, whose neighbourhood is one or two texels.
    for (int32_t j = 1; j < spread; ++j) {
        // A pixel with a shorter neighbourhood than spread repeats its last texel, which leaves a
        // minimum or maximum unchanged. With nearFirst 5, nearLast 6 and spread 3, j = 1 and j = 2
        // both read column 6. A spread that is too small would skip texels.
        const __m128i m =
            texelsAt(row, std::min(nearFirst[a] + j, nearLast[a]), std::min(nearFirst[b] + j, nearLast[b]),
                     std::min(nearFirst[c] + j, nearLast[c]), std::min(nearFirst[d] + j, nearLast[d]));
        low = _mm_min_epu8(low, m);
        high = _mm_max_epu8(high, m);
    }
}

// True when all of pixels p .. p + 7 read their taps inside the row.
inline bool insideRow(const int32_t* base, size_t p, int32_t lastBase) {
    // Compares eight bases with the last one whose taps still fit. Just the right end is tested,
    // so bases must not be negative.
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + p));
    return _mm256_movemask_epi8(_mm256_cmpgt_epi32(b, _mm256_set1_epi32(lastBase))) == 0;
}

// Filters one source row straight to finished pixels: blocks of eight while their taps stay inside
// the row, then two at a time with a choice between row and edge, then a single last one. first
// indexes the tables; out begins with pixel first. The weights are spaced Taps apart, so Taps must
// equal the count they were laid out for.
template <int Taps, bool Bgra>
void filterRow(const KQShaderWideRow& t, size_t first, size_t count, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    // The narrow filter's rounding of values times 64 shifted by 14, on the bytes themselves.
    const __m128i round = _mm_set1_epi32(1 << (kValueShift - kFraction - 1));
    // The row column that edge begins with: column b is found at texel b - edgeFrom of edge, so a
    // base sent there must not be smaller than this.
    const int32_t edgeFrom = t.width - KQShaderWideRow::kEdgeTexels;
    // The table's fields in locals: the stores to out could alias them otherwise.
    const uint8_t* const row = t.row;
    const uint8_t* const edge = t.edge;
    const int32_t width = t.width;
    const int32_t* const base = t.base;
    const int16_t* const weights = t.weights;
    const int16_t* const firstPlane = t.planes;
    // The second plane follows 16 weights for each of t.pixels pixels, as KQShaderWideRowWeights
    // lays them out. If the two disagreed on the pixel count, taps 2, 3, 6 and 7 would get the
    // wrong weights.
    const int16_t* const secondPlane = t.planes + 16 * t.pixels;
    const int32_t* const nearFirst = t.nearFirst;
    const int32_t* const nearLast = t.nearLast;
    const int32_t spread = t.nearSpread;
    auto texelsOf = [&](size_t p) {
        const int32_t b = base[p];
        // With eight taps and a width of 100, base 92 ends at column 99 and reads the row; base 93
        // would reach column 100 and reads edge instead.
        return b + Taps <= width ? row + 4 * static_cast<size_t>(b)
                                 : edge + 4 * static_cast<size_t>(b - edgeFrom);
    };
    auto sumOf = [&](size_t p, __m128i& extra) {
        return sumRowPlanes<Taps>(texelsOf(p), firstPlane + 16 * p, secondPlane + 16 * p, weights + p * Taps,
                                  extra);
    };
    // Pixels known to read inside the row: no edge to choose.
    auto insideSumOf = [&](size_t p, __m128i& extra) {
        return sumRowPlanes<Taps>(row + 4 * static_cast<size_t>(base[p]), firstPlane + 16 * p,
                                  secondPlane + 16 * p, weights + p * Taps, extra);
    };
    // The sums of pixels p and p + 1, rounded and shifted to values: p's in the low half, p + 1's in the
    // high one. Each pixel's two halves are added as [p low | p + 1 high] + [p high | p + 1 low], which
    // takes one move across the halves instead of two.
    auto sumsOf = [&](size_t p) {
        __m128i extra0;
        __m128i extra1;
        const __m256i s0 = insideSumOf(p, extra0);
        const __m256i s1 = insideSumOf(p + 1, extra1);
        // With s0 = [A | B] and s1 = [C | D], the blend gives [A | D] and the permute [B | C], so
        // the sum is [A + B | C + D].
        __m256i sum =
            _mm256_add_epi32(_mm256_blend_epi32(s0, s1, 0xF0), _mm256_permute2x128_si256(s0, s1, 0x21));
        if constexpr (Taps == 10) {
            sum = _mm256_add_epi32(sum, _mm256_inserti128_si256(_mm256_castsi128_si256(extra0), extra1, 1));
        }
        // Adds 128 and shifts by 8: byte 200 under weights that add up to 16384 sums to 3276800
        // and becomes 12800, which is 200 levels in 1/64.
        return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (kValueShift - kFraction - 1))),
                                 kValueShift - kFraction);
    };
    // Pixels 0, 2, 4, 6 | 1, 3, 5, 7 of the packed bytes back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i swapRedBlue = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                                 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    // Eight pixels at a time: the finishing steps on 256 bits, lanes holding pixels 0, 2 | 1, 3 and
    // 4, 6 | 5, 7.
    for (; i + 8 <= count && insideRow(base, first + i, width - Taps); i += 8) {
        const size_t p = first + i;
        // packs works within halves, so [0 | 1] and [2 | 3] combine to 0, 2 | 1, 3. The
        // permutation that restores the order is left until the bytes are packed, where one serves
        // eight pixels.
        const __m256i v0 = clampValues(_mm256_packs_epi32(sumsOf(p), sumsOf(p + 2)));
        const __m256i v1 = clampValues(_mm256_packs_epi32(sumsOf(p + 4), sumsOf(p + 6)));
        __m128i l0, h0, l1, h1;
        // The indices follow the lane order of v0, not the pixel order; otherwise a pixel would be
        // held to its neighbour's range.
        nearOfFour(row, nearFirst, nearLast, spread, p, p + 2, p + 1, p + 3, l0, h0);
        nearOfFour(row, nearFirst, nearLast, spread, p + 4, p + 6, p + 5, p + 7, l1, h1);
        const __m256i r0 = finishValues(v0, _mm256_cvtepu8_epi16(l0), _mm256_cvtepu8_epi16(h0));
        const __m256i r1 = finishValues(v1, _mm256_cvtepu8_epi16(l1), _mm256_cvtepu8_epi16(h1));
        __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(r0, r1), order);
        if constexpr (Bgra) {
            bytes = _mm256_shuffle_epi8(bytes, swapRedBlue);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), bytes);
    }
    // Takes over from the first block in which some pixel reaches past the row, as well as any
    // remainder below eight. The loop above is not resumed.
    for (; i < count; i += 2) {
        const size_t p0 = first + i;
        // A last odd pixel is computed twice, which avoids reading table entries for a pixel that
        // was not asked for.
        const size_t p1 = i + 1 < count ? p0 + 1 : p0;
        __m128i extra0;
        __m128i extra1;
        const __m256i s0 = sumOf(p0, extra0);
        const __m256i s1 = sumOf(p1, extra1);
        // Halves added: pixel p0's four sums in the low half, p1's in the high one.
        const __m256i sum =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_permute2x128_si256(s0, s1, 0x20),
                                              _mm256_permute2x128_si256(s0, s1, 0x31)),
                             _mm256_inserti128_si256(_mm256_castsi128_si256(extra0), extra1, 1));
        const __m128i v = clampValues(_mm_packs_epi32(
            _mm_srai_epi32(_mm_add_epi32(_mm256_castsi256_si128(sum), round), kValueShift - kFraction),
            _mm_srai_epi32(_mm_add_epi32(_mm256_extracti128_si256(sum, 1), round), kValueShift - kFraction)));
        __m128i l0;
        __m128i h0;
        __m128i l1;
        __m128i h1;
        // Near texels come from the row itself, not from edge, so nearFirst and nearLast have to
        // lie inside the row even where the taps do not.
        nearTexels(t.row, t.nearFirst[p0], t.nearLast[p0], l0, h0);
        nearTexels(t.row, t.nearFirst[p1], t.nearLast[p1], l1, h1);
        __m128i r = finishValues(v, _mm_unpacklo_epi8(_mm_unpacklo_epi32(l0, l1), zero),
                                 _mm_unpacklo_epi8(_mm_unpacklo_epi32(h0, h1), zero));
        if constexpr (Bgra) {
            r = swapWords(r);
        }
        const __m128i bytes = _mm_packus_epi16(r, r);
        if (i + 1 < count) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * i), bytes);
        } else {
            // A single pixel is stored as four bytes, so the writing ends exactly at out + 4 *
            // count.
            const int32_t word = _mm_cvtsi128_si32(bytes);
            __builtin_memcpy(out + 4 * i, &word, 4);
        }
    }
}

// True when every texel of columns [lo, hi] of the row has the same alpha.
bool rowAlphaUniform(const uint8_t* row, int32_t lo, int32_t hi) {
    // Requires lo <= hi, because the first texel is read unconditionally to serve as the
    // reference.
    const uint8_t* p = row + 4 * static_cast<size_t>(lo);
    const size_t n = static_cast<size_t>(hi - lo) + 1;
    // Alpha is a texel's fourth byte, the top one of a little-endian 32-bit word.
    const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
    uint32_t word;
    __builtin_memcpy(&word, p, 4);
    const __m256i reference = _mm256_and_si256(_mm256_set1_epi32(static_cast<int32_t>(word)), alpha);
    // Collects every differing alpha bit by OR and is tested once at the end, so the loop has no
    // early exit.
    __m256i difference = _mm256_setzero_si256();
    size_t c = 0;
    for (; c + 8 <= n; c += 8) {
        difference = _mm256_or_si256(difference,
                                     _mm256_xor_si256(_mm256_and_si256(load(p + 4 * c), alpha), reference));
    }
    uint32_t rest = 0;
    // The up to seven texels left are compared one by one, as a full load would read beyond column
    // hi.
    for (; c < n; ++c) {
        uint32_t other;
        __builtin_memcpy(&other, p + 4 * c, 4);
        rest |= (other ^ word) & 0xFF000000u;
    }
    return rest == 0 && _mm256_testz_si256(difference, difference);
}

} // namespace

// Answers false, with nothing written, when the row is not opaque and its alpha varies over
// columns [lo, hi]. That range should cover the columns the span reads, since the test sees no
// others. Otherwise writes count pixels to out, beginning with pixel first.
bool KQShaderFilterRowWide(const KQShaderWideRow& row, int32_t lo, int32_t hi, size_t first, size_t count,
                           uint8_t* out) {
    if (!row.opaque && !rowAlphaUniform(row.row, lo, hi)) {
        // Clears the upper register halves before returning: SSE code that runs with them dirty
        // can be slowed by the transition. It is needed on this early exit as much as on the
        // normal one.
        _mm256_zeroupper();
        return false;
    }
    // Any count but 10 is filtered as eight taps, so row.taps must be 8 or 10. Choosing the
    // channel order here keeps that branch out of the pixel loops.
    if (row.taps == 10) {
        row.bgra ? filterRow<10, true>(row, first, count, out) : filterRow<10, false>(row, first, count, out);
    } else {
        row.bgra ? filterRow<8, true>(row, first, count, out) : filterRow<8, false>(row, first, count, out);
    }
    _mm256_zeroupper();
    return true;
}

// Lays out the weights of the first eight taps once, in the arrangement sumRowPlanes multiplies
// with. planes needs room for 32 * pixels numbers: 16 per pixel for taps 0, 1, 4, 5, then 16 per
// pixel for taps 2, 3, 6, 7.
void KQShaderWideRowWeights(const int16_t* weights, int32_t taps, size_t pixels, int16_t* planes) {
    // Weights w0, w1 (low half) and w4, w5 (high half) in every 32-bit lane; then w2, w3 and w6, w7.
    const __m256i firstOrder = _mm256_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11,
                                                8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11);
    const __m256i secondOrder = _mm256_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 12, 13, 14,
                                                 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15);
    int16_t* const second = planes + 16 * pixels;
    for (size_t p = 0; p < pixels; ++p) {
        // Reads eight weights whatever taps is: with ten taps, pixel 3 takes weights 30 to 37, and
        // 38 and 39 are later read from the original table.
        const __m256i w = _mm256_broadcastsi128_si256(load128(weights + p * static_cast<size_t>(taps)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + 16 * p), _mm256_shuffle_epi8(w, firstOrder));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + 16 * p), _mm256_shuffle_epi8(w, secondOrder));
    }
    _mm256_zeroupper();
}

namespace {

// The first half of the along-x order: filters pairs of pixels to values and keeps their near
// ranges, leaving pull-back and rounding to the stage down y. It shuffles the weights itself
// through sumRow, so it needs no planes. The outputs are written from their start, whatever first
// is.
template <int Taps>
void filterRowValues(const KQShaderWideRow& t, size_t first, size_t pairsOfPixels, int16_t* values,
                     uint8_t* low, uint8_t* high) {
    const __m128i round = _mm_set1_epi32(kByteRound);
    const int32_t edgeFrom = t.width - KQShaderWideRow::kEdgeTexels;
    const uint8_t* const row = t.row;
    const uint8_t* const edge = t.edge;
    const int32_t width = t.width;
    const int32_t* const base = t.base;
    const int16_t* const weights = t.weights;
    auto texelsOf = [&](size_t p) {
        const int32_t b = base[p];
        return b + Taps <= width ? row + 4 * static_cast<size_t>(b)
                                 : edge + 4 * static_cast<size_t>(b - edgeFrom);
    };
    for (size_t i = 0; i < pairsOfPixels; ++i) {
        const size_t p0 = first + 2 * i;
        const size_t p1 = p0 + 1;
        __m128i extra0;
        __m128i extra1;
        const __m256i s0 = sumRow<Taps>(texelsOf(p0), weights + p0 * Taps, extra0);
        const __m256i s1 = sumRow<Taps>(texelsOf(p1), weights + p1 * Taps, extra1);
        const __m256i sum =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_permute2x128_si256(s0, s1, 0x20),
                                              _mm256_permute2x128_si256(s0, s1, 0x31)),
                             _mm256_inserti128_si256(_mm256_castsi128_si256(extra0), extra1, 1));
        // Byte sums carry 14 fractional bits and the shift by 8 leaves 6, the scale
        // combineValueRows expects. The clamp matters here too, because these values are
        // multiplied again as signed 16-bit numbers.
        const __m128i v = clampValues(_mm_packs_epi32(
            _mm_srai_epi32(_mm_add_epi32(_mm256_castsi256_si128(sum), round), kByteShift),
            _mm_srai_epi32(_mm_add_epi32(_mm256_extracti128_si256(sum, 1), round), kByteShift)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 8 * i), v);
        __m128i l0;
        __m128i h0;
        __m128i l1;
        __m128i h1;
        nearTexels(row, t.nearFirst[p0], t.nearLast[p0], l0, h0);
        nearTexels(row, t.nearFirst[p1], t.nearLast[p1], l1, h1);
        // Stores the range as bytes, four a pixel; combineValueRows merges it with that of the
        // other near rows.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(low + 8 * i), _mm_unpacklo_epi32(l0, l1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(high + 8 * i), _mm_unpacklo_epi32(h0, h1));
    }
}

// Merges filtered rows into finished pixels, four at a time. first and count are positions in the
// rows, with count the end and not a length, and out is indexed by the same position. Answers the
// first pixel not done: from 2 to 9 it does 2 to 5 and answers 6.
template <int Taps>
size_t combineValueRows(const int16_t* const* values, const uint8_t* const* low, const uint8_t* const* high,
                        const int32_t* weightPairs, int32_t rowCount, int32_t nearFirst, int32_t nearLast,
                        size_t first, size_t count, bool bgra, uint8_t* out) {
    // A constant count lets the compiler unroll the row loop; Taps = 0 falls back to rowCount.
    // Either way rows are taken in twos, so the count must be even.
    const int32_t ty = Taps > 0 ? Taps : rowCount;
    const __m256i round = _mm256_set1_epi32(kValueRound);
    size_t i = first;
    for (; i + 4 <= count; i += 4) {
        // Lanes hold pixels i, i + 1 in the low half and i + 2, i + 3 in the high half, each half as
        // the 128-bit step holds its two pixels.
        __m256i sum0 = _mm256_setzero_si256();
        __m256i sum1 = _mm256_setzero_si256();
        for (int32_t k = 0; k < ty; k += 2) {
            const __m256i a = load(reinterpret_cast<const uint8_t*>(values[k] + 4 * i));
            const __m256i b = load(reinterpret_cast<const uint8_t*>(values[k + 1] + 4 * i));
            const __m256i w = _mm256_set1_epi32(weightPairs[k / 2]);
            // Interleaving sets a value of row k beside the same channel of row k + 1, so madd
            // yields a * w[k] + b * w[k + 1]. Unpacking and the later packing both stay within
            // halves, so the pixels come out in order.
            sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
            sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
        }
        // The range is taken over the near rows alone, not over the whole footprint, and nearFirst
        // must be a valid row.
        __m128i l = load128(low[nearFirst] + 4 * i);
        __m128i h = load128(high[nearFirst] + 4 * i);
        for (int32_t k = nearFirst + 1; k <= nearLast; ++k) {
            l = _mm_min_epu8(l, load128(low[k] + 4 * i));
            h = _mm_max_epu8(h, load128(high[k] + 4 * i));
        }
        const __m256i v =
            clampValues(_mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum0, round), kValueShift),
                                           _mm256_srai_epi32(_mm256_add_epi32(sum1, round), kValueShift)));
        __m256i r = finishValues(v, _mm256_cvtepu8_epi16(l), _mm256_cvtepu8_epi16(h));
        if (bgra) {
            r = swapWords(r);
        }
        // Packing r with itself leaves two pixels at the bottom of each half; joining the two low
        // 64-bit parts gives four in order.
        const __m256i bytes = _mm256_packus_epi16(r, r);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + 4 * i),
            _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
    }
    return i;
}

} // namespace

// Answers how many pixels were done, count rounded down to an even number: 7 gives 6, and the
// caller finishes the seventh. Alpha is not examined here, and row.taps must be 8 or 10.
size_t KQShaderFilterRowValuesWide(const KQShaderWideRow& row, size_t first, size_t count, int16_t* values,
                                   uint8_t* low, uint8_t* high) {
    if (row.taps == 10) {
        filterRowValues<10>(row, first, count / 2, values, low, high);
    } else {
        filterRowValues<8>(row, first, count / 2, values, low, high);
    }
    _mm256_zeroupper();
    return count & ~size_t{1};
}

// Answers the position where the blocks of four stopped; the pixels from there up to count remain
// for the caller.
size_t KQShaderCombineValueRowsWide(const KQShaderValueRows& rows, size_t first, size_t count) {
    size_t done;
    // The three cases compute the same thing; 8 and 10 merely fix the loop length at compile time.
    switch (rows.taps) {
    case 8:
        done = combineValueRows<8>(rows.values, rows.low, rows.high, rows.weightPairs, rows.taps,
                                   rows.nearFirst, rows.nearLast, first, count, rows.bgra, rows.out);
        break;
    case 10:
        done = combineValueRows<10>(rows.values, rows.low, rows.high, rows.weightPairs, rows.taps,
                                    rows.nearFirst, rows.nearLast, first, count, rows.bgra, rows.out);
        break;
    default:
        done = combineValueRows<0>(rows.values, rows.low, rows.high, rows.weightPairs, rows.taps,
                                   rows.nearFirst, rows.nearLast, first, count, rows.bgra, rows.out);
        break;
    }
    _mm256_zeroupper();
    return done;
}

namespace {

// The row combiner, its loop over the rows unrolled where the number of rows is known (Taps > 0).
template <int Taps>
size_t combineRows(const uint8_t* const* rows, const int32_t* weightPairs, int32_t rowCount,
                   int32_t nearFirst, int32_t nearLast, size_t first, size_t width, KQShaderRows& out) {
    const int32_t taps = Taps > 0 ? Taps : rowCount;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i round = _mm256_set1_epi32(kByteRound);
    const bool track = out.trackAlpha;
    // Neutral starting values: the first texel read replaces both.
    __m256i seenLow = _mm256_set1_epi8(static_cast<char>(0xFF));
    __m256i seenHigh = zero;
    size_t c = first;
    for (; c + 8 <= width; c += 8) {
        // Lanes hold columns 0, 1, 2, 3 in the low half and 4, 5, 6, 7 in the high half, each half
        // exactly as the four-column step holds them.
        __m256i sum0 = zero;
        __m256i sum1 = zero;
        __m256i sum2 = zero;
        __m256i sum3 = zero;
        for (int32_t k = 0; k < taps; k += 2) {
            const __m256i a = load(rows[k] + 4 * c);
            const __m256i b = load(rows[k + 1] + 4 * c);
            const __m256i w = _mm256_set1_epi32(weightPairs[k / 2]);
            // Bytes of the two rows are interleaved first and widened with zero afterwards, which
            // leaves rows k and k + 1 side by side in 16-bit lanes, as weightPairs expects.
            const __m256i ab01 = _mm256_unpacklo_epi8(a, b);
            const __m256i ab23 = _mm256_unpackhi_epi8(a, b);
            sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(_mm256_unpacklo_epi8(ab01, zero), w));
            sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(_mm256_unpackhi_epi8(ab01, zero), w));
            sum2 = _mm256_add_epi32(sum2, _mm256_madd_epi16(_mm256_unpacklo_epi8(ab23, zero), w));
            sum3 = _mm256_add_epi32(sum3, _mm256_madd_epi16(_mm256_unpackhi_epi8(ab23, zero), w));
            // An opaque source's alpha is never asked about: two instructions a pair of rows saved.
            if (track) {
                // Tracks the bytes of all the rows in the footprint, not just the near ones,
                // because each of them contributes to the sum.
                seenLow = _mm256_min_epu8(seenLow, _mm256_min_epu8(a, b));
                seenHigh = _mm256_max_epu8(seenHigh, _mm256_max_epu8(a, b));
            }
        }
        __m256i low = load(rows[nearFirst] + 4 * c);
        __m256i high = low;
        for (int32_t k = nearFirst + 1; k <= nearLast; ++k) {
            const __m256i a = load(rows[k] + 4 * c);
            low = _mm256_min_epu8(low, a);
            high = _mm256_max_epu8(high, a);
        }
        const __m256i v01 =
            clampValues(_mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum0, round), kByteShift),
                                           _mm256_srai_epi32(_mm256_add_epi32(sum1, round), kByteShift)));
        const __m256i v23 =
            clampValues(_mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum2, round), kByteShift),
                                           _mm256_srai_epi32(_mm256_add_epi32(sum3, round), kByteShift)));
        // With direct set, the row stage is also the last one and pixels are finished here.
        // Otherwise columns, low and high must be valid, since the column stage needs the values
        // and their range.
        if (out.direct != nullptr) {
            __m256i r01 =
                finishValues(v01, _mm256_unpacklo_epi8(low, zero), _mm256_unpacklo_epi8(high, zero));
            __m256i r23 =
                finishValues(v23, _mm256_unpackhi_epi8(low, zero), _mm256_unpackhi_epi8(high, zero));
            if (out.bgra) {
                r01 = swapWords(r01);
                r23 = swapWords(r23);
            }
            // packus undoes the unpacking within each half, so columns 0 to 3 and 4 to 7 are
            // already in order and no permutation is needed.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.direct + 4 * c),
                                _mm256_packus_epi16(r01, r23));
        } else {
            // Values of columns 0, 1 | 4, 5 and 2, 3 | 6, 7 back into column order.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.columns + 4 * c),
                                _mm256_permute2x128_si256(v01, v23, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.columns + 4 * c + 16),
                                _mm256_permute2x128_si256(v01, v23, 0x31));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.low + 4 * c), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.high + 4 * c), high);
        }
    }
    if (track && c > first) {
        alignas(32) uint8_t seen[2][32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(seen[0]), seenLow);
        _mm256_store_si256(reinterpret_cast<__m256i*>(seen[1]), seenHigh);
        // Bytes 3, 7, 11 and so on are the alphas; the colour extremes in between are ignored.
        // They widen the range held in out instead of replacing it, so results from other columns
        // of the span are kept.
        for (int i = 3; i < 32; i += 4) {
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

} // namespace

// Combines columns from first up to the end position width in blocks of eight and answers the
// first column not done. When trackAlpha is set it widens alphaLow and alphaHigh, so the caller
// must initialise both beforehand.
size_t KQShaderCombineRowsWide(KQShaderRows& out, size_t first, size_t width) {
    const uint8_t* const* rows = out.rows;
    const int32_t* weightPairs = out.weightPairs;
    const int32_t taps = out.taps;
    const int32_t nearFirst = out.nearFirst;
    const int32_t nearLast = out.nearLast;
    size_t c;
    switch (taps) {
    case 8:
        c = combineRows<8>(rows, weightPairs, taps, nearFirst, nearLast, first, width, out);
        break;
    case 10:
        c = combineRows<10>(rows, weightPairs, taps, nearFirst, nearLast, first, width, out);
        break;
    default:
        c = combineRows<0>(rows, weightPairs, taps, nearFirst, nearLast, first, width, out);
        break;
    }
    _mm256_zeroupper();
    return c;
}

// Writes 2 * pairsOfPixels pixels to the start of out, beginning with target pixel first. Tap
// counts other than 8 and 10 go through the general loop and must be even.
void KQShaderFilterColumnsWide(const KQShaderColumns& table, size_t first, size_t pairsOfPixels,
                               uint8_t* out) {
    switch (table.taps) {
    case 8:
        filterColumns<8>(table, first, pairsOfPixels, out);
        break;
    case 10:
        filterColumns<10>(table, first, pairsOfPixels, out);
        break;
    default:
        filterColumns<0>(table, first, pairsOfPixels, out);
        break;
    }
    _mm256_zeroupper();
}
#endif
