#pragma once
// Rectangle helpers of the maker's foundation framework. Pure functions; any thread may call them.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

// The rectangle made integral and limited to 0..floor(maximum.width) × 0..floor(maximum.height), so
// that every coordinate of the answer converts to an unsigned 64-bit pixel index without loss and a
// copy of the answer stays inside a texture of the truncated maximum size.
//
// Rounding is outward (origin down, far edge up) on the standardised rectangle: a changed pixel that
// the rectangle touches at all is part of the answer. The answer is either a rectangle of positive
// width and height inside the maximum, or the all-zero rectangle when nothing is left: a rectangle
// outside the maximum or of zero area, a field that is NaN, infinite or beyond ±2^51 (where whole
// numbers stop being exact after an addition), or a maximum that is not a finite, non-negative size.
KQ_EXPORT CGRect KQCGIntegralRectWithMaxiumum(CGRect rect, CGSize maximum);
