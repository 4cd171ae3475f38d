#include "KQDrawing/Shaders/KQShaderResample.h"

#include "KQDrawing/Shaders/KQShaderConfig.h"
#include "KQDrawing/Shaders/KQShaderVector.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Scratch rows of the float path, four floats per footprint column.
thread_local std::vector<float> tRow;   // the span's rows combined vertically
thread_local std::vector<float> tPlain; // the same without alpha weighting, where alpha varies
thread_local std::vector<float> tLow;   // per column, the smallest value among the near rows
thread_local std::vector<float> tHigh;  // and the largest
thread_local std::vector<uint32_t> tSums;
thread_local std::vector<uint8_t> tLow8;  // plain path: the near rows' smallest byte per column channel
thread_local std::vector<uint8_t> tHigh8; // and the largest
thread_local std::vector<const uint8_t*> tStarts;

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

void copySpan(const KQShaderSource& source, const int32_t* columns, bool contiguous, int32_t row,
              uint32_t count, uint8_t* out) {
    const uint8_t* p = rowOf(source, row);
    if (contiguous && !source.bgra) {
        std::memcpy(out, p + 4 * static_cast<size_t>(columns[0]), 4 * static_cast<size_t>(count));
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word;
        std::memcpy(
            &word,
            p + 4 * static_cast<size_t>(contiguous ? columns[0] + static_cast<int32_t>(i) : columns[i]), 4);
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
        copySpan(source, columns, xt.contiguous, rows[0], count, out);
        return;
    }
    int32_t lo, hi;
    columnRange(xt, xOffset, count, lo, hi);
    const uint64_t n = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    const int r = source.bgra ? 2 : 0;
    const int b = source.bgra ? 0 : 2;

    if (alphaUniform(source, rows, ny, lo, hi)) {
        const size_t width = static_cast<size_t>(hi - lo) + 1;
        tSums.assign(4 * width, 0);
        for (int32_t k = 0; k < ny; ++k) {
            const uint8_t* p = rowOf(source, rows[k]) + 4 * static_cast<size_t>(lo);
            uint32_t* sums = tSums.data();
            for (size_t i = 0; i < 4 * width; ++i) {
                sums[i] += p[i];
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t s[4] = {0, 0, 0, 0};
            for (int32_t j = 0; j < nx; ++j) {
                const uint32_t* column = tSums.data() + 4 * static_cast<size_t>(columns[i * nx + j] - lo);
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

// Finishes one pixel: held to its neighbourhood, clamped, rounded, stored R, G, B, A.
inline void finishPixel(uint8_t* out, KQVec4 v, KQVec4 low, KQVec4 high, bool bgra) {
    storePixel(out, holdRinging(v, low, high), bgra);
}

// The span's rows combined into one row of its footprint's columns, with the range of the near rows
// per column as bytes. Alpha is uniform, so colour needs no weighting. With direct, the columns are
// the span's own pixels one to one, and the pixels are finished here instead.
void combineRowsPlain(const KQShaderSource& source, const KQShaderTaps& yt, uint32_t yOffset, int32_t lo,
                      size_t width, uint8_t* direct, bool bgra) {
    const int32_t ny = yt.taps;
    const int32_t* rows = yt.index.data() + static_cast<size_t>(yOffset) * ny;
    const float* weights = yt.weight.data() + static_cast<size_t>(yOffset) * ny;
    const int32_t nearLo = static_cast<int32_t>(yt.nearLo[yOffset]);
    const int32_t nearHi = static_cast<int32_t>(yt.nearHi[yOffset]);
    tStarts.resize(static_cast<size_t>(ny));
    for (int32_t k = 0; k < ny; ++k) {
        tStarts[k] = rowOf(source, rows[k]) + 4 * static_cast<size_t>(lo);
    }
    const uint8_t* const* starts = tStarts.data();
    if (direct == nullptr) {
        tRow.resize(4 * width);
        tLow8.resize(4 * width);
        tHigh8.resize(4 * width);
    }
    size_t c = 0;
#if defined(__SSE2__)
    // Four columns at a time; each lane sees exactly the operations of the scalar loop below.
    const __m128i zero = _mm_setzero_si128();
    for (; c + 4 <= width; c += 4) {
        __m128 sums[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        __m128i low = _mm_set1_epi8(static_cast<char>(0xFF));
        __m128i high = zero;
        for (int32_t k = 0; k < ny; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(starts[k] + 4 * c));
            const __m128 w = _mm_set1_ps(weights[k]);
            const __m128i words0 = _mm_unpacklo_epi8(bytes, zero);
            const __m128i words1 = _mm_unpackhi_epi8(bytes, zero);
            sums[0] = _mm_add_ps(sums[0], _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words0, zero))));
            sums[1] = _mm_add_ps(sums[1], _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(words0, zero))));
            sums[2] = _mm_add_ps(sums[2], _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words1, zero))));
            sums[3] = _mm_add_ps(sums[3], _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(words1, zero))));
            if (k >= nearLo && k < nearHi) {
                low = _mm_min_epu8(low, bytes);
                high = _mm_max_epu8(high, bytes);
            }
        }
        alignas(16) uint8_t lowBytes[16];
        alignas(16) uint8_t highBytes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(lowBytes), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(highBytes), high);
        if (direct != nullptr) {
            for (int i = 0; i < 4; ++i) {
                finishPixel(direct + 4 * (c + i), KQVec4{sums[i]}, kqLoadBytes(lowBytes + 4 * i),
                            kqLoadBytes(highBytes + 4 * i), bgra);
            }
        } else {
            for (int i = 0; i < 4; ++i) {
                _mm_storeu_ps(tRow.data() + 4 * (c + i), sums[i]);
            }
            std::memcpy(tLow8.data() + 4 * c, lowBytes, 16);
            std::memcpy(tHigh8.data() + 4 * c, highBytes, 16);
        }
    }
#endif
    for (; c < width; ++c) {
        KQVec4 sum = kqZero();
        uint8_t low[4] = {255, 255, 255, 255};
        uint8_t high[4] = {0, 0, 0, 0};
        for (int32_t k = 0; k < ny; ++k) {
            const uint8_t* p = starts[k] + 4 * c;
            sum = sum + kqSplat(weights[k]) * kqLoadBytes(p);
            if (k >= nearLo && k < nearHi) {
                for (int ch = 0; ch < 4; ++ch) {
                    low[ch] = std::min(low[ch], p[ch]);
                    high[ch] = std::max(high[ch], p[ch]);
                }
            }
        }
        if (direct != nullptr) {
            finishPixel(direct + 4 * c, sum, kqLoadBytes(low), kqLoadBytes(high), bgra);
        } else {
            kqStore(tRow.data() + 4 * c, sum);
            std::memcpy(tLow8.data() + 4 * c, low, 4);
            std::memcpy(tHigh8.data() + 4 * c, high, 4);
        }
    }
}

// Taps is the number of taps when it is known at compile time (the common enlargements), else 0.
template <int Taps, bool SingleRow>
void filterColumnsPlainWith(const KQShaderTaps& xt, uint32_t xOffset, int32_t lo, uint32_t count, bool bgra,
                            uint8_t* out) {
    const int32_t nx = Taps > 0 ? Taps : xt.taps;
    const float* row = tRow.data();
    const uint8_t* lowRow = tLow8.data();
    const uint8_t* highRow = tHigh8.data();
    for (uint32_t i = 0; i < count; ++i) {
        const size_t pixel = static_cast<size_t>(xOffset) + i;
        const int32_t* index = xt.index.data() + pixel * nx;
        const float* weight = xt.weight.data() + pixel * nx;
        KQVec4 v = kqZero();
        if (Taps > 0 && index[Taps - 1] == index[0] + (Taps - 1)) {
            // Away from the edges the taps are consecutive texels: no index per tap.
            const float* texels = row + 4 * static_cast<size_t>(index[0] - lo);
            for (int32_t j = 0; j < Taps; ++j) {
                v = v + kqSplat(weight[j]) * kqLoad(texels + 4 * j);
            }
        } else {
            for (int32_t j = 0; j < nx; ++j) {
                v = v + kqSplat(weight[j]) * kqLoad(row + 4 * static_cast<size_t>(index[j] - lo));
            }
        }
        KQVec4 low = kqSplat(255.0f);
        KQVec4 high = kqZero();
        for (uint32_t j = xt.nearLo[pixel]; j < xt.nearHi[pixel]; ++j) {
            const size_t at = 4 * static_cast<size_t>(index[j] - lo);
            if (SingleRow) {
                // One source row: the combined row holds the texels themselves.
                const KQVec4 texel = kqLoad(row + at);
                low = kqMin(low, texel);
                high = kqMax(high, texel);
            } else {
                low = kqMin(low, kqLoadBytes(lowRow + at));
                high = kqMax(high, kqLoadBytes(highRow + at));
            }
        }
        finishPixel(out + 4 * static_cast<size_t>(i), v, low, high, bgra);
    }
}

void filterColumnsPlain(const KQShaderTaps& xt, uint32_t xOffset, int32_t lo, uint32_t count, bool singleRow,
                        bool bgra, uint8_t* out) {
    // 8 taps: Lanczos-3 with its sharpening margin, every enlargement between 1x and 2x.
    if (singleRow) {
        return xt.taps == 8 ? filterColumnsPlainWith<8, true>(xt, xOffset, lo, count, bgra, out)
                            : filterColumnsPlainWith<0, true>(xt, xOffset, lo, count, bgra, out);
    }
    switch (xt.taps) {
    case 1:
        return filterColumnsPlainWith<1, false>(xt, xOffset, lo, count, bgra, out);
    case 8:
        return filterColumnsPlainWith<8, false>(xt, xOffset, lo, count, bgra, out);
    default:
        return filterColumnsPlainWith<0, false>(xt, xOffset, lo, count, bgra, out);
    }
}

// Where alpha varies: colour is filtered premultiplied by alpha, and the plain colour is kept beside
// it for pixels whose coverage vanishes.
void combineRowsWeighted(const KQShaderSource& source, const KQShaderTaps& yt, uint32_t yOffset, int32_t lo,
                         size_t width) {
    const int32_t ny = yt.taps;
    const int32_t* rows = yt.index.data() + static_cast<size_t>(yOffset) * ny;
    const float* weights = yt.weight.data() + static_cast<size_t>(yOffset) * ny;
    const int32_t nearLo = static_cast<int32_t>(yt.nearLo[yOffset]);
    const int32_t nearHi = static_cast<int32_t>(yt.nearHi[yOffset]);
    tRow.resize(4 * width);
    tPlain.resize(4 * width);
    tLow.resize(4 * width);
    tHigh.resize(4 * width);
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
        kqStore(tRow.data() + 4 * c, sum);
        kqStore(tPlain.data() + 4 * c, plain);
        kqStore(tLow.data() + 4 * c, low);
        kqStore(tHigh.data() + 4 * c, high);
    }
}

void filterColumnsWeighted(const KQShaderTaps& xt, uint32_t xOffset, int32_t lo, uint32_t count, bool bgra,
                           uint8_t* out) {
    const int32_t nx = xt.taps;
    const float* row = tRow.data();
    const float* plainRow = tPlain.data();
    const float* lowRow = tLow.data();
    const float* highRow = tHigh.data();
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

void KQShaderResampleSpan(const KQShaderSource& source, const KQShaderAxis& x, const KQShaderAxis& y,
                          uint32_t count, uint8_t* rgbaOut) {
    if (count == 0) {
        return;
    }
    uint32_t xOffset = 0;
    uint32_t yOffset = 0;
    const KQShaderTaps& xt = KQShaderAxisTaps(x, count, 0, xOffset);
    const KQShaderTaps& yt = KQShaderAxisTaps(y, 1, 1, yOffset);
    if (x.mode != KQShaderAxisMode::Kernel && y.mode != KQShaderAxisMode::Kernel) {
        integerSpan(source, xt, xOffset, yt, yOffset, count, rgbaOut);
        return;
    }
    int32_t lo, hi;
    columnRange(xt, xOffset, count, lo, hi);
    const size_t width = static_cast<size_t>(hi - lo) + 1;
    const int32_t* rows = yt.index.data() + static_cast<size_t>(yOffset) * yt.taps;
    if (alphaUniform(source, rows, yt.taps, lo, hi)) {
        // Columns that map one to one onto the span's pixels need no horizontal stage.
        const bool direct = xt.contiguous && xt.index[xOffset] == lo && width == count;
        combineRowsPlain(source, yt, yOffset, lo, width, direct ? rgbaOut : nullptr, source.bgra);
        if (!direct) {
            filterColumnsPlain(xt, xOffset, lo, count, yt.taps == 1 && yt.weight[yOffset] == 1.0f,
                               source.bgra, rgbaOut);
        }
    } else {
        combineRowsWeighted(source, yt, yOffset, lo, width);
        filterColumnsWeighted(xt, xOffset, lo, count, source.bgra, rgbaOut);
    }
}
