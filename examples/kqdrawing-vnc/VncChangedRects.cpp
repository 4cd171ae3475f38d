#include "examples/kqdrawing-vnc/VncChangedRects.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <tuple>

namespace {

// Rounds of overlap merging before the rest is taken as one bounding box. A round only leaves
// overlaps behind where a merged box grows over one that was already passed, which takes a
// deliberate staircase of rectangles to repeat; no encoder's update needs a second round.
constexpr int kMergeRounds = 16;
// The most rectangles gathered before they are merged, so that their memory stays bounded.
constexpr size_t kLongest = size_t(1) << 16;

// Joins, along one axis, rectangles of the same extent across it that touch or overlap along it:
// their union is exactly their pixels.
void joinRuns(std::vector<DemoRect>& rects, bool columns) {
    // Across: where the rectangle stands and how wide it is; along: where it starts and ends.
    const auto key = [columns](const DemoRect& r) {
        return columns ? std::tuple{r.x, r.width, r.y} : std::tuple{r.y, r.height, r.x};
    };
    std::sort(rects.begin(), rects.end(),
              [&](const DemoRect& a, const DemoRect& b) { return key(a) < key(b); });
    std::vector<DemoRect> joined;
    joined.reserve(rects.size());
    for (const DemoRect& r : rects) {
        if (!joined.empty()) {
            DemoRect& last = joined.back();
            const bool sameAcross =
                columns ? last.x == r.x && last.width == r.width : last.y == r.y && last.height == r.height;
            const bool meets = columns ? r.y <= last.maxY() : r.x <= last.maxX();
            if (sameAcross && meets) {
                last = last.unionWith(r);
                continue;
            }
        }
        joined.push_back(r);
    }
    rects.swap(joined);
}

int root(std::vector<int>& parent, int i) {
    while (parent[size_t(i)] != i) {
        parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        i = parent[size_t(i)];
    }
    return i;
}

// One sweep from left to right: rectangles that overlap a group's box so far join the group, and
// every group becomes its bounding box. Answers whether any two were merged.
bool mergeOverlapping(std::vector<DemoRect>& rects) {
    std::sort(rects.begin(), rects.end(),
              [](const DemoRect& a, const DemoRect& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
    std::vector<int> parent(rects.size());
    std::iota(parent.begin(), parent.end(), 0);
    // The groups the sweep line may still meet, by the rows their boxes span; the spans never
    // overlap, since a rectangle that overlaps two joins them into one.
    struct Span {
        int bottom;
        int right;
        int group;
    };
    std::map<int, Span> spans; // by top row
    bool merged = false;
    for (size_t i = 0; i < rects.size(); ++i) {
        const DemoRect& r = rects[i];
        int top = r.y, bottom = r.maxY(), right = r.maxX();
        int group = int(i);
        auto it = spans.upper_bound(top);
        if (it != spans.begin() && std::prev(it)->second.bottom > top) {
            --it;
        }
        while (it != spans.end() && it->first < bottom) {
            const int spanTop = it->first;
            const Span span = it->second;
            it = spans.erase(it);
            if (span.right <= r.x) {
                continue; // a box the sweep has passed: nothing from here on reaches it
            }
            parent[size_t(root(parent, span.group))] = root(parent, group);
            top = std::min(top, spanTop);
            bottom = std::max(bottom, span.bottom);
            right = std::max(right, span.right);
            merged = true;
        }
        spans.emplace(top, Span{bottom, right, root(parent, group)});
    }
    if (!merged) {
        return false;
    }
    std::vector<DemoRect> boxes(rects.size());
    for (size_t i = 0; i < rects.size(); ++i) {
        DemoRect& box = boxes[size_t(root(parent, int(i)))];
        box = box.unionWith(rects[i]);
    }
    rects.clear();
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(rects),
                 [](const DemoRect& r) { return !r.isEmpty(); });
    return true;
}

} // namespace

void VncChangedRects::add(DemoRect rect) {
    if (rect.isEmpty()) {
        return;
    }
    // An update may go on without end (the last-rectangle marker never coming): what is gathered
    // is merged whenever it grows this long, and if that leaves it long still, taken as its box.
    if (rects_.size() >= kLongest) {
        rects_ = take();
        if (rects_.size() >= kLongest / 2) {
            DemoRect all;
            for (const DemoRect& r : rects_) {
                all = all.unionWith(r);
            }
            rects_.assign(1, all);
        }
    }
    rects_.push_back(rect);
}

std::vector<DemoRect> VncChangedRects::take() {
    std::vector<DemoRect> rects;
    rects.swap(rects_);
    // Columns first (Tight's stripes), then rows (a row of tiles), then the rows of tiles stacked.
    joinRuns(rects, true);
    joinRuns(rects, false);
    joinRuns(rects, true);
    bool disjoint = false;
    for (int round = 0; round <= kMergeRounds && !disjoint; ++round) {
        disjoint = !mergeOverlapping(rects);
    }
    if (!disjoint) {
        DemoRect all;
        for (const DemoRect& r : rects) {
            all = all.unionWith(r);
        }
        rects.assign(1, all);
    }
    std::sort(rects.begin(), rects.end(),
              [](const DemoRect& a, const DemoRect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
    return rects;
}
