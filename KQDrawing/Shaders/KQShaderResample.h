#pragma once
// Resamples one span of target pixels from a source texture, both axes planned by KQShaderAxis.
//
// Nearest and box axes on both sides take an integer path whose results are exact: copies,
// replications and correctly rounded block averages. Any kernel axis takes the float path: the span's
// rows are first combined vertically into one row of the footprint's columns, which is then filtered
// horizontally, each result held to the range of its nearest texels so that edges show no halo.
//
// Colour is weighted by alpha where the footprint's alpha varies, so that transparent texels lend
// no colour to their neighbours; where alpha is uniform (opaque, or a frame whose alpha byte means
// nothing) plain filtering gives the same colours faster. Pure: callable from any thread at once.

#include "KQDrawing/Shaders/KQShaderAxis.h"

#include <cstdint>

struct KQShaderSource {
    const uint8_t* bytes;
    uint64_t bytesPerRow;
    int32_t width;
    int32_t height;
    bool bgra; // byte order B, G, R, A; otherwise R, G, B, A
};

// Writes count pixels, R, G, B, A each.
void KQShaderResampleSpan(const KQShaderSource& source, const KQShaderAxis& x, const KQShaderAxis& y,
                          uint32_t count, uint8_t* rgbaOut);
