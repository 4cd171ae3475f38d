// The shader library's functions and the table through which the software device finds them.
//
// "fragment_shader_x" resamples along x only, "fragment_shader_y" along y only, and
// "fragment_shader_sharpen" along both at once; the three-pass pipeline runs them in that order, the
// single-pass pipeline and the cursor use the last alone. Each reads the texture at index 0 with a
// clamp-to-edge sampler of its own; the ratio comes from the parameter block at buffer index 1 when
// the quad covers the whole target, and from the texture coordinate's change per pixel otherwise.
// 1:1 and integer ratios are exact (copies, replications, block averages); other ratios take a
// Lanczos-3 kernel, widened when reducing and sharpened when enlarging (see KQShaderConfig.h).
// A B, G, R, A source is the frame or one of its intermediates: opaque, its fourth byte whatever the
// remote server left there, so it is filtered on its colours alone (the byte rides along, meaning
// nothing, and the window shows the view opaque). The cursor image is the one R, G, B, A source, and
// the only one whose alpha weights its colours.
// Each fragment function also has a direct entry writing the target in its own byte order, which the
// device takes for a pass that does not blend: no scratch span and no swap afterwards. And each declares
// how far above and below its pixels' rows it reads its source, so that the device may run a pass over
// a band of rows as soon as the rows of the previous pass they read are written.

#include "KQDrawing/Shaders/KQShaderAxis.h"
#include "KQDrawing/Shaders/KQShaderConfig.h"
#include "KQDrawing/Shaders/KQShaderResample.h"
#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

enum class Axes { X, Y, Both };

// The parameter block's target size when it is there and sane, else the device's.
uint32_t targetExtent(const KQShaderFragmentResources* resources, int field, uint32_t fallback) {
    const void* block = resources->buffers[1];
    if (block == nullptr || resources->bufferLengths[1] < 4 * sizeof(float)) {
        return fallback;
    }
    float values[4];
    std::memcpy(values, block, sizeof values);
    const float v = values[field];
    if (!(v >= 1.0f && v <= 1048576.0f) || v != std::floor(v)) {
        return fallback;
    }
    return static_cast<uint32_t>(v);
}

// What a draw's spans share, kept by each thread for the draw it ran last: the target's size as the
// parameter block gives it and what each axis's sizes make of it. Worked out again for every span, they
// cost a row of a few hundred pixels more than a whole row's share of them.
struct DrawPlan {
    uint64_t draw = 0; // the draw's serial; 0 until a draw with one is planned
    uint32_t targetWidth = 0;
    uint32_t targetHeight = 0;
    KQShaderAxisRatio x;
    KQShaderAxisRatio y;
};
thread_local DrawPlan tPlan;

// The texture a function samples, when it is one the filters read; null otherwise, and every pixel is
// then written as zeros.
__attribute__((always_inline)) inline const KQShaderTexture*
sampledTexture(const KQShaderFragmentResources* resources) {
    const KQShaderTexture* texture = resources->textures[0];
    if (texture == nullptr || texture->bytes == nullptr || texture->width == 0 || texture->height == 0 ||
        (texture->pixelFormat != KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM &&
         texture->pixelFormat != KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM)) {
        return nullptr;
    }
    return texture;
}

__attribute__((always_inline)) inline KQShaderSource sourceOf(const KQShaderFragmentResources* resources,
                                                              const KQShaderTexture* texture, bool bgraOut) {
    const bool frame = texture->pixelFormat == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM;
    return KQShaderSource{texture->bytes,
                          texture->bytesPerRow,
                          static_cast<int32_t>(texture->width),
                          static_cast<int32_t>(texture->height),
                          frame != bgraOut,
                          frame,
                          resources->drawSerial};
}

__attribute__((always_inline)) inline DrawPlan& planFor(const KQShaderFragmentResources* resources) {
    DrawPlan& plan = tPlan;
    // A draw's parameter block does not change while it runs; without a serial nothing is kept.
    if (resources->drawSerial == 0 || plan.draw != resources->drawSerial) {
        plan.draw = 0;
        plan.targetWidth = targetExtent(resources, 0, resources->targetWidth);
        plan.targetHeight = targetExtent(resources, 1, resources->targetHeight);
        plan.draw = resources->drawSerial;
    }
    return plan;
}

// Writes the span's pixels in R, G, B, A order, or B, G, R, A with bgraOut. Every filter works on each
// channel alone, so the two orders hold the same values: the filters only swap red and blue where the
// source's order differs from the one written.
void resample(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span, uint8_t* rgbaOut,
              Axes axes, bool bgraOut = false) {
    const KQShaderTexture* texture = sampledTexture(resources);
    if (texture == nullptr) {
        std::memset(rgbaOut, 0, 4 * static_cast<size_t>(span->count));
        return;
    }
    const KQShaderSource source = sourceOf(resources, texture, bgraOut);
    DrawPlan& plan = planFor(resources);
    const KQShaderAxis x = KQShaderAxisMake(span->varyings[0], span->ddx[0], span->x, plan.targetWidth,
                                            texture->width, axes != Axes::Y, plan.x);
    const KQShaderAxis y = KQShaderAxisMake(span->varyings[1], span->ddy[1], span->y, plan.targetHeight,
                                            texture->height, axes != Axes::X, plan.y);
    KQShaderResampleSpan(source, x, y, span->count, rgbaOut);
}

// The rows of a block, row r at pixels + r * bytesPerRow, each what resample writes for that row's span.
// Their columns, planned and looked up once, serve every row whose coordinate along x is the first
// row's (a quad whose texture runs along the target's axes: all of them); y is planned row by row.
void resampleRows(const KQShaderFragmentResources* resources, const KQShaderFragmentRows* rows,
                  uint8_t* pixels, uint64_t bytesPerRow, Axes axes, bool bgraOut) {
    if (rows->count == 0) {
        return;
    }
    const KQShaderTexture* texture = sampledTexture(resources);
    if (texture == nullptr) {
        for (uint32_t r = 0; r < rows->rows; ++r) {
            std::memset(pixels + r * bytesPerRow, 0, 4 * static_cast<size_t>(rows->count));
        }
        return;
    }
    const float u = rows->varyings[0][0];
    bool sameColumns = true;
    for (uint32_t r = 1; r < rows->rows && sameColumns; ++r) {
        sameColumns = std::memcmp(&rows->varyings[r][0], &u, sizeof u) == 0;
    }
    if (!sameColumns) {
        KQShaderFragmentSpan span{};
        span.x = rows->x;
        span.count = rows->count;
        std::memcpy(span.ddx, rows->ddx, sizeof span.ddx);
        std::memcpy(span.ddy, rows->ddy, sizeof span.ddy);
        for (uint32_t r = 0; r < rows->rows; ++r) {
            span.y = rows->y + static_cast<int32_t>(r);
            std::memcpy(span.varyings, rows->varyings[r], sizeof span.varyings);
            resample(resources, &span, pixels + r * bytesPerRow, axes, bgraOut);
        }
        return;
    }
    const KQShaderSource source = sourceOf(resources, texture, bgraOut);
    DrawPlan& plan = planFor(resources);
    const KQShaderAxis x =
        KQShaderAxisMake(u, rows->ddx[0], rows->x, plan.targetWidth, texture->width, axes != Axes::Y, plan.x);
    const KQShaderSpanColumns columns = KQShaderResampleColumns(x, rows->count);
    // The rows' axes a batch at a time, so that a block of any length needs no more than this.
    constexpr uint32_t kBatch = 32;
    KQShaderAxis y[kBatch];
    int32_t texels[kBatch];
    for (uint32_t r = 0; r < rows->rows; r += kBatch) {
        const uint32_t n = std::min(kBatch, rows->rows - r);
        // One texel a pixel from one row a row (copies, replications): the rows need only their texels.
        if (columns.taps->taps == 1 &&
            KQShaderAxisNearestRows(&rows->varyings[r][1], KQ_SHADER_MAX_VARYINGS, n, rows->ddy[1],
                                    rows->y + static_cast<int32_t>(r), plan.targetHeight, texture->height,
                                    axes != Axes::X, plan.y, texels)) {
            KQShaderResampleNearestRows(source, columns, texels, n, rows->count, pixels + r * bytesPerRow,
                                        bytesPerRow);
            continue;
        }
        KQShaderAxisMakeRows(&rows->varyings[r][1], KQ_SHADER_MAX_VARYINGS, n, rows->ddy[1],
                             rows->y + static_cast<int32_t>(r), plan.targetHeight, texture->height,
                             axes != Axes::X, plan.y, y);
        KQShaderResampleRows(source, x, columns, y, n, rows->count, pixels + r * bytesPerRow, bytesPerRow);
    }
}

// Positions arrive as normalised device coordinates and pass through; the texture coordinate rides
// along as varyings 0 and 1.
void vertex_shader(const KQShaderVertexIn* in, KQShaderVertexOut* out) {
    out->position[0] = in->attributes[0][0];
    out->position[1] = in->attributes[0][1];
    out->position[2] = 0.0f;
    out->position[3] = 1.0f;
    out->varyings[0] = in->attributes[1][0];
    out->varyings[1] = in->attributes[1][1];
    out->varyings[2] = 0.0f;
    out->varyings[3] = 0.0f;
}

void fragment_shader_x(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                       uint8_t* rgbaOut) {
    resample(resources, span, rgbaOut, Axes::X);
}

void fragment_shader_y(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                       uint8_t* rgbaOut) {
    resample(resources, span, rgbaOut, Axes::Y);
}

void fragment_shader_sharpen(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                             uint8_t* rgbaOut) {
    resample(resources, span, rgbaOut, Axes::Both);
}

// The direct entries: the same pixels straight into the target, in its byte order.
void fragment_shader_x_direct(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                              uint32_t targetFormat, uint8_t* pixels) {
    resample(resources, span, pixels, Axes::X, targetFormat == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM);
}

void fragment_shader_y_direct(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                              uint32_t targetFormat, uint8_t* pixels) {
    resample(resources, span, pixels, Axes::Y, targetFormat == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM);
}

void fragment_shader_sharpen_direct(const KQShaderFragmentResources* resources,
                                    const KQShaderFragmentSpan* span, uint32_t targetFormat,
                                    uint8_t* pixels) {
    resample(resources, span, pixels, Axes::Both, targetFormat == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM);
}

// The rows entries: blocks of rows in either order.
void fragment_shader_x_rows(const KQShaderFragmentResources* resources, const KQShaderFragmentRows* rows,
                            uint32_t format, uint8_t* pixels, uint64_t bytesPerRow) {
    resampleRows(resources, rows, pixels, bytesPerRow, Axes::X, format == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM);
}

void fragment_shader_y_rows(const KQShaderFragmentResources* resources, const KQShaderFragmentRows* rows,
                            uint32_t format, uint8_t* pixels, uint64_t bytesPerRow) {
    resampleRows(resources, rows, pixels, bytesPerRow, Axes::Y, format == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM);
}

void fragment_shader_sharpen_rows(const KQShaderFragmentResources* resources,
                                  const KQShaderFragmentRows* rows, uint32_t format, uint8_t* pixels,
                                  uint64_t bytesPerRow) {
    resampleRows(resources, rows, pixels, bytesPerRow, Axes::Both,
                 format == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM);
}

const KQShaderFunctionEntry kFunctions[] = {
    {"vertex_shader", KQShaderStageVertex, vertex_shader, nullptr},
    {"fragment_shader_x", KQShaderStageFragment, nullptr, fragment_shader_x},
    {"fragment_shader_y", KQShaderStageFragment, nullptr, fragment_shader_y},
    {"fragment_shader_sharpen", KQShaderStageFragment, nullptr, fragment_shader_sharpen},
};

constexpr uint32_t kBothOrders = KQ_SHADER_TARGET_RGBA8UNORM | KQ_SHADER_TARGET_BGRA8UNORM;

const KQShaderFragmentDirectEntry kDirect[] = {
    {nullptr, 0},
    {fragment_shader_x_direct, kBothOrders},
    {fragment_shader_y_direct, kBothOrders},
    {fragment_shader_sharpen_direct, kBothOrders},
};

static_assert(sizeof kDirect / sizeof kDirect[0] == sizeof kFunctions / sizeof kFunctions[0],
              "one direct entry a function");

// Along y, "fragment_shader_x" takes the nearest row, within half a row of the coordinate's position; the
// fixed-point filter also forms the address of the row after it, read with weight 0. The kernel of the
// other two reaches kLanczosLobes * kKernelScale footprints either side (a footprint is one row when
// enlarging, the reduction's rows when reducing), the sharpening stencil one row more, the rounding of
// the first tap one more and the zero-weight tap that pads an odd count one more again. Copies,
// replications and integer reductions read well inside that.
constexpr float kKernelFootprints =
    static_cast<float>(KQShaderConfig::kLanczosLobes * KQShaderConfig::kKernelScale);

const KQShaderFragmentRowReach kRowReach[] = {
    {0, 0.0f, 0.0f},
    {1, 2.0f, 0.0f},
    {1, 3.0f, kKernelFootprints},
    {1, 3.0f, kKernelFootprints},
};

static_assert(sizeof kRowReach / sizeof kRowReach[0] == sizeof kFunctions / sizeof kFunctions[0],
              "one row reach a function");

// Over the whole target every axis is full-target: each pixel's taps come from its own row and column
// (KQShaderAxis), so a span may start anywhere. On a smaller quad (the cursor) a pixel's place comes
// from the span's interpolated coordinate, and that does depend on where the span starts.
const uint32_t kProperties[] = {0, KQ_SHADER_FRAGMENT_WHOLE_TARGET_EXACT,
                                KQ_SHADER_FRAGMENT_WHOLE_TARGET_EXACT, KQ_SHADER_FRAGMENT_WHOLE_TARGET_EXACT};

static_assert(sizeof kProperties / sizeof kProperties[0] == sizeof kFunctions / sizeof kFunctions[0],
              "one set of properties a function");

const KQShaderFragmentRowsEntry kRows[] = {
    {nullptr, 0},
    {fragment_shader_x_rows, kBothOrders},
    {fragment_shader_y_rows, kBothOrders},
    {fragment_shader_sharpen_rows, kBothOrders},
};

static_assert(sizeof kRows / sizeof kRows[0] == sizeof kFunctions / sizeof kFunctions[0],
              "one rows entry a function");

} // namespace

extern "C" __attribute__((visibility("default")))
const KQShaderLibrary kq_shader_library = {KQ_SHADER_ABI_VERSION,
                                           sizeof kFunctions / sizeof kFunctions[0],
                                           kFunctions,
                                           kDirect,
                                           kRowReach,
                                           kProperties,
                                           kRows};
