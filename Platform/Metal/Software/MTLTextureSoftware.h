#pragma once
// The software device's texture: its pixels in CPU memory, rows stored tightly (4 bytes a pixel, no
// padding), in the pixel format's own byte order, the first one 256-byte aligned. A texture of 2 MiB or
// more lies in memory of its own that the kernel is asked to back with huge pages. Owned like any
// texture; the device's workers read and write the rows while a commit runs.

#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/Software/SoftwareMemoryBudget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class MTLTextureSoftware final : public MTLTexture {
public:
    // Null when the memory cannot be had. The pixels start as zeros. The reservation is held for as
    // long as the pixels are.
    static std::shared_ptr<MTLTextureSoftware> create(std::shared_ptr<MTLDevice> device,
                                                      NSUInteger pixelFormat, NSUInteger width,
                                                      NSUInteger height, NSUInteger usage,
                                                      SoftwareMemoryBudget::Reservation reservation);

    NSUInteger bytesPerRow() const { return width() * 4; }
    std::uint8_t* row(NSUInteger y) { return pixels_ + y * bytesPerRow(); }
    const std::uint8_t* row(NSUInteger y) const { return pixels_ + y * bytesPerRow(); }
    std::uint8_t* bytes() { return pixels_; }
    const std::uint8_t* bytes() const { return pixels_; }

    // Use create; public only so that make_shared can reach it. The pixels start pixelOffset bytes
    // into memory.
    struct Memory {
        std::size_t mappedBytes = 0; // the length of its own mapping; 0 for memory from calloc
        void operator()(std::uint8_t* p) const;
    };
    MTLTextureSoftware(std::shared_ptr<MTLDevice> device, NSUInteger pixelFormat, NSUInteger width,
                       NSUInteger height, NSUInteger usage, std::unique_ptr<std::uint8_t, Memory> memory,
                       NSUInteger pixelOffset, SoftwareMemoryBudget::Reservation reservation);

private:
    bool replaceRegionImpl(const MTLRegion& region, const void* bytes, NSUInteger bytesPerRow) override;
    bool getBytesImpl(void* bytes, NSUInteger bytesPerRow, const MTLRegion& region) const override;

    SoftwareMemoryBudget::Reservation reservation_; // given back after the pixels
    std::unique_ptr<std::uint8_t, Memory> memory_;
    std::uint8_t* pixels_;
};
