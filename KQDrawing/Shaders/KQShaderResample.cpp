#include "KQDrawing/Shaders/KQShaderResample.h"

#include "KQDrawing/Shaders/KQShaderAllocation.h"
#include "KQDrawing/Shaders/KQShaderConfig.h"
#include "KQDrawing/Shaders/KQShaderFixed.h"
#include "KQDrawing/Shaders/KQShaderVector.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Scratch rows of the alpha-weighted path, four floats per footprint column, and of block sums.
struct Scratch {
    std::vector<float> row;   // the span's rows combined vertically, premultiplied
    std::vector<float> plain; // the same without alpha weighting
    std::vector<float> low;   // per column, the smallest value among the near rows
    std::vector<float> high;  // and the largest
    std::vector<uint32_t> sums;
};
thread_local Scratch tScratch;

inline const uint8_t* rowOf(const KQShaderSource& source, int32_t row) {
    return source.bytes + static_cast<uint64_t>(row) * source.bytesPerRow;
}

// Tap indices grow (or, mirrored, shrink) steadily from pixel to pixel, so the span's first and last
// pixels hold its extreme texels.
void columnRange(const KQShaderTaps& taps, uint32_t offset, uint32_t count, int32_t& lo, int32_t& hi) {
    const size_t n = static_cast<size_t>(taps.taps);
    const int32_t* first = taps.index.data() + static_cast<size_t>(offset) * n;
    const int32_t* last = first + static_cast<size_t>(count - 1) * n;
    lo = std::min(std::min(first[0], first[n - 1]), std::min(last[0], last[n - 1]));
    hi = std::max(std::max(first[0], first[n - 1]), std::max(last[0], last[n - 1]));
}

// True when every texel of the rows over columns [lo, hi] has the same alpha.
bool alphaUniform(const KQShaderSource& source, const int32_t* rows, int32_t rowCount, int32_t lo,
                  int32_t hi) {
    constexpr uint32_t kAlpha = 0xFF000000u; // alpha is the fourth byte in both byte orders
    uint32_t first;
    std::memcpy(&first, rowOf(source, rows[0]) + 4 * static_cast<size_t>(lo), 4);
    uint32_t difference = 0;
    const size_t columns = static_cast<size_t>(hi - lo) + 1;
    for (int32_t k = 0; k < rowCount; ++k) {
        const uint8_t* p = rowOf(source, rows[k]) + 4 * static_cast<size_t>(lo);
        for (size_t c = 0; c < columns; ++c) {
            uint32_t word;
            std::memcpy(&word, p + 4 * c, 4);
            difference |= word ^ first;
        }
    }
    return (difference & kAlpha) == 0;
}

// B, G, R, A words become R, G, B, A words (little-endian byte order).
inline uint32_t swapRedBlue(uint32_t word) {
    return (word & 0xFF00FF00u) | ((word >> 16) & 0xFFu) | ((word & 0xFFu) << 16);
}

#if defined(__SSE2__)
// R and B trade places in four pixels at once.
inline __m128i swapRedBlue4(__m128i v) {
    const __m128i redBlue = _mm_set1_epi32(0x00FF00FF);
    const __m128i swapped = _mm_shufflehi_epi16(
        _mm_shufflelo_epi16(_mm_and_si128(v, redBlue), _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_andnot_si128(redBlue, v), swapped);
}
#endif

// count pixels from consecutive texels, in R, G, B, A order.
void copyRun(const uint8_t* p, uint32_t count, bool bgra, uint8_t* out) {
    if (!bgra) {
        std::memcpy(out, p, 4 * static_cast<size_t>(count));
        return;
    }
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * static_cast<size_t>(i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(i)), swapRedBlue4(v));
    }
#endif
    for (; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, p + 4 * static_cast<size_t>(i), 4);
        word = swapRedBlue(word);
        std::memcpy(out + 4 * static_cast<size_t>(i), &word, 4);
    }
}

// count pixels from consecutive texels, each repeated twice, starting with the texel at p.
void doubleRun(const uint8_t* p, uint32_t count, bool bgra, uint8_t* out) {
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * static_cast<size_t>(i)));
        if (bgra) {
            v = swapRedBlue4(v);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(i)),
                         _mm_unpacklo_epi32(v, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<size_t>(i) + 16),
                         _mm_unpackhi_epi32(v, v));
    }
#endif
    for (; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, p + 4 * static_cast<size_t>(i / 2), 4);
        if (bgra) {
            word = swapRedBlue(word);
        }
        std::memcpy(out + 4 * static_cast<size_t>(i), &word, 4);
    }
}

// One tap a pixel on both axes: copies, replications and any other nearest-texel pattern.
void copySpan(const KQShaderSource& source, const KQShaderTaps& xt, uint32_t xOffset, int32_t row,
              uint32_t count, uint8_t* out) {
    const uint8_t* p = rowOf(source, row);
    const int32_t* columns = xt.index.data() + xOffset;
    if (xt.contiguous) {
        copyRun(p + 4 * static_cast<size_t>(columns[0]), count, source.bgra, out);
        return;
    }
    uint32_t i = 0;
    if (xt.replicate == 2) {
        // A first pixel unlike its neighbour is the second of its pair.
        if (count >= 2 && columns[0] != columns[1]) {
            copyRun(p + 4 * static_cast<size_t>(columns[0]), 1, source.bgra, out);
            i = 1;
        }
        doubleRun(p + 4 * static_cast<size_t>(columns[i]), count - i, source.bgra,
                  out + 4 * static_cast<size_t>(i));
        return;
    }
    for (; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, p + 4 * static_cast<size_t>(columns[i]), 4);
        if (source.bgra) {
            word = swapRedBlue(word);
        }
        std::memcpy(out + 4 * static_cast<size_t>(i), &word, 4);
    }
}

// Nearest and box axes: whole texels and integer sums, rounded half up once at the end.
void integerSpan(const KQShaderSource& source, const KQShaderTaps& xt, uint32_t xOffset,
                 const KQShaderTaps& yt, uint32_t yOffset, uint32_t count, uint8_t* out) {
    const int32_t nx = xt.taps;
    const int32_t ny = yt.taps;
    const int32_t* rows = yt.index.data() + static_cast<size_t>(yOffset) * ny;
    const int32_t* columns = xt.index.data() + static_cast<size_t>(xOffset) * nx;
    if (nx == 1 && ny == 1) {
        copySpan(source, xt, xOffset, rows[0], count, out);
        return;
    }
    int32_t lo, hi;
    columnRange(xt, xOffset, count, lo, hi);
    const uint64_t n = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    const int r = source.bgra ? 2 : 0;
    const int b = source.bgra ? 0 : 2;

    if (source.opaque || alphaUniform(source, rows, ny, lo, hi)) {
        const size_t width = static_cast<size_t>(hi - lo) + 1;
        Scratch& scratch = tScratch;
        KQShaderAssign(scratch.sums, 4 * width, 0u);
        for (int32_t k = 0; k < ny; ++k) {
            const uint8_t* p = rowOf(source, rows[k]) + 4 * static_cast<size_t>(lo);
            uint32_t* sums = scratch.sums.data();
            for (size_t i = 0; i < 4 * width; ++i) {
                sums[i] += p[i];
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t s[4] = {0, 0, 0, 0};
            for (int32_t j = 0; j < nx; ++j) {
                const uint32_t* column =
                    scratch.sums.data() + 4 * static_cast<size_t>(columns[i * nx + j] - lo);
                for (int ch = 0; ch < 4; ++ch) {
                    s[ch] += column[ch];
                }
            }
            out[4 * i + 0] = static_cast<uint8_t>((s[r] + n / 2) / n);
            out[4 * i + 1] = static_cast<uint8_t>((s[1] + n / 2) / n);
            out[4 * i + 2] = static_cast<uint8_t>((s[b] + n / 2) / n);
            out[4 * i + 3] = static_cast<uint8_t>((s[3] + n / 2) / n);
        }
        return;
    }

    // Alpha varies: colour is the alpha-weighted mean, alpha the plain mean. A block with no
    // coverage at all keeps its plain colour, which nothing will show once blended.
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t weighted[3] = {0, 0, 0};
        uint64_t plain[3] = {0, 0, 0};
        uint64_t alpha = 0;
        for (int32_t k = 0; k < ny; ++k) {
            const uint8_t* p = rowOf(source, rows[k]);
            for (int32_t j = 0; j < nx; ++j) {
                const uint8_t* texel = p + 4 * static_cast<size_t>(columns[i * nx + j]);
                const uint64_t a = texel[3];
                alpha += a;
                for (int ch = 0; ch < 3; ++ch) {
                    weighted[ch] += a * texel[ch];
                    plain[ch] += texel[ch];
                }
            }
        }
        uint8_t rgb[3];
        for (int ch = 0; ch < 3; ++ch) {
            rgb[ch] = static_cast<uint8_t>(alpha != 0 ? (2 * weighted[ch] + alpha) / (2 * alpha)
                                                      : (plain[ch] + n / 2) / n);
        }
        out[4 * i + 0] = rgb[r];
        out[4 * i + 1] = rgb[1];
        out[4 * i + 2] = rgb[b];
        out[4 * i + 3] = static_cast<uint8_t>((alpha + n / 2) / n);
    }
}

// Pulls a value back towards [low, high], the range of the texels nearest to it.
inline KQVec4 holdRinging(KQVec4 v, KQVec4 low, KQVec4 high) {
    const KQVec4 held = kqMin(kqMax(v, low), high);
    return v + kqSplat(KQShaderConfig::kAntiRingStrength) * (held - v);
}

inline void storePixel(uint8_t* out, KQVec4 v, bool bgra) {
    v = kqMin(kqMax(v, kqZero()), kqSplat(255.0f));
    kqStoreBytes(out, bgra ? kqSwapRedBlue(v) : v);
}

// Where alpha varies: colour is filtered premultiplied by alpha, and the plain colour is kept beside
// it for pixels whose coverage vanishes.
void combineRowsWeighted(Scratch& s, const KQShaderSource& source, const KQShaderTaps& yt, uint32_t yOffset,
                         int32_t lo, size_t width) {
    const int32_t ny = yt.taps;
    const int32_t* rows = yt.index.data() + static_cast<size_t>(yOffset) * ny;
    const float* weights = yt.weight.data() + static_cast<size_t>(yOffset) * ny;
    const int32_t nearLo = static_cast<int32_t>(yt.nearLo[yOffset]);
    const int32_t nearHi = static_cast<int32_t>(yt.nearHi[yOffset]);
    KQShaderResize(s.row, 4 * width);
    KQShaderResize(s.plain, 4 * width);
    KQShaderResize(s.low, 4 * width);
    KQShaderResize(s.high, 4 * width);
    for (size_t c = 0; c < width; ++c) {
        KQVec4 sum = kqZero();
        KQVec4 plain = kqZero();
        KQVec4 low = kqSplat(255.0f);
        KQVec4 high = kqZero();
        for (int32_t k = 0; k < ny; ++k) {
            const uint8_t* p = rowOf(source, rows[k]) + 4 * (static_cast<size_t>(lo) + c);
            const KQVec4 texel = kqLoadBytes(p);
            const float a = static_cast<float>(p[3]);
            const float f = a * (1.0f / 255.0f);
            // Premultiplied: colour times coverage, alpha as it is.
            const KQVec4 premultiplied = texel * KQVec4Make(f, f, f, 1.0f);
            sum = sum + kqSplat(weights[k]) * premultiplied;
            plain = plain + kqSplat(weights[k]) * texel;
            if (k >= nearLo && k < nearHi) {
                low = kqMin(low, premultiplied);
                high = kqMax(high, premultiplied);
            }
        }
        kqStore(s.row.data() + 4 * c, sum);
        kqStore(s.plain.data() + 4 * c, plain);
        kqStore(s.low.data() + 4 * c, low);
        kqStore(s.high.data() + 4 * c, high);
    }
}

void filterColumnsWeighted(const Scratch& s, const KQShaderTaps& xt, uint32_t xOffset, int32_t lo,
                           uint32_t count, bool bgra, uint8_t* out) {
    const int32_t nx = xt.taps;
    const float* row = s.row.data();
    const float* plainRow = s.plain.data();
    const float* lowRow = s.low.data();
    const float* highRow = s.high.data();
    for (uint32_t i = 0; i < count; ++i) {
        const size_t pixel = static_cast<size_t>(xOffset) + i;
        const int32_t* index = xt.index.data() + pixel * nx;
        const float* weight = xt.weight.data() + pixel * nx;
        KQVec4 v = kqZero();
        KQVec4 plain = kqZero();
        for (int32_t j = 0; j < nx; ++j) {
            v = v + kqSplat(weight[j]) * kqLoad(row + 4 * static_cast<size_t>(index[j] - lo));
            plain = plain + kqSplat(weight[j]) * kqLoad(plainRow + 4 * static_cast<size_t>(index[j] - lo));
        }
        KQVec4 low = kqSplat(255.0f);
        KQVec4 high = kqZero();
        for (uint32_t j = xt.nearLo[pixel]; j < xt.nearHi[pixel]; ++j) {
            low = kqMin(low, kqLoad(lowRow + 4 * static_cast<size_t>(index[j] - lo)));
            high = kqMax(high, kqLoad(highRow + 4 * static_cast<size_t>(index[j] - lo)));
        }
        float premultiplied[4];
        float colour[4];
        kqStore(premultiplied, holdRinging(v, low, high));
        kqStore(colour, plain);
        // Back from premultiplied colour; where coverage vanishes the plain colour stands in.
        const float alpha = std::min(255.0f, std::max(0.0f, premultiplied[3]));
        float result[4];
        for (int ch = 0; ch < 3; ++ch) {
            result[ch] = alpha >= 0.5f ? premultiplied[ch] * 255.0f / alpha : colour[ch];
        }
        result[3] = alpha;
        storePixel(out + 4 * static_cast<size_t>(i), kqLoad(result), bgra);
    }
}

} // namespace

namespace {

// One row of count pixels of a span whose columns have been found, count at least 1. Inlined into each
// caller: a whole frame's spans call it once each.
__attribute__((always_inline)) inline void resampleRow(const KQShaderSource& source, const KQShaderAxis& x,
                                                       const KQShaderSpanColumns& columns,
                                                       const KQShaderAxis& y, uint32_t count,
                                                       uint8_t* rgbaOut) {
    const KQShaderTaps& xt = *columns.taps;
    const uint32_t xOffset = columns.offset;
    uint32_t yOffset = 0;
    if (xt.taps == 1 && y.mode == KQShaderAxisMode::Nearest) {
        // One texel a pixel from one row (copies, replications, a cursor at 1:1): the row needs no
        // table, whose lookup cost a short span as much as its copy.
        copySpan(source, xt, xOffset, KQShaderAxisNearestTexel(y), count, rgbaOut);
        return;
    }
    const KQShaderTaps& yt = KQShaderAxisTaps(y, 1, 1, yOffset);
    if (x.mode != KQShaderAxisMode::Kernel && y.mode != KQShaderAxisMode::Kernel) {
        integerSpan(source, xt, xOffset, yt, yOffset, count, rgbaOut);
    } else if (!KQShaderFixedSpan(source, xt, xOffset, yt, yOffset, count, rgbaOut)) {
        // Alpha varies: the alpha-weighted filter, in floats. An opaque source never comes here.
        Scratch& s = tScratch;
        int32_t lo, hi;
        columnRange(xt, xOffset, count, lo, hi);
        const size_t width = static_cast<size_t>(hi - lo) + 1;
        combineRowsWeighted(s, source, yt, yOffset, lo, width);
        filterColumnsWeighted(s, xt, xOffset, lo, count, source.bgra, rgbaOut);
    }
}

} // namespace

void KQShaderResampleSpan(const KQShaderSource& source, const KQShaderAxis& x, const KQShaderAxis& y,
                          uint32_t count, uint8_t* rgbaOut) {
    if (count == 0) {
        return;
    }
    resampleRow(source, x, KQShaderResampleColumns(x, count), y, count, rgbaOut);
}

KQShaderSpanColumns KQShaderResampleColumns(const KQShaderAxis& x, uint32_t count) {
    KQShaderSpanColumns columns{nullptr, 0};
    columns.taps = &KQShaderAxisTaps(x, count, 0, columns.offset);
    return columns;
}

void KQShaderResampleRows(const KQShaderSource& source, const KQShaderAxis& x,
                          const KQShaderSpanColumns& columns, const KQShaderAxis* y, uint32_t rows,
                          uint32_t count, uint8_t* rgbaOut, uint64_t bytesPerRow) {
    if (count == 0) {
        return;
    }
    const size_t rowBytes = 4 * static_cast<size_t>(count);
    const KQShaderTaps& xt = *columns.taps;
    // Along a nearest axis a row's pixels depend on its one source row alone, whatever the columns do.
    int32_t previous = -1;
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* out = rgbaOut + r * bytesPerRow;
        if (y[r].mode != KQShaderAxisMode::Nearest) {
            previous = -1;
            resampleRow(source, x, columns, y[r], count, out);
            continue;
        }
        const int32_t texel = KQShaderAxisNearestTexel(y[r]);
        if (texel == previous && bytesPerRow >= rowBytes) {
            std::memcpy(out, out - bytesPerRow, rowBytes);
        } else if (xt.taps == 1) {
            copySpan(source, xt, columns.offset, texel, count, out);
        } else {
            resampleRow(source, x, columns, y[r], count, out);
        }
        previous = texel;
    }
}

void KQShaderResampleNearestRows(const KQShaderSource& source, const KQShaderSpanColumns& columns,
                                 const int32_t* texels, uint32_t rows, uint32_t count, uint8_t* rgbaOut,
                                 uint64_t bytesPerRow) {
    if (count == 0) {
        return;
    }
    const size_t rowBytes = 4 * static_cast<size_t>(count);
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* out = rgbaOut + r * bytesPerRow;
        if (r > 0 && texels[r] == texels[r - 1] && bytesPerRow >= rowBytes) {
            std::memcpy(out, out - bytesPerRow, rowBytes);
        } else {
            copySpan(source, *columns.taps, columns.offset, texels[r], count, out);
        }
    }
}
