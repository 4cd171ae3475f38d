#pragma once
// The small vector and pixel helpers the software device computes with: integer division that rounds
// the way the rasteriser needs, unsigned-normalised byte arithmetic, and 4-byte pixel swizzles.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace SoftwareVector {

// Floor and ceiling of a / b for b > 0, exact for negative a too (C++ division truncates toward 0).
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a > 0) ? q + 1 : q;
}

// round(n / 255) for 0 <= n <= 2 * 255 * 255. Since 255 is odd, n / 255 is never exactly half-way
// between two integers, so adding 127 and truncating rounds to nearest in every case.
constexpr std::uint32_t div255Round(std::uint32_t n) {
    return (n + 127) / 255;
}
static_assert(div255Round(127) == 0 && div255Round(128) == 1 && div255Round(255 * 255) == 255);

constexpr std::uint8_t clampToUnorm(std::int32_t value) {
    return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Exchanges bytes 0 and 2 of a pixel: RGBA <-> BGRA.
constexpr std::uint32_t swapRedBlue(std::uint32_t pixel) {
    return (pixel & 0xff00ff00u) | ((pixel >> 16) & 0xffu) | ((pixel & 0xffu) << 16);
}

// Copies count pixels, exchanging red and blue; the loop is simple enough for the compiler to
// vectorise. Source and destination may be the same, but must not otherwise overlap.
inline void copySwappingRedBlue(std::uint8_t* destination, const std::uint8_t* source, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t pixel;
        std::memcpy(&pixel, source + 4 * i, 4);
        pixel = swapRedBlue(pixel);
        std::memcpy(destination + 4 * i, &pixel, 4);
    }
}

// A point of clip space with the varyings it carries, in double precision so that clipping and
// plane set-up add no error of their own worth speaking of.
struct ClipVertex {
    static constexpr int kVaryings = 4;
    double position[4]; // x, y, z, w
    double varyings[kVaryings];

    // The point a fraction t of the way from a to b.
    static ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, double t) {
        ClipVertex r;
        for (int i = 0; i < 4; ++i) {
            r.position[i] = a.position[i] + (b.position[i] - a.position[i]) * t;
        }
        for (int i = 0; i < kVaryings; ++i) {
            r.varyings[i] = a.varyings[i] + (b.varyings[i] - a.varyings[i]) * t;
        }
        return r;
    }
};

} // namespace SoftwareVector
