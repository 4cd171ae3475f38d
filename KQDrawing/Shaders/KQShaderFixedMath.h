#pragma once
// The integer steps of the fixed-point filter: how many fractional bits weights and values carry, how
// sums are rounded and how far values may go, and the parameter block of its column stage. Shared by
// every vector width; constants and plain values only.

#include "KQDrawing/Shaders/KQShaderConfig.h"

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
