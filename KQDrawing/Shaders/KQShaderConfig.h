#pragma once
// The tuning constants of the scaling filters, gathered in one place. The quality benchmark in bench/
// measures what each of them is worth; change them there first.

namespace KQShaderConfig {

// Lobes of the Lanczos window: 3 keeps fine text detail that 2 loses (0.6 dB at 1.5x); 4 gains less
// than 0.1 dB for a third more taps.
constexpr int kLanczosLobes = 3;

// The kernel's argument is divided by this before the window is applied. At 1 the kernel interpolates
// (it passes through the texels); narrowing it aliases and widening it blurs, both losing close to a
// decibel at 0.1 either way. Sharpening is the stencil's job below.
constexpr double kKernelScale = 1.0;

// Sharpening of an enlargement, scaled by how much smaller a target pixel's footprint is than a
// texel's: a texel is the mean of its whole area, a target pixel of a smaller one, so the finer grid
// can show more contrast than the texels hold. Worth 0.6 dB on screen content at 1.5x.
constexpr double kEnlargementSharpening = 0.12;

// How far a resampled value is pulled back into the range of the source texels nearest to it:
// 1 removes every overshoot, 0 leaves the kernel's own ringing (16% of a step at 1.5x). At 0.75 an
// edge overshoots by at most 4% of its step, a few levels nobody sees as a halo, and keeps 0.25 dB of
// detail a full clamp would flatten.
constexpr float kAntiRingStrength = 0.75f;

// Ratios read from interpolated texture coordinates are snapped to the exact 1:1, integer
// enlargement and integer reduction paths within this relative tolerance.
constexpr double kRatioSnapTolerance = 1e-4;

// A quad counts as covering its whole target along an axis when its texture coordinate at a pixel
// centre lies this close, in target pixels, to where a full-target quad would put it, and its change
// per pixel this close (relative) to one target pixel.
constexpr double kFullTargetPositionTolerance = 1e-2;
constexpr double kFullTargetStepTolerance = 1e-3;

static_assert(kLanczosLobes >= 1 && kLanczosLobes <= 4, "the window must have between one and four lobes");
static_assert(kKernelScale > 0.5 && kKernelScale <= 1.5,
              "a kernel scale outside this range aliases or blurs");
static_assert(kEnlargementSharpening >= 0.0 && kEnlargementSharpening < 0.25,
              "the sharpening stencil must keep a positive centre");
static_assert(kAntiRingStrength >= 0.0f && kAntiRingStrength <= 1.0f, "the pull-back is a blend factor");
static_assert(kRatioSnapTolerance > 0.0 && kRatioSnapTolerance < 1e-2,
              "snapping must stay near exact ratios");

} // namespace KQShaderConfig
