/*
 * Merges a row of R, G, B, A bytes into target pixels and packs clear colours in the same byte
 * order. The constructor reduces the attachment to a few bytes and flags, and store uses those to
 * choose between a plain copy, a copy with red and blue exchanged, the general per-channel blend
 * and a shortcut for source over. That shortcut works through the row in groups of eight, then
 * four, then single pixels, as far as the processor and build allow, handing one running index
 * from stage to stage. All its stages round alike, so which of them handles a pixel does not show
 * in the result.
 */
#include "Platform/Metal/Software/SoftwareBlender.h"

#include "Platform/Metal/Software/SoftwareVector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using SoftwareVector::div255Round;

namespace {

// A blend factor as a byte, for channel c (0..2 colour, 3 alpha) of source s and destination d.
std::uint32_t factorValue(std::uint8_t factor, int c, const std::uint8_t* s, const std::uint8_t* d) {
    // Colour factors index by c, so for the alpha channel they yield alpha itself. The saturated
    // factor is 255 for alpha; for colour it is the smaller of source alpha and the room left in
    // destination alpha: with s[3] = 200 and d[3] = 100 it is min(200, 155) = 155.
    switch (factor) {
    case MTLBlendFactorZero:
        return 0;
    case MTLBlendFactorOne:
        return 255;
    case MTLBlendFactorSourceColor:
        return s[c];
    case MTLBlendFactorOneMinusSourceColor:
        return 255u - s[c];
    case MTLBlendFactorSourceAlpha:
        return s[3];
    case MTLBlendFactorOneMinusSourceAlpha:
        return 255u - s[3];
    case MTLBlendFactorDestinationColor:
        return d[c];
    case MTLBlendFactorOneMinusDestinationColor:
        return 255u - d[c];
    case MTLBlendFactorDestinationAlpha:
        return d[3];
    case MTLBlendFactorOneMinusDestinationAlpha:
        return 255u - d[3];
    default: // MTLBlendFactorSourceAlphaSaturated
        return c == 3 ? 255u : std::min<std::uint32_t>(s[3], 255u - d[3]);
    }
}

// Products stay undivided until the end, so there is one rounding, not one for each term. Two full
// terms can pass 255: 200 * 255 + 100 * 255 divides to 300, which the minimum holds at 255.
// Subtraction compares first because the operands are unsigned and a negative difference would
// wrap; it yields 0 instead. Min and max ignore both factors.
std::uint8_t combine(std::uint8_t operation, std::uint32_t s, std::uint32_t fs, std::uint32_t d,
                     std::uint32_t fd) {
    switch (operation) {
    case MTLBlendOperationAdd:
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, div255Round(s * fs + d * fd)));
    case MTLBlendOperationSubtract:
        return s * fs > d * fd ? static_cast<std::uint8_t>(div255Round(s * fs - d * fd)) : 0;
    case MTLBlendOperationReverseSubtract:
        return d * fd > s * fs ? static_cast<std::uint8_t>(div255Round(d * fd - s * fs)) : 0;
    case MTLBlendOperationMin:
        return static_cast<std::uint8_t>(std::min(s, d));
    default: // MTLBlendOperationMax
        return static_cast<std::uint8_t>(std::max(s, d));
    }
}

std::uint8_t unormByte(double channel) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, takes
    // this branch along with zero and negatives.
    if (!(channel > 0.0)) {
        return 0;
    }
    // lround sends halves away from zero: 0.5 * 255 = 127.5 becomes 128.
    return static_cast<std::uint8_t>(std::lround(std::min(channel, 1.0) * 255.0));
}

#if defined(__SSE2__)
// Source over, straight alpha, of two pixels widened to 16-bit channels in the target's order. The sums
// fit the lanes: s * a + d * (255 - a) is at most 255 * 255, and with x = sum + 127,
// (x + 1 + (x >> 8)) >> 8 is x / 255 for every x up to 65152.
inline __m128i overFourChannels(__m128i source, __m128i destination) {
    // Copies each pixel's alpha into all four of its lanes. Alpha is lane 3 in both byte orders,
    // so this holds whether or not red and blue were exchanged.
    const __m128i a =
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(source, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(source, a),
                                      _mm_mullo_epi16(destination, _mm_sub_epi16(_mm_set1_epi16(255), a)));
    const __m128i x = _mm_add_epi16(sum, _mm_set1_epi16(127));
    // The shifts must be logical, since sums above 32767 would count as negative in signed lanes.
    // For s = 200, a = 128, d = 100 the sum is 38300 and x is 38427; adding 1 and 150 gives 38578,
    // and the shift leaves 150.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

// Red and blue of four pixels trade places: they are the low bytes of each pixel's two 16-bit halves.
inline __m128i swapRedBlue4(__m128i v) {
    const __m128i redBlue = _mm_set1_epi32(0x00ff00ff);
    // Exchanging the two 16-bit halves of each pixel moves only the masked bytes: 1, 2, 3, 4 keeps
    // 1 and 3, which trade places, and joining 2 and 4 back gives 3, 2, 1, 4.
    const __m128i swapped = _mm_shufflehi_epi16(
        _mm_shufflelo_epi16(_mm_and_si128(v, redBlue), _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_andnot_si128(redBlue, v), swapped);
}
#endif

#if defined(__x86_64__)
// The same source over as overFourChannels, on four pixels.
__attribute__((target("avx2"))) inline __m256i overEightChannels(__m256i source, __m256i destination) {
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(source, _MM_SHUFFLE(3, 3, 3, 3)),
                                             _MM_SHUFFLE(3, 3, 3, 3));
    const __m256i sum =
        _mm256_add_epi16(_mm256_mullo_epi16(source, a),
                         _mm256_mullo_epi16(destination, _mm256_sub_epi16(_mm256_set1_epi16(255), a)));
    const __m256i x = _mm256_add_epi16(sum, _mm256_set1_epi16(127));
    return _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

// Source over eight pixels at a time while eight are left; answers how many it did. Clear groups, the
// most of an overlay, are left as they are, and opaque ones, most of the rest, take the source as it
// is: the sums give exactly that.
__attribute__((target("avx2"))) std::size_t
blendSourceOverWide(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count, bool swapRedBlue) {
    const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    const __m256i zero = _mm256_setzero_si256();
    // The byte shuffle indexes within each 128-bit half, so the same sixteen indices appear twice.
    const __m256i swapBytes = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0,
                                               3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + 4 * i));
        const __m256i alpha = _mm256_and_si256(s, alphaMask);
        // Skips only when all eight alphas are zero; a mixed group goes through the sums, which
        // leave its clear pixels unchanged.
        if (_mm256_testz_si256(alpha, alpha)) {
            continue;
        }
        // Alpha was taken before this exchange and remains valid, because the exchange leaves
        // every fourth byte in place.
        if (swapRedBlue) {
            s = _mm256_shuffle_epi8(s, swapBytes);
        }
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, alphaMask)) != -1) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + 4 * i));
            // Unpacking and packing both work within 128-bit halves: the low unpack takes pixels
            // 0, 1, 4, 5 and the high one 2, 3, 6, 7, and the pack puts them back in order. No
            // lane exceeds 255, so its saturation changes nothing.
            s = _mm256_packus_epi16(
                overEightChannels(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero)),
                overEightChannels(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 4 * i), s);
    }
    return i;
}

bool hasWideBlend() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Worked out once during static initialisation and constant afterwards. It must guard each call of
// blendSourceOverWide, whose instructions fault on a processor without AVX2.
const bool kWideBlend = hasWideBlend();
#endif

} // namespace

SoftwareBlender::SoftwareBlender(const MTLRenderPipelineColorAttachmentDescriptor& attachment,
                                 NSUInteger targetFormat)
    : swapRedBlue_(targetFormat == MTLPixelFormatBGRA8Unorm), blending_(attachment.isBlendingEnabled()),
      rgbOperation_(static_cast<std::uint8_t>(attachment.rgbBlendOperation())),
      alphaOperation_(static_cast<std::uint8_t>(attachment.alphaBlendOperation())),
      sourceRGB_(static_cast<std::uint8_t>(attachment.sourceRGBBlendFactor())),
      sourceAlpha_(static_cast<std::uint8_t>(attachment.sourceAlphaBlendFactor())),
      destinationRGB_(static_cast<std::uint8_t>(attachment.destinationRGBBlendFactor())),
      destinationAlpha_(static_cast<std::uint8_t>(attachment.destinationAlphaBlendFactor())) {
    // Alpha must use the source alpha factor too, since the shortcut weights all four channels
    // alike. An attachment with a source alpha factor of one fails this test and takes the general
    // path.
    sourceOver_ = rgbOperation_ == MTLBlendOperationAdd && alphaOperation_ == MTLBlendOperationAdd &&
                  sourceRGB_ == MTLBlendFactorSourceAlpha && sourceAlpha_ == MTLBlendFactorSourceAlpha &&
                  destinationRGB_ == MTLBlendFactorOneMinusSourceAlpha &&
                  destinationAlpha_ == MTLBlendFactorOneMinusSourceAlpha;
}

void SoftwareBlender::store(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const {
    // sourceOver_ is worked out from the factors alone and can be true with blending off, so
    // blending_ has to be tested with it.
    if (blending_ && sourceOver_) {
        blendSourceOver(target, rgba, count);
    } else if (blending_) {
        blend(target, rgba, count);
    } else if (swapRedBlue_) {
        SoftwareVector::copySwappingRedBlue(target, rgba, count);
    } else {
        std::memcpy(target, rgba, count * 4);
    }
}

void SoftwareBlender::blend(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const {
    // Index of red and blue in the target's bytes; green and alpha sit at 1 and 3 in both orders.
    const int red = swapRedBlue_ ? 2 : 0;
    const int blue = swapRedBlue_ ? 0 : 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* t = target + 4 * i;
        const std::uint8_t* s = rgba + 4 * i;
        // A copy in R, G, B, A order, so factorValue and combine can use one index for source and
        // destination, and writing the target cannot disturb a factor.
        const std::uint8_t d[4] = {t[red], t[1], t[blue], t[3]};
        std::uint8_t out[4];
        for (int c = 0; c < 3; ++c) {
            out[c] = combine(rgbOperation_, s[c], factorValue(sourceRGB_, c, s, d), d[c],
                             factorValue(destinationRGB_, c, s, d));
        }
        out[3] = combine(alphaOperation_, s[3], factorValue(sourceAlpha_, 3, s, d), d[3],
                         factorValue(destinationAlpha_, 3, s, d));
        t[red] = out[0];
        t[1] = out[1];
        t[blue] = out[2];
        t[3] = out[3];
    }
}

void SoftwareBlender::blendSourceOver(std::uint8_t* target, const std::uint8_t* rgba,
                                      std::size_t count) const {
    const int red = swapRedBlue_ ? 2 : 0;
    const int blue = swapRedBlue_ ? 0 : 2;
    // Counts the pixels finished so far. With 15 pixels and all stages present, the wide one does
    // 8, the next 4 and the last loop 3.
    std::size_t i = 0;
#if defined(__x86_64__)
    if (kWideBlend) {
        i = blendSourceOverWide(target, rgba, count, swapRedBlue_);
    }
#endif
#if defined(__SSE2__)
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= count; i += 4) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i));
        const __m128i alpha = _mm_and_si128(s, alphaMask);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xffff) {
            continue;
        }
        if (swapRedBlue_) {
            // Done before blending, because the destination is loaded in the target's order and
            // the lanes must match.
            s = swapRedBlue4(s);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaMask)) != 0xffff) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + 4 * i));
            s = _mm_packus_epi16(overFourChannels(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero)),
                                 overFourChannels(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * i), s);
    }
#endif
    for (; i < count; ++i) {
        std::uint8_t* t = target + 4 * i;
        const std::uint8_t* s = rgba + 4 * i;
        const std::uint32_t a = s[3];
        // Most of an overlay is clear or opaque: s * 0 + d * 255 rounds back to d, and s * 255 + d * 0
        // to s, for every channel alpha included.
        if (a == 0) {
            continue;
        }
        if (a == 255) {
            t[red] = s[0];
            t[1] = s[1];
            t[blue] = s[2];
            t[3] = 255;
            continue;
        }
        const std::uint32_t inverse = 255u - a;
        // At most 255 * a + 255 * (255 - a) = 255 * 255, so no clamp is needed.
        const auto over = [&](std::uint32_t source, std::uint32_t destination) {
            return static_cast<std::uint8_t>(div255Round(source * a + destination * inverse));
        };
        const std::uint8_t r = over(s[0], t[red]);
        const std::uint8_t g = over(s[1], t[1]);
        const std::uint8_t b = over(s[2], t[blue]);
        // Alpha is weighted by itself: 128 over an opaque 255 gives 128 * 128 + 255 * 127 = 48769,
        // which rounds to 191, so an opaque target does not stay opaque.
        const std::uint8_t alpha = over(a, t[3]);
        t[red] = r;
        t[1] = g;
        t[blue] = b;
        t[3] = alpha;
    }
}

std::uint32_t SoftwareBlender::clearPixel(const MTLClearColor& color, NSUInteger targetFormat) {
    std::uint8_t bytes[4] = {unormByte(color.red), unormByte(color.green), unormByte(color.blue),
                             unormByte(color.alpha)};
    if (targetFormat == MTLPixelFormatBGRA8Unorm) {
        std::swap(bytes[0], bytes[2]);
    }
    std::uint32_t pixel;
    // Copying keeps the bytes in memory order, so the integer's numeric value depends on the
    // machine's endianness. Red 1, green 0.5, blue 0, alpha 1 for a BGRA target is stored as 0,
    // 128, 255, 255.
    std::memcpy(&pixel, bytes, 4);
    return pixel;
}
