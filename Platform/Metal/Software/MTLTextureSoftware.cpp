#include "Platform/Metal/Software/MTLTextureSoftware.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define KQ_TEXTURE_POISONS_SLACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_TEXTURE_POISONS_SLACK 1
#endif
#endif
#if defined(KQ_TEXTURE_POISONS_SLACK)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::uintptr_t kPageBytes = 4096;
// Where the first pixel lies within its page. Host buffers start at a page boundary (mapped or shared
// memory) or 16 bytes past one (a large malloc), and their rows usually have the texture's own stride;
// were the texture's rows at the same offset within their pages, every load of a copy would seem to
// hit the store just made (4K aliasing) and rows of a few kilobytes would copy at a fraction of the
// speed. Half a page and a quarter of 1 KiB away, they also fall into other L1 sets than the host's
// rows for the common strides (multiples of 512 bytes), and row 0 stays 256-byte aligned.
constexpr std::uintptr_t kPixelsInPage = 2048 + 256;

// A frame and its intermediates are tens of megabytes that every frame streams through: in 4 KiB pages
// each pass walks a new page every few rows, and in a virtual machine a translation missed is a walk of
// both the guest's and the host's tables. A texture of at least one huge page is mapped on its own from a
// 2 MiB boundary and the kernel asked to back it with transparent huge pages, which puts the 60 MB a
// three-pass frame touches in some 30 pages instead of 15 000. The mapping ends at the texture's last page,
// so the kernel backs only whole 2 MiB pieces with huge pages and the rest as before: nothing more is
// resident than with small pages. Where the kernel will not (huge pages off, or none free), the pages are
// small and nothing else changes.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Zeroed memory of at least `bytes`, 2 MiB-aligned and advised for huge pages, and its mapped length;
// null when the system has no room for it.
std::uint8_t* mapHugePageMemory(std::size_t bytes, std::size_t& mapped) {
    const std::size_t length = (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
    // Enough to hold `length` from a 2 MiB boundary wherever the kernel puts the mapping; the ends before
    // the boundary and past the texture go back at once.
    const std::size_t reach = length + kHugePageBytes - kPageBytes;
    void* at = mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
    if (aligned > start) {
        munmap(at, aligned - start);
    }
    if (const std::uintptr_t end = start + reach; end > aligned + length) {
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    }
    // Only advice: refused (a kernel without huge pages), the mapping works with small ones.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    mapped = length;
    return reinterpret_cast<std::uint8_t*>(aligned);
}

} // namespace

void MTLTextureSoftware::Memory::operator()(std::uint8_t* p) const {
    if (mappedBytes != 0) {
#if defined(KQ_TEXTURE_POISONS_SLACK)
        // Whatever is mapped here next starts unpoisoned.
        ASAN_UNPOISON_MEMORY_REGION(p, mappedBytes);
#endif
        munmap(p, mappedBytes);
    } else {
        std::free(p);
    }
}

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
    // Both ways hand out zero pages lazily, so a large texture costs nothing until it is written; the
    // extra page leaves room to move the first pixel to its place in a page (a mapping of its own
    // starts at a page, so it needs only the part of a page before that place).
    Memory release;
    auto* memory = bytes >= kHugePageBytes
                       ? mapHugePageMemory(bytes - kPageBytes + kPixelsInPage, release.mappedBytes)
                       : static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (!memory) {
        return nullptr;
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(memory);
    const NSUInteger offset = (kPixelsInPage - at) & (kPageBytes - 1);
#if defined(KQ_TEXTURE_POISONS_SLACK)
    // The address sanitizer sees no bounds in a mapping of our own: the bytes before the first pixel
    // and after the last are poisoned, as a heap block's surroundings are.
    if (release.mappedBytes != 0) {
        ASAN_POISON_MEMORY_REGION(memory, offset);
        ASAN_POISON_MEMORY_REGION(memory + offset + pixels * 4, release.mappedBytes - offset - pixels * 4);
    }
#endif
    std::unique_ptr<std::uint8_t, Memory> owned(memory, release);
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
