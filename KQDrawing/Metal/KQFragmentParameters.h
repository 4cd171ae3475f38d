#pragma once
// The parameter block each pass hands its fragment function inline, at fragment buffer index 1: the
// size of the target and the reciprocal size of the source, in pixels, as 32-bit floats. A plain
// value of 16 bytes with no padding, made afresh for every pass on the thread that encodes it and
// copied into the encoder, so nothing owns it afterwards.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>

class MTLTexture;

struct KQFragmentParameters {
    float targetWidth;
    float targetHeight;
    float inverseSourceWidth;
    float inverseSourceHeight;

    // The block for a pass from source into target. A missing texture counts as 0 x 0, so a missing
    // source gives infinite reciprocals.
    static KQFragmentParameters withTextures(const std::shared_ptr<MTLTexture>& sourceTexture,
                                             const std::shared_ptr<MTLTexture>& targetTexture);
};

static_assert(sizeof(KQFragmentParameters) == 16, "the parameter block is four packed floats");
