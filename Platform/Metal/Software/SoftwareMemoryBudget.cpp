/*
 * Keeps a ledger of bytes held against an optional limit. reserve tests a request and adds it to
 * the count under one lock, then returns a move-only Reservation; destroying or overwriting that
 * reservation passes the same amount to release. The limit, the count and the attempt numbers
 * share one mutex, so a check and its update cannot interleave with another thread's.
 */
#include "Platform/Metal/Software/SoftwareMemoryBudget.h"

#include <cstdio>

std::string SoftwareMemorySizeInWords(NSUInteger bytes) {
    constexpr NSUInteger kKiB = 1024;
    constexpr NSUInteger kMiB = kKiB * 1024;
    char text[48];
    auto inUnit = [&](NSUInteger unit, const char* name) {
        // Whole multiples print without a decimal, so "1.0 MiB" marks a rounded size: 1048577
        // bytes gives that, 1048576 gives "1 MiB".
        if (bytes % unit == 0) {
            std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes / unit), name);
        } else {
            std::snprintf(text, sizeof text, "%.1f %s", double(bytes) / double(unit), name);
        }
        return std::string(text);
    };
    if (bytes >= kMiB) {
        return inUnit(kMiB, "MiB");
    }
    if (bytes >= kKiB) {
        return inUnit(kKiB, "KiB");
    }
    return std::to_string(bytes) + " bytes";
}

SoftwareMemoryBudget::Reservation::Reservation(std::shared_ptr<SoftwareMemoryBudget> budget, NSUInteger bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

SoftwareMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
    // The moved-from pointer is already null, so its destructor releases nothing; zeroing keeps
    // bytes() in step with that.
    other.bytes_ = 0;
}

SoftwareMemoryBudget::Reservation&
SoftwareMemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Bytes already held go back first; once budget_ is overwritten nothing could return them.
        if (budget_) {
            budget_->release(bytes_);
        }
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

SoftwareMemoryBudget::Reservation::~Reservation() {
    if (budget_) {
        budget_->release(bytes_);
    }
}

std::shared_ptr<SoftwareMemoryBudget> SoftwareMemoryBudget::create() {
    return std::make_shared<SoftwareMemoryBudget>();
}

SoftwareMemoryBudget::Reservation SoftwareMemoryBudget::reserve(NSUInteger bytes, const std::string& what,
                                                                std::string* failure) {
    std::unique_lock lock(mutex_);
    // Counted before either check, so refused requests advance the number too.
    ++attempts_;
    // Said only when refused: a reservation that succeeds, as one a frame does, builds no words.
    const auto asked = [&] {
        return std::to_string(bytes) + " bytes for " + what;
    };
    if (failAt_ != 0 && attempts_ == failAt_) {
        failAt_ = 0;
        *failure = "the device is out of memory: " + asked() + " could not be had (allocation " +
                   std::to_string(attempts_) + " was set to fail)";
        return {};
    }
    if (budget_ != 0) {
        // setBudget may drop the limit below what is held, where the unsigned subtraction would
        // wrap: limit 100 with 150 held leaves 0.
        const NSUInteger left = inUse_ < budget_ ? budget_ - inUse_ : 0;
        if (bytes > left) {
            // What never fits is said so; what does not fit now says what is left.
            *failure = "the device is out of memory: " + asked() + " exceed the ";
            if (bytes <= budget_) {
                *failure += SoftwareMemorySizeInWords(left) + " left of the ";
            }
            *failure += SoftwareMemorySizeInWords(budget_) + " budget";
            return {};
        }
    }
    // Added before the lock is dropped, so the next thread's check already sees these bytes.
    inUse_ += bytes;
    lock.unlock();
    return Reservation(shared_from_this(), bytes);
}

void SoftwareMemoryBudget::release(NSUInteger bytes) {
    std::lock_guard lock(mutex_);
    inUse_ -= bytes;
}

void SoftwareMemoryBudget::setBudget(NSUInteger bytes) {
    std::lock_guard lock(mutex_);
    // Existing reservations stay valid; only later calls to reserve meet the new limit.
    budget_ = bytes;
}

NSUInteger SoftwareMemoryBudget::budget() const {
    std::lock_guard lock(mutex_);
    return budget_;
}

NSUInteger SoftwareMemoryBudget::bytesInUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

void SoftwareMemoryBudget::failAllocation(NSUInteger nth) {
    std::lock_guard lock(mutex_);
    // After 5 attempts, nth 1 stores 6, which reserve reaches by incrementing before it compares.
    failAt_ = nth == 0 ? 0 : attempts_ + nth;
}

NSUInteger SoftwareMemoryBudget::allocationsAttempted() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}
