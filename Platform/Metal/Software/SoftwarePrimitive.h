#pragma once
// One primitive ready to rasterise: a triangle, or an axis-aligned rectangle, snapped to the
// sub-pixel grid, with the planes along which its varyings change.
//
// Coverage follows the usual rules of GPUs: a pixel is covered when its centre (x + 0.5, y + 0.5)
// lies inside; a centre exactly on an edge belongs to the primitive only when the edge is a top edge
// (horizontal, with the inside below it; row 0 is at the top) or a left edge (the inside to its
// right). Two primitives sharing an edge therefore never both cover, nor both miss, a centre on it.
//
// Made by the rasteriser while it sets a pass up, then read by every worker; immutable.

#include "Platform/Metal/Software/SoftwareVector.h"

#include <cstdint>
#include <vector>

class SoftwarePrimitive {
public:
    using ClipVertex = SoftwareVector::ClipVertex;

    // Appends what remains of the clip-space triangle (a, b, c) inside the guard band of a width x
    // height target: nothing for a triangle with a non-finite value, of zero area or outside the
    // target, one triangle in the common case, a fan of them where clipping cut corners off.
    static void appendTriangle(const ClipVertex& a, const ClipVertex& b, const ClipVertex& c,
                               std::int64_t width, std::int64_t height, std::vector<SoftwarePrimitive>& out);

    // Appends the rectangle covered by the 4-vertex triangle strip v when it is one whose sides are
    // axis-aligned and whose varyings change linearly across it, and answers true; answers false,
    // appending nothing, when the strip is anything else (the caller then draws it as triangles).
    static bool appendRectangleStrip(const ClipVertex (&v)[4], std::int64_t width, std::int64_t height,
                                     std::vector<SoftwarePrimitive>& out);

    std::int64_t firstRow() const { return firstRow_; }
    std::int64_t lastRow() const { return lastRow_; }

    // Whether it is an axis-aligned rectangle: every row it covers has the same columns.
    bool isRectangle() const { return rectangle_; }

    // Whether it is a rectangle over every pixel of the target.
    bool coversWholeTarget(std::int64_t height) const {
        return rectangle_ && firstColumn_ == 0 && lastColumn_ == width_ - 1 && firstRow_ == 0 &&
               lastRow_ == height - 1;
    }

    // The pixels of the primitive's bounding box inside the target: what it may cost to draw.
    std::int64_t boundingPixels() const;
    // The columns of that box, first..last inclusive.
    std::int64_t firstColumn() const { return rectangle_ ? firstColumn_ : 0; }
    std::int64_t lastColumn() const { return rectangle_ ? lastColumn_ : width_ - 1; }

    // The covered columns of a row within the target, first..last inclusive; false when none are.
    bool rowSpan(std::int64_t row, std::int64_t& first, std::int64_t& last) const;

    // The varyings at the centre of pixel (column, row) and their change per pixel along x and y.
    void varyingsAt(std::int64_t column, std::int64_t row, float* values, float* ddx, float* ddy) const;
    // The varyings at the centre of pixel (column, row) of rows firstRow .. firstRow + rows - 1, row r's at
    // values[r]: the very values varyingsAt gives each of them, worked out along x once for all.
    void rowVaryings(std::int64_t column, std::int64_t firstRow, std::int64_t rows,
                     float (*values)[ClipVertex::kVaryings]) const;
    // Their change per pixel along x and y, as varyingsAt gives it.
    void changes(float* ddx, float* ddy) const;
    // Varying k at the centre of pixel (column, row) and its change per row, unrounded.
    double varyingAt(int k, std::int64_t column, std::int64_t row) const;
    double varyingPerRow(int k) const { return ddy_[k]; }

private:
    struct Edge {
        std::int64_t dx = 0; // end minus start, in sub-pixels
        std::int64_t dy = 0;
        std::int64_t x0 = 0; // start, in sub-pixels
        std::int64_t y0 = 0;
        std::int64_t bias = 0; // 0 for a top or left edge, 1 for the others
    };

    static void appendSnapped(const ClipVertex (&v)[3], std::int64_t width, std::int64_t height,
                              std::vector<SoftwarePrimitive>& out);

    std::int64_t width_ = 0;
    std::int64_t firstRow_ = 0;
    std::int64_t lastRow_ = -1;
    bool rectangle_ = false;
    std::int64_t firstColumn_ = 0; // a rectangle's columns
    std::int64_t lastColumn_ = -1;
    Edge edges_[3];

    // v(x, y) = base + ddx * (x - baseX) + ddy * (y - baseY), x and y in pixels.
    double baseX_ = 0.0;
    double baseY_ = 0.0;
    double base_[ClipVertex::kVaryings] = {};
    double ddx_[ClipVertex::kVaryings] = {};
    double ddy_[ClipVertex::kVaryings] = {};
    // The same changes as a span hands them on, converted once rather than for every span.
    float spanDdx_[ClipVertex::kVaryings] = {};
    float spanDdy_[ClipVertex::kVaryings] = {};

    void convertChanges();
};
