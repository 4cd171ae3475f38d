#pragma once
// The fixed-point row combiner and column filter on 256-bit AVX2 registers, for processors that have
// them. AVX2 unpacks and packs within each 128-bit half, so every lane sees exactly the SSE2 steps'
// operations in the same order and the bytes are the same as on any other machine. Compiled on its own with
// AVX2 enabled and called only after KQShaderHasWideVectors said yes; besides intrinsics and plain loops
// it uses only the shared 128-bit steps, whose internal linkage keeps its AVX2 copies of them to itself.
// Pure; any thread.

#include "KQDrawing/Shaders/KQShaderFixedMath.h"

#include <cstddef>
#include <cstdint>

// True when the processor and the system run AVX2.
bool KQShaderHasWideVectors();

// A table laid out around windows of texels (KQShaderRowWindows, made by KQShaderRowWindowsMake) as the
// separable filter's 512-bit stage along x reads it: plain pointers, so that the files compiled for wider
// instruction sets instantiate nothing of the vectors that hold them.
struct KQShaderRowWindowsView {
    const uint16_t* group; // per pixel, the pattern of the eight pixels from it, or KQShaderRowWindows::kNone
    const uint8_t* patterns; // 64 * KQShaderRowWindows::kVectors bytes of permute indices each
    const int16_t* steps;    // the weights in madd order, 32 values a pixel from a multiple of four
};

// Combines rows eight columns at a time from column first on, for as many whole groups of eight as
// width holds, and answers the column it stopped at.
size_t KQShaderCombineRowsWide(KQShaderRows& rows, size_t first, size_t width);

// Filters pixels first .. first + 2 * pairsOfPixels - 1 of the table into out (R, G, B, A).
void KQShaderFilterColumnsWide(const KQShaderColumns& table, size_t first, size_t pairsOfPixels,
                               uint8_t* out);

// One source row filtered along its columns straight from its bytes, for 8 or 10 taps a pixel: each
// pixel's texels come in one load and are spread into pairs in registers, where the narrow filter
// first widens the row and builds a table of pairs. The sums equal the narrow filter's exactly (its
// values are the bytes times 64, and its rounding shift is six bits longer), so the bytes are the same.
struct KQShaderWideRow {
    const uint8_t* row;  // the row's first texel
    const uint8_t* edge; // copies of the row's last kEdgeTexels texels, then as many of its last one
    int32_t width;       // texels in the row, at least kEdgeTexels
    const int32_t* base;
    const int16_t* weights; // taps a pixel
    const int32_t* nearFirst;
    const int32_t* nearLast;
    int32_t taps; // 8 or 10
    bool bgra;
    bool opaque; // the fourth byte means nothing: filtered like a colour, never checked
    // KQShaderWideRowWeights of weights for the table's every pixel, which KQShaderFilterRowWide reads
    // instead of weights (the separable filter's values take none).
    const int16_t* planes;
    size_t pixels;      // pixels in the table
    int32_t nearSpread; // at least the largest nearLast - nearFirst of the table's pixels
    // For the 512-bit filter, null or per group of eight pixels from pixel 0, 32 indices that pick their
    // near ends out of their texels (KQShaderFilterRow512); only where every pixel's near texels are
    // at most two and lie among its first eight taps.
    const int32_t* nearIndex;
    // For the separable filter's 512-bit stage along x, null or the table's pixels laid out around
    // windows of texels, which it takes first where the processor has VBMI.
    const KQShaderRowWindowsView* windows;
    static constexpr int32_t kEdgeTexels = 16;
};

// Lays the first eight weights of each of the pixels out as the row filter's sums take them: two planes
// of 32 bytes a pixel (16 * pixels values each, the second after the first), in the pixel's order.
// The table's weights are the same for every row of a draw, so their spreading is done once.
void KQShaderWideRowWeights(const int16_t* weights, int32_t taps, size_t pixels, int16_t* planes);

// Answers false, writing nothing, when the row is not opaque and the alpha of columns [lo, hi] varies;
// otherwise filters pixels
// first .. first + count - 1 of the table into out (R, G, B, A) and answers true.
bool KQShaderFilterRowWide(const KQShaderWideRow& row, int32_t lo, int32_t hi, size_t first, size_t count,
                           uint8_t* out);

// The two stages of the separable filter (KQShaderSeparable) on 256 bits, with the 128-bit steps'
// operations lane for lane.
//
// Filters pixels first .. first + count - 1 of the row along x into values (four a pixel, 1/64 of a
// level) and each pixel's near range (four bytes each in low and high), two pixels at a time, and
// answers how many it did (count rounded down to even). Taps 8 or 10.
size_t KQShaderFilterRowValuesWide(const KQShaderWideRow& row, size_t first, size_t count, int16_t* values,
                                   uint8_t* low, uint8_t* high);

// Combines the rows of values down their weights and finishes each pixel against the range of the near
// rows, four pixels at a time from pixel first on, for as many whole groups of four as count holds;
// answers the pixel it stopped at.
size_t KQShaderCombineValueRowsWide(const KQShaderValueRows& rows, size_t first, size_t count);
