#pragma once
// An immutable run of bytes that owns its memory.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <cstdint>
#include <cstring>
#include <vector>

class KQ_EXPORT NSData final : public NSObject {
public:
    explicit NSData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // A copy of the bytes; null when the memory for it cannot be had.
    static std::shared_ptr<NSData> dataWithBytes(const void* bytes, NSUInteger length);

    const void* bytes() const { return bytes_.data(); }
    NSUInteger length() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& vector() const { return bytes_; }

    bool isEqualTo(const std::shared_ptr<NSObject>& other) const override {
        auto data = std::dynamic_pointer_cast<NSData>(other);
        return data && data->bytes_ == bytes_;
    }

private:
    std::vector<std::uint8_t> bytes_;
};
