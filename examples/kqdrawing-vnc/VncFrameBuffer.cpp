/*
 * Holds the desktop's pixels and guards their bounds. A resize checks the announced size against
 * the side limit and the budget before it allocates, and the members change only once the memory
 * is there. Clipping and the warning text both measure a rectangle against the size that results.
 */
#include "examples/kqdrawing-vnc/VncFrameBuffer.h"

#include <algorithm>
#include <new>

bool VncFrameBuffer::resize(int width, int height, uint64_t budgetBytes, std::string& refusal) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width <= 0 || height <= 0) {
        refusal = "announced an empty desktop of " + size;
        return false;
    }
    // Widened before multiplying: 65535 x 65535 x 4 is 17,179,344,900, too large for 32 bits. The
    // test above has already ruled out negative sides, which would turn into huge values here.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    if (width > kLargestSide || height > kLargestSide) {
        refusal = "announced a desktop of " + size + "; this viewer shows at most " +
                  std::to_string(kLargestSide) + " pixels on a side, the largest texture the device makes";
        return false;
    }
    if (bytes > budgetBytes) {
        refusal = "announced a desktop of " + size + ", " + std::to_string(bytes >> 20) +
                  " MiB of frame; this viewer's budget is " + std::to_string(budgetBytes >> 20) + " MiB";
        return false;
    }
    try {
        // Allocated aside and then swapped, so a failure leaves the old pixels in place; for a
        // moment both buffers exist.
        std::vector<uint8_t> pixels(bytes, 0);
        pixels_.swap(pixels);
    } catch (const std::bad_alloc&) {
        refusal = "announced a desktop of " + size + ", which this machine has no memory for";
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

DemoRect VncFrameBuffer::clip(int x, int y, int w, int h, bool& reachesPast) const {
    // Sums in 64 bits: a hostile rectangle's corner may lie past what an int holds.
    const int64_t left = std::max<int64_t>(0, x), top = std::max<int64_t>(0, y);
    const int64_t right = std::min<int64_t>(width_, int64_t(x) + w);
    const int64_t bottom = std::min<int64_t>(height_, int64_t(y) + h);
    // Set before the empty return, so a rectangle wholly outside is reported too. On an 800 wide
    // desktop, x 790 and w 20 leave 10 columns, which differs from 20.
    reachesPast = right - left != w || bottom - top != h;
    if (right <= left || bottom <= top) {
        return DemoRect{};
    }
    return DemoRect{int(left), int(top), int(right - left), int(bottom - top)};
}

std::string VncFrameBuffer::reachingPast(int x, int y, int w, int h) const {
    return "the server sent a rectangle " + std::to_string(w) + " x " + std::to_string(h) + " at " +
           std::to_string(x) + ", " + std::to_string(y) + " that reaches past its " + std::to_string(width_) +
           " x " + std::to_string(height_) + " desktop; only the part inside is shown";
}
