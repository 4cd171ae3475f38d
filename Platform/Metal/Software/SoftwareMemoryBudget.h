#pragma once
// What the software device's textures and buffers may take of the machine's memory: an optional
// budget in bytes, the bytes now held, and, for tests, a switch that makes one chosen allocation fail
// as if the memory had run out, so that every caller's way out of an allocation failure can be run.
//
// Owned by one device (the software device, or the Vulkan device's faults) and shared with each
// reservation, so that memory given back after the device has gone finds its ledger. Any thread may
// call it.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>
#include <mutex>
#include <string>

class SoftwareMemoryBudget : public std::enable_shared_from_this<SoftwareMemoryBudget> {
public:
    // Bytes held against the budget for as long as the reservation lives; an empty one holds none.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();
        explicit operator bool() const { return budget_ != nullptr; }
        NSUInteger bytes() const { return bytes_; }

    private:
        friend class SoftwareMemoryBudget;
        Reservation(std::shared_ptr<SoftwareMemoryBudget> budget, NSUInteger bytes);
        std::shared_ptr<SoftwareMemoryBudget> budget_;
        NSUInteger bytes_ = 0;
    };

    static std::shared_ptr<SoftwareMemoryBudget> create();

    // Takes `bytes` for `what` ("a 3840x2160 texture"). An empty reservation, and the reason in
    // *failure in words a host developer reads, when the budget or the test switch refuses it.
    Reservation reserve(NSUInteger bytes, const std::string& what, std::string* failure);

    // 0 means no budget: only the machine's memory limits the device.
    void setBudget(NSUInteger bytes);
    NSUInteger budget() const;
    NSUInteger bytesInUse() const;

    // The nth allocation from now (1 for the next one) fails; 0 turns the switch off. Every
    // reservation counts, granted or not.
    void failAllocation(NSUInteger nth);
    // Allocations asked for since the device was made.
    NSUInteger allocationsAttempted() const;

    // Use create; public only so that make_shared can reach it.
    SoftwareMemoryBudget() = default;

private:
    void release(NSUInteger bytes);

    mutable std::mutex mutex_;
    NSUInteger budget_ = 0;
    NSUInteger inUse_ = 0;
    NSUInteger attempts_ = 0;
    NSUInteger failAt_ = 0; // the attempt number that fails, 0 for none
};

// "16 MiB", "1.5 MiB", "512 KiB" or "100 bytes": a size as a host developer reads it.
std::string SoftwareMemorySizeInWords(NSUInteger bytes);
