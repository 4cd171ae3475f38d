#pragma once
// The pixel buffer libvncclient decodes the remote screen into: 32-bit BGRX, depth 24, the byte
// order the frame texture takes as it is, at the desktop size the server last announced. A size
// beyond the device's largest texture or the viewer's memory budget, or one the machine has no
// memory for, is refused with the words that say so, and the buffer held before stays.
//
// Owned by the session. Made during connect on the caller's thread, then changed and read by the
// protocol thread alone, under the viewer's buffer lock while libvncclient writes it.

#include "examples/Support/DemoRect.h"

#include <cstdint>
#include <string>
#include <vector>

class VncFrameBuffer {
public:
    static constexpr int kLargestSide = 16384;

    // A new buffer of `width` x `height` black pixels, the old pixels dropped, since they mean
    // nothing at the new size. False, with what the server did wrong in words that follow "the
    // server at HOST::PORT", when the size is refused.
    bool resize(int width, int height, uint64_t budgetBytes, std::string& refusal);
    // The part of a rectangle the server sent that lies inside the buffer (empty when none does),
    // and whether the rectangle reaches past it.
    DemoRect clip(int x, int y, int w, int h, bool& reachesPast) const;
    // The warning for a rectangle that reaches past the buffer.
    std::string reachingPast(int x, int y, int w, int h) const;

    uint8_t* data() { return pixels_.data(); }
    const uint8_t* data() const { return pixels_.data(); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::vector<uint8_t> pixels_;
    int width_ = 0;
    int height_ = 0;
};
