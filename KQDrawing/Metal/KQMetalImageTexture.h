#pragma once
// A texture wrapper filled from an image: the image's pixels, reached through its TIFF encoding and
// the decoded bitmap, in a texture of the image's nominal size.
//
// The texture's width and height are the image's size truncated to whole pixels, never the bitmap's
// pixel dimensions: a bitmap with more pixels gives the first width pixels of its first height rows.
// Only bitmaps of 8-bit R, G, B, A samples with at least that many rows and columns are taken;
// anything else is refused, so that nothing is read outside the bitmap or in a layout the texture
// does not hold. The wrapper keeps no reference to the image or the bitmap.
//
// Owned by the cursor renderer, which calls it from one thread at a time; no locks.

#include "KQDrawing/Metal/KQMetalTexture.h"
#include "Platform/AppKit/NSImage.h"

#include <memory>

class KQMetalImageTexture : public KQMetalTexture {
public:
    // initWithDevice:image:pixelFormat: a texture holding the image's pixels, or null when the image
    // is null or of zero size, has no TIFF representation, its bitmap cannot be decoded or has
    // another layout or too few pixels, or the device makes no texture. The pixel-format code is the
    // base wrapper's (nonzero: RGBA8Unorm).
    static std::shared_ptr<KQMetalImageTexture> create(const std::shared_ptr<MTLDevice>& device,
                                                       const std::shared_ptr<NSImage>& image,
                                                       NSUInteger pixelFormat);

    // Writes the pixels of an image of exactly this texture's size into the whole texture. False, with
    // nothing written, for a null or zero-size image, another size (NaN included), no TIFF
    // representation, or a bitmap that cannot be decoded or is refused as above.
    bool replaceRegionWithImage(const std::shared_ptr<NSImage>& image);

private:
    KQMetalImageTexture() = default;
};
