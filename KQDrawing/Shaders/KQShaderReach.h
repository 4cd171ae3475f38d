#pragma once
// How far the scaling filters read around the place a target pixel maps to, so that whoever redraws
// part of a target knows which target pixels a changed source texel can reach. Kept beside the
// filters' constants: a wider kernel there must widen the reach here.

#include "KQDrawing/Shaders/KQShaderConfig.h"

#include <algorithm>

// Texels either side of a pixel's source position (texel centres at integers) that its taps may
// touch along an axis of sourceSize texels drawn over targetSize pixels: the kernel's radius, the lobes
// widened by the reduction, and one texel more each side, where the enlargement's sharpening stencil
// reaches past the kernel's last tap. Nearest and box axes read inside it. Exact: one texel less
// and a redraw of part of a target no longer gives the bytes of a whole one.
constexpr double KQShaderReach(double sourceSize, double targetSize) {
    const double texelsPerPixel = targetSize > 0.0 ? sourceSize / targetSize : 1.0;
    return KQShaderConfig::kLanczosLobes * KQShaderConfig::kKernelScale * std::max(1.0, texelsPerPixel) + 1.0;
}
