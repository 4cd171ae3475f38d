#include "KQDrawing/Metal/KQMetalDamage.h"

#include "KQDrawing/Shaders/KQShaderReach.h"

#include <algorithm>
#include <cmath>

namespace {

using Rect = KQMetalDamage::Rect;

bool meet(const Rect& a, const Rect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

Rect around(const Rect& a, const Rect& b) {
    return Rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The target pixels [first, last) along one axis that read a texel of [from, to). Target pixel t sits
// at source position (t + 0.5) * s / t - 0.5 and reads within the reach of it, so it is affected when
// that position lies within the reach of the changed texels. The bounds are widened by far less than
// a pixel, so that rounding in the divisions never drops a pixel that lies exactly on one.
void mapAxis(std::int64_t from, std::int64_t to, NSUInteger sourceSize, NSUInteger targetSize,
             std::int64_t& first, std::int64_t& last) {
    const auto target = static_cast<std::int64_t>(targetSize);
    if (sourceSize == targetSize) {
        first = std::clamp<std::int64_t>(from, 0, target);
        last = std::clamp<std::int64_t>(to, 0, target);
        return;
    }
    const double s = static_cast<double>(sourceSize);
    const double t = static_cast<double>(targetSize);
    const double reach = KQShaderReach(s, t);
    const double low = (static_cast<double>(from) - reach + 0.5) * t / s - 0.5;
    const double high = (static_cast<double>(to - 1) + reach + 0.5) * t / s - 0.5;
    first = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(low - 1e-9)), 0, target);
    last = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(high + 1e-9)) + 1, 0, target);
}

} // namespace

KQMetalDamage KQMetalDamage::whole() {
    KQMetalDamage damage;
    damage.whole_ = true;
    return damage;
}

void KQMetalDamage::addRect(Rect rect) {
    if (whole_ || rect.isEmpty()) {
        return;
    }
    // Each merge can make the rectangle meet others it did not, so look again until none meets it.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < count_; ++i) {
            if (meet(rects_[i], rect)) {
                rect = around(rects_[i], rect);
                removeAt(i);
                merged = true;
                break;
            }
        }
    }
    rects_[count_++] = rect;
    if (count_ <= maximumRects) {
        return;
    }
    std::size_t bestA = 0;
    std::size_t bestB = 1;
    std::int64_t bestCost = INT64_MAX;
    for (std::size_t a = 0; a < count_; ++a) {
        for (std::size_t b = a + 1; b < count_; ++b) {
            const std::int64_t cost =
                around(rects_[a], rects_[b]).area() - rects_[a].area() - rects_[b].area();
            if (cost < bestCost) {
                bestCost = cost;
                bestA = a;
                bestB = b;
            }
        }
    }
    const Rect joined = around(rects_[bestA], rects_[bestB]);
    removeAt(bestB);
    removeAt(bestA);
    addRect(joined);
}

void KQMetalDamage::removeAt(std::size_t index) {
    // Shifted rather than swapped with the last, so that the rectangles keep their order.
    std::copy(rects_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              rects_.begin() + static_cast<std::ptrdiff_t>(count_),
              rects_.begin() + static_cast<std::ptrdiff_t>(index));
    --count_;
}

void KQMetalDamage::add(const KQMetalDamage& other) {
    if (other.whole_) {
        whole_ = true;
        count_ = 0;
        return;
    }
    for (const Rect& rect : other.rects()) {
        addRect(rect);
    }
}

KQMetalDamage KQMetalDamage::mappedThroughPass(NSUInteger sourceWidth, NSUInteger sourceHeight,
                                               NSUInteger targetWidth, NSUInteger targetHeight) const {
    if (whole_) {
        return whole();
    }
    KQMetalDamage mapped;
    for (const Rect& rect : rects()) {
        Rect out;
        mapAxis(rect.x0, rect.x1, sourceWidth, targetWidth, out.x0, out.x1);
        mapAxis(rect.y0, rect.y1, sourceHeight, targetHeight, out.y0, out.y1);
        mapped.addRect(out);
    }
    return mapped;
}

KQMetalDamage::ScissorRects KQMetalDamage::scissorRectsForSize(NSUInteger width, NSUInteger height) const {
    ScissorRects scissors;
    if (whole_) {
        if (width > 0 && height > 0) {
            scissors.rects_[scissors.count_++] = MTLScissorRect{0, 0, width, height};
        }
        return scissors;
    }
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    for (const Rect& rect : rects()) {
        const std::int64_t x0 = std::clamp<std::int64_t>(rect.x0, 0, w);
        const std::int64_t x1 = std::clamp<std::int64_t>(rect.x1, 0, w);
        const std::int64_t y0 = std::clamp<std::int64_t>(rect.y0, 0, h);
        const std::int64_t y1 = std::clamp<std::int64_t>(rect.y1, 0, h);
        if (x0 < x1 && y0 < y1) {
            scissors.rects_[scissors.count_++] =
                MTLScissorRect{static_cast<NSUInteger>(x0), static_cast<NSUInteger>(y0),
                               static_cast<NSUInteger>(x1 - x0), static_cast<NSUInteger>(y1 - y0)};
        }
    }
    return scissors;
}
