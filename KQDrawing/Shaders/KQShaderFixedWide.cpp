#include "KQDrawing/Shaders/KQShaderFixedWide.h"

#include "KQDrawing/Shaders/KQShaderFixedMath.h"

#if defined(__x86_64__)
#include <immintrin.h>

using namespace KQShaderFixedMath;

namespace {

inline __m256i clampValues(__m256i v) {
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_set1_epi16(kValueLow)), _mm256_set1_epi16(kValueHigh));
}

inline __m256i finishValues(__m256i v, __m256i low, __m256i high) {
    const __m256i held = _mm256_min_epi16(_mm256_max_epi16(v, _mm256_slli_epi16(low, kFraction)),
                                          _mm256_slli_epi16(high, kFraction));
    const __m256i r =
        _mm256_add_epi16(held, _mm256_mulhi_epi16(_mm256_sub_epi16(v, held), _mm256_set1_epi16(kKeep)));
    return _mm256_srai_epi16(_mm256_add_epi16(r, _mm256_set1_epi16(1 << (kFraction - 1))), kFraction);
}

inline __m256i swapWords(__m256i v) {
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, _MM_SHUFFLE(3, 0, 1, 2)),
                                  _MM_SHUFFLE(3, 0, 1, 2));
}

inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

} // namespace

size_t KQShaderCombineRowsWide(const uint8_t* const* rows, const int32_t* weightPairs, int32_t taps,
                               int32_t nearFirst, int32_t nearLast, size_t width, KQShaderWideRowsOut& out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i round = _mm256_set1_epi32(kByteRound);
    __m256i seenLow = _mm256_set1_epi8(static_cast<char>(0xFF));
    __m256i seenHigh = zero;
    size_t c = 0;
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
            const __m256i ab01 = _mm256_unpacklo_epi8(a, b);
            const __m256i ab23 = _mm256_unpackhi_epi8(a, b);
            sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(_mm256_unpacklo_epi8(ab01, zero), w));
            sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(_mm256_unpackhi_epi8(ab01, zero), w));
            sum2 = _mm256_add_epi32(sum2, _mm256_madd_epi16(_mm256_unpacklo_epi8(ab23, zero), w));
            sum3 = _mm256_add_epi32(sum3, _mm256_madd_epi16(_mm256_unpackhi_epi8(ab23, zero), w));
            seenLow = _mm256_min_epu8(seenLow, _mm256_min_epu8(a, b));
            seenHigh = _mm256_max_epu8(seenHigh, _mm256_max_epu8(a, b));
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
        if (out.direct != nullptr) {
            __m256i r01 =
                finishValues(v01, _mm256_unpacklo_epi8(low, zero), _mm256_unpacklo_epi8(high, zero));
            __m256i r23 =
                finishValues(v23, _mm256_unpackhi_epi8(low, zero), _mm256_unpackhi_epi8(high, zero));
            if (out.bgra) {
                r01 = swapWords(r01);
                r23 = swapWords(r23);
            }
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
    if (c > 0) {
        alignas(32) uint8_t seen[2][32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(seen[0]), seenLow);
        _mm256_store_si256(reinterpret_cast<__m256i*>(seen[1]), seenHigh);
        for (int i = 3; i < 32; i += 4) {
            if (seen[0][i] < out.alphaLow) {
                out.alphaLow = seen[0][i];
            }
            if (seen[1][i] > out.alphaHigh) {
                out.alphaHigh = seen[1][i];
            }
        }
    }
    _mm256_zeroupper();
    return c;
}
#endif
