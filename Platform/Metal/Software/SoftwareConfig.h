#pragma once
// The software device's tuning constants, in one place, with the limits they must respect.

#include <cstdint>

namespace SoftwareConfig {

// Vertex positions snap to 1/256 of a pixel before rasterisation. Edge functions are exact in this
// grid, which is what makes two triangles sharing an edge cover each pixel centre exactly once.
constexpr int kSubPixelBits = 8;
constexpr std::int64_t kSubPixelScale = std::int64_t{1} << kSubPixelBits;

// The largest side of a render target.
constexpr std::int64_t kMaxTargetDimension = 16384;

// Geometry reaching further than this many pixels past a target's edge is clipped first, so that
// every snapped coordinate stays within +/- kCoordinateLimit pixels.
constexpr std::int64_t kGuardBandPixels = 16384;
constexpr std::int64_t kCoordinateLimit = kMaxTargetDimension + kGuardBandPixels;

// An edge function multiplies two coordinate differences of up to 2 * kCoordinateLimit pixels each;
// the product, and the sum of two of them, must fit in a signed 64-bit integer with room to spare.
constexpr std::int64_t kMaxSnappedDifference = 2 * kCoordinateLimit * kSubPixelScale;
static_assert(kMaxSnappedDifference < (std::int64_t{1} << 30), "snapped differences must stay below 2^30");
static_assert(2 * kMaxSnappedDifference * kMaxSnappedDifference < (std::int64_t{1} << 62),
              "edge functions must fit in 64 bits");

// Clip-space w below this counts as behind the eye; such geometry is clipped away.
constexpr double kMinimumW = 1.0e-6;

// Rows are split into bands of this height, the unit of work a worker takes (a pass without a clear
// that reaches few rows cuts them finer, to keep every worker busy). Every byte depends on its row and
// column alone, so the split cannot change one.
constexpr int kBandRows = 16;
static_assert(kBandRows > 0 && kBandRows <= 256, "a band is a modest number of rows");

// A chain of passes, each reading the target of the one before, runs band by band: a band of this many
// rows of the last pass, then the rows of the earlier ones it reads, before the next band. Its
// intermediate rows (2880 pixels wide at 1080p x 1.5, 11 KiB each) must stay in a core's cache until
// the next pass reads them.
constexpr std::int64_t kChainBandRows = 16;
static_assert(kChainBandRows > 0 && kChainBandRows <= 256, "a chain's band is a modest number of rows");

// A span handed to a fragment function is at most this long, so its colours (8 KiB) stay in the
// first-level cache between the function and the blend. Each span costs the function its set-up (the
// ratio, the tables, the footprint); at 512 pixels that was about a twentieth of a frame's scaling passes,
// at 2048 a 2880-pixel row takes two. Span starts depend on the target column alone.
constexpr int kSpanPixels = 2048;
static_assert(kSpanPixels >= 16 && kSpanPixels % 16 == 0, "spans are whole groups of 16 pixels");

// A pass takes one more worker for every this many pixels it touches. A pixel of the scaling passes
// costs one worker about 3 ns (a 96 x 96 frame's four passes, 37 000 pixels, take 115 us); waking a
// worker and waiting for it at the end of the run costs 10-65 us, the more the busier the machine. A
// worker's share of 32768 pixels (about 100 us) is then worth several wake-ups. Smaller shares were
// measured slower than one worker: frames of 192 x 192 and 384 x 384 took 2.3 and 2.9 times as long on
// workers sharing 16384-pixel shares as on one worker, with the machine busy with other builds.
constexpr std::int64_t kMinimumPixelsPerWorker = 32768;
static_assert(kMinimumPixelsPerWorker > 0, "every pass has at least one worker");

// Workers the pool starts at most, whatever the machine has.
constexpr unsigned kMaxWorkers = 64;

} // namespace SoftwareConfig
