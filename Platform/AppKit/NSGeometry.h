#pragma once
// AppKit's names for the plane geometry, and its two rectangle functions.

#include "Platform/CoreGraphics/CGGeometry.h"

using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;

inline constexpr NSPoint NSZeroPoint{0.0, 0.0};
inline constexpr NSSize NSZeroSize{0.0, 0.0};
inline constexpr NSRect NSZeroRect{};

// The rectangle expanded outward to whole-number edges. A rectangle whose width or height is zero,
// negative or NaN gives the all-zero rectangle.
NSRect NSIntegralRect(NSRect rect);
// True when origin and size are exactly equal.
bool NSEqualRects(NSRect a, NSRect b);
