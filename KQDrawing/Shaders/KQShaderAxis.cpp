#include "KQDrawing/Shaders/KQShaderAxis.h"

#include "KQDrawing/Shaders/KQShaderAllocation.h"
#include "KQDrawing/Shaders/KQShaderConfig.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Classifies a ratio known only approximately: source texels per target pixel.
void classify(KQShaderAxis& axis, double texelsPerPixel) {
    const double tolerance = KQShaderConfig::kRatioSnapTolerance;
    const double s = std::fabs(texelsPerPixel);
    axis.mode = KQShaderAxisMode::Kernel;
    if (s <= 1.0 + tolerance) {
        const double n = std::round(1.0 / std::max(s, 1e-9));
        if (n >= 1.0 && std::fabs(s * n - 1.0) < tolerance) {
            axis.mode = KQShaderAxisMode::Nearest;
        }
    } else {
        const double m = std::round(s);
        if (std::fabs(s / m - 1.0) < tolerance) {
            axis.mode = KQShaderAxisMode::Box;
            axis.box = static_cast<int32_t>(m);
        }
    }
}

double lanczos(double x) {
    constexpr double a = KQShaderConfig::kLanczosLobes;
    x = std::fabs(x);
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= a) {
        return 0.0;
    }
    const double px = kPi * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

int32_t clampIndex(int64_t i, int32_t size) {
    return static_cast<int32_t>(std::clamp<int64_t>(i, 0, size - 1));
}

struct CachedTable {
    bool valid = false;
    int32_t sourceSize = 0;
    int32_t targetSize = 0;
    KQShaderAxisMode mode = KQShaderAxisMode::Nearest;
    KQShaderTaps taps;
};

// Full-target tables of each slot: a frame's passes use a few of them, row after row.
constexpr int kCachedTables = 4;
// The tables of a quad that does not cover its target (a cursor), kept by everything that fills them.
// Such a quad maps every row's span through the same columns, and each row through rows of its own
// that are the same from one frame to the next (the quad and its interpolation are), so a frame finds
// each table where the frame before left it instead of computing its kernel again.
struct SpanTable {
    bool valid = false;
    KQShaderAxisMode mode = KQShaderAxisMode::Nearest;
    int32_t sourceSize = 0;
    int32_t box = 0;
    double origin = 0.0;
    double step = 0.0;
    uint32_t count = 0;
    uint64_t used = 0; // when a lookup last answered it, so that the other way of its set goes first
    KQShaderTaps taps;

    bool matches(const KQShaderAxis& axis, uint32_t n) const {
        return valid && mode == axis.mode && sourceSize == axis.sourceSize && box == axis.box &&
               origin == axis.origin && step == axis.step && count == n;
    }
};

// Tables kept per slot, each found in one set of two by its inputs, the one used longer ago giving
// way. Along y a quad needs one a row; along x one a row or two (a quad drawn as two triangles splits
// each row at a column of its own). 512 tables cover a cursor of 64 texels at a backing factor of 4;
// with sets of one place, a 130-row cursor lost about a third of its y tables to its own other rows
// on every frame. Only spans up to kLongestKeptSpan pixels are kept (a cursor's; a table costs about
// 100 bytes a pixel, a y table one pixel), so that the tables of one thread stay within a few
// megabytes; a longer span's table is filled into the slot's last place every time.
constexpr size_t kSpanTables[2] = {512, 1024};
constexpr size_t kSpanWays = 2;
static_assert(kSpanTables[0] % kSpanWays == 0 && kSpanTables[1] % kSpanWays == 0, "whole sets");
// A power of two of sets, so that a lookup finds its set with a mask: a division by the set count took
// a fifth of the lookup, which a cursor's every row makes.
constexpr size_t kSpanSets[2] = {kSpanTables[0] / kSpanWays, kSpanTables[1] / kSpanWays};
static_assert((kSpanSets[0] & (kSpanSets[0] - 1)) == 0 && (kSpanSets[1] & (kSpanSets[1] - 1)) == 0,
              "sets found by a mask");
constexpr uint32_t kLongestKeptSpan = 256;

// Mixes every bit of its argument into every bit of the answer (the finaliser of splitmix64): an
// origin read from a float has 29 low bits of zeros, which a plain product would leave in the index.
uint64_t mix(uint64_t h) {
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

size_t spanTableSet(const KQShaderAxis& axis, uint32_t count, size_t sets) {
    uint64_t origin;
    uint64_t step;
    std::memcpy(&origin, &axis.origin, sizeof origin);
    std::memcpy(&step, &axis.step, sizeof step);
    const uint64_t shape = static_cast<uint64_t>(static_cast<uint32_t>(axis.sourceSize)) << 32 |
                           static_cast<uint64_t>(count) << 8 | static_cast<uint64_t>(axis.mode);
    return static_cast<size_t>(mix(origin ^ mix(step ^ mix(shape ^ static_cast<uint64_t>(axis.box) << 40))) &
                               (sets - 1));
}

// One thread-local object, so that a lookup finds this thread's tables with a single access.
struct AxisTables {
    CachedTable cache[2][kCachedTables];
    int next[2] = {0, 0};
    // The entry of each slot's cache that answered last: every span of a draw asks for the same one.
    int hit[2] = {0, 0};
    std::vector<SpanTable> span[2]; // kSpanTables of each slot once a quad has needed one
    uint64_t lookups = 0;           // of span tables, the clock of SpanTable::used
    // The span table each slot answered last: a quad's rows all map through the same columns.
    SpanTable* lastSpan[2] = {nullptr, nullptr};
};
thread_local AxisTables tTables;

// What filling a table works in, kept so that refilling one allocates nothing.
struct FillWork {
    std::vector<double> kernel;
    std::vector<int32_t> quantised;
    std::vector<int32_t> wide;
};
thread_local FillWork tWork;
thread_local uint64_t tFills = 0;

// Source position of span pixel i.
double positionOf(const KQShaderAxis& axis, uint32_t i) {
    if (axis.fullTarget) {
        return (static_cast<double>(axis.first + static_cast<int64_t>(i)) + 0.5) * axis.sourceSize /
                   axis.targetSize -
               0.5;
    }
    return axis.origin + static_cast<double>(i) * axis.step;
}

// The texel nearest to span pixel i, clamped into the source.
// The texel whose centre is nearest to a source position, clamped into the source: std::floor's whole
// number, without the library call that floor is on processors without SSE4.1 (a cursor's every row took
// one). Positions are held to a few texture sizes (KQShaderAxisMake), well inside int64_t.
int32_t texelAt(double position, int32_t size) {
    const double v = position + 0.5;
    const auto whole = static_cast<int64_t>(v);
    return clampIndex(whole - (static_cast<double>(whole) > v ? 1 : 0), size);
}

int32_t nearestTexel(const KQShaderAxis& axis, uint32_t i) {
    if (axis.fullTarget) {
        const int64_t t = axis.first + static_cast<int64_t>(i);
        return clampIndex(((2 * t + 1) * axis.sourceSize) / (2 * static_cast<int64_t>(axis.targetSize)),
                          axis.sourceSize);
    }
    return texelAt(positionOf(axis, i), axis.sourceSize);
}

// Quantises each pixel's weights to fixed point and merges taps that share a texel. Rounding each
// weight on its own leaves the sum a few units off; the largest weight takes the difference, where it
// changes the result least.
void fillFixed(KQShaderTaps& table, uint32_t count) {
    const size_t taps = static_cast<size_t>(table.taps);
    const int32_t fixedTaps = static_cast<int32_t>((taps + 1) & ~size_t{1});
    constexpr int32_t one = 1 << kFixedWeightBits;
    table.fixedTaps = fixedTaps;
    KQShaderResize(table.fixedBase, count);
    KQShaderAssign(table.fixedWeight, static_cast<size_t>(count) * static_cast<size_t>(fixedTaps),
                   int16_t{0});
    KQShaderResize(table.nearFirst, count);
    KQShaderResize(table.nearLast, count);
    std::vector<int32_t>& quantised = tWork.quantised;
    std::vector<int32_t>& wide = tWork.wide;
    KQShaderResize(quantised, taps);
    KQShaderResize(wide, static_cast<size_t>(fixedTaps));
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t* index = table.index.data() + i * taps;
        const float* weight = table.weight.data() + i * taps;
        int32_t sum = 0;
        size_t largest = 0;
        for (size_t j = 0; j < taps; ++j) {
            quantised[j] = static_cast<int32_t>(std::lround(static_cast<double>(weight[j]) * one));
            sum += quantised[j];
            if (std::fabs(weight[j]) > std::fabs(weight[largest])) {
                largest = j;
            }
        }
        quantised[largest] += one - sum;
        // Clamped indices never decrease from tap to tap, so the merged texels are consecutive.
        const int32_t base = index[0];
        int16_t* merged = table.fixedWeight.data() + static_cast<size_t>(i) * static_cast<size_t>(fixedTaps);
        std::fill(wide.begin(), wide.end(), 0);
        for (size_t j = 0; j < taps; ++j) {
            wide[index[j] - base] += quantised[j];
        }
        for (int32_t j = 0; j < fixedTaps; ++j) {
            merged[j] = static_cast<int16_t>(std::clamp(wide[j], -32768, 32767));
        }
        table.fixedBase[i] = base;
        table.nearFirst[i] = index[table.nearLo[i]];
        table.nearLast[i] = index[table.nearHi[i] - 1];
    }
}

// Fills count pixels of taps starting at pixel `from` of the axis into table (from index 0).
void fillTaps(const KQShaderAxis& axis, uint32_t from, uint32_t count, KQShaderTaps& table) {
    const int32_t size = axis.sourceSize;
    if (axis.mode == KQShaderAxisMode::Nearest) {
        table.taps = 1;
    } else if (axis.mode == KQShaderAxisMode::Box) {
        table.taps = axis.box;
    }
    // The kernel widens with the reduction so that it still averages over each pixel's footprint.
    const double texelsPerPixel =
        axis.fullTarget ? static_cast<double>(axis.sourceSize) / axis.targetSize : std::fabs(axis.step);
    // A quad whose texture coordinate runs across the whole texture many times within one span has
    // no sensible footprint; holding the width to twice the texture per span keeps its table no larger
    // than a legitimate one.
    const double widest = std::max(1.0, 2.0 * size / std::max<uint32_t>(count, 1));
    const double widen = std::min(std::max(1.0, texelsPerPixel), widest) * KQShaderConfig::kKernelScale;
    const double radius = KQShaderConfig::kLanczosLobes * widen;
    // Enlarging, each target pixel covers less of the picture than a source texel did, so the texels
    // are sharpened by [-b, 1 + 2b, -b] before interpolation, b growing as the footprint shrinks. It
    // vanishes at 1:1 and for every reduction.
    const double footprint = std::min(1.0, texelsPerPixel);
    const double sharpen = KQShaderConfig::kEnlargementSharpening * (1.0 - footprint * footprint);
    const int32_t margin = sharpen > 0.0 ? 1 : 0;
    int32_t lanczosTaps = 0;
    if (axis.mode == KQShaderAxisMode::Kernel) {
        const double span = 2.0 * radius;
        const double whole = std::ceil(span);
        lanczosTaps = static_cast<int32_t>(whole) + (whole == span ? 0 : 1);
        table.taps = lanczosTaps + 2 * margin;
    }
    const size_t taps = static_cast<size_t>(table.taps);
    std::vector<double>& kernel = tWork.kernel;
    KQShaderResize(kernel, static_cast<size_t>(lanczosTaps));
    KQShaderResize(table.index, count * taps);
    KQShaderResize(table.weight, count * taps);
    KQShaderResize(table.nearLo, count);
    KQShaderResize(table.nearHi, count);

    for (uint32_t i = 0; i < count; ++i) {
        int32_t* index = table.index.data() + i * taps;
        float* weight = table.weight.data() + i * taps;
        const uint32_t pixel = from + i;
        if (axis.mode == KQShaderAxisMode::Nearest) {
            index[0] = nearestTexel(axis, pixel);
            weight[0] = 1.0f;
            table.nearLo[i] = 0;
            table.nearHi[i] = 1;
        } else if (axis.mode == KQShaderAxisMode::Box) {
            int64_t start;
            if (axis.fullTarget) {
                start = (axis.first + static_cast<int64_t>(pixel)) * axis.box;
            } else {
                start =
                    static_cast<int64_t>(std::floor(positionOf(axis, pixel) - (axis.box - 1) * 0.5 + 0.5));
            }
            for (size_t j = 0; j < taps; ++j) {
                index[j] = clampIndex(start + static_cast<int64_t>(j), size);
                weight[j] = 1.0f / static_cast<float>(axis.box);
            }
            table.nearLo[i] = 0;
            table.nearHi[i] = static_cast<uint32_t>(taps);
        } else {
            const double position = positionOf(axis, pixel);
            const int64_t lanczosStart = static_cast<int64_t>(std::floor(position - radius)) + 1;
            const int64_t start = lanczosStart - margin;
            // Each Lanczos value once; the stencil below combines up to three of them per tap.
            for (int32_t l = 0; l < lanczosTaps; ++l) {
                kernel[static_cast<size_t>(l)] =
                    lanczos((static_cast<double>(lanczosStart + l) - position) / widen);
            }
            double sum = 0.0;
            size_t nearLo = taps;
            size_t nearHi = 0;
            for (size_t j = 0; j < taps; ++j) {
                const double distance =
                    (static_cast<double>(start) + static_cast<double>(j) - position) / widen;
                index[j] = clampIndex(start + static_cast<int64_t>(j), size);
                if (std::fabs(distance) < 1.0) {
                    nearLo = std::min(nearLo, j);
                    nearHi = j + 1;
                }
                // Tap j takes the sharpening stencil's share of Lanczos taps j - 1 - margin .. j + 1 -
                // margin.
                double w = 0.0;
                for (int k = -1; k <= 1; ++k) {
                    const int64_t l = static_cast<int64_t>(j) - margin + k;
                    if (l < 0 || l >= lanczosTaps || (margin == 0 && k != 0)) {
                        continue;
                    }
                    w += kernel[static_cast<size_t>(l)] * (k == 0 ? 1.0 + 2.0 * sharpen * margin : -sharpen);
                }
                weight[j] = static_cast<float>(w);
                sum += w;
            }
            // Normalised weights keep flat areas exactly flat whatever the phase.
            const float scale = sum != 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
            for (size_t j = 0; j < taps; ++j) {
                weight[j] *= scale;
            }
            if (nearHi <= nearLo) {
                nearLo = 0;
                nearHi = taps;
            }
            table.nearLo[i] = static_cast<uint32_t>(nearLo);
            table.nearHi[i] = static_cast<uint32_t>(nearHi);
        }
    }
    table.contiguous = table.taps == 1;
    for (uint32_t i = 1; i < count && table.contiguous; ++i) {
        table.contiguous = table.index[i] == table.index[i - 1] + 1;
    }
    table.replicate = 0;
    if (axis.mode == KQShaderAxisMode::Nearest && axis.fullTarget && axis.targetSize % axis.sourceSize == 0) {
        table.replicate = axis.targetSize / axis.sourceSize;
    }
    fillFixed(table, count);
    table.fill = ++tFills;
}

double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

// A full-target quad puts coordinate (pixel + 0.5) / target at each pixel centre; read that way the
// ratio is exact, where the interpolated change would carry the rasteriser's rounding. The distance is
// measured in target pixels without dividing by the target: a division a span and axis was a fifth of
// planning it.
bool atFullTargetPosition(float coordinate, int32_t pixel, double target) {
    return std::fabs(static_cast<double>(coordinate) * target - (static_cast<double>(pixel) + 0.5)) <
           KQShaderConfig::kFullTargetPositionTolerance;
}
bool atFullTargetStep(float change, double target) {
    return std::fabs(static_cast<double>(change) * target - 1.0) < KQShaderConfig::kFullTargetStepTolerance;
}

// Any other quad's position: the coordinate as a GPU's derivatives give it. Values that would send the
// filter far outside the texture are held to it; the edge texels answer anyway.
double innerOrigin(float coordinate, double source) {
    return std::clamp(finiteOr(coordinate * source - 0.5, 0.0), -2.0 * source, 3.0 * source);
}

} // namespace

KQShaderAxis KQShaderAxisMake(float coordinate, float change, int32_t pixel, uint32_t targetSize,
                              uint32_t sourceSize, bool allowResampling, KQShaderAxisRatio& ratio) {
    KQShaderAxis axis;
    axis.sourceSize = static_cast<int32_t>(std::max<uint32_t>(1, sourceSize));
    const double target = std::max<uint32_t>(1, targetSize);
    const double source = axis.sourceSize;

    axis.fullTarget = atFullTargetPosition(coordinate, pixel, target) && atFullTargetStep(change, target);
    if (axis.fullTarget) {
        axis.targetSize = static_cast<int32_t>(target);
        axis.first = pixel;
        if (ratio.sourceSize != axis.sourceSize || ratio.targetSize != axis.targetSize ||
            ratio.allowResampling != allowResampling) {
            ratio.sourceSize = 0; // until it is whole
            ratio.step = source / target;
            ratio.box = 1;
            if (!allowResampling || axis.targetSize % axis.sourceSize == 0) {
                ratio.mode = KQShaderAxisMode::Nearest;
            } else if (axis.sourceSize % axis.targetSize == 0) {
                ratio.mode = KQShaderAxisMode::Box;
                ratio.box = axis.sourceSize / axis.targetSize;
            } else {
                ratio.mode = KQShaderAxisMode::Kernel;
            }
            ratio.targetSize = axis.targetSize;
            ratio.allowResampling = allowResampling;
            ratio.sourceSize = axis.sourceSize;
        }
        axis.step = ratio.step;
        axis.origin = (static_cast<double>(pixel) + 0.5) * axis.step - 0.5;
        axis.mode = ratio.mode;
        axis.box = ratio.box;
        return axis;
    }

    // Any other quad: the coordinate and its change as a GPU's derivatives give them.
    axis.origin = innerOrigin(coordinate, source);
    axis.step = std::clamp(finiteOr(change * source, 0.0), -source, source);
    if (!allowResampling) {
        axis.mode = KQShaderAxisMode::Nearest;
    } else if (axis.step == ratio.classifiedStep) {
        // A quad's spans all change by the same step; classifying it again took a rounding and a division.
        axis.mode = ratio.classifiedMode;
        axis.box = ratio.classifiedBox;
    } else {
        classify(axis, axis.step);
        ratio.classifiedStep = axis.step;
        ratio.classifiedMode = axis.mode;
        ratio.classifiedBox = axis.box;
    }
    return axis;
}

void KQShaderAxisMakeRows(const float* coordinates, size_t stride, uint32_t rows, float change,
                          int32_t firstPixel, uint32_t targetSize, uint32_t sourceSize, bool allowResampling,
                          KQShaderAxisRatio& ratio, KQShaderAxis* out) {
    if (rows == 0) {
        return;
    }
    const double target = std::max<uint32_t>(1, targetSize);
    const bool stepFull = atFullTargetStep(change, target);
    // The first row planned in full; a row whose position takes the other path than the first row's
    // is planned in full too.
    out[0] =
        KQShaderAxisMake(coordinates[0], change, firstPixel, targetSize, sourceSize, allowResampling, ratio);
    const KQShaderAxis& first = out[0];
    const double source = first.sourceSize;
    for (uint32_t r = 1; r < rows; ++r) {
        const float coordinate = coordinates[r * stride];
        const int32_t pixel = firstPixel + static_cast<int32_t>(r);
        const bool full = stepFull && atFullTargetPosition(coordinate, pixel, target);
        if (full != first.fullTarget) {
            out[r] =
                KQShaderAxisMake(coordinate, change, pixel, targetSize, sourceSize, allowResampling, ratio);
            continue;
        }
        // The sizes, the change and so the step and its path are the first row's; only the place moves.
        KQShaderAxis& axis = out[r];
        axis = first;
        if (full) {
            axis.first = pixel;
            axis.origin = (static_cast<double>(pixel) + 0.5) * axis.step - 0.5;
        } else {
            axis.origin = innerOrigin(coordinate, source);
        }
    }
}

bool KQShaderAxisNearestRows(const float* coordinates, size_t stride, uint32_t rows, float change,
                             int32_t firstPixel, uint32_t targetSize, uint32_t sourceSize,
                             bool allowResampling, KQShaderAxisRatio& ratio, int32_t* texels) {
    if (rows == 0) {
        return true;
    }
    const KQShaderAxis first =
        KQShaderAxisMake(coordinates[0], change, firstPixel, targetSize, sourceSize, allowResampling, ratio);
    if (first.mode != KQShaderAxisMode::Nearest) {
        return false;
    }
    texels[0] = nearestTexel(first, 0);
    const double target = std::max<uint32_t>(1, targetSize);
    const bool stepFull = atFullTargetStep(change, target);
    const double source = first.sourceSize;
    // Over the whole target, row t's texel is ((2t + 1) * source) / (2 * target); from one row to the next
    // the numerator grows by 2 * source, which an enlargement's quotient takes at most once.
    const int64_t sourceStep = 2 * static_cast<int64_t>(first.sourceSize);
    const int64_t divisor = 2 * static_cast<int64_t>(first.targetSize);
    const bool stepped = first.fullTarget && sourceStep <= divisor;
    int64_t quotient = -1; // of the row before, when it was a full-target one; -1 otherwise
    int64_t remainder = 0;
    if (stepped) {
        const int64_t numerator = (2 * static_cast<int64_t>(firstPixel) + 1) * first.sourceSize;
        quotient = numerator / divisor;
        remainder = numerator - quotient * divisor;
    }
    for (uint32_t r = 1; r < rows; ++r) {
        const float coordinate = coordinates[r * stride];
        const int32_t pixel = firstPixel + static_cast<int32_t>(r);
        const bool full = stepFull && atFullTargetPosition(coordinate, pixel, target);
        if (full != first.fullTarget) {
            texels[r] = nearestTexel(
                KQShaderAxisMake(coordinate, change, pixel, targetSize, sourceSize, allowResampling, ratio),
                0);
            quotient = -1;
            continue;
        }
        if (!full) {
            // nearestTexel of an axis at this origin: its first pixel's position is the origin.
            texels[r] = texelAt(innerOrigin(coordinate, source), first.sourceSize);
        } else if (stepped && quotient >= 0) {
            remainder += sourceStep;
            if (remainder >= divisor) {
                remainder -= divisor;
                ++quotient;
            }
            texels[r] = clampIndex(quotient, first.sourceSize);
        } else {
            KQShaderAxis axis = first;
            axis.first = pixel;
            texels[r] = nearestTexel(axis, 0);
            if (stepped) {
                const int64_t numerator = (2 * static_cast<int64_t>(pixel) + 1) * first.sourceSize;
                quotient = numerator / divisor;
                remainder = numerator - quotient * divisor;
            }
        }
    }
    return true;
}

int32_t KQShaderAxisNearestTexel(const KQShaderAxis& axis) {
    return nearestTexel(axis, 0);
}

const KQShaderTaps& KQShaderAxisTaps(const KQShaderAxis& axis, uint32_t count, int slot, uint32_t& offset) {
    slot &= 1;
    AxisTables& tables = tTables;
    // A span that reaches past the target it claims to cover gets a table of its own.
    if (axis.fullTarget && axis.first >= 0 && static_cast<int64_t>(axis.first) + count <= axis.targetSize) {
        // Each slot has its own cache, so that looking up one axis never evicts the other's table.
        CachedTable* cache = tables.cache[slot];
        const auto answers = [&axis](const CachedTable& entry) {
            return entry.valid && entry.sourceSize == axis.sourceSize &&
                   entry.targetSize == axis.targetSize && entry.mode == axis.mode;
        };
        offset = static_cast<uint32_t>(axis.first);
        if (answers(cache[tables.hit[slot]])) {
            return cache[tables.hit[slot]].taps;
        }
        for (int i = 0; i < kCachedTables; ++i) {
            if (answers(cache[i])) {
                tables.hit[slot] = i;
                return cache[i].taps;
            }
        }
        tables.hit[slot] = tables.next[slot];
        CachedTable& entry = cache[tables.next[slot]];
        tables.next[slot] = (tables.next[slot] + 1) % kCachedTables;
        KQShaderAxis whole = axis;
        whole.first = 0;
        // Filling may throw when memory runs out; a half-filled table must not answer a later lookup.
        entry.valid = false;
        fillTaps(whole, 0, static_cast<uint32_t>(axis.targetSize), entry.taps);
        entry.valid = true;
        entry.sourceSize = axis.sourceSize;
        entry.targetSize = axis.targetSize;
        entry.mode = axis.mode;
        offset = static_cast<uint32_t>(axis.first);
        return entry.taps;
    }
    // The table depends on nothing but the fields compared here (fillTaps reads no others of an axis
    // that does not cover the target), so a match answers exactly what filling would.
    std::vector<SpanTable>& kept = tables.span[slot];
    if (kept.empty()) {
        KQShaderResize(kept, kSpanTables[slot] + 1);
    }
    const bool keep = !axis.fullTarget && count <= kLongestKeptSpan;
    offset = 0;
    SpanTable* place = &kept.back();
    if (keep) {
        const uint64_t now = ++tables.lookups;
        if (SpanTable* last = tables.lastSpan[slot]; last != nullptr && last->matches(axis, count)) {
            last->used = now;
            return last->taps;
        }
        SpanTable* set = kept.data() + spanTableSet(axis, count, kSpanSets[slot]) * kSpanWays;
        for (size_t way = 0; way < kSpanWays; ++way) {
            if (set[way].matches(axis, count)) {
                set[way].used = now;
                tables.lastSpan[slot] = set + way;
                return set[way].taps;
            }
        }
        place = set;
        for (size_t way = 1; way < kSpanWays; ++way) {
            if (set[way].used < place->used) {
                place = set + way;
            }
        }
        place->used = now;
    }
    SpanTable& table = *place;
    table.valid = false;
    fillTaps(axis, 0, count, table.taps);
    table.valid = keep;
    table.mode = axis.mode;
    table.sourceSize = axis.sourceSize;
    table.box = axis.box;
    table.origin = axis.origin;
    table.step = axis.step;
    table.count = count;
    if (keep) {
        tables.lastSpan[slot] = &table;
    }
    return table.taps;
}
