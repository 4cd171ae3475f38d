#pragma once
// The fixed-point filter's 128-bit helpers and last steps on eight 16-bit lanes, shared by the SSE2 and
// the AVX2 files.
//
// They have internal linkage on purpose: the AVX2 file is compiled for a wider instruction set, and an
// inline function with external linkage could leave the linker free to hand that file's copy to the
// SSE2 path, which must run on any x86-64 processor.

#include "KQDrawing/Shaders/KQShaderFixedMath.h"

#if defined(__SSE2__)
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>

namespace {

// One pixel's four bytes in the low lane.
inline __m128i load32(const void* p) {
    int32_t word;
    __builtin_memcpy(&word, p, 4);
    return _mm_cvtsi32_si128(word);
}

// Channels 0 and 2 of each pixel trade places, on 16-bit lanes.
inline __m128i swapWords(__m128i v) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
}

// The byte range of columns [first, last] (at least one) of the near rows' smallest and largest bytes:
// the two ends, then any between them. An enlargement's neighbourhood is one or two texels.
inline void nearRange(const uint8_t* low, const uint8_t* high, int32_t first, int32_t last, __m128i& l,
                      __m128i& h) {
    l = _mm_min_epu8(load32(low + 4 * static_cast<size_t>(first)),
                     load32(low + 4 * static_cast<size_t>(last)));
    h = _mm_max_epu8(load32(high + 4 * static_cast<size_t>(first)),
                     load32(high + 4 * static_cast<size_t>(last)));
    for (int32_t c = first + 1; c < last; ++c) {
        l = _mm_min_epu8(l, load32(low + 4 * static_cast<size_t>(c)));
        h = _mm_max_epu8(h, load32(high + 4 * static_cast<size_t>(c)));
    }
}

// The same for one row, whose low and high are both its texels: each read once.
inline void nearTexels(const uint8_t* texels, int32_t first, int32_t last, __m128i& l, __m128i& h) {
    const __m128i a = load32(texels + 4 * static_cast<size_t>(first));
    const __m128i b = load32(texels + 4 * static_cast<size_t>(last));
    l = _mm_min_epu8(a, b);
    h = _mm_max_epu8(a, b);
    for (int32_t c = first + 1; c < last; ++c) {
        const __m128i t = load32(texels + 4 * static_cast<size_t>(c));
        l = _mm_min_epu8(l, t);
        h = _mm_max_epu8(h, t);
    }
}

// Values held to the range no later step can overflow.
inline __m128i clampValues(__m128i v) {
    using namespace KQShaderFixedMath;
    return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(kValueLow)), _mm_set1_epi16(kValueHigh));
}

// finishValue on eight 16-bit lanes; low and high are bytes widened to 16 bits. Answers 16-bit lanes
// that pack to bytes with unsigned saturation.
inline __m128i finishValues(__m128i v, __m128i low, __m128i high) {
    using namespace KQShaderFixedMath;
    const __m128i held =
        _mm_min_epi16(_mm_max_epi16(v, _mm_slli_epi16(low, kFraction)), _mm_slli_epi16(high, kFraction));
    const __m128i r = _mm_add_epi16(held, _mm_mulhi_epi16(_mm_sub_epi16(v, held), _mm_set1_epi16(kKeep)));
    return _mm_srai_epi16(_mm_add_epi16(r, _mm_set1_epi16(1 << (kFraction - 1))), kFraction);
}

} // namespace
#endif
