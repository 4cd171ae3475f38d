/*
 * Checks copies in and out of a texture before the backend sees them, and reports each refusal
 * through the device. Both directions take the same path: isValidCopy, then the backend's Impl
 * method, then refuseCopy if the backend fails.
 */
#include "Platform/Metal/MTLTexture.h"

#include "Platform/Metal/MTLDevice.h"

#include <cstddef>
#include <cstdint>
#include <string>

MTLTexture::MTLTexture(std::shared_ptr<MTLDevice> device, NSUInteger pixelFormat, NSUInteger width,
                       NSUInteger height, NSUInteger usage)
    : device_(std::move(device)), pixelFormat_(pixelFormat), width_(width), height_(height), usage_(usage) {}

// Takes back only what was counted for this texture. device_ is still held here, as members are
// destroyed after this body. Relaxed order is enough for plain counters that publish no other
// data.
MTLTexture::~MTLTexture() {
    if (counted_ && device_) {
        device_->texturesAlive_.fetch_sub(1, std::memory_order_relaxed);
        device_->textureBytesAlive_.fetch_sub(aliveBytes_, std::memory_order_relaxed);
    }
}

namespace {

// Rows so far apart that the last one would lie past any address the process can have: no memory
// of the caller's can hold them, and the pointer arithmetic of the copy would wrap.
bool spanFitsInMemory(NSUInteger bytesPerRow, NSUInteger rowBytes, NSUInteger rows) {
    constexpr NSUInteger kLargestSpan = static_cast<NSUInteger>(PTRDIFF_MAX);
    // Tests (rows - 1) * bytesPerRow + rowBytes against the limit by dividing, so the test itself
    // cannot overflow. 100 rows of 400 bytes set 4096 apart span 99 * 4096 + 400 = 405904 bytes.
    // Needs at least one row and a stride above zero.
    return (rows - 1) <= (kLargestSpan - rowBytes) / bytesPerRow;
}

} // namespace

bool MTLTexture::isValidCopy(const void* bytes, NSUInteger bytesPerRow, const MTLRegion& region,
                             NSUInteger mipmapLevel) const {
    const MTLOrigin& o = region.origin;
    const MTLSize& s = region.size;
    // Each comparison is written so that no sum can wrap around: o.x <= width_ is checked before
    // width_ - o.x is formed.
    const NSUInteger rowBytes = s.width * MTLPixelFormatBytesPerPixel(pixelFormat_);
    // The order matters: the size and stride checks come before spanFitsInMemory, which relies on
    // them. In a texture 64 wide, a region at x 60 with width 8 fails because 8 > 64 - 60.
    const bool valid = bytes != nullptr && mipmapLevel == 0 && o.z == 0 && s.depth == 1 && s.width > 0 &&
                       s.height > 0 && o.x <= width_ && s.width <= width_ - o.x && o.y <= height_ &&
                       s.height <= height_ - o.y && bytesPerRow >= rowBytes &&
                       spanFitsInMemory(bytesPerRow, rowBytes, s.height);
    if (!valid) {
        device_->refuse("cannot copy " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                        " pixels at (" + std::to_string(o.x) + ", " + std::to_string(o.y) + ") with " +
                        std::to_string(bytesPerRow) + " bytes a row: the region must lie inside the " +
                        std::to_string(width_) + "x" + std::to_string(height_) +
                        " texture and each row hold a whole row of it");
    }
    return valid;
}

bool MTLTexture::replaceRegion(MTLRegion region, NSUInteger mipmapLevel, const void* bytes,
                               NSUInteger bytesPerRow) {
    // isValidCopy has already recorded its reason, so only a backend failure goes through
    // refuseCopy.
    if (!isValidCopy(bytes, bytesPerRow, region, mipmapLevel)) {
        return false;
    }
    if (!replaceRegionImpl(region, bytes, bytesPerRow)) {
        return refuseCopy("into", region);
    }
    return true;
}

bool MTLTexture::getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion region,
                          NSUInteger mipmapLevel) const {
    if (!isValidCopy(bytes, bytesPerRow, region, mipmapLevel)) {
        return false;
    }
    if (!getBytesImpl(bytes, bytesPerRow, region)) {
        return refuseCopy("out of", region);
    }
    return true;
}

// Answers false in every case, so that both copies can return its result directly.
bool MTLTexture::refuseCopy(const char* direction, const MTLRegion& region) const {
    device_->refuse("cannot copy " + std::to_string(region.size.width) + "x" +
                    std::to_string(region.size.height) + " pixels " + direction +
                    " the texture: " + MTLDevice::takeFailure("the device could not do the copy"));
    return false;
}
