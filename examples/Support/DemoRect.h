#pragma once
// An integer rectangle in buffer pixels (origin at the top-left, y growing downward), the unit in
// which the synthetic desktop paints and reports what changed. A plain value; any thread.

#include <algorithm>
#include <cstdint>
#include <vector>

struct DemoRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    int64_t area() const { return isEmpty() ? 0 : int64_t(width) * height; }
    int maxX() const { return x + width; }
    int maxY() const { return y + height; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < maxX() && py < maxY(); }

    DemoRect intersection(const DemoRect& other) const;
    // The smallest rectangle holding both; an empty side is ignored.
    DemoRect unionWith(const DemoRect& other) const;
    bool intersects(const DemoRect& other) const { return !intersection(other).isEmpty(); }

    bool operator==(const DemoRect&) const = default;
};

// Adds a rectangle to a list of changed areas, merging it with any it touches so that no pixel is
// listed twice and the list stays short. Empty rectangles are dropped.
void DemoAddDirtyRect(std::vector<DemoRect>& rects, DemoRect rect);
