#pragma once
// One GPU texture of a host image together with the vertex buffer of the quad that draws it.
//
// The wrapper is made from CPU pixel memory in one step, straight into the texture, and later takes
// changed regions; it keeps no reference to the memory it was filled from. Pixel-format code 0 makes a
// BGRA8Unorm texture (the frame image), any other code an RGBA8Unorm one (cursor images); both hold
// 4 bytes a pixel and one mipmap level.
//
// Owned by one renderer (the frame renderer or the cursor renderer), which decides when it is touched:
// no locks, call it from one thread at a time.

#include "KQDrawing/Metal/KQMetalRegion.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"

#include <memory>

class KQMetalTexture {
public:
    // A texture of the size's truncated width and height, filled from the buffer: row r from
    // buffer + r × bytesPerRow, 4 bytes a pixel. The buffer must hold
    // (height − 1) × bytesPerRow + width × 4 bytes. Null when the size truncates to no pixels (NaN and
    // negative sizes included), when the device makes no texture (no device, or a size above its
    // limit), when the buffer is null, or when the device refuses the fill (rows shorter than a row).
    static std::shared_ptr<KQMetalTexture> create(const std::shared_ptr<MTLDevice>& device,
                                                  const void* buffer, NSUInteger bytesPerRow, CGSize size,
                                                  NSUInteger pixelFormat);
    // Without pixels there is nothing to fill the texture from, so this always answers null; it stays
    // for callers that have a device and a size but no buffer yet.
    static std::shared_ptr<KQMetalTexture> create(const std::shared_ptr<MTLDevice>& device, CGSize size,
                                                  NSUInteger pixelFormat);

    KQMetalTexture(const KQMetalTexture&) = delete;
    KQMetalTexture& operator=(const KQMetalTexture&) = delete;
    virtual ~KQMetalTexture();

    // Copies the region's pixels from bytes, which start at the region's first pixel of its first row,
    // row r at bytes + r × bytesPerRow. True only when the pixels landed: false with no texture and
    // when the GPU layer refuses the copy (a region outside the texture, rows shorter than the region).
    bool replaceRegion(MTLRegion region, const void* bytes, NSUInteger bytesPerRow);

    // The texture's width and height in pixels; 0 × 0 with no texture.
    CGSize size() const;

    const std::shared_ptr<MTLTexture>& rawTexture() const { return rawTexture_; }
    void setRawTexture(std::shared_ptr<MTLTexture> rawTexture) { rawTexture_ = std::move(rawTexture); }
    // Null until the owner attaches the quad it draws this texture with.
    const std::shared_ptr<MTLBuffer>& vertexBuffer() const { return vertexBuffer_; }
    void setVertexBuffer(std::shared_ptr<MTLBuffer> vertexBuffer) { vertexBuffer_ = std::move(vertexBuffer); }

protected:
    // Subclasses make themselves the way create does: construct empty, then initWithDevice, and hand
    // out null when it answers false.
    KQMetalTexture() = default;
    bool initWithDevice(const std::shared_ptr<MTLDevice>& device, const void* buffer, NSUInteger bytesPerRow,
                        CGSize size, NSUInteger pixelFormat);

private:
    std::shared_ptr<MTLTexture> rawTexture_;
    std::shared_ptr<MTLBuffer> vertexBuffer_;
};
