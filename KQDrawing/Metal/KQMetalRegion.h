#pragma once
// Rectangle and region arithmetic between the host's side (CGRect and CGSize in buffer pixels, doubles)
// and the GPU's region records, for the texture wrapper and its owners.
//
// Pure functions: they keep no state and allocate nothing, so any thread may call them.
//
// Every double becomes a pixel coordinate by truncation toward zero, each value on its own: 10.9 gives
// 10, 0.9 gives 0. A double that has no unsigned 64-bit value never reaches a float-to-integer
// conversion: NaN and anything below zero give 0, and anything at or above 2^64 (infinity included)
// gives the largest value, which no texture can hold, so such a size makes no texture.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

// True when the rectangle can be uploaded: not empty, infinite or null, with a non-negative origin and
// positive extents, as stored (a negative width fails although the rectangle is not empty). A NaN in
// any field fails. Fractional values pass.
bool KQMetalIsValidBufferRect(CGRect rect);

// The region covering the standardised rectangle: origin (min x, min y, 0), size (width, height, 1).
// Each of the four values is truncated by itself, so the region may cover fewer pixels than the
// rectangle touches.
MTLRegion KQMetalRegionForRect(CGRect rect);

// The region from the origin over the size as stored (no magnitude taken), depth 1.
MTLRegion KQMetalRegionForSize(CGSize size);

// The standardised rectangle's smallest x and y, truncated.
NSUInteger KQMetalGetMinX(CGRect rect);
NSUInteger KQMetalGetMinY(CGRect rect);
