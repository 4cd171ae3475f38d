/*
 * Rasterises pointer shapes from signed distance functions instead of stored bitmaps. outlineOf
 * pairs a shape with a Distance closure and a hot spot, both in points; make evaluates the closure
 * at sixteen samples per pixel and turns the counts into grey and alpha. The geometry stays in
 * points throughout, so the scale only changes how densely it is sampled. Nothing is cached: make
 * and hotSpot build the outline anew on each call.
 */
#include "examples/Support/DemoCursorShapes.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

struct Point {
    double x, y;
};

// Signed distance, in points, from p to the shape's edge: negative inside.
using Distance = std::function<double(Point)>;

// Projects p onto the line through a and b and clamps the position to the segment, so past an end
// the distance is to that end point. For a (0,0), b (10,0) and p (13,4), t is 1.3, clamped to 1,
// and the result is 5. a and b must differ, or the division is by zero.
double segmentDistance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

Distance polygon(std::vector<Point> points) {
    return [points = std::move(points)](Point p) {
        double nearest = 1e9;
        bool inside = false;
        for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
            const Point a = points[i], b = points[j];
            nearest = std::min(nearest, segmentDistance(p, a, b));
            // Counts the edges crossed by a ray going right from p; an odd count means inside.
            // Comparing both ends with the same strict > counts a shared corner once and skips
            // horizontal edges, so b.y - a.y is not zero in the division.
            if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
                inside = !inside;
            }
        }
        return inside ? -nearest : nearest;
    };
}

// Shrinks the box by the radius, measures the distance to that smaller box and subtracts the
// radius again, which rounds the corners. The radius may not exceed half the shorter side. For the
// beam's stem at (16,16), qx is -1.2 and qy -11.2, giving -1.2 - 0.8 = -2, the depth below the
// nearer sides.
Distance roundedBox(double left, double top, double right, double bottom, double radius) {
    return [=](Point p) {
        const double cx = (left + right) / 2, cy = (top + bottom) / 2;
        const double hx = (right - left) / 2 - radius, hy = (bottom - top) / 2 - radius;
        const double qx = std::abs(p.x - cx) - hx, qy = std::abs(p.y - cy) - hy;
        return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
    };
}

Distance capsule(Point a, Point b, double radius) {
    return [=](Point p) {
        return segmentDistance(p, a, b) - radius;
    };
}

// The nearest part wins. Where two parts barely overlap the result stays close to zero although
// the point is well inside the union, so make draws a black line there, as between the fingers of
// the hand.
Distance unite(std::vector<Distance> parts) {
    return [parts = std::move(parts)](Point p) {
        double d = 1e9;
        for (const auto& part : parts) {
            d = std::min(d, part(p));
        }
        return d;
    };
}

struct Outline {
    Distance distance;
    Point hotSpot;
};

Outline outlineOf(DemoCursorShape shape) {
    switch (shape) {
    case DemoCursorShape::TextBeam:
        return {unite({roundedBox(14, 4, 18, 28, 0.8), roundedBox(10, 2.5, 22, 6, 1.4),
                       roundedBox(10, 26, 22, 29.5, 1.4)}),
                {16, 16}};
    case DemoCursorShape::Hand:
        return {unite({roundedBox(11.5, 2, 16.5, 20, 2.5), roundedBox(16, 9.5, 20.5, 20, 2.2),
                       roundedBox(20, 11, 24.5, 21, 2.2), roundedBox(10, 15, 25.5, 29.5, 4),
                       capsule({6, 14.5}, {11.5, 21.5}, 2.3)}),
                {14, 2.5}};
    case DemoCursorShape::Arrow:
    default:
        return {polygon({{3, 2}, {3, 24}, {8.5, 19}, {12.5, 28}, {16, 26.5}, {12, 17.8}, {19, 17.8}}),
                {3, 2}};
    }
}

} // namespace

const char* DemoCursorShapes::name(DemoCursorShape shape) {
    switch (shape) {
    case DemoCursorShape::TextBeam:
        return "text beam";
    case DemoCursorShape::Hand:
        return "hand";
    case DemoCursorShape::Arrow:
    default:
        return "arrow";
    }
}

std::pair<double, double> DemoCursorShapes::hotSpot(DemoCursorShape shape) {
    const Point p = outlineOf(shape).hotSpot;
    return {p.x, p.y};
}

DemoCursorImage DemoCursorShapes::make(DemoCursorShape shape, double scale) {
    const Outline outline = outlineOf(shape);
    DemoCursorImage image;
    image.shape = shape;
    // At least one pixel each way, so the divisions below have a nonzero divisor even for a tiny
    // or zero scale.
    image.pixelsWide = std::max(1, int(std::lround(image.pointsWide * scale)));
    image.pixelsHigh = std::max(1, int(std::lround(image.pointsHigh * scale)));
    image.hotSpotX = outline.hotSpot.x;
    image.hotSpotY = outline.hotSpot.y;
    image.rgba.assign(size_t(image.pixelsWide) * size_t(image.pixelsHigh) * 4, 0);

    // Each pixel takes 4 x 4 samples: inside by more than the outline width is white fill, within
    // the outline black, and a shadow offset down-right lies beneath both. Coverage becomes
    // straight alpha, so the edges blend smoothly over any background.
    constexpr int kSamples = 4;
    constexpr double kOutline = 1.1;
    constexpr double kShadowOffset = 1.4;
    constexpr double kShadowAlpha = 0.35;
    // Taken from the rounded pixel size, not from the scale, so the 32 points span the image
    // exactly. At scale 1.5 that is 32 / 48, about 0.67 points per pixel.
    const double pointsPerPixelX = double(image.pointsWide) / image.pixelsWide;
    const double pointsPerPixelY = double(image.pointsHigh) / image.pixelsHigh;
    for (int y = 0; y < image.pixelsHigh; ++y) {
        for (int x = 0; x < image.pixelsWide; ++x) {
            double white = 0, black = 0, shadow = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Point p{(x + (sx + 0.5) / kSamples) * pointsPerPixelX,
                                  (y + (sy + 0.5) / kSamples) * pointsPerPixelY};
                    const double d = outline.distance(p);
                    if (d < -kOutline) {
                        white += 1;
                    } else if (d < 0.35) {
                        black += 1;
                    } else if (outline.distance({p.x - kShadowOffset, p.y - kShadowOffset}) < 0.6) {
                        shadow += 1;
                    }
                }
            }
            constexpr double n = kSamples * kSamples;
            const double shapeAlpha = (white + black) / n;
            const double shadowAlpha = shadow / n * kShadowAlpha;
            // The shape over its shadow, both black-or-white, composited with straight alpha.
            const double alpha = shapeAlpha + shadowAlpha * (1 - shapeAlpha);
            // Dividing by alpha turns the premultiplied white share into a straight colour, and is
            // skipped when nothing covers the pixel. With 8 white, 4 black and 4 shadow samples,
            // alpha is 0.75 + 0.0875 * 0.25 = 0.772 and grey 0.5 / 0.772 = 0.648, stored as 165
            // with alpha 197.
            const double grey = alpha > 0 ? (white / n) / alpha : 0;
            uint8_t* px = image.rgba.data() + (size_t(y) * size_t(image.pixelsWide) + size_t(x)) * 4;
            const auto level = uint8_t(std::lround(std::clamp(grey, 0.0, 1.0) * 255));
            px[0] = px[1] = px[2] = level;
            px[3] = uint8_t(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
        }
    }
    return image;
}
