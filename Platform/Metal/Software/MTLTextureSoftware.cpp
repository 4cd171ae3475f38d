#include "Platform/Metal/Software/MTLTextureSoftware.h"

#include <cstring>

std::shared_ptr<MTLTextureSoftware> MTLTextureSoftware::create(std::shared_ptr<MTLDevice> device,
                                                               NSUInteger pixelFormat, NSUInteger width,
                                                               NSUInteger height, NSUInteger usage) {
    // calloc hands out zero pages lazily, so a large texture costs nothing until it is written.
    auto* memory = static_cast<std::uint8_t*>(std::calloc(width * height, 4));
    if (!memory) {
        return nullptr;
    }
    return std::make_shared<MTLTextureSoftware>(std::move(device), pixelFormat, width, height, usage,
                                                std::unique_ptr<std::uint8_t, Pixels>(memory));
}

MTLTextureSoftware::MTLTextureSoftware(std::shared_ptr<MTLDevice> device, NSUInteger pixelFormat,
                                       NSUInteger width, NSUInteger height, NSUInteger usage,
                                       std::unique_ptr<std::uint8_t, Pixels> pixels)
    : MTLTexture(std::move(device), pixelFormat, width, height, usage), pixels_(std::move(pixels)) {}

void MTLTextureSoftware::replaceRegionImpl(const MTLRegion& region, const void* bytes,
                                           NSUInteger sourceBytesPerRow) {
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    const NSUInteger rowBytes = region.size.width * 4;
    std::uint8_t* destination = row(region.origin.y) + region.origin.x * 4;
    if (rowBytes == bytesPerRow() && sourceBytesPerRow == rowBytes) {
        std::memcpy(destination, source, rowBytes * region.size.height);
        return;
    }
    for (NSUInteger r = 0; r < region.size.height; ++r) {
        std::memcpy(destination + r * bytesPerRow(), source + r * sourceBytesPerRow, rowBytes);
    }
}

void MTLTextureSoftware::getBytesImpl(void* bytes, NSUInteger destinationBytesPerRow,
                                      const MTLRegion& region) const {
    auto* destination = static_cast<std::uint8_t*>(bytes);
    const NSUInteger rowBytes = region.size.width * 4;
    const std::uint8_t* source = row(region.origin.y) + region.origin.x * 4;
    for (NSUInteger r = 0; r < region.size.height; ++r) {
        std::memcpy(destination + r * destinationBytesPerRow, source + r * bytesPerRow(), rowBytes);
    }
}
