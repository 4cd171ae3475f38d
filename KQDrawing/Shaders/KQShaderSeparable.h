#pragma once
// The fixed-point filter of a span that resamples both axes of an opaque source (the frame drawn in one
// pass), taken apart along its axes. Each source row the span reads is first filtered along x into
// values of 1/64 of a level, with each target pixel's near range in that row; the rows' values are then
// combined down y and held to the near rows' range. Neighbouring target rows read mostly the same source
// rows, so a row filtered for one is kept, per thread and while the draw stays the same, for the next:
// along a band of target rows each source row is filtered along x once, where combining the rows first
// filters every target row along x across the whole footprint.
//
// The sums and roundings are those of the filter that combines rows first, taken in the other order, so
// a pixel may differ from it by a level; every machine, vector width and cut of a row into spans gives
// the same bytes. Pure: callable from any thread at once; what it keeps is thread-local and only ever
// what it would compute again.

#include "KQDrawing/Shaders/KQShaderAxis.h"
#include "KQDrawing/Shaders/KQShaderResample.h"

#include <cstdint>

// Writes count pixels (R, G, B, A; B, G, R, A where source.bgra says so) and answers true, or answers
// false and writes nothing where it does not apply: a source that is not opaque, narrower than 16
// texels, or taps beyond 16 along either axis. vectorBits 256 takes the AVX2 steps and 512 the AVX-512
// ones as well (each only where the processor has them), which give the 128-bit steps' bytes.
bool KQShaderSeparableSpan(const KQShaderSource& source, const KQShaderTaps& xt, uint32_t xOffset,
                           const KQShaderTaps& yt, uint32_t yOffset, uint32_t count, uint32_t vectorBits,
                           uint8_t* rgbaOut);
