#pragma once
// The fixed-point row combiner, row filter and separable filter's two stages on 512-bit AVX-512 registers,
// for processors that have AVX-512BW and VNNI. Unpacks, packs and byte shuffles act within each 128-bit
// quarter, so every lane sees the 256-bit steps' operations and the bytes are the same as on any other
// machine; VNNI's multiply-add into a sum (vpdpwssd) wraps as madd followed by an add does, and no sum here
// comes near 32 bits. Compiled on its own with those instructions enabled and called only after
// KQShaderHas512BitVectors said yes. Pure; any thread.

#include "KQDrawing/Shaders/KQShaderFixedWide.h"

#include <cstddef>
#include <cstdint>

// True when the processor and the system run AVX-512F, BW and VNNI.
bool KQShaderHas512BitVectors();

// KQShaderCombineRowsWide sixteen columns at a time from column 0: answers the column it stopped at,
// where the 256-bit combiner goes on.
size_t KQShaderCombineRows512(KQShaderRows& rows, size_t width);

// KQShaderFilterRowWide's pixels first .. first + count - 1 of an opaque row with eight taps, sixteen at a
// time while their taps lie inside the row: answers how many it did (none for other rows), from
// first on, which the 256-bit filter then goes on from.
size_t KQShaderFilterRow512(const KQShaderWideRow& row, size_t first, size_t count, uint8_t* out);

// The separable filter's stage along x (KQShaderFilterRowValuesWide) eight pixels at a time while their
// taps lie inside the row, for 8 or 10 taps: answers how many it did from first on, where the 256-bit
// stage goes on with the pixels whose taps reach the edge copy.
size_t KQShaderFilterRowValues512(const KQShaderWideRow& row, size_t first, size_t count, int16_t* values,
                                  uint8_t* low, uint8_t* high);

// The separable filter's stage down y (KQShaderCombineValueRowsWide) eight pixels at a time from pixel 0:
// answers how many it did (count rounded down to a multiple of eight), where the 256-bit stage goes on.
size_t KQShaderCombineValueRows512(const KQShaderValueRows& rows, size_t count);
