#pragma once
// Turns a fuzzer's bytes into the values a driver needs: bytes, integers in a range, flags and
// coordinates. Reading past the end answers zeros, so a driver never has to check what is left
// before it reads; it stops its loop once the input is exhausted.
//
// Owned by the driver that reads it, on the driver's thread.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

class KQFuzzInput {
public:
    KQFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return position_ >= size_; }

    uint8_t byte() { return exhausted() ? 0 : data_[position_++]; }

    bool flag() { return (byte() & 1) != 0; }

    uint64_t bits(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; i += 8) {
            value |= uint64_t{byte()} << i;
        }
        return count >= 64 ? value : value & ((uint64_t{1} << count) - 1);
    }

    // A value in [low, high], both included.
    uint64_t range(uint64_t low, uint64_t high) {
        const uint64_t span = high - low;
        if (span == 0) {
            return low;
        }
        const uint64_t raw = span < 0x100 ? bits(8) : span < 0x10000 ? bits(16) : bits(64);
        return span == std::numeric_limits<uint64_t>::max() ? raw : low + raw % (span + 1);
    }

    // One of the choices, picked by the next byte.
    template <typename T, size_t N> const T& pick(const T (&choices)[N]) { return choices[byte() % N]; }

    // Any double at all, with most inputs spent where faults live: small whole and fractional
    // pixel values, the edges of the texture limit, and the values that break naive conversions
    // (NaN, infinities, huge magnitudes, 2^51 to 2^64, negative zero, denormals).
    double coordinate() {
        static constexpr double kEdgeValues[] = {
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            1e300,
            -1e300,
            std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(),
            std::numeric_limits<double>::min(),
            std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::epsilon(),
            1e-17,
            -0.0,
            0.5,
            0.9999999999999999,
            16383.0,
            16384.0,
            16384.5,
            16385.0,
            2147483648.0,
            4294967296.0,
            2251799813685248.0,     // 2^51
            2251799813685249.0,     // 2^51 + 1
            9007199254740992.0,     // 2^53
            9223372036854775808.0,  // 2^63
            18446744073709549568.0, // the largest double below 2^64
            18446744073709551616.0, // 2^64
            -9223372036854775808.0, // -2^63
        };
        switch (byte() % 8) {
        case 0:
        case 1:
            return static_cast<double>(static_cast<int8_t>(byte()));
        case 2:
            return static_cast<double>(static_cast<int8_t>(byte())) + byte() / 256.0;
        case 3:
            return pick(kEdgeValues);
        case 4: {
            const uint64_t raw = bits(64);
            double value;
            std::memcpy(&value, &raw, sizeof value);
            return value;
        }
        case 5:
            return static_cast<double>(bits(16));
        case 6:
            return static_cast<double>(static_cast<int16_t>(bits(16))) / 16.0;
        default:
            return static_cast<double>(byte() % 80);
        }
    }

    // Up to count of the remaining bytes.
    std::vector<uint8_t> take(size_t count) {
        const size_t available = exhausted() ? 0 : size_ - position_;
        const size_t n = count < available ? count : available;
        std::vector<uint8_t> out(data_ + position_, data_ + position_ + n);
        position_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};
