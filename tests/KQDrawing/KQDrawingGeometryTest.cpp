/*
 * Checks the two functions that turn top-left buffer coordinates into bottom-left view
 * coordinates, with tables of literal rectangles. The second test also feeds its cursor rectangles
 * to the first function, so a cursor's frame and the view area marked for redrawing can't drift
 * apart.
 */
#include "KQDrawing/KQDrawingGeometry.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

void expectRect(CGRect expected, CGRect actual, const std::string& name) {
    // Compares without a tolerance, so expected values must be exactly representable. A mismatch
    // doesn't end the test, and the remaining rows still run.
    EXPECT_TRUE(CGRectEqualToRect(expected, actual))
        << name << ": got (" << actual.origin.x << ", " << actual.origin.y << ", " << actual.size.width
        << ", " << actual.size.height << ")";
}

} // namespace

TEST(KQDrawingGeometry, BufferRectanglesBecomeWholeViewRectanglesCountedFromTheBottom) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        CGRect buffer;
        CGSize bufferSize;
        CGSize viewSize;
        CGRect expected;
    } cases[] = {
        {"a drawing view: a plain flip", {{10, 20}, {30, 40}}, {200, 100}, {200, 100}, {{10, 40}, {30, 40}}},
        {"the whole buffer", {{0, 0}, {200, 100}}, {200, 100}, {400, 200}, {{0, 0}, {400, 200}}},
        {"half size: partly covered pixels widen it",
         {{11, 21}, {30, 40}},
         {200, 100},
         {100, 50},
         {{5, 19}, {16, 21}}},
        {"one and a half times", {{1, 1}, {1, 1}}, {10, 10}, {15, 15}, {{1, 12}, {2, 2}}},
        {"a negative extent is read as its standard form",
         {{40, 60}, {-30, -40}},
         {200, 100},
         {200, 100},
         {{10, 40}, {30, 40}}},
        {"no buffer yet", {{0, 0}, {10, 10}}, {0, 0}, {200, 100}, CGRectZero},
        {"a view of no size", {{0, 0}, {10, 10}}, {200, 100}, {0, 100}, CGRectZero},
        {"a NaN rectangle", {{nan, 0}, {10, 10}}, {200, 100}, {200, 100}, CGRectZero},
        {"an infinite size", {{0, 0}, {10, 10}}, {inf, 100}, {200, 100}, CGRectZero},
    };
    for (const Case& c : cases) {
        expectRect(c.expected, KQViewRectForBufferRect(c.buffer, c.bufferSize, c.viewSize), c.name);
    }
}

// The frame's y is 100 - (pointer.y - hotspot.y) - image height: for the arrow, 100 - 18 - 24 =
// 58. Nothing is clipped, so a frame may start at -3.
TEST(KQDrawingGeometry, CursorFramePutsTheHotspotOnThePointerCountedFromTheBottom) {
    struct Case {
        const char* name;
        CGPoint pointer;
        CGPoint hotspot;
        CGSize image;
        CGRect expected;
    } cases[] = {
        {"hotspot at the top-left corner", {10, 20}, {0, 0}, {16, 16}, {{10, 64}, {16, 16}}},
        {"an arrow's tip inside the image", {10, 20}, {3, 2}, {16, 24}, {{7, 58}, {16, 24}}},
        {"a half-pixel hotspot", {10, 20}, {2.5, 0}, {8, 8}, {{7.5, 72}, {8, 8}}},
        {"partly above and left of the buffer", {1, 1}, {4, 4}, {8, 8}, {{-3, 95}, {8, 8}}},
    };
    for (const Case& c : cases) {
        const CGRect frame = KQCursorFrameForPointer(c.pointer, c.hotspot, c.image, CGSizeMake(200, 100));
        expectRect(c.expected, frame, c.name);
        // The buffer rectangle a cursor on whole pixels covers, marked through the other function, is
        // its frame.
        if (!CGRectEqualToRect(frame, CGRectIntegral(frame))) {
            // The half-pixel hotspot gives x = 7.5, which the other function would widen to whole
            // pixels, so the two can't match there.
            continue;
        }
        expectRect(frame,
                   KQViewRectForBufferRect(CGRectMake(c.pointer.x - c.hotspot.x, c.pointer.y - c.hotspot.y,
                                                      c.image.width, c.image.height),
                                           CGSizeMake(200, 100), CGSizeMake(200, 100)),
                   std::string(c.name) + ", marked");
    }
}
