#include "Platform/Metal/Software/SoftwarePrimitive.h"

#include "Platform/Metal/Software/SoftwareConfig.h"

#include <algorithm>
#include <cmath>

using SoftwareConfig::kSubPixelScale;
using SoftwareVector::ceilDiv;
using SoftwareVector::ClipVertex;
using SoftwareVector::floorDiv;

namespace {

constexpr std::int64_t kHalfPixel = kSubPixelScale / 2;

bool isFinite(const ClipVertex& v) {
    for (double p : v.position) {
        if (!std::isfinite(p)) {
            return false;
        }
    }
    for (double p : v.varyings) {
        if (!std::isfinite(p)) {
            return false;
        }
    }
    return true;
}

// The guard band as multiples of w: window x stays within kGuardBandPixels of the target when clip x
// stays within +/- guard * w, with guard = 1 + 2 * kGuardBandPixels / width.
struct GuardBand {
    double x;
    double y;
    GuardBand(std::int64_t width, std::int64_t height)
        : x(1.0 + 2.0 * SoftwareConfig::kGuardBandPixels / static_cast<double>(width)),
          y(1.0 + 2.0 * SoftwareConfig::kGuardBandPixels / static_cast<double>(height)) {}

    // Signed distance to clip plane p (0: the near side of w, 1..4: the band's sides); >= 0 is inside.
    double distance(const ClipVertex& v, int plane) const {
        const double w = v.position[3];
        switch (plane) {
        case 0:
            return w - SoftwareConfig::kMinimumW;
        case 1:
            return x * w - v.position[0];
        case 2:
            return x * w + v.position[0];
        case 3:
            return y * w - v.position[1];
        default:
            return y * w + v.position[1];
        }
    }
    // Puts a point computed on plane p exactly onto it. Rounding in the interpolation could leave it
    // a little off, and for a far vertex far off: with |x| near 1e30 the plane's own x is lost in
    // the sum, which would move the cut into the target.
    void project(ClipVertex& v, int plane) const {
        double& w = v.position[3];
        switch (plane) {
        case 0:
            w = SoftwareConfig::kMinimumW;
            break;
        case 1:
            v.position[0] = x * w;
            break;
        case 2:
            v.position[0] = -x * w;
            break;
        case 3:
            v.position[1] = y * w;
            break;
        default:
            v.position[1] = -y * w;
            break;
        }
    }
    bool contains(const ClipVertex& v) const {
        for (int plane = 0; plane < 5; ++plane) {
            if (!(distance(v, plane) >= 0.0)) {
                return false;
            }
        }
        return true;
    }
};

// Window coordinates in pixels: x -1 is the left edge, y +1 the first row.
double windowX(const ClipVertex& v, std::int64_t width) {
    return (v.position[0] / v.position[3] + 1.0) * 0.5 * static_cast<double>(width);
}
double windowY(const ClipVertex& v, std::int64_t height) {
    return (1.0 - v.position[1] / v.position[3]) * 0.5 * static_cast<double>(height);
}

std::int64_t snap(double pixels) {
    const double limit = static_cast<double>(SoftwareConfig::kCoordinateLimit);
    return static_cast<std::int64_t>(std::nearbyint(std::clamp(pixels, -limit, limit) * kSubPixelScale));
}

// The first pixel whose centre is at or right of (below) an edge at e sub-pixels: centres sit at
// k * scale + half.
std::int64_t firstCentreFrom(std::int64_t e) {
    return ceilDiv(e - kHalfPixel, kSubPixelScale);
}

} // namespace

void SoftwarePrimitive::appendTriangle(const ClipVertex& a, const ClipVertex& b, const ClipVertex& c,
                                       std::int64_t width, std::int64_t height,
                                       std::vector<SoftwarePrimitive>& out) {
    if (!isFinite(a) || !isFinite(b) || !isFinite(c)) {
        return;
    }
    const GuardBand band(width, height);
    if (band.contains(a) && band.contains(b) && band.contains(c)) {
        const ClipVertex triangle[3] = {a, b, c};
        appendSnapped(triangle, width, height, out);
        return;
    }
    // Sutherland-Hodgman against each plane in turn; a triangle cut by five planes has at most eight
    // corners. A crossing point is always computed from the inside end towards the outside end, so
    // that two triangles sharing a cut edge get the very same point, whichever way they run along it.
    ClipVertex polygon[8] = {a, b, c};
    int count = 3;
    for (int plane = 0; plane < 5 && count > 0; ++plane) {
        ClipVertex next[8];
        int nextCount = 0;
        for (int i = 0; i < count; ++i) {
            const ClipVertex& p = polygon[i];
            const ClipVertex& q = polygon[(i + 1) % count];
            const double dp = band.distance(p, plane);
            const double dq = band.distance(q, plane);
            const bool pInside = dp >= 0.0;
            const bool qInside = dq >= 0.0;
            if (pInside) {
                next[nextCount++] = p;
            }
            if (pInside != qInside) {
                ClipVertex cut =
                    pInside ? ClipVertex::lerp(p, q, dp / (dp - dq)) : ClipVertex::lerp(q, p, dq / (dq - dp));
                band.project(cut, plane);
                next[nextCount++] = cut;
            }
        }
        std::copy(next, next + nextCount, polygon);
        count = nextCount;
    }
    for (int i = 1; i + 1 < count; ++i) {
        const ClipVertex triangle[3] = {polygon[0], polygon[i], polygon[i + 1]};
        appendSnapped(triangle, width, height, out);
    }
}

void SoftwarePrimitive::appendSnapped(const ClipVertex (&v)[3], std::int64_t width, std::int64_t height,
                                      std::vector<SoftwarePrimitive>& out) {
    std::int64_t x[3];
    std::int64_t y[3];
    int order[3] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        x[i] = snap(windowX(v[i], width));
        y[i] = snap(windowY(v[i], height));
    }
    std::int64_t area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (area == 0) {
        return;
    }
    if (area < 0) {
        // Both windings are drawn; turning one into the other keeps the inside of every edge on
        // the side where its edge function is positive.
        std::swap(order[1], order[2]);
        area = -area;
    }
    SoftwarePrimitive p;
    p.width_ = width;
    const std::int64_t minY = std::min({y[0], y[1], y[2]});
    const std::int64_t maxY = std::max({y[0], y[1], y[2]});
    p.firstRow_ = std::max<std::int64_t>(0, firstCentreFrom(minY));
    p.lastRow_ = std::min<std::int64_t>(height - 1, floorDiv(maxY - kHalfPixel, kSubPixelScale));
    const std::int64_t minX = std::min({x[0], x[1], x[2]});
    const std::int64_t maxX = std::max({x[0], x[1], x[2]});
    if (p.firstRow_ > p.lastRow_ || firstCentreFrom(minX) >= width ||
        floorDiv(maxX - kHalfPixel, kSubPixelScale) < 0) {
        return;
    }
    for (int e = 0; e < 3; ++e) {
        const int from = order[e];
        const int to = order[(e + 1) % 3];
        Edge& edge = p.edges_[e];
        edge.x0 = x[from];
        edge.y0 = y[from];
        edge.dx = x[to] - x[from];
        edge.dy = y[to] - y[from];
        // With y growing downwards and the inside where the edge function is positive, a left edge
        // runs upwards and a top edge runs to the right.
        const bool topLeft = edge.dy < 0 || (edge.dy == 0 && edge.dx > 0);
        edge.bias = topLeft ? 0 : 1;
    }

    // Varyings interpolate linearly across the snapped triangle, solved from its three corners.
    const int i0 = order[0], i1 = order[1], i2 = order[2];
    const double scale = static_cast<double>(kSubPixelScale);
    const double x0 = x[i0] / scale, y0 = y[i0] / scale;
    const double x1 = x[i1] / scale - x0, y1 = y[i1] / scale - y0;
    const double x2 = x[i2] / scale - x0, y2 = y[i2] / scale - y0;
    const double twiceArea = static_cast<double>(area) / (scale * scale);
    p.baseX_ = x0;
    p.baseY_ = y0;
    for (int k = 0; k < ClipVertex::kVaryings; ++k) {
        const double d1 = v[i1].varyings[k] - v[i0].varyings[k];
        const double d2 = v[i2].varyings[k] - v[i0].varyings[k];
        p.base_[k] = v[i0].varyings[k];
        p.ddx_[k] = (d1 * y2 - d2 * y1) / twiceArea;
        p.ddy_[k] = (d2 * x1 - d1 * x2) / twiceArea;
    }
    p.convertChanges();
    out.push_back(p);
}

bool SoftwarePrimitive::appendRectangleStrip(const ClipVertex (&v)[4], std::int64_t width,
                                             std::int64_t height, std::vector<SoftwarePrimitive>& out) {
    double wx[4];
    double wy[4];
    for (int i = 0; i < 4; ++i) {
        if (!isFinite(v[i]) || !(v[i].position[3] >= SoftwareConfig::kMinimumW)) {
            return false;
        }
        wx[i] = windowX(v[i], width);
        wy[i] = windowY(v[i], height);
    }
    // The strip's triangles are (0, 1, 2) and (1, 2, 3): corners 0 and 3 are opposite, and 1 and 2
    // are the other two, in either order. xStep is the corner beside 0 along x, yStep the one along y.
    int xStep;
    int yStep;
    if (wx[1] == wx[0] && wy[1] == wy[3] && wx[2] == wx[3] && wy[2] == wy[0]) {
        xStep = 2;
        yStep = 1;
    } else if (wx[1] == wx[3] && wy[1] == wy[0] && wx[2] == wx[0] && wy[2] == wy[3]) {
        xStep = 1;
        yStep = 2;
    } else {
        return false;
    }
    if (wx[0] == wx[3] || wy[0] == wy[3] || !std::isfinite(wx[3] - wx[0]) || !std::isfinite(wy[3] - wy[0])) {
        return false;
    }
    for (int k = 0; k < ClipVertex::kVaryings; ++k) {
        // Linear only when the fourth corner's value follows from the other three.
        if (v[1].varyings[k] + v[2].varyings[k] != v[0].varyings[k] + v[3].varyings[k]) {
            return false;
        }
    }
    SoftwarePrimitive p;
    p.width_ = width;
    p.rectangle_ = true;
    // Centres on the left and top sides belong to the rectangle, those on the right and bottom sides
    // do not: the same pixels its two triangles would cover.
    const std::int64_t left = snap(std::min(wx[0], wx[3]));
    const std::int64_t right = snap(std::max(wx[0], wx[3]));
    const std::int64_t top = snap(std::min(wy[0], wy[3]));
    const std::int64_t bottom = snap(std::max(wy[0], wy[3]));
    p.firstColumn_ = std::max<std::int64_t>(0, firstCentreFrom(left));
    p.lastColumn_ = std::min<std::int64_t>(width - 1, firstCentreFrom(right) - 1);
    p.firstRow_ = std::max<std::int64_t>(0, firstCentreFrom(top));
    p.lastRow_ = std::min<std::int64_t>(height - 1, firstCentreFrom(bottom) - 1);
    if (p.firstColumn_ <= p.lastColumn_ && p.firstRow_ <= p.lastRow_) {
        p.baseX_ = wx[0];
        p.baseY_ = wy[0];
        for (int k = 0; k < ClipVertex::kVaryings; ++k) {
            p.base_[k] = v[0].varyings[k];
            p.ddx_[k] = (v[xStep].varyings[k] - v[0].varyings[k]) / (wx[xStep] - wx[0]);
            p.ddy_[k] = (v[yStep].varyings[k] - v[0].varyings[k]) / (wy[yStep] - wy[0]);
        }
        p.convertChanges();
        out.push_back(p);
    }
    return true;
}

std::int64_t SoftwarePrimitive::boundingPixels() const {
    const std::int64_t rows = std::max<std::int64_t>(0, lastRow_ - firstRow_ + 1);
    const std::int64_t columns =
        rectangle_ ? std::max<std::int64_t>(0, lastColumn_ - firstColumn_ + 1) : width_;
    return rows * columns;
}

bool SoftwarePrimitive::rowSpan(std::int64_t row, std::int64_t& first, std::int64_t& last) const {
    if (rectangle_) {
        first = firstColumn_;
        last = lastColumn_;
        return true;
    }
    // Along a row the edge function E(column) = b + a * column is linear, so each edge bounds the
    // covered columns on one side and the span is found without testing pixels one by one.
    std::int64_t lo = 0;
    std::int64_t hi = width_ - 1;
    const std::int64_t centreY = row * kSubPixelScale + kHalfPixel;
    for (const Edge& edge : edges_) {
        const std::int64_t a = -edge.dy * kSubPixelScale;
        const std::int64_t b = edge.dx * (centreY - edge.y0) - edge.dy * (kHalfPixel - edge.x0);
        if (a > 0) {
            lo = std::max(lo, ceilDiv(edge.bias - b, a));
        } else if (a < 0) {
            hi = std::min(hi, floorDiv(b - edge.bias, -a));
        } else if (b < edge.bias) {
            return false;
        }
    }
    first = lo;
    last = hi;
    return lo <= hi;
}

void SoftwarePrimitive::convertChanges() {
    for (int k = 0; k < ClipVertex::kVaryings; ++k) {
        spanDdx_[k] = static_cast<float>(ddx_[k]);
        spanDdy_[k] = static_cast<float>(ddy_[k]);
    }
}

void SoftwarePrimitive::varyingsAt(std::int64_t column, std::int64_t row, float* values, float* ddx,
                                   float* ddy) const {
    const double dx = (static_cast<double>(column) + 0.5) - baseX_;
    const double dy = (static_cast<double>(row) + 0.5) - baseY_;
    for (int k = 0; k < ClipVertex::kVaryings; ++k) {
        values[k] = static_cast<float>(base_[k] + ddx_[k] * dx + ddy_[k] * dy);
    }
    std::copy(spanDdx_, spanDdx_ + ClipVertex::kVaryings, ddx);
    std::copy(spanDdy_, spanDdy_ + ClipVertex::kVaryings, ddy);
}

void SoftwarePrimitive::rowVaryings(std::int64_t column, std::int64_t firstRow, std::int64_t rows,
                                    float (*values)[ClipVertex::kVaryings]) const {
    // varyingsAt's sum, (base + ddx * dx) + ddy * dy, with its first part kept: the same roundings.
    const double dx = (static_cast<double>(column) + 0.5) - baseX_;
    double along[ClipVertex::kVaryings];
    for (int k = 0; k < ClipVertex::kVaryings; ++k) {
        along[k] = base_[k] + ddx_[k] * dx;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const double dy = (static_cast<double>(firstRow + r) + 0.5) - baseY_;
        for (int k = 0; k < ClipVertex::kVaryings; ++k) {
            values[r][k] = static_cast<float>(along[k] + ddy_[k] * dy);
        }
    }
}

void SoftwarePrimitive::changes(float* ddx, float* ddy) const {
    std::copy(spanDdx_, spanDdx_ + ClipVertex::kVaryings, ddx);
    std::copy(spanDdy_, spanDdy_ + ClipVertex::kVaryings, ddy);
}

double SoftwarePrimitive::varyingAt(int k, std::int64_t column, std::int64_t row) const {
    const double dx = (static_cast<double>(column) + 0.5) - baseX_;
    const double dy = (static_cast<double>(row) + 0.5) - baseY_;
    return base_[k] + ddx_[k] * dx + ddy_[k] * dy;
}
