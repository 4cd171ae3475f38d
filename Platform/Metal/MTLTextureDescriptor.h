#pragma once
// The settings of a texture to be made: a value the caller owns and may change before each use.
// Not thread-safe; a device copies what it needs when it makes the texture.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

#include <memory>

class KQ_EXPORT MTLTextureDescriptor {
public:
    MTLTextureDescriptor() = default;
    static std::shared_ptr<MTLTextureDescriptor> create() { return std::make_shared<MTLTextureDescriptor>(); }

    // A 2D texture of one level (mipmapped asks for a full chain, which devices refuse), usable as a
    // shader's source.
    static std::shared_ptr<MTLTextureDescriptor> texture2DDescriptorWithPixelFormat(NSUInteger pixelFormat,
                                                                                    NSUInteger width,
                                                                                    NSUInteger height,
                                                                                    bool mipmapped);

    NSUInteger pixelFormat() const { return pixelFormat_; }
    void setPixelFormat(NSUInteger pixelFormat) { pixelFormat_ = pixelFormat; }
    NSUInteger width() const { return width_; }
    void setWidth(NSUInteger width) { width_ = width; }
    NSUInteger height() const { return height_; }
    void setHeight(NSUInteger height) { height_ = height; }
    NSUInteger mipmapLevelCount() const { return mipmapLevelCount_; }
    void setMipmapLevelCount(NSUInteger count) { mipmapLevelCount_ = count; }
    NSUInteger usage() const { return usage_; }
    void setUsage(NSUInteger usage) { usage_ = usage; }

private:
    NSUInteger pixelFormat_ = MTLPixelFormatInvalid;
    NSUInteger width_ = 1;
    NSUInteger height_ = 1;
    NSUInteger mipmapLevelCount_ = 1;
    NSUInteger usage_ = MTLTextureUsageShaderRead;
};
