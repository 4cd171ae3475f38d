#pragma once
// Bytes an encoder copied inline for one binding (setVertexBytes, setFragmentBytes). A parameter
// block of a few words, which is what draws bind this way, is held inside the value, so that binding
// and recording it allocate nothing; longer ones go to the heap. A value; not thread-safe.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class KQ_EXPORT MTLInlineBytes {
public:
    // Held inside up to this many bytes: two blocks of four floats.
    static constexpr std::size_t kInlineCapacity = 32;

    void assign(const std::uint8_t* begin, const std::uint8_t* end) {
        const auto length = static_cast<std::size_t>(end - begin);
        if (length <= kInlineCapacity) {
            std::vector<std::uint8_t>().swap(spilled_);
            if (length > 0) {
                std::memcpy(local_.data(), begin, length);
            }
        } else {
            spilled_.assign(begin, end);
        }
        size_ = length;
    }
    const std::uint8_t* data() const { return size_ <= kInlineCapacity ? local_.data() : spilled_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::array<std::uint8_t, kInlineCapacity> local_{};
    std::size_t size_ = 0;
    std::vector<std::uint8_t> spilled_;
};
