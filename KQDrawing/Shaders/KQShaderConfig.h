#pragma once
// The tuning constants of the scaling filters, gathered in one place. The quality benchmark in bench/
// measures what each of them is worth; change them there first.

namespace KQShaderConfig {

// Lobes of the Lanczos window: 3 keeps fine text detail that 2 loses, more lobes only add ringing.
constexpr int kLanczosLobes = 3;

// The kernel's argument is divided by this before the window is applied. Below 1 the kernel narrows
// and sharpens, which makes up for the box filter a remote screen's pixels already went through.
constexpr double kKernelScale = 1.0;

// How far a resampled value is pulled back into the range of the source texels nearest to it:
// 1 removes every overshoot (no halo beside an edge), 0 leaves the kernel's own ringing.
constexpr float kAntiRingStrength = 1.0f;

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
static_assert(kAntiRingStrength >= 0.0f && kAntiRingStrength <= 1.0f, "the pull-back is a blend factor");
static_assert(kRatioSnapTolerance > 0.0 && kRatioSnapTolerance < 1e-2,
              "snapping must stay near exact ratios");

} // namespace KQShaderConfig
