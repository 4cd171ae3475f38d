/*
 * Combines rectangles by their edges and keeps a list of changed areas whose members do not
 * overlap. Adding an area relies on intersection to find overlaps and on unionWith to grow over
 * them.
 */
#include "examples/Support/DemoRect.h"

DemoRect DemoRect::intersection(const DemoRect& other) const {
    const int left = std::max(x, other.x);
    const int top = std::max(y, other.y);
    const int right = std::min(maxX(), other.maxX());
    const int bottom = std::min(maxY(), other.maxY());
    // Rectangles that merely share an edge count as apart: x 0 to 4 and x 4 to 8 give left = right
    // = 4.
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

DemoRect DemoRect::unionWith(const DemoRect& other) const {
    if (isEmpty()) {
        return other;
    }
    if (other.isEmpty()) {
        return *this;
    }
    const int left = std::min(x, other.x);
    const int top = std::min(y, other.y);
    return {left, top, std::max(maxX(), other.maxX()) - left, std::max(maxY(), other.maxY()) - top};
}

void DemoAddDirtyRect(std::vector<DemoRect>& rects, DemoRect rect) {
    if (rect.isEmpty()) {
        return;
    }
    // Merging can make the grown rectangle overlap one that was apart before, so go round again
    // until nothing touches it.
    bool merged = true;
    while (merged) {
        merged = false;
        for (auto it = rects.begin(); it != rects.end(); ++it) {
            if (it->intersects(rect)) {
                rect = rect.unionWith(*it);
                // Erasing invalidates the iterator, so the scan must stop here and start afresh
                // with the grown rectangle.
                rects.erase(it);
                merged = true;
                break;
            }
        }
    }
    rects.push_back(rect);
}
