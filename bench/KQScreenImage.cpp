/*
 * Paints a synthetic desktop on the CPU, shrinks or enlarges pictures, and scores how far two of
 * them differ. KQScreenImageMake lays panels first, then buttons, text, lines and a photo, each
 * over what is already there; rectangles and strokes reach the pixels through cover(), which clips
 * and blends, while photo() writes its bytes directly. One random engine is handed by reference
 * from step to step, so the order of the drawing calls is part of what a seed means. The
 * resamplers and the PSNR share no state with the painting and take any picture.
 */
#include "KQScreenImage.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// Channels are on the 0..255 scale of the pixel bytes, kept as floats so that cover() can blend
// without converting. There is no alpha, as painting leaves the fourth byte at 255.
struct Colour {
    float r, g, b;
};

// Blends colour over the pixel with the given coverage (0..1).
void cover(KQScreenImage& image, int x, int y, Colour c, float coverage) {
    // stroke() relies on this clipping, because its bounding box may reach outside the picture.
    if (x < 0 || y < 0 || x >= image.width || y >= image.height || coverage <= 0.0f) {
        return;
    }
    coverage = std::min(coverage, 1.0f);
    uint8_t* p = image.pixel(x, y);
    const float source[3] = {c.r, c.g, c.b};
    for (int ch = 0; ch < 3; ++ch) {
        // The result lies between the old byte and the colour, so it needs no clamp: 236 blended
        // towards 40 at coverage 0.25 gives 236 - 49 = 187.
        p[ch] = static_cast<uint8_t>(std::lround(p[ch] + (source[ch] - p[ch]) * coverage));
    }
}

// An axis-aligned rectangle with fractional edges, each pixel covered by its exact overlap.
void fillRect(KQScreenImage& image, double x0, double y0, double x1, double y1, Colour c) {
    // Clamping the range to the picture keeps the loop short for rectangles that reach past it.
    // From 1.5 to 3.25 it visits rows 1, 2 and 3, which are covered by 0.5, 1 and 0.25.
    for (int y = std::max(0, static_cast<int>(std::floor(y0)));
         y < std::min<double>(image.height, std::ceil(y1)); ++y) {
        const double oy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (int x = std::max(0, static_cast<int>(std::floor(x0)));
             x < std::min<double>(image.width, std::ceil(x1)); ++x) {
            const double ox = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
            // The overlaps along the two axes multiply to the covered area, which also holds for a
            // rectangle thinner than one pixel.
            cover(image, x, y, c, static_cast<float>(ox * oy));
        }
    }
}

// A stroke of the given width between two points, antialiased by distance to the segment.
void stroke(KQScreenImage& image, double ax, double ay, double bx, double by, double width, Colour c) {
    const double half = width * 0.5;
    // The box reaches one pixel beyond half the width, since coverage only falls to zero half a
    // pixel outside the stroke's edge.
    const int x0 = static_cast<int>(std::floor(std::min(ax, bx) - half - 1));
    const int x1 = static_cast<int>(std::ceil(std::max(ax, bx) + half + 1));
    const int y0 = static_cast<int>(std::floor(std::min(ay, by) - half - 1));
    const int y1 = static_cast<int>(std::ceil(std::max(ay, by) + half + 1));
    const double dx = bx - ax;
    const double dy = by - ay;
    // The lower bound avoids dividing by zero when both ends coincide; t is then 0 and the stroke
    // becomes a round dot.
    const double length2 = std::max(dx * dx + dy * dy, 1e-9);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double px = x + 0.5 - ax;
            const double py = y + 0.5 - ay;
            // Position of the pixel centre projected onto the segment, 0 at the first point and 1
            // at the second. Clamping it measures pixels past an end from that end, which rounds
            // the caps.
            const double t = std::clamp((px * dx + py * dy) / length2, 0.0, 1.0);
            const double ex = px - t * dx;
            const double ey = py - t * dy;
            const double distance = std::sqrt(ex * ex + ey * ey);
            // A ramp one pixel wide, centred on the edge. For width 1.5, coverage is full up to
            // distance 0.25, one half at 0.75 and nothing from 1.25 on.
            cover(image, x, y, c, static_cast<float>(std::clamp(half + 0.5 - distance, 0.0, 1.0)));
        }
    }
}

// One glyph-like shape in a cell: stems, bars, a diagonal or a bowl-like pair of strokes, with stroke
// widths of a text face at this density.
void glyph(KQScreenImage& image, std::mt19937& random, double x, double y, double cellWidth,
           double cellHeight, Colour ink) {
    // The shape takes 0.7 of the cell's width, so the rest separates it from the next one.
    // Vertically it runs from 0.22 to 0.84 of the cell, and stroke weight follows the height: 2.34
    // pixels for size 26.
    const double w = cellWidth * 0.7;
    const double h = cellHeight * 0.62;
    const double top = y + cellHeight * 0.22;
    const double weight = cellHeight * 0.09;
    // One draw per glyph, whichever shape comes out; remainder 5 falls to the default.
    switch (random() % 6) {
    case 0: // n-like
        fillRect(image, x, top + h * 0.3, x + weight, top + h, ink);
        fillRect(image, x + w - weight, top + h * 0.35, x + w, top + h, ink);
        stroke(image, x + weight * 0.5, top + h * 0.4, x + w - weight * 0.5, top + h * 0.35, weight, ink);
        break;
    case 1: // l-like
        // The stem rises above the other shapes by a fifth of h, about 0.12 of the cell, which
        // fits in the 0.22 left free at the top.
        fillRect(image, x + w * 0.4, top - h * 0.2, x + w * 0.4 + weight, top + h, ink);
        break;
    case 2: // o-like
        // Four strokes close a diamond whose side corners sit at 0.65, midway between its top at
        // 0.3 and its foot at 1.
        stroke(image, x, top + h * 0.65, x + w * 0.5, top + h * 0.3, weight, ink);
        stroke(image, x + w * 0.5, top + h * 0.3, x + w, top + h * 0.65, weight, ink);
        stroke(image, x + w, top + h * 0.65, x + w * 0.5, top + h, weight, ink);
        stroke(image, x + w * 0.5, top + h, x, top + h * 0.65, weight, ink);
        break;
    case 3: // t-like
        fillRect(image, x + w * 0.35, top, x + w * 0.35 + weight, top + h, ink);
        fillRect(image, x + w * 0.1, top + h * 0.3, x + w * 0.8, top + h * 0.3 + weight, ink);
        break;
    case 4: // v-like
        stroke(image, x, top + h * 0.3, x + w * 0.5, top + h, weight, ink);
        stroke(image, x + w * 0.5, top + h, x + w, top + h * 0.3, weight, ink);
        break;
    default: // e-like
        fillRect(image, x, top + h * 0.3, x + w, top + h * 0.3 + weight, ink);
        fillRect(image, x, top + h * 0.62, x + w, top + h * 0.62 + weight, ink);
        fillRect(image, x, top + h * 0.3, x + weight, top + h, ink);
        fillRect(image, x, top + h - weight, x + w, top + h, ink);
        break;
    }
}

// Fills the box with rows of random glyphs, placing only rows and cells that fit entirely. A box
// lower than one row draws nothing and takes nothing from the random engine.
void textBlock(KQScreenImage& image, std::mt19937& random, int x0, int y0, int x1, int y1, double size,
               Colour ink) {
    const double cellWidth = size * 0.55;
    for (double y = y0; y + size <= y1; y += size * 1.3) {
        double x = x0;
        while (x + cellWidth <= x1) {
            // A space costs one draw and a glyph two, this one and the shape's. Changing a box or
            // a text size therefore alters the text and grain painted after it.
            if (random() % 7 == 0) {
                x += cellWidth; // a space between words
                continue;
            }
            glyph(image, random, x, y, cellWidth, size, ink);
            x += cellWidth;
        }
    }
}

// Replaces the pixels of the box without clipping, so the caller must keep the box inside the
// picture. An empty box is harmless, as the divisions by its size happen only inside the loops.
void photo(KQScreenImage& image, std::mt19937& random, int x0, int y0, int x1, int y1) {
    // The standard fixes the output of mt19937 but not the algorithm of this distribution, so the
    // grain for one seed can differ between standard libraries.
    std::normal_distribution<float> grain(0.0f, 6.0f);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const double u = static_cast<double>(x - x0) / (x1 - x0);
            const double v = static_cast<double>(y - y0) / (y1 - y0);
            // The three waves stay within 30..210, 30..190 and 30..170, which leaves the grain
            // five standard deviations before a byte's limit.
            const double base[3] = {120 + 90 * std::sin(u * 5.0 + v * 2.0),
                                    110 + 80 * std::cos(v * 6.0 - u * 1.5),
                                    100 + 70 * std::sin((u + v) * 4.0 + 1.0)};
            uint8_t* p = image.pixel(x, y);
            for (int ch = 0; ch < 3; ++ch) {
                // Each channel draws its own grain, so the noise is coloured. The limits are long
                // because std::clamp needs the same type as lround returns.
                p[ch] = static_cast<uint8_t>(std::clamp(std::lround(base[ch] + grain(random)), 0L, 255L));
            }
        }
    }
}

} // namespace

// Panels scale with the picture, while borders, text sizes and line spacing are fixed in pixels,
// so a larger picture holds more text, not larger text.
KQScreenImage KQScreenImageMake(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    KQScreenImage image(width, height);
    fillRect(image, 0, 0, width, height, {236, 236, 236});
    // A menu bar, a sidebar and a content pane, with borders two pixels wide.
    fillRect(image, 0, 0, width, height * 0.05, {250, 250, 250});
    fillRect(image, 0, height * 0.05, width, height * 0.05 + 2, {200, 200, 200});
    fillRect(image, 0, height * 0.05 + 2, width * 0.22, height, {40, 44, 52});
    fillRect(image, width * 0.25, height * 0.1, width * 0.97, height * 0.55, {255, 255, 255});
    fillRect(image, width * 0.25, height * 0.1, width * 0.97, height * 0.1 + 2, {170, 170, 180});
    fillRect(image, width * 0.25, height * 0.55 - 2, width * 0.97, height * 0.55, {170, 170, 180});
    // Buttons.
    for (int i = 0; i < 4; ++i) {
        // Buttons start at 0.27, 0.39, 0.51 and 0.63 of the width and are 0.1 wide, leaving gaps
        // of 0.02.
        const double bx = width * (0.27 + 0.12 * i);
        fillRect(image, bx, height * 0.6, bx + width * 0.1, height * 0.65, {0, 110, 230});
        // At height 1080 the box runs from 652 to 702 and holds one row of size 22; a second would
        // end at 702.6.
        textBlock(image, random, static_cast<int>(bx + 8), static_cast<int>(height * 0.6 + 4),
                  static_cast<int>(bx + width * 0.1 - 8), static_cast<int>(height * 0.65), 22,
                  {255, 255, 255});
    }
    // Text: menu, sidebar (light on dark), content (dark on light) at two sizes.
    textBlock(image, random, 12, 4, width - 12, static_cast<int>(height * 0.05), 24, {20, 20, 20});
    textBlock(image, random, 16, static_cast<int>(height * 0.08), static_cast<int>(width * 0.2),
              static_cast<int>(height * 0.95), 26, {220, 224, 230});
    textBlock(image, random, static_cast<int>(width * 0.27), static_cast<int>(height * 0.12),
              static_cast<int>(width * 0.95), static_cast<int>(height * 0.35), 26, {25, 25, 25});
    textBlock(image, random, static_cast<int>(width * 0.27), static_cast<int>(height * 0.36),
              static_cast<int>(width * 0.95), static_cast<int>(height * 0.53), 34, {60, 60, 140});
    // Thin lines: hairlines one pixel wide, a grid, and lines at several angles.
    for (int i = 0; i < 8; ++i) {
        // The start is often fractional: at height 1080 the first line begins at 734.4 and covers
        // row 734 by 0.6 and row 735 by 0.4. The whole-number step gives all eight the same split.
        const double y = height * 0.68 + i * 7;
        fillRect(image, width * 0.25, y, width * 0.6, y + 1, {90, 90, 90});
    }
    for (int i = 0; i < 10; ++i) {
        const double x = width * 0.62 + i * 9;
        fillRect(image, x, height * 0.68, x + 1, height * 0.78, {30, 120, 60});
    }
    for (int i = 0; i < 6; ++i) {
        // Angles run from 0.15 to 1.4 radians, about 9 to 80 degrees, in a fan from one point. The
        // sine is subtracted below because y grows downwards.
        const double angle = 0.15 + i * 0.25;
        const double cx = width * 0.3;
        const double cy = height * 0.88;
        stroke(image, cx, cy, cx + std::cos(angle) * height * 0.1, cy - std::sin(angle) * height * 0.1, 1.5,
               {180, 30, 30});
    }
    // A photograph in the content area.
    photo(image, random, static_cast<int>(width * 0.5), static_cast<int>(height * 0.8),
          static_cast<int>(width * 0.97), static_cast<int>(height * 0.98));
    return image;
}

namespace {

// Weights of an exact area reduction along one axis: target pixel i covers [i * r, (i + 1) * r).
struct AreaTaps {
    // Both vectors have one entry per target pixel; weights[i][j] belongs to source index first[i]
    // + j, and each weights[i] sums to 1 but for rounding.
    std::vector<int> first;
    std::vector<std::vector<float>> weights;
};

// For 3 source pixels onto 2, r is 1.5: target 0 takes 2/3 of source 0 and 1/3 of source 1, target
// 1 takes 1/3 of source 1 and 2/3 of source 2.
AreaTaps areaTaps(int source, int target) {
    AreaTaps taps;
    const double r = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
        const double a = i * r;
        const double b = (i + 1) * r;
        const int first = static_cast<int>(std::floor(a));
        std::vector<float> w;
        // Rounding can put b just above the source size; the bound keeps ceil from adding an index
        // past the end.
        for (int s = first; s < std::min<double>(source, std::ceil(b)); ++s) {
            w.push_back(static_cast<float>((std::min<double>(s + 1, b) - std::max<double>(s, a)) / r));
        }
        taps.first.push_back(first);
        taps.weights.push_back(std::move(w));
    }
    return taps;
}

} // namespace

// Works along x and then along y, which equals the two-dimensional mean because a rectangle's area
// weights are products of the two axes. The order costs a buffer of target width by source height.
KQScreenImage KQScreenImageAreaResample(const KQScreenImage& source, int width, int height) {
    const AreaTaps xs = areaTaps(source.width, width);
    const AreaTaps ys = areaTaps(source.height, height);
    // Held as unrounded floats so that rounding to bytes happens once, at the end.
    std::vector<float> rows(static_cast<size_t>(width) * source.height * 4);
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int ch = 0; ch < 4; ++ch) {
                float sum = 0;
                for (size_t j = 0; j < xs.weights[x].size(); ++j) {
                    sum += xs.weights[x][j] * source.pixel(xs.first[x] + static_cast<int>(j), y)[ch];
                }
                rows[(static_cast<size_t>(y) * width + x) * 4 + ch] = sum;
            }
        }
    }
    KQScreenImage target(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int ch = 0; ch < 4; ++ch) {
                float sum = 0;
                for (size_t j = 0; j < ys.weights[y].size(); ++j) {
                    sum +=
                        ys.weights[y][j] * rows[(static_cast<size_t>(ys.first[y] + j) * width + x) * 4 + ch];
                }
                // The weights are rounded floats, so a sum over white may land slightly off 255;
                // rounding and clamping bring it back.
                target.pixel(x, y)[ch] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
            }
        }
    }
    return target;
}

// Compares byte by byte up to the shorter buffer and does not check dimensions, so both pictures
// must have the same size for a meaningful figure. A difference of 1 in all colour bytes gives
// about 48.1 dB.
double KQScreenImagePSNR(const KQScreenImage& a, const KQScreenImage& b) {
    double squared = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) {
        // Counting the equal alpha bytes would shrink the mean error by a quarter and raise the
        // figure by about 1.25 dB.
        if (i % 4 == 3) {
            continue;
        }
        const double d = static_cast<double>(a.rgba[i]) - b.rgba[i];
        squared += d * d;
        ++n;
    }
    // Equal pictures have no finite ratio. Empty ones leave here too, so n is above zero in the
    // division below.
    if (squared == 0) {
        return INFINITY;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(n)));
}

// The source needs at least one row and one column. When reducing by more than two, some source
// pixels are never read, unlike in the area resampling.
KQScreenImage KQScreenImageBilinear(const KQScreenImage& source, int width, int height) {
    KQScreenImage target(width, height);
    const double sx = static_cast<double>(source.width) / width;
    const double sy = static_cast<double>(source.height) / height;
    for (int y = 0; y < height; ++y) {
        // Maps the target's pixel centre to source coordinates. From 2 rows to 4, the positions
        // -0.25, 0.25, 0.75 and 1.25 become 0, 0.25, 0.75 and 1 after clamping.
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, source.height - 1.0);
        const int y0 = static_cast<int>(fy);
        // On the last row both neighbours are the same row, which keeps the read inside the
        // picture; ty is 0 there.
        const int y1 = std::min(y0 + 1, source.height - 1);
        const double ty = fy - y0;
        for (int x = 0; x < width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, source.width - 1.0);
            const int x0 = static_cast<int>(fx);
            const int x1 = std::min(x0 + 1, source.width - 1);
            const double tx = fx - x0;
            for (int ch = 0; ch < 4; ++ch) {
                const double top = source.pixel(x0, y0)[ch] * (1 - tx) + source.pixel(x1, y0)[ch] * tx;
                const double bottom = source.pixel(x0, y1)[ch] * (1 - tx) + source.pixel(x1, y1)[ch] * tx;
                // A weighted mean of four bytes cannot leave 0..255, so rounding is enough.
                target.pixel(x, y)[ch] = static_cast<uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
            }
        }
    }
    return target;
}
