#pragma once
// The resampling kernel in fixed point, for opaque sources (every frame) and footprints whose alpha is
// uniform (the opaque parts of a cursor).
//
// Weights are 14-bit integers from KQShaderAxis; texels are combined down the rows into values of 1/64
// of a level, then along the columns, then held to the range of the nearest texels and rounded to
// bytes, all in integers. SSE2 does 8 lanes of each step at once (AVX2, where the processor has it,
// 16: KQShaderFixedWide, unless KQ_SHADER_DISABLE=avx2 was in the environment when the library loaded;
// AVX-512BW with VNNI 32: KQShaderFixedWide512, unless KQ_SHADER_DISABLE=avx512 or avx2 was) and plain
// code does the rest with the very same integer operations, so every machine and every way of
// cutting a row into spans gives the same bytes. Pure: callable from any thread at once; scratch rows
// are thread-local.

#include "KQDrawing/Shaders/KQShaderAxis.h"
#include "KQDrawing/Shaders/KQShaderFixedMath.h"
#include "KQDrawing/Shaders/KQShaderResample.h"

#include <cstdint>

// Writes count pixels, R, G, B, A each, and answers true; answers false when the alpha of what the
// span reads varies in a source that is not opaque, leaving the pixels to the alpha-weighted filter.
// An opaque source's fourth byte is filtered like a colour.
bool KQShaderFixedSpan(const KQShaderSource& source, const KQShaderTaps& xt, uint32_t xOffset,
                       const KQShaderTaps& yt, uint32_t yOffset, uint32_t count, uint8_t* rgbaOut);
