#include "KQDrawing/Metal/KQMetalImageTexture.h"

#include "KQDrawing/Metal/KQMetalRegion.h"
#include "Platform/AppKit/NSBitmapImageRep.h"

namespace {

// The texture stores the bitmap's bytes unconverted, 4 bytes a texel in the order R, G, B, A, and
// reads width × 4 bytes from each of height rows. A bitmap of any other sample layout would come out
// as wrong colours, and one with fewer or narrower rows would be read past its end.
bool bitmapCoversRegion(const NSBitmapImageRep& bitmap, const MTLRegion& region) {
    if (bitmap.bitsPerSample() != 8 || bitmap.samplesPerPixel() != 4 || !bitmap.hasAlpha() ||
        bitmap.isPlanar() ||
        (bitmap.bitmapFormat() & (NSBitmapFormatAlphaFirst | NSBitmapFormatFloatingPointSamples)) != 0) {
        return false;
    }
    const auto wide = static_cast<NSUInteger>(bitmap.pixelsWide());
    const auto high = static_cast<NSUInteger>(bitmap.pixelsHigh());
    return bitmap.pixelsWide() > 0 && bitmap.pixelsHigh() > 0 && wide >= region.size.width &&
           high >= region.size.height && static_cast<NSUInteger>(bitmap.bytesPerRow()) >= wide * 4;
}

// Encodes the image and decodes it again; null when either step fails or the bitmap cannot fill the
// region.
std::shared_ptr<NSBitmapImageRep> bitmapForRegion(const std::shared_ptr<NSData>& tiff,
                                                  const MTLRegion& region) {
    auto bitmap = NSBitmapImageRep::imageRepWithData(tiff);
    if (!bitmap || !bitmapCoversRegion(*bitmap, region)) {
        return nullptr;
    }
    return bitmap;
}

} // namespace

std::shared_ptr<KQMetalImageTexture> KQMetalImageTexture::create(const std::shared_ptr<MTLDevice>& device,
                                                                 const std::shared_ptr<NSImage>& image,
                                                                 NSUInteger pixelFormat) {
    auto tiff = image ? image->TIFFRepresentation() : nullptr;
    if (!tiff || CGSizeEqualToSize(image->size(), CGSizeZero)) {
        return nullptr;
    }
    auto bitmap = bitmapForRegion(tiff, KQMetalRegionForSize(image->size()));
    if (!bitmap) {
        return nullptr;
    }
    std::shared_ptr<KQMetalImageTexture> texture(new KQMetalImageTexture());
    if (!texture->initWithDevice(device, bitmap->bitmapData(), static_cast<NSUInteger>(bitmap->bytesPerRow()),
                                 image->size(), pixelFormat)) {
        return nullptr;
    }
    return texture;
}

bool KQMetalImageTexture::replaceRegionWithImage(const std::shared_ptr<NSImage>& image) {
    if (!image || CGSizeEqualToSize(image->size(), CGSizeZero) || !CGSizeEqualToSize(image->size(), size())) {
        return false;
    }
    auto tiff = image->TIFFRepresentation();
    if (!tiff) {
        return false;
    }
    const MTLRegion region = KQMetalRegionForSize(image->size());
    auto bitmap = bitmapForRegion(tiff, region);
    if (!bitmap) {
        return false;
    }
    return replaceRegion(region, bitmap->bitmapData(), static_cast<NSUInteger>(bitmap->bytesPerRow()));
}
