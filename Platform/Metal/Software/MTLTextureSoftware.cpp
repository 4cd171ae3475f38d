#include "Platform/Metal/Software/MTLTextureSoftware.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr std::uintptr_t kPageBytes = 4096;
// Where the first pixel lies within its page. Host buffers start at a page boundary (mapped or shared
// memory) or 16 bytes past one (a large malloc), and their rows usually have the texture's own stride;
// were the texture's rows at the same offset within their pages, every load of a copy would seem to
// hit the store just made (4K aliasing) and rows of a few kilobytes would copy at a fraction of the
// speed. Half a page and a quarter of 1 KiB away, they also fall into other L1 sets than the host's
// rows for the common strides (multiples of 512 bytes), and row 0 stays 256-byte aligned.
constexpr std::uintptr_t kPixelsInPage = 2048 + 256;

} // namespace

std::shared_ptr<MTLTextureSoftware>
MTLTextureSoftware::create(std::shared_ptr<MTLDevice> device, NSUInteger pixelFormat, NSUInteger width,
                           NSUInteger height, NSUInteger usage,
                           SoftwareMemoryBudget::Reservation reservation) {
    NSUInteger pixels = 0;
    NSUInteger bytes = 0;
    if (__builtin_mul_overflow(width, height, &pixels) ||
        __builtin_mul_overflow(pixels, NSUInteger{4}, &bytes) ||
        __builtin_add_overflow(bytes, NSUInteger{kPageBytes}, &bytes)) {
        return nullptr;
    }
    // calloc hands out zero pages lazily, so a large texture costs nothing until it is written; the
    // extra page leaves room to move the first pixel to its place in a page.
    auto* memory = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (!memory) {
        return nullptr;
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(memory);
    const NSUInteger offset = (kPixelsInPage - at) & (kPageBytes - 1);
    std::unique_ptr<std::uint8_t, Memory> owned(memory);
    try {
        return std::make_shared<MTLTextureSoftware>(std::move(device), pixelFormat, width, height, usage,
                                                    std::move(owned), offset, std::move(reservation));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MTLTextureSoftware::MTLTextureSoftware(std::shared_ptr<MTLDevice> device, NSUInteger pixelFormat,
                                       NSUInteger width, NSUInteger height, NSUInteger usage,
                                       std::unique_ptr<std::uint8_t, Memory> memory, NSUInteger pixelOffset,
                                       SoftwareMemoryBudget::Reservation reservation)
    : MTLTexture(std::move(device), pixelFormat, width, height, usage), reservation_(std::move(reservation)),
      memory_(std::move(memory)), pixels_(memory_.get() + pixelOffset) {}

bool MTLTextureSoftware::replaceRegionImpl(const MTLRegion& region, const void* bytes,
                                           NSUInteger sourceBytesPerRow) {
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    const NSUInteger rowBytes = region.size.width * 4;
    const NSUInteger rows = region.size.height;
    const NSUInteger destinationBytesPerRow = bytesPerRow();
    std::uint8_t* destination = row(region.origin.y) + region.origin.x * 4;
    if (rowBytes == destinationBytesPerRow && sourceBytesPerRow == rowBytes) {
        // One run of memory, copied in pieces of a size for which glibc's memcpy uses the CPU's string
        // copy; above about 1 MiB it switches to a vector loop that ran up to a fifth slower here.
        constexpr NSUInteger kPieceBytes = 64 * 1024;
        for (NSUInteger done = 0, total = rowBytes * rows; done < total; done += kPieceBytes) {
            std::memcpy(destination + done, source + done, std::min(kPieceBytes, total - done));
        }
        return true;
    }
    // Everything the loop needs is in locals: memcpy may write anywhere as far as the compiler knows,
    // so fields read through this or region would be loaded again after every row, each load waiting
    // behind the row's stores. Addresses are formed only for rows that exist: one stride past the last
    // source row may lie outside any memory, even wrap.
    for (NSUInteger r = 0; r < rows; ++r) {
        std::memcpy(destination + r * destinationBytesPerRow, source + r * sourceBytesPerRow, rowBytes);
    }
    return true;
}

bool MTLTextureSoftware::getBytesImpl(void* bytes, NSUInteger destinationBytesPerRow,
                                      const MTLRegion& region) const {
    auto* destination = static_cast<std::uint8_t*>(bytes);
    const NSUInteger rowBytes = region.size.width * 4;
    const std::uint8_t* source = row(region.origin.y) + region.origin.x * 4;
    for (NSUInteger r = 0; r < region.size.height; ++r) {
        std::memcpy(destination + r * destinationBytesPerRow, source + r * bytesPerRow(), rowBytes);
    }
    return true;
}
