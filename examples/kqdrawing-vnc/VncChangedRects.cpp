#include "examples/kqdrawing-vnc/VncChangedRects.h"

#include <algorithm>
#include <cstdint>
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
// The most rectangles searched pair by pair for groups that fill their box: encoders cut one area
// into tens; thousands are single pixels apart, which fill nothing.
constexpr size_t kLongestGroupSearch = 128;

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

// Rectangles that meet along an edge or overlap.
bool touch(const DemoRect& a, const DemoRect& b) {
    const bool sideBySide = a.x <= b.maxX() && b.x <= a.maxX() && a.y < b.maxY() && b.y < a.maxY();
    const bool stacked = a.y <= b.maxY() && b.y <= a.maxY() && a.x < b.maxX() && b.x < a.maxX();
    return sideBySide || stacked;
}

int64_t area(const DemoRect& r) {
    return int64_t(r.width) * int64_t(r.height);
}

// Disjoint rectangles that together fill their bounding box become that box: Tight, for one, cuts a
// changed area into its solid parts and the rest, pieces of every width that no join along an axis
// puts back together, and each piece handed over alone costs the library a copy and a redraw with
// its filters' margin around it. Each group of rectangles that meet is tried on its own; past
// kLongestGroupSearch rectangles only the whole update is, in one pass.
void fillBoxes(std::vector<DemoRect>& rects) {
    if (rects.size() < 2) {
        return;
    }
    if (rects.size() > kLongestGroupSearch) {
        DemoRect all;
        int64_t covered = 0;
        for (const DemoRect& r : rects) {
            all = all.unionWith(r);
            covered += area(r);
        }
        if (covered == area(all)) {
            rects.assign(1, all);
        }
        return;
    }
    std::vector<int> parent(rects.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t i = 0; i < rects.size(); ++i) {
        for (size_t j = i + 1; j < rects.size(); ++j) {
            if (touch(rects[i], rects[j])) {
                parent[size_t(root(parent, int(i)))] = root(parent, int(j));
            }
        }
    }
    std::vector<DemoRect> boxes(rects.size());
    std::vector<int64_t> covered(rects.size(), 0);
    for (size_t i = 0; i < rects.size(); ++i) {
        const size_t group = size_t(root(parent, int(i)));
        boxes[group] = boxes[group].unionWith(rects[i]);
        covered[group] += area(rects[i]);
    }
    std::vector<DemoRect> filled;
    filled.reserve(rects.size());
    for (size_t i = 0; i < rects.size(); ++i) {
        const size_t group = size_t(root(parent, int(i)));
        if (covered[group] != area(boxes[group])) {
            filled.push_back(rects[i]);
        } else if (group == i) {
            filled.push_back(boxes[group]);
        }
    }
    rects.swap(filled);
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

void VncChangedRects::take(std::vector<DemoRect>& rects) {
    // The two vectors trade places, so that each keeps the other's room for the next update.
    rects.clear();
    rects.swap(rects_);
    if (rects.size() < 2) {
        return; // nothing to merge: most updates of typing or a caret
    }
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
    fillBoxes(rects);
    std::sort(rects.begin(), rects.end(),
              [](const DemoRect& a, const DemoRect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
}

std::vector<DemoRect> VncChangedRects::take() {
    std::vector<DemoRect> rects;
    take(rects);
    return rects;
}
