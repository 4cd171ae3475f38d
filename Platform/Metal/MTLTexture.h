#pragma once
// A 2D texture of one level, 4 bytes a pixel.
//
// The frontend keeps the texture's description and validates every copy in or out; the backend
// subclass owns the pixels. Made by MTLDevice::newTextureWithDescriptor and shared by whoever holds
// it. Copies may come from any thread, but a copy must not overlap a command buffer's commit that
// uses the texture.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

#include <memory>

class MTLDevice;

class KQ_EXPORT MTLTexture {
public:
    MTLTexture(const MTLTexture&) = delete;
    MTLTexture& operator=(const MTLTexture&) = delete;
    virtual ~MTLTexture();

    NSUInteger width() const { return width_; }
    NSUInteger height() const { return height_; }
    NSUInteger depth() const { return 1; }
    NSUInteger pixelFormat() const { return pixelFormat_; }
    NSUInteger usage() const { return usage_; }
    NSUInteger mipmapLevelCount() const { return 1; }
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

    // Copies the region's pixels in from CPU memory: row r of the region from bytes + r * bytesPerRow,
    // width * 4 bytes a row, already in the texture's byte order. Answers false, copying nothing, for
    // null bytes, a mipmap level other than 0, a region that is empty, not 2D or not inside the
    // texture, or a bytesPerRow shorter than one row of the region; and false when the device cannot
    // take the copy (no memory to stage it in, a device that was lost), the reason in the device's
    // lastRefusalReason either way.
    bool replaceRegion(MTLRegion region, NSUInteger mipmapLevel, const void* bytes, NSUInteger bytesPerRow);

    // Copies the region's pixels out to CPU memory, row r to bytes + r * bytesPerRow; refused like
    // replaceRegion. A device whose textures live apart from the CPU cannot read them once it is lost.
    bool getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion region, NSUInteger mipmapLevel) const;

protected:
    MTLTexture(std::shared_ptr<MTLDevice> device, NSUInteger pixelFormat, NSUInteger width, NSUInteger height,
               NSUInteger usage);

private:
    friend class MTLDevice;

    bool isValidCopy(const void* bytes, NSUInteger bytesPerRow, const MTLRegion& region,
                     NSUInteger mipmapLevel) const;
    // The backend's copies, for a region already checked to lie inside the texture. False when the
    // device could not do the copy, having said why with MTLDevice::explainFailure.
    virtual bool replaceRegionImpl(const MTLRegion& region, const void* bytes, NSUInteger bytesPerRow) = 0;
    virtual bool getBytesImpl(void* bytes, NSUInteger bytesPerRow, const MTLRegion& region) const = 0;
    // Refuses a copy the backend could not do, in the backend's words when it gave some.
    bool refuseCopy(const char* direction, const MTLRegion& region) const;

    std::shared_ptr<MTLDevice> device_;
    NSUInteger pixelFormat_;
    NSUInteger width_;
    NSUInteger height_;
    NSUInteger usage_;
    // The pixel bytes the device counts as alive for this texture; 0 for one it did not count.
    NSUInteger aliveBytes_ = 0;
    bool counted_ = false;
};
