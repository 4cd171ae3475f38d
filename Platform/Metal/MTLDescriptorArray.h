#pragma once
// The indexed collections of sub-descriptors (attributes, layouts, colour attachments).

#include "Platform/Foundation/NSObjCRuntime.h"

#include <array>
#include <cstddef>

// A fixed array of descriptors. An index past the end reaches a spare entry instead of memory that
// is not there; using it marks the array, and a pipeline made from a marked array is refused.
template <typename Element, std::size_t Count> class MTLDescriptorArray {
public:
    static constexpr NSUInteger count = Count;

    Element& operator[](NSUInteger index) {
        if (index < Count) {
            return elements_[index];
        }
        touchedPastEnd_ = true;
        return spare_;
    }
    const Element& operator[](NSUInteger index) const { return index < Count ? elements_[index] : spare_; }
    bool touchedPastEnd() const { return touchedPastEnd_; }

private:
    std::array<Element, Count> elements_{};
    Element spare_{};
    bool touchedPastEnd_ = false;
};
