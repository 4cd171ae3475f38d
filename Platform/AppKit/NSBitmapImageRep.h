#pragma once
// A bitmap: one image's pixels in memory, with the layout a reader must follow to walk them.
//
// Samples of a pixel are meshed (never planar), one colour space implied by the sample count: one or
// two samples are grey (and alpha), three or four are R, G, B (and alpha). Alpha, when present, is
// the last sample of a pixel. Sixteen-bit samples are in the host's byte order. Rows follow each
// other bytesPerRow bytes apart, the first row at the lowest address.
//
// A bitmap is made from TIFF data (decoded through libtiff from memory, or by a reader of our own for
// the plain RGBA layout this class writes; any data that is not a whole, readable TIFF answers null
// and prints nothing) or from pixels the caller hands over, and encodes
// itself back into TIFF losslessly. Its pixels never change after it is made; only the nominal size
// may be set. Held by shared pointer; reading from several threads at once is safe, setSize needs
// the caller to keep other threads out.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSData.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <cstdint>
#include <memory>
#include <vector>

enum NSBitmapFormat : NSUInteger {
    NSBitmapFormatAlphaFirst = 1 << 0,
    // Colour samples are not multiplied by alpha ("straight" alpha). Without this flag a bitmap with
    // alpha holds premultiplied (associated) colour.
    NSBitmapFormatAlphaNonpremultiplied = 1 << 1,
    NSBitmapFormatFloatingPointSamples = 1 << 2,
};

class KQ_EXPORT NSBitmapImageRep final : public NSObject {
public:
    // initWithData: the first image of TIFF data, or null when the data is not a TIFF, is cut
    // short, or holds an image too large to decode (above maximumBitmapBytes).
    static std::shared_ptr<NSBitmapImageRep> create(const std::shared_ptr<NSData>& data);
    static std::shared_ptr<NSBitmapImageRep> imageRepWithData(const std::shared_ptr<NSData>& data);

    // initWithBitmapDataPlanes:...: a bitmap of the given layout holding a copy of the caller's
    // pixels. bytes holds pixelsHigh rows, bytesPerRow apart (0 means rows packed without padding);
    // the last row needs only its own pixels. Null bytes make a bitmap of zeros. Answers null for a
    // layout this class cannot hold: bits per sample other than 8 or 16, samples outside 1...4, alpha
    // with fewer than 2 samples, alpha-first or floating-point formats, a row shorter than its pixels,
    // zero or oversized dimensions.
    static std::shared_ptr<NSBitmapImageRep> create(const void* bytes, NSInteger pixelsWide,
                                                    NSInteger pixelsHigh, NSInteger bitsPerSample,
                                                    NSInteger samplesPerPixel, bool hasAlpha,
                                                    NSBitmapFormat bitmapFormat, NSInteger bytesPerRow);

    // The TIFF encoding of the bitmaps, one image per bitmap in order: uncompressed, the samples
    // and alpha kind as they are held, with a resolution that records each bitmap's nominal size.
    // Null for an empty list.
    static std::shared_ptr<NSData>
    TIFFRepresentationOfImageRepsInArray(const std::vector<std::shared_ptr<NSBitmapImageRep>>& reps);
    std::shared_ptr<NSData> TIFFRepresentation() const;

    // The largest pixel storage a decoded or created bitmap may need; larger images are refused
    // rather than allocated, so hostile dimensions in a small file cannot exhaust memory.
    static constexpr NSUInteger maximumBitmapBytes = NSUInteger{1} << 28;

    const std::uint8_t* bitmapData() const { return pixels_.data(); }
    NSInteger bytesPerRow() const { return bytesPerRow_; }
    NSInteger pixelsWide() const { return pixelsWide_; }
    NSInteger pixelsHigh() const { return pixelsHigh_; }
    NSInteger bitsPerSample() const { return bitsPerSample_; }
    NSInteger samplesPerPixel() const { return samplesPerPixel_; }
    NSInteger bitsPerPixel() const { return bitsPerSample_ * samplesPerPixel_; }
    bool hasAlpha() const { return hasAlpha_; }
    bool isPlanar() const { return false; }
    NSBitmapFormat bitmapFormat() const { return bitmapFormat_; }

    // The nominal size in points; the pixel dimensions unless the TIFF's resolution or the owner
    // says otherwise.
    CGSize size() const { return size_; }
    void setSize(CGSize size) { size_ = size; }

    // Equal when the layout and every pixel's samples are the same (row padding is not compared),
    // and the nominal sizes are exactly equal. Never equal to null.
    bool isEqualTo(const std::shared_ptr<NSObject>& other) const override;

    // Use the create functions; public only so that make_shared can reach it.
    struct Layout {
        NSInteger pixelsWide = 0;
        NSInteger pixelsHigh = 0;
        NSInteger bitsPerSample = 0;
        NSInteger samplesPerPixel = 0;
        bool hasAlpha = false;
        NSBitmapFormat bitmapFormat{};
        NSInteger bytesPerRow = 0;
    };
    NSBitmapImageRep(const Layout& layout, std::vector<std::uint8_t> pixels, CGSize size);

private:
    // The work of create(data) and of the TIFF encoder; they may throw std::bad_alloc, which the
    // public operations turn into null.
    static std::shared_ptr<NSBitmapImageRep> decode(const std::shared_ptr<NSData>& data);
    static std::shared_ptr<NSData> encode(const std::vector<std::shared_ptr<NSBitmapImageRep>>& reps);
    NSInteger rowLength() const { return pixelsWide_ * bitsPerPixel() / 8; }

    NSInteger pixelsWide_;
    NSInteger pixelsHigh_;
    NSInteger bitsPerSample_;
    NSInteger samplesPerPixel_;
    bool hasAlpha_;
    NSBitmapFormat bitmapFormat_;
    NSInteger bytesPerRow_;
    std::vector<std::uint8_t> pixels_;
    CGSize size_;
};
