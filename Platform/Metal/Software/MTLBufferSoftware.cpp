/*
 * Creates a buffer's CPU memory and fills it before the buffer object exists, turning running out
 * of memory into a null result.
 */
#include "Platform/Metal/Software/MTLBufferSoftware.h"

#include <cstring>
#include <new>

std::shared_ptr<MTLBufferSoftware> MTLBufferSoftware::create(std::shared_ptr<MTLDevice> device,
                                                             const void* bytes, NSUInteger length,
                                                             SoftwareMemoryBudget::Reservation reservation) {
    // The array form leaves the bytes uninitialised, so one of the two branches below must fill
    // all of them.
    std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[length]);
    if (!memory) {
        return nullptr;
    }
    if (bytes) {
        std::memcpy(memory.get(), bytes, length);
    } else {
        std::memset(memory.get(), 0, length);
    }
    // The nothrow above covers only the contents; make_shared can still throw for the object
    // itself.
    try {
        return std::make_shared<MTLBufferSoftware>(std::move(device), length, std::move(memory),
                                                   std::move(reservation));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MTLBufferSoftware::MTLBufferSoftware(std::shared_ptr<MTLDevice> device, NSUInteger length,
                                     std::unique_ptr<std::uint8_t[]> memory,
                                     SoftwareMemoryBudget::Reservation reservation)
    : MTLBuffer(std::move(device), length), reservation_(std::move(reservation)), memory_(std::move(memory)) {
}
