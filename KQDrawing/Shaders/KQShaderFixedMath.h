#pragma once
// The integer steps of the fixed-point filter: how many fractional bits weights and values carry, how
// sums are rounded and how far values may go, their scalar forms, and the parameter blocks of its
// stages. Shared by every vector width.
//
// The scalar steps have internal linkage, as the 128-bit ones do (KQShaderFixedSteps128.h): the wider
// files are compiled for wider instruction sets, and an inline function with external linkage could
// leave the linker free to hand their copy to the narrow path.

#include "KQDrawing/Shaders/KQShaderConfig.h"

#include <algorithm>
#include <cstdint>

// Fixed-point weights are integers in units of 2^-kFixedWeightBits.
constexpr int kFixedWeightBits = 14;

namespace KQShaderFixedMath {
// Intermediate values carry kFraction fractional bits: 1/64 of a level.
constexpr int kFraction = 6;
// A sum of bytes times weights has kFixedWeightBits fractional bits, a sum of values times weights
// kFixedWeightBits + kFraction; both come down to kFraction bits, rounded half up.
constexpr int kByteShift = kFixedWeightBits - kFraction;
constexpr int32_t kByteRound = 1 << (kByteShift - 1);
constexpr int kValueShift = kFixedWeightBits;
constexpr int32_t kValueRound = 1 << (kValueShift - 1);
// Values are held to this range, far outside anything normalised Lanczos weights reach (-1.5 to 1.5
// times the texels' range), so that no later step can overflow 16 bits.
constexpr int32_t kValueLow = -256 << kFraction;
constexpr int32_t kValueHigh = 384 << kFraction;
// What is left of the distance to the near range after the pull-back, as a 16-bit fraction.
constexpr int32_t kKeep = static_cast<int32_t>((1.0f - KQShaderConfig::kAntiRingStrength) * 65536.0f + 0.5f);
static_assert(kKeep >= 0 && kKeep < 32768, "the integer pull-back keeps less than half the distance");

} // namespace KQShaderFixedMath

namespace {

// A value held to the range no later step can overflow.
inline int32_t KQShaderClampValue(int32_t v) {
    return std::min(std::max(v, KQShaderFixedMath::kValueLow), KQShaderFixedMath::kValueHigh);
}

// One channel's last step: held to [low, high] (bytes), pulled back, rounded to a byte.
inline uint8_t KQShaderFinishValue(int32_t v, uint8_t low, uint8_t high) {
    using namespace KQShaderFixedMath;
    const int32_t held = std::min(std::max(v, int32_t{low} << kFraction), int32_t{high} << kFraction);
    const int32_t r = held + (((v - held) * kKeep) >> 16);
    return static_cast<uint8_t>(std::clamp((r + (1 << (kFraction - 1))) >> kFraction, 0, 255));
}

// Two weights as one 32-bit lane of madd's pairs: a in the low half, b in the high one.
inline int32_t KQShaderWeightPair(int16_t a, int16_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

} // namespace

// The row combiner's parameter block for one span, read alike by every vector width: the source rows
// down the footprint (each pointing at the span's first column) and their weights, where the combined
// rows go, and the alpha range seen.
struct KQShaderRows {
    const uint8_t* const* rows;
    const int16_t* weights;     // one a row
    const int32_t* weightPairs; // the same two by two, as madd wants them
    int32_t taps;               // rows, an even number
    int32_t nearFirst;          // the rows [nearFirst, nearLast] nearest to the target row
    int32_t nearLast;
    uint8_t* direct;  // finished pixels, or null
    int16_t* columns; // otherwise values, four per column,
    uint8_t* low;     // and the near rows' byte range
    uint8_t* high;
    bool bgra;
    bool trackAlpha;  // false for an opaque source, whose fourth byte nobody asks about
    uint8_t alphaLow; // lowered and raised by what the combiner reads, when tracked
    uint8_t alphaHigh;
};

// The separable filter's stage down y, likewise: rows of values filtered along x (four a pixel, 1/64
// of a level) with each pixel's near range, their weights, and where the finished pixels go.
struct KQShaderValueRows {
    const int16_t* const* values;
    const uint8_t* const* low;
    const uint8_t* const* high;
    const int16_t* weights; // one a row
    const int32_t* weightPairs;
    int32_t taps;
    int32_t nearFirst;
    int32_t nearLast;
    bool bgra;
    uint8_t* out;
};

// The column stage's parameter block for one span, read alike by every vector width: the span's
// footprint as a table of column pairs, and the horizontal taps in fixed point.
struct KQShaderColumns {
    const int16_t* pairs;     // columns c and c + 1 interleaved channel by channel, from column lo
    const int32_t* base;      // per target pixel, its first column
    const int16_t* weights;   // taps a pixel
    const int32_t* nearFirst; // per target pixel, the columns [nearFirst, nearLast] nearest to it
    const int32_t* nearLast;
    int32_t taps;
    int32_t lo; // the footprint's first column
    // Per column, from column lo, the smallest and largest byte among the near rows. When the span
    // reads one source row both are that row's texels, and low == high.
    const uint8_t* low;
    const uint8_t* high;
    bool bgra; // written B, G, R, A
};
