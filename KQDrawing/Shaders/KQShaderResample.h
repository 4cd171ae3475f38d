#pragma once
// Resamples one span of target pixels from a source texture, both axes planned by KQShaderAxis.
//
// Nearest and box axes on both sides take an integer path whose results are exact: copies,
// replications and correctly rounded block averages. Any kernel axis takes the resampling path: the
// span's rows are first combined vertically into one row of the footprint's columns, which is then
// filtered horizontally, each result held to the range of its nearest texels so that edges show no
// halo.
//
// An opaque source (the frame, whose fourth byte is whatever the remote server left there) is filtered
// in fixed point (KQShaderFixed) on its colours alone. A source with
// real alpha (the cursor) takes the same filter where the footprint's alpha is uniform; where it
// varies, colour is weighted by alpha, in floats, so that transparent texels lend no colour to their
// neighbours. Pure: callable from any thread at once.

#include "KQDrawing/Shaders/KQShaderAxis.h"

#include <cstdint>

struct KQShaderSource {
    const uint8_t* bytes;
    uint64_t bytesPerRow;
    int32_t width;
    int32_t height;
    // Red and blue trade places between the source and what is written: a B, G, R, A source written
    // R, G, B, A, or an R, G, B, A one written B, G, R, A. Every filter works on each channel alone, so
    // this is all a byte order changes.
    bool bgra;
    // The fourth byte means nothing: no filter weighs a colour by it. It is carried along like a colour
    // and means nothing in the pixels written either; the window shows them opaque.
    bool opaque;
    // The draw's serial (KQShaderFragmentResources::drawSerial): while it stays the same the texture's
    // bytes do, so rows filtered from them may be kept. 0 keeps nothing beyond one call.
    uint64_t draw = 0;
};

// Writes count pixels, R, G, B, A each (the other order where source.bgra says so of an R, G, B, A source).
void KQShaderResampleSpan(const KQShaderSource& source, const KQShaderAxis& x, const KQShaderAxis& y,
                          uint32_t count, uint8_t* rgbaOut);

// The taps of a span's columns, found once for every row that shares them: x's table of count pixels
// from offset on. It stays valid until the columns of another span are found on this thread.
struct KQShaderSpanColumns {
    const KQShaderTaps* taps;
    uint32_t offset;
};
KQShaderSpanColumns KQShaderResampleColumns(const KQShaderAxis& x, uint32_t count);

// Rows of a span whose columns were found with KQShaderResampleColumns(x, count), the axis of row r at
// y[r], each the pixels KQShaderResampleSpan(source, x, y[r], count, ...) writes, row r at
// rgbaOut + r * bytesPerRow (at least 4 * count apart). A row whose nearest source row is the one before's
// (an enlargement along y) is the row before again, and copied from it.
void KQShaderResampleRows(const KQShaderSource& source, const KQShaderAxis& x,
                          const KQShaderSpanColumns& columns, const KQShaderAxis* y, uint32_t rows,
                          uint32_t count, uint8_t* rgbaOut, uint64_t bytesPerRow);

// Rows of a span whose columns take one texel a pixel (copies, replications), row r from source row
// texels[r], each what KQShaderResampleSpan writes for a nearest axis on that row, at
// rgbaOut + r * bytesPerRow (at least 4 * count apart); a row from the row before's texel is copied
// from it.
void KQShaderResampleNearestRows(const KQShaderSource& source, const KQShaderSpanColumns& columns,
                                 const int32_t* texels, uint32_t rows, uint32_t count, uint8_t* rgbaOut,
                                 uint64_t bytesPerRow);
