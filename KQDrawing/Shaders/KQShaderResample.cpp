#include "KQDrawing/Shaders/KQShaderResample.h"

#include "KQDrawing/Shaders/KQShaderConfig.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// Scratch rows of the float path, four floats per footprint column.
thread_local std::vector<float> tRow;   // the span's rows combined vertically
thread_local std::vector<float> tPlain; // the same without alpha weighting, where alpha varies
thread_local std::vector<float> tLow;   // per column, the smallest value among the near rows
thread_local std::vector<float> tHigh;  // and the largest
thread_local std::vector<uint32_t> tSums;

inline uint8_t toByte(float v) {
    // max first so that a NaN becomes 0.
    v = std::min(255.0f, std::max(0.0f, v));
    return static_cast<uint8_t>(v + 0.5f);
}

inline void storePixel(uint8_t* out, const float v[4], bool bgra) {
    out[0] = toByte(v[bgra ? 2 : 0]);
    out[1] = toByte(v[1]);
    out[2] = toByte(v[bgra ? 0 : 2]);
    out[3] = toByte(v[3]);
}

inline const uint8_t* rowOf(const KQShaderSource& source, int32_t row) {
    return source.bytes + static_cast<uint64_t>(row) * source.bytesPerRow;
}

void columnRange(const KQShaderTaps& taps, uint32_t offset, uint32_t count, int32_t& lo, int32_t& hi) {
    const int32_t* index = taps.index.data() + static_cast<size_t>(offset) * taps.taps;
    const size_t n = static_cast<size_t>(count) * taps.taps;
    lo = INT_MAX;
    hi = 0;
    for (size_t i = 0; i < n; ++i) {
        lo = std::min(lo, index[i]);
        hi = std::max(hi, index[i]);
    }
}

// True when every texel of the rows over columns [lo, hi] has the same alpha.
bool alphaUniform(const KQShaderSource& source, const int32_t* rows, int32_t rowCount, int32_t lo,
                  int32_t hi) {
    const uint8_t first = rowOf(source, rows[0])[4 * static_cast<size_t>(lo) + 3];
    unsigned difference = 0;
    for (int32_t k = 0; k < rowCount; ++k) {
        const uint8_t* p = rowOf(source, rows[k]) + 4 * static_cast<size_t>(lo) + 3;
        const size_t columns = static_cast<size_t>(hi - lo) + 1;
        for (size_t c = 0; c < columns; ++c) {
            difference |= static_cast<unsigned>(p[4 * c] ^ first);
        }
    }
    return difference == 0;
}

void copySpan(const KQShaderSource& source, const int32_t* columns, int32_t row, uint32_t count,
              uint8_t* out) {
    const uint8_t* p = rowOf(source, row);
    const int r = source.bgra ? 2 : 0;
    const int b = source.bgra ? 0 : 2;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* texel = p + 4 * static_cast<size_t>(columns[i]);
        out[4 * i + 0] = texel[r];
        out[4 * i + 1] = texel[1];
        out[4 * i + 2] = texel[b];
        out[4 * i + 3] = texel[3];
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
        copySpan(source, columns, rows[0], count, out);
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
inline float holdRinging(float v, float low, float high) {
    const float held = std::min(std::max(v, low), high);
    return v + KQShaderConfig::kAntiRingStrength * (held - v);
}

template <bool Weighted>
void combineRows(const KQShaderSource& source, const KQShaderTaps& yt, uint32_t yOffset, int32_t lo,
                 size_t width) {
    const int32_t ny = yt.taps;
    const int32_t* rows = yt.index.data() + static_cast<size_t>(yOffset) * ny;
    const float* weights = yt.weight.data() + static_cast<size_t>(yOffset) * ny;
    const uint32_t nearLo = yt.nearLo[yOffset];
    const uint32_t nearHi = yt.nearHi[yOffset];
    const size_t n = 4 * width;
    tRow.assign(n, 0.0f);
    tLow.assign(n, 255.0f);
    tHigh.assign(n, 0.0f);
    if (Weighted) {
        tPlain.assign(n, 0.0f);
    }
    float* row = tRow.data();
    float* low = tLow.data();
    float* high = tHigh.data();
    float* plain = tPlain.data();
    for (int32_t k = 0; k < ny; ++k) {
        const uint8_t* p = rowOf(source, rows[k]) + 4 * static_cast<size_t>(lo);
        const float w = weights[k];
        const bool isNear = static_cast<uint32_t>(k) >= nearLo && static_cast<uint32_t>(k) < nearHi;
        if (!Weighted) {
            for (size_t i = 0; i < n; ++i) {
                row[i] += w * static_cast<float>(p[i]);
            }
            if (isNear) {
                for (size_t i = 0; i < n; ++i) {
                    low[i] = std::min(low[i], static_cast<float>(p[i]));
                    high[i] = std::max(high[i], static_cast<float>(p[i]));
                }
            }
        } else {
            for (size_t c = 0; c < width; ++c) {
                const float a = static_cast<float>(p[4 * c + 3]);
                float premultiplied[4];
                for (int ch = 0; ch < 3; ++ch) {
                    premultiplied[ch] = static_cast<float>(p[4 * c + ch]) * a * (1.0f / 255.0f);
                    plain[4 * c + ch] += w * static_cast<float>(p[4 * c + ch]);
                }
                premultiplied[3] = a;
                for (int ch = 0; ch < 4; ++ch) {
                    row[4 * c + ch] += w * premultiplied[ch];
                    if (isNear) {
                        low[4 * c + ch] = std::min(low[4 * c + ch], premultiplied[ch]);
                        high[4 * c + ch] = std::max(high[4 * c + ch], premultiplied[ch]);
                    }
                }
            }
        }
    }
}

template <bool Weighted>
void filterColumns(const KQShaderTaps& xt, uint32_t xOffset, int32_t lo, uint32_t count, bool bgra,
                   uint8_t* out) {
    const int32_t nx = xt.taps;
    const float* row = tRow.data();
    const float* low = tLow.data();
    const float* high = tHigh.data();
    const float* plain = tPlain.data();
    for (uint32_t i = 0; i < count; ++i) {
        const size_t pixel = static_cast<size_t>(xOffset) + i;
        const int32_t* index = xt.index.data() + pixel * nx;
        const float* weight = xt.weight.data() + pixel * nx;
        float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t j = 0; j < nx; ++j) {
            const float* texel = row + 4 * static_cast<size_t>(index[j] - lo);
            for (int ch = 0; ch < 4; ++ch) {
                v[ch] += weight[j] * texel[ch];
            }
            if (Weighted) {
                const float* p = plain + 4 * static_cast<size_t>(index[j] - lo);
                for (int ch = 0; ch < 4; ++ch) {
                    c[ch] += weight[j] * p[ch];
                }
            }
        }
        float vLow[4] = {255.0f, 255.0f, 255.0f, 255.0f};
        float vHigh[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (uint32_t j = xt.nearLo[pixel]; j < xt.nearHi[pixel]; ++j) {
            const size_t at = 4 * static_cast<size_t>(index[j] - lo);
            for (int ch = 0; ch < 4; ++ch) {
                vLow[ch] = std::min(vLow[ch], low[at + ch]);
                vHigh[ch] = std::max(vHigh[ch], high[at + ch]);
            }
        }
        for (int ch = 0; ch < 4; ++ch) {
            v[ch] = holdRinging(v[ch], vLow[ch], vHigh[ch]);
        }
        if (Weighted) {
            // Back from premultiplied colour; where coverage vanishes the plain colour stands in.
            const float alpha = std::min(255.0f, std::max(0.0f, v[3]));
            for (int ch = 0; ch < 3; ++ch) {
                v[ch] = alpha >= 0.5f ? v[ch] * 255.0f / alpha : c[ch];
            }
            v[3] = alpha;
        }
        storePixel(out + 4 * static_cast<size_t>(i), v, bgra);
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
        combineRows<false>(source, yt, yOffset, lo, width);
        filterColumns<false>(xt, xOffset, lo, count, source.bgra, rgbaOut);
    } else {
        combineRows<true>(source, yt, yOffset, lo, width);
        filterColumns<true>(xt, xOffset, lo, count, source.bgra, rgbaOut);
    }
}
