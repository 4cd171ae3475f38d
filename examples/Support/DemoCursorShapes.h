#pragma once
// The mouse cursors of the synthetic desktop: an arrow, a text beam and a pointing hand, each a
// white shape with a black outline and a soft shadow, with antialiased straight (unassociated)
// alpha. Made at a nominal 32 x 32 points and drawn with scale x scale pixels per point, as a
// HiDPI remote screen hands them. Pure functions; any thread.

#include <cstdint>
#include <utility>
#include <vector>

enum class DemoCursorShape { Arrow, TextBeam, Hand };

struct DemoCursorImage {
    DemoCursorShape shape = DemoCursorShape::Arrow;
    int pointsWide = 32;
    int pointsHigh = 32;
    int pixelsWide = 0;
    int pixelsHigh = 0;
    double hotSpotX = 0; // in points from the top-left corner
    double hotSpotY = 0;
    std::vector<uint8_t> rgba; // straight alpha, rows top to bottom
};

class DemoCursorShapes {
public:
    static DemoCursorImage make(DemoCursorShape shape, double scale);
    static const char* name(DemoCursorShape shape);
    // The point of the shape that marks the pointer's place, in points from the top-left corner.
    static std::pair<double, double> hotSpot(DemoCursorShape shape);
};
