/*
 * Builds a pass's parameter block from two texture sizes, the target's as they are and the
 * source's inverted.
 */
#include "KQDrawing/Metal/KQFragmentParameters.h"

#include "Platform/Metal/MTLTexture.h"

KQFragmentParameters KQFragmentParameters::withTextures(const std::shared_ptr<MTLTexture>& sourceTexture,
                                                        const std::shared_ptr<MTLTexture>& targetTexture) {
    // A 4 x 2 source and an 8 x 8 target give {8, 8, 0.25, 0.5}; the last two turn source pixels
    // into fractions of the texture.
    const auto sourceWidth = static_cast<float>(sourceTexture ? sourceTexture->width() : 0);
    const auto sourceHeight = static_cast<float>(sourceTexture ? sourceTexture->height() : 0);
    const auto targetWidth = static_cast<float>(targetTexture ? targetTexture->width() : 0);
    const auto targetHeight = static_cast<float>(targetTexture ? targetTexture->height() : 0);
    // The quotients are taken in single precision, as the fragment stage would take them.
    return KQFragmentParameters{targetWidth, targetHeight, 1.0f / sourceWidth, 1.0f / sourceHeight};
}
