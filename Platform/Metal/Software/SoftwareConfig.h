#pragma once
// The software device's tuning constants, in one place, with the limits they must keep to.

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

// A chain too short to give every worker a strip of two such bands (a damaged part of the frame, 176
// rows of 2880) walks finer bands, down to this many rows, so that it still spreads over the workers.
constexpr std::int64_t kMinimumChainBandRows = 4;
static_assert(kMinimumChainBandRows > 0 && kMinimumChainBandRows <= kChainBandRows,
              "finer bands are still bands");

// A pass whose rows would not keep every worker busy in bands, and a chain too short for two bands of
// every worker, are cut into up to this many tasks per worker, taken one at a time by whichever worker comes
// next: a worker the system deschedules or wakes late then holds up one small task rather than its whole
// share, and finds the tasks left when it joins. Seams between a chain's strips are written once, so more
// strips add tasks, not rows.
constexpr unsigned kTasksPerWorker = 4;
static_assert(kTasksPerWorker >= 1 && kTasksPerWorker <= 16, "a few tasks per worker");

// A span handed to a fragment function is at most this long, so its colours (8 KiB) stay in the
// first-level cache between the function and the blend. Each span costs the function its set-up (the
// ratio, the tables, the footprint); at 512 pixels that was about a twentieth of a frame's scaling passes,
// at 2048 a 2880-pixel row takes two. Span starts depend on the target column alone.
constexpr int kSpanPixels = 2048;
static_assert(kSpanPixels >= 16 && kSpanPixels % 16 == 0, "spans are whole groups of 16 pixels");

// A fragment function with a rows entry shades a rectangle's span on up to kBlockRows rows in one call,
// so that its set-up (checks, the columns' plan, the tables) is paid once for them. Where its colours go
// through the blend, the rows of one call fill at most kBlockColourBytes of scratch, which stays in the
// first-level cache until each row is blended: a cursor's rows of a few hundred pixels take a block of
// kBlockRows, a whole row of the frame one or two.
constexpr int kBlockRows = 32;
constexpr std::int64_t kBlockColourBytes = 32768;
static_assert(kBlockRows >= 1 && kBlockRows <= 256, "a block is a modest number of rows");
static_assert(kBlockColourBytes >= 4 * kSpanPixels, "a block's scratch holds at least one whole span");

// The passes of a command buffer take helpers only when they touch this many pixels together, and
// then one worker for every kPixelsPerWorker pixels. The workers are woken once for the whole buffer
// (each wakes the next ones, so the committing thread starts at once), but a woken worker still joins
// 10-65 us later, the more the busier the machine: a 96 x 96 frame's four passes (37 000 pixels, about
// 115 us on one worker) finish before helpers would arrive and stay on the committing thread. A damaged
// part of a 1080p frame (about 150 000 pixels over its four passes, which cost 3-6 ns a pixel on rows
// of a few hundred) is worth spreading: 16384 pixels are some 50-100 us of work, enough to pay for a
// late join. Half that share was no faster on a busy machine and used twice the processor time.
constexpr std::int64_t kMinimumPixelsForHelpers = 65536;
constexpr std::int64_t kPixelsPerWorker = 16384;
static_assert(kPixelsPerWorker > 0 && kMinimumPixelsForHelpers >= kPixelsPerWorker,
              "a buffer with helpers gives each of them work");

// A worker that has run part of a command buffer stays awake this long before it sleeps, looking for the
// next buffer's work (pausing for the first quarter, then giving its core away between looks); and when a
// command buffer is made, the workers the last one used are woken at once, to wait as long for its commit.
// A wake-up here takes 55-70 us to reach a running worker, about what a damaged part of a frame costs
// in all on eight workers, so a worker woken only at the commit arrives when the committing thread
// has done most of the work alone. The price is processor time: every worker of the last buffer spins
// for up to this long after each buffer, and from a buffer's making to its commit.
// KQ_SOFTWARE_LINGER_US sets it for tools and tests; 0 turns both off.
constexpr std::int64_t kWorkerLingerMicroseconds = 200;
static_assert(kWorkerLingerMicroseconds >= 0 && kWorkerLingerMicroseconds <= 2000,
              "a linger is bounded by a fraction of a frame's time");

// Workers the pool starts at most, whatever the machine has.
constexpr unsigned kMaxWorkers = 64;

} // namespace SoftwareConfig
