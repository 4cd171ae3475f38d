#pragma once
// An image: a nominal size in points and the bitmaps that draw it.
//
// The size need not match any bitmap's pixel dimensions: a 32 × 32 point cursor drawn from 64 × 64
// pixels is the common HiDPI case, and a bitmap may also have fewer pixels than the size. Images are
// made from RGBA pixels, from TIFF data or from PNG data, or empty with a size and then given
// bitmaps. Held by shared pointer. Build an image on one thread; once it is handed on it is only read,
// and reading from several threads at once is safe.

#include "Platform/AppKit/NSBitmapImageRep.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSData.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <memory>
#include <vector>

class KQ_EXPORT NSImage final : public NSObject {
public:
    // initWithSize: an image of that size without any bitmap yet (it has no TIFF representation).
    static std::shared_ptr<NSImage> create(CGSize size);
    // initWithData: the first image of TIFF data or the image of PNG data, with the size the data
    // records (its pixel dimensions when it records none); null for anything else or for data that
    // cannot be decoded whole.
    static std::shared_ptr<NSImage> create(const std::shared_ptr<NSData>& data);
    // An image of the given size whose one bitmap holds a copy of 8-bit R, G, B, A pixels with
    // straight (unassociated) alpha, rows bytesPerRow apart (0: packed). Null when the pixels are
    // null or their dimensions are zero or too large.
    static std::shared_ptr<NSImage> imageWithRGBAPixels(const void* pixels, NSUInteger pixelsWide,
                                                        NSUInteger pixelsHigh, NSUInteger bytesPerRow,
                                                        CGSize size);

    // The nominal size in points: 0 × 0 unless it was given or read from data.
    CGSize size() const { return size_; }
    void setSize(CGSize size) { size_ = size; }

    const std::vector<std::shared_ptr<NSBitmapImageRep>>& representations() const { return representations_; }
    void addRepresentation(const std::shared_ptr<NSBitmapImageRep>& rep);

    // The bitmaps encoded as TIFF (8-bit R, G, B, A with straight alpha for an image made from RGBA
    // pixels), lossless; null for an image without bitmaps.
    std::shared_ptr<NSData> TIFFRepresentation() const;

    // True for the same object, or for an image of exactly the same size whose bitmaps hold the same
    // layouts and the same pixels. Never equal to null or to an object of another class.
    bool isEqualTo(const std::shared_ptr<NSObject>& other) const override;

private:
    NSImage() = default;

    CGSize size_;
    std::vector<std::shared_ptr<NSBitmapImageRep>> representations_;
};
