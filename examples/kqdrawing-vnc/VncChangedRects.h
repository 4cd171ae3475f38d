#pragma once
// The rectangles one framebuffer update changed, gathered while libvncclient decodes the update and
// merged once when it has been read whole, so that the library copies and redraws each pixel once
// and one region instead of dozens.
//
// Merging joins the rectangles that continue one another along a whole edge (the stripes and tiles
// an encoder cuts one changed area into), then replaces rectangles that overlap by their bounding
// box until no two overlap, and last replaces each group of rectangles that meet and together fill
// their bounding box exactly by that box. Every rectangle taken is the bounding box of the
// rectangles gathered inside it. It costs O(n log n) in the rectangles gathered, so that a server sending
// tens of thousands in one update costs the viewer no more than sorting them.
//
// A plain value owned by the session; the protocol thread alone uses it.

#include "examples/Support/DemoRect.h"

#include <cstddef>
#include <vector>

class VncChangedRects {
public:
    // Empty rectangles are dropped.
    void add(DemoRect rect);
    bool empty() const { return rects_.empty(); }
    void clear() { rects_.clear(); }
    // The merged rectangles, top to bottom and left to right; nothing is left gathered after.
    std::vector<DemoRect> take();
    // The same into `into`, whose earlier contents go and whose room the next update gathers in:
    // an update of one rectangle then allocates nothing.
    void take(std::vector<DemoRect>& into);

private:
    std::vector<DemoRect> rects_;
};
