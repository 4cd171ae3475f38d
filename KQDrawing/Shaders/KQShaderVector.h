#pragma once
// Four-lane float vectors for the resampling loops: one pixel's four channels at a time. SSE2 where
// the target has it (every x86-64), plain arrays elsewhere; both give the same bits, because every
// operation is a separately rounded IEEE multiply, add, min or max in the same order.

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>

struct KQVec4 {
    __m128 v;
};

inline KQVec4 KQVec4Make(float a, float b, float c, float d) {
    return {_mm_setr_ps(a, b, c, d)};
}
inline KQVec4 kqZero() {
    return {_mm_setzero_ps()};
}
inline KQVec4 kqSplat(float f) {
    return {_mm_set1_ps(f)};
}
inline KQVec4 kqLoad(const float* p) {
    return {_mm_loadu_ps(p)};
}
inline void kqStore(float* p, KQVec4 a) {
    _mm_storeu_ps(p, a.v);
}
inline KQVec4 kqLoadBytes(const uint8_t* p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(word);
    return {_mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero))};
}
inline KQVec4 operator+(KQVec4 a, KQVec4 b) {
    return {_mm_add_ps(a.v, b.v)};
}
inline KQVec4 operator-(KQVec4 a, KQVec4 b) {
    return {_mm_sub_ps(a.v, b.v)};
}
inline KQVec4 operator*(KQVec4 a, KQVec4 b) {
    return {_mm_mul_ps(a.v, b.v)};
}
// min/max answer b where a lane is NaN, as std::min(b, a) / std::max(b, a) would.
inline KQVec4 kqMin(KQVec4 a, KQVec4 b) {
    return {_mm_min_ps(a.v, b.v)};
}
inline KQVec4 kqMax(KQVec4 a, KQVec4 b) {
    return {_mm_max_ps(a.v, b.v)};
}
// R and B trade places: a B, G, R, A pixel becomes R, G, B, A.
inline KQVec4 kqSwapRedBlue(KQVec4 a) {
    return {_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(3, 0, 1, 2))};
}
// Lanes already held to [0, 255], rounded half up, as bytes.
inline void kqStoreBytes(uint8_t* p, KQVec4 a) {
    const __m128i words = _mm_cvttps_epi32(_mm_add_ps(a.v, _mm_set1_ps(0.5f)));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(words, words), words);
    const int32_t word = _mm_cvtsi128_si32(packed);
    std::memcpy(p, &word, 4);
}

#else

struct KQVec4 {
    float v[4];
};

inline KQVec4 KQVec4Make(float a, float b, float c, float d) {
    return {{a, b, c, d}};
}
inline KQVec4 kqZero() {
    return {{0.0f, 0.0f, 0.0f, 0.0f}};
}
inline KQVec4 kqSplat(float f) {
    return {{f, f, f, f}};
}
inline KQVec4 kqLoad(const float* p) {
    return {{p[0], p[1], p[2], p[3]}};
}
inline void kqStore(float* p, KQVec4 a) {
    std::memcpy(p, a.v, sizeof a.v);
}
inline KQVec4 kqLoadBytes(const uint8_t* p) {
    return {{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
             static_cast<float>(p[3])}};
}
#define KQ_VEC4_LANEWISE(expression)                                                                         \
    KQVec4 r;                                                                                                \
    for (int i = 0; i < 4; ++i) {                                                                            \
        r.v[i] = (expression);                                                                               \
    }                                                                                                        \
    return r
inline KQVec4 operator+(KQVec4 a, KQVec4 b) {
    KQ_VEC4_LANEWISE(a.v[i] + b.v[i]);
}
inline KQVec4 operator-(KQVec4 a, KQVec4 b) {
    KQ_VEC4_LANEWISE(a.v[i] - b.v[i]);
}
inline KQVec4 operator*(KQVec4 a, KQVec4 b) {
    KQ_VEC4_LANEWISE(a.v[i] * b.v[i]);
}
inline KQVec4 kqMin(KQVec4 a, KQVec4 b) {
    KQ_VEC4_LANEWISE(a.v[i] < b.v[i] ? a.v[i] : b.v[i]);
}
inline KQVec4 kqMax(KQVec4 a, KQVec4 b) {
    KQ_VEC4_LANEWISE(a.v[i] > b.v[i] ? a.v[i] : b.v[i]);
}
#undef KQ_VEC4_LANEWISE
inline KQVec4 kqSwapRedBlue(KQVec4 a) {
    return {{a.v[2], a.v[1], a.v[0], a.v[3]}};
}
inline void kqStoreBytes(uint8_t* p, KQVec4 a) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(static_cast<int32_t>(a.v[i] + 0.5f));
    }
}

#endif
