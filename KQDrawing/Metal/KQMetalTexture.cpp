/*
 * Copies CPU pixels into a GPU texture, first while the wrapper is made and later region by
 * region. Both create overloads end in initWithDevice, which makes the texture and then fills it;
 * the wrapper is handed out only after that fill has landed. Later calls to replaceRegion and size
 * work on the same texture and answer false or 0 × 0 when there is none.
 */
#include "KQDrawing/Metal/KQMetalTexture.h"

#include "Platform/Metal/MTLTextureDescriptor.h"

namespace {

MTLPixelFormat pixelFormatForCode(NSUInteger code) {
    return code == 0 ? MTLPixelFormatBGRA8Unorm : MTLPixelFormatRGBA8Unorm;
}

} // namespace

std::shared_ptr<KQMetalTexture> KQMetalTexture::create(const std::shared_ptr<MTLDevice>& device,
                                                       const void* buffer, NSUInteger bytesPerRow,
                                                       CGSize size, NSUInteger pixelFormat) {
    // Plain new, because the constructor is protected and make_shared could not reach it.
    std::shared_ptr<KQMetalTexture> texture(new KQMetalTexture());
    if (!texture->initWithDevice(device, buffer, bytesPerRow, size, pixelFormat)) {
        return nullptr;
    }
    return texture;
}

std::shared_ptr<KQMetalTexture> KQMetalTexture::create(const std::shared_ptr<MTLDevice>& device, CGSize size,
                                                       NSUInteger pixelFormat) {
    return create(device, nullptr, 0, size, pixelFormat);
}

KQMetalTexture::~KQMetalTexture() = default;

bool KQMetalTexture::initWithDevice(const std::shared_ptr<MTLDevice>& device, const void* buffer,
                                    NSUInteger bytesPerRow, CGSize size, NSUInteger pixelFormat) {
    MTLRegion region = KQMetalRegionForSize(size);
    // A size of 0.5 × 20 truncates to width 0 and stops here, before the device is asked for a
    // texture.
    if (region.size.width == 0 || region.size.height == 0) {
        return false;
    }
    if (device) {
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
            pixelFormatForCode(pixelFormat), region.size.width, region.size.height, false);
        rawTexture_ = device->newTextureWithDescriptor(descriptor);
    }
    // The texture may already exist when the buffer turns out null; answering false makes create
    // drop the wrapper and the texture with it.
    if (buffer == nullptr || !rawTexture_) {
        return false;
    }
    // A texture whose first fill was refused (rows shorter than the width) would show zeros in
    // place of an image; answering none keeps whatever was last drawn on screen instead.
    if (!rawTexture_->replaceRegion(region, 0, buffer, bytesPerRow)) {
        rawTexture_.reset();
        return false;
    }
    return true;
}

bool KQMetalTexture::replaceRegion(MTLRegion region, const void* bytes, NSUInteger bytesPerRow) {
    if (!rawTexture_) {
        return false;
    }
    return rawTexture_->replaceRegion(region, 0, bytes, bytesPerRow);
}

CGSize KQMetalTexture::size() const {
    if (!rawTexture_) {
        return CGSizeZero;
    }
    return CGSizeMake(static_cast<double>(rawTexture_->width()), static_cast<double>(rawTexture_->height()));
}
