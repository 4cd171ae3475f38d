#pragma once
// Screen-like test pictures for the quality benchmarks, and the exact area resampling the figures are
// measured against. Pixels are R, G, B, A bytes, always opaque. Plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

struct KQScreenImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    KQScreenImage() = default;
    KQScreenImage(int w, int h) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 255) {}
    uint8_t* pixel(int x, int y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
    const uint8_t* pixel(int x, int y) const {
        return rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    }
};

// A desktop as a HiDPI display would show it, width x height pixels: flat panels with borders,
// antialiased text-like glyph strokes in dark-on-light and light-on-dark, thin lines at several
// angles, and a photo-like region of smooth colour with grain. The same seed gives the same picture.
KQScreenImage KQScreenImageMake(int width, int height, unsigned seed);

// Exact area resampling: each target pixel is the mean of the source area it covers, with partial
// texels weighted by their covered fraction. Reduction only (target no larger than source).
KQScreenImage KQScreenImageAreaResample(const KQScreenImage& source, int width, int height);

// Peak signal-to-noise ratio over the colour channels, in decibels.
double KQScreenImagePSNR(const KQScreenImage& a, const KQScreenImage& b);

// Plain bilinear interpolation with texel centres aligned and edges clamped, rounded once.
KQScreenImage KQScreenImageBilinear(const KQScreenImage& source, int width, int height);
