/*
 * Builds images from encoded data or raw RGBA pixels, and encodes and compares them through their
 * bitmaps. Data with a PNG signature goes through libpng, and all other data goes to
 * NSBitmapImageRep. Both paths end in one bitmap, and an image is made only once that bitmap
 * exists, so a failed decode gives null and not an empty image.
 */
#include "Platform/AppKit/NSImage.h"

#include "Platform/Foundation/NSAllocation.h"

#include <cstring>
#include <png.h>

namespace {

bool hasPNGSignature(const NSData& data) {
    // The length test comes first because png_sig_cmp reads eight bytes.
    return data.length() >= 8 && png_sig_cmp(static_cast<png_const_bytep>(data.bytes()), 0, 8) == 0;
}

// libpng's simplified reader converts any PNG into 8-bit R, G, B, A with straight alpha and keeps its
// messages in the image record instead of printing them.
std::shared_ptr<NSBitmapImageRep> decodePNG(const NSData& data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.bytes(), data.length())) {
        png_image_free(&image);
        return nullptr;
    }
    image.format = PNG_FORMAT_RGBA;
    const std::uint64_t rowLength = std::uint64_t{image.width} * 4;
    // Dividing the limit avoids the overflow that multiplying height by row length could cause,
    // and the zero-width test must come first or the division would be by zero.
    if (image.width == 0 || image.height == 0 ||
        image.height > NSBitmapImageRep::maximumBitmapBytes / rowLength) {
        png_image_free(&image);
        return nullptr;
    }
    std::vector<std::uint8_t> pixels;
    // Caught here so that libpng's read state is released before returning null.
    try {
        NSWillAllocate(rowLength * image.height);
        pixels.resize(rowLength * image.height);
    } catch (const std::bad_alloc&) {
        png_image_free(&image);
        return nullptr;
    }
    if (!png_image_finish_read(&image, nullptr, pixels.data(), static_cast<png_int_32>(rowLength), nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    // A finished read has already released libpng's state, so only the early exits free it.
    return NSBitmapImageRep::create(pixels.data(), image.width, image.height, 8, 4, true,
                                    NSBitmapFormatAlphaNonpremultiplied, static_cast<NSInteger>(rowLength));
}

} // namespace

std::shared_ptr<NSImage> NSImage::create(CGSize size) {
    std::shared_ptr<NSImage> image(new NSImage);
    image->size_ = size;
    return image;
}

std::shared_ptr<NSImage> NSImage::create(const std::shared_ptr<NSData>& data) {
    if (!data) {
        return nullptr;
    }
    // A PNG that fails to decode is not retried as another format.
    auto rep = hasPNGSignature(*data) ? decodePNG(*data) : NSBitmapImageRep::create(data);
    if (!rep) {
        return nullptr;
    }
    auto image = create(rep->size());
    image->addRepresentation(rep);
    return image;
}

std::shared_ptr<NSImage> NSImage::imageWithRGBAPixels(const void* pixels, NSUInteger pixelsWide,
                                                      NSUInteger pixelsHigh, NSUInteger bytesPerRow,
                                                      CGSize size) {
    constexpr auto kLimit = NSUInteger{1} << 62; // keeps the conversions to signed exact
    if (!pixels || pixelsWide > kLimit || pixelsHigh > kLimit || bytesPerRow > kLimit) {
        return nullptr;
    }
    auto rep = NSBitmapImageRep::create(
        pixels, static_cast<NSInteger>(pixelsWide), static_cast<NSInteger>(pixelsHigh), 8, 4, true,
        NSBitmapFormatAlphaNonpremultiplied, static_cast<NSInteger>(bytesPerRow));
    if (!rep) {
        return nullptr;
    }
    // The bitmap needs the size too, since TIFFRepresentation passes on only the bitmaps: 64 × 64
    // pixels given as 32 × 32 points would otherwise lose the 32 × 32.
    rep->setSize(size);
    auto image = create(size);
    image->addRepresentation(rep);
    return image;
}

void NSImage::addRepresentation(const std::shared_ptr<NSBitmapImageRep>& rep) {
    // Skipping null lets isEqualTo dereference each element unchecked.
    if (rep) {
        representations_.push_back(rep);
    }
}

std::shared_ptr<NSData> NSImage::TIFFRepresentation() const {
    return NSBitmapImageRep::TIFFRepresentationOfImageRepsInArray(representations_);
}

bool NSImage::isEqualTo(const std::shared_ptr<NSObject>& other) const {
    if (other.get() == this) {
        return true;
    }
    const auto image = std::dynamic_pointer_cast<NSImage>(other);
    // Equal counts keep the shared index below in range for both lists.
    if (!image || !CGSizeEqualToSize(image->size_, size_) ||
        image->representations_.size() != representations_.size()) {
        return false;
    }
    // Bitmaps are compared pairwise, so the same ones in another order are unequal.
    for (std::size_t i = 0; i < representations_.size(); ++i) {
        if (!representations_[i]->isEqualTo(image->representations_[i])) {
            return false;
        }
    }
    return true;
}
