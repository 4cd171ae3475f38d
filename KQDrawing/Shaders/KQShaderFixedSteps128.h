#pragma once
// The fixed-point filter's last steps on eight 16-bit lanes, shared by the SSE2 and the AVX2 files.
//
// They have internal linkage on purpose: the AVX2 file is compiled for a wider instruction set, and an
// inline function with external linkage could leave the linker free to hand that file's copy to the
// SSE2 path, which must run on any x86-64 processor.

#include "KQDrawing/Shaders/KQShaderFixedMath.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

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
