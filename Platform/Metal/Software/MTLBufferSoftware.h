#pragma once
// The software device's buffer: plain CPU memory, aligned for vector loads.

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/Software/SoftwareMemoryBudget.h"

#include <cstdint>
#include <memory>

class MTLBufferSoftware final : public MTLBuffer {
public:
    // A copy of length bytes, or zeros when bytes is null; null when the memory cannot be had.
    // The reservation is held for as long as the memory is.
    static std::shared_ptr<MTLBufferSoftware> create(std::shared_ptr<MTLDevice> device, const void* bytes,
                                                     NSUInteger length,
                                                     SoftwareMemoryBudget::Reservation reservation);

    // Use create; public only so that make_shared can reach it.
    MTLBufferSoftware(std::shared_ptr<MTLDevice> device, NSUInteger length,
                      std::unique_ptr<std::uint8_t[]> memory, SoftwareMemoryBudget::Reservation reservation);

private:
    void* contentsImpl() override { return memory_.get(); }

    SoftwareMemoryBudget::Reservation reservation_; // given back after the memory
    std::unique_ptr<std::uint8_t[]> memory_;
};
