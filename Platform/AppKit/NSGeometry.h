#pragma once
// AppKit's names for the plane geometry, and its two rectangle functions.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;

inline constexpr NSPoint NSZeroPoint{0.0, 0.0};
inline constexpr NSSize NSZeroSize{0.0, 0.0};
inline constexpr NSRect NSZeroRect{};

// The rectangle expanded outward to whole-number edges. A rectangle whose width or height is zero,
// negative or NaN gives the all-zero rectangle.
KQ_EXPORT NSRect NSIntegralRect(NSRect rect);
// True when origin and size are exactly equal.
KQ_EXPORT bool NSEqualRects(NSRect a, NSRect b);
