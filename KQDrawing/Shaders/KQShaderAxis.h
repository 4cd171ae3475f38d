#pragma once
// How the pixels of one span map to source texels along one axis, and the taps that follow.
//
// A span's pixels lie along the target's x axis; each axis of the source is planned on its own. An
// axis takes one of three paths: nearest texel (1:1 and integer enlargements, which then replicate
// each texel exactly), box (integer reductions, the exact average of each block) or the resampling
// kernel (every other ratio). Pure functions; tables come from thread-local storage owned by the
// calling thread.

#include "KQDrawing/Shaders/KQShaderFixedMath.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

enum class KQShaderAxisMode { Nearest, Box, Kernel };

struct KQShaderAxis {
    KQShaderAxisMode mode = KQShaderAxisMode::Nearest;
    int32_t sourceSize = 1; // texels along the axis
    // A quad that covers the whole target along this axis maps pixels with exact integer arithmetic;
    // any other quad maps them from its interpolated texture coordinate.
    bool fullTarget = false;
    int32_t targetSize = 1; // full target only
    int32_t first = 0;      // full target only: target pixel of the span's first pixel
    double origin = 0.0;    // source position of the span's first pixel, texel centres at integers
    double step = 0.0;      // change of that position from one pixel to the next
    int32_t box = 1;        // texels per block on the box path
};

// What an axis's sizes (over the whole target) or its step (any other quad) make of it, kept by the
// caller from one span to the next: every span of a draw has the same, and working the path out again
// took a few divisions a span.
struct KQShaderAxisRatio {
    int32_t sourceSize = 0; // 0: nothing kept yet
    int32_t targetSize = 0;
    bool allowResampling = false;
    KQShaderAxisMode mode = KQShaderAxisMode::Nearest;
    int32_t box = 1;
    double step = 0.0;
    // What the change per pixel of a quad that does not cover the target made of the axis last; a
    // quad's spans all share it. NaN: nothing yet.
    double classifiedStep = std::numeric_limits<double>::quiet_NaN();
    KQShaderAxisMode classifiedMode = KQShaderAxisMode::Nearest;
    int32_t classifiedBox = 1;
};

// Plans an axis. coordinate and change are the texture coordinate at the centre of the span's first
// pixel and its change per pixel along this axis; pixel is that pixel's target column or row.
// Without allowResampling the axis always samples the nearest texel (the other pass resamples it).
// ratio answers for a full-target axis of the sizes it holds and for any other axis of the step it
// holds, and is refilled for others.
KQShaderAxis KQShaderAxisMake(float coordinate, float change, int32_t pixel, uint32_t targetSize,
                              uint32_t sourceSize, bool allowResampling, KQShaderAxisRatio& ratio);

// The axes of rows consecutive spans along y, one a target row from firstPixel on, into out[r]: what
// KQShaderAxisMake(coordinates[r * stride], change, firstPixel + r, ...) answers for each, with what the
// rows share (the change's tests, the step and its path) worked out once.
void KQShaderAxisMakeRows(const float* coordinates, size_t stride, uint32_t rows, float change,
                          int32_t firstPixel, uint32_t targetSize, uint32_t sourceSize, bool allowResampling,
                          KQShaderAxisRatio& ratio, KQShaderAxis* out);

// The same rows' nearest texels along a nearest axis, into texels[r]: what
// KQShaderAxisNearestTexel(KQShaderAxisMake(coordinates[r * stride], change, firstPixel + r, ...)) answers
// for each, without the axes. False, writing nothing, when the first row's axis is not a nearest one.
bool KQShaderAxisNearestRows(const float* coordinates, size_t stride, uint32_t rows, float change,
                             int32_t firstPixel, uint32_t targetSize, uint32_t sourceSize,
                             bool allowResampling, KQShaderAxisRatio& ratio, int32_t* texels);

// The taps of count consecutive pixels: for pixel i, taps indices from index[(offset + i) * taps],
// each already clamped into the source (clamp to edge), with their weights, and the range of taps
// [nearLo, nearHi) that make up the pixel's own neighbourhood, within which ringing is held.
struct KQShaderTaps {
    int32_t taps = 1;
    std::vector<int32_t> index;
    std::vector<float> weight;
    std::vector<uint32_t> nearLo;
    std::vector<uint32_t> nearHi;
    // One tap a pixel on consecutive texels: a straight run of the source (1:1).
    bool contiguous = false;
    // Which filling on this thread made the table: one refilled in place is told apart from what it
    // held before.
    uint64_t fill = 0;
    // One tap a pixel, each texel repeated this many times from the target's first pixel on (an
    // integer enlargement of a whole-target axis); 0 otherwise.
    int32_t replicate = 0;

    // The same taps in fixed point for the integer filter. Taps that clamping sent to one edge texel
    // are merged, so that each pixel's weights cover consecutive texels from fixedBase[i], fixedTaps
    // of them (an even number; those past the pixel's last texel weigh nothing). The weights of a
    // pixel sum to exactly 1 << kFixedWeightBits, so flat areas stay exactly flat. The near
    // neighbourhood is texels [nearFirst[i], nearLast[i]].
    int32_t fixedTaps = 2;
    std::vector<int32_t> fixedBase;
    std::vector<int16_t> fixedWeight;
    std::vector<int32_t> nearFirst;
    std::vector<int32_t> nearLast;
};

// The one texel a nearest axis takes for the span's first pixel: what its table's first tap holds,
// without a table (a span is one row, so along y that is all it reads).
int32_t KQShaderAxisNearestTexel(const KQShaderAxis& axis);

// slot picks one of two tables, so that both axes of a span can be held at once. A full-target axis
// answers a cached table of every target pixel, and offset says where the span starts in it. The
// answer stays valid until the next call with the same slot on this thread.
const KQShaderTaps& KQShaderAxisTaps(const KQShaderAxis& axis, uint32_t count, int slot, uint32_t& offset);
