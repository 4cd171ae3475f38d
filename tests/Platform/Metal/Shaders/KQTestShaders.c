/* A small shader library for the GPU layer's own tests and benchmarks, built as a shared object in
 * the software device's format. KQ_TEST_SHADER_VARIANT builds deliberately broken copies of it:
 * 1 another ABI version, 2 no table at all, 3 a function without a name, 5 a row reach that is not a
 * number; 4 is a good library with a version 1 table, which has no direct entries, and 6 one with a
 * version 4 table, which has no rows entries. */

#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"

#include <math.h>
#include <string.h>

#ifndef KQ_TEST_SHADER_VARIANT
#define KQ_TEST_SHADER_VARIANT 0
#endif

#define KQ_EXPORT __attribute__((visibility("default")))

/* Attribute 0 is the clip-space position as given (missing components read 0, 0, 0, 1), attribute 1
 * goes on as the varyings. */
static void vertexPassthrough(const KQShaderVertexIn* in, KQShaderVertexOut* out) {
    memcpy(out->position, in->attributes[0], sizeof out->position);
    memcpy(out->varyings, in->attributes[1], sizeof out->varyings);
}

/* Four bytes R, G, B, A from buffer 0 for every pixel; opaque white without a buffer. */
static void fragmentSolid(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                          uint8_t* rgbaOut) {
    uint8_t colour[4] = {255, 255, 255, 255};
    if (resources->buffers[0] && resources->bufferLengths[0] >= 4) {
        memcpy(colour, resources->buffers[0], 4);
    }
    for (uint32_t i = 0; i < span->count; ++i) {
        memcpy(rgbaOut + 4 * i, colour, 4);
    }
}

/* Nearest texel of texture 0 at the texture coordinate in varyings 0 and 1, clamped to the edge,
 * in R, G, B, A order whatever the texture's own order. */
static void fragmentSampleNearest(const KQShaderFragmentResources* resources,
                                  const KQShaderFragmentSpan* span, uint8_t* rgbaOut) {
    const KQShaderTexture* texture = resources->textures[0];
    if (!texture) {
        memset(rgbaOut, 0, 4u * span->count);
        return;
    }
    const int swap = texture->pixelFormat == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM;
    const float y = floorf(span->varyings[1] * (float)texture->height);
    const int32_t row = y < 0 ? 0 : y >= (float)texture->height ? (int32_t)texture->height - 1 : (int32_t)y;
    const uint8_t* texels = texture->bytes + (uint64_t)row * texture->bytesPerRow;
    const float width = (float)texture->width;
    for (uint32_t i = 0; i < span->count; ++i) {
        const float x = floorf((span->varyings[0] + span->ddx[0] * (float)i) * width);
        const int32_t column = x < 0 ? 0 : x >= width ? (int32_t)texture->width - 1 : (int32_t)x;
        const uint8_t* t = texels + 4 * column;
        uint8_t* o = rgbaOut + 4 * i;
        o[0] = t[swap ? 2 : 0];
        o[1] = t[1];
        o[2] = t[swap ? 0 : 2];
        o[3] = t[3];
    }
}

/* Where the span is: R the column's low byte, G the row's low byte, B the span's length, A 255. */
static void fragmentCoordinates(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                                uint8_t* rgbaOut) {
    (void)resources;
    for (uint32_t i = 0; i < span->count; ++i) {
        uint8_t* o = rgbaOut + 4 * i;
        o[0] = (uint8_t)(span->x + (int32_t)i);
        o[1] = (uint8_t)span->y;
        o[2] = (uint8_t)span->count;
        o[3] = 255;
    }
}

/* The direct entries write the same colours as the plain ones, in the target's byte order. */
static void reorder(uint8_t* pixels, uint32_t count, uint32_t targetFormat) {
    if (targetFormat != KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t red = pixels[4 * i];
        pixels[4 * i] = pixels[4 * i + 2];
        pixels[4 * i + 2] = red;
    }
}

static void fragmentSampleNearestDirect(const KQShaderFragmentResources* resources,
                                        const KQShaderFragmentSpan* span, uint32_t targetFormat,
                                        uint8_t* pixels) {
    fragmentSampleNearest(resources, span, pixels);
    reorder(pixels, span->count, targetFormat);
}

static void fragmentCoordinatesDirect(const KQShaderFragmentResources* resources,
                                      const KQShaderFragmentSpan* span, uint32_t targetFormat,
                                      uint8_t* pixels) {
    fragmentCoordinates(resources, span, pixels);
    reorder(pixels, span->count, targetFormat);
}

/* Shows which entry the device called: the plain one writes buffer 0's colour as fragment_solid does,
 * the direct one (offered for B, G, R, A targets only) writes its bytes inverted. */
static void fragmentMarkDirect(const KQShaderFragmentResources* resources, const KQShaderFragmentSpan* span,
                               uint32_t targetFormat, uint8_t* pixels) {
    fragmentSolid(resources, span, pixels);
    reorder(pixels, span->count, targetFormat);
    for (uint32_t i = 0; i < 4 * span->count; ++i) {
        pixels[i] = (uint8_t)~pixels[i];
    }
}

/* The rows entries: each row the span its plain entry would be given, in the order asked for. */
static void shadeRows(KQShaderFragmentFunction plain, const KQShaderFragmentResources* resources,
                      const KQShaderFragmentRows* rows, uint32_t format, uint8_t* pixels,
                      uint64_t bytesPerRow) {
    KQShaderFragmentSpan span;
    memset(&span, 0, sizeof span);
    span.x = rows->x;
    span.count = rows->count;
    memcpy(span.ddx, rows->ddx, sizeof span.ddx);
    memcpy(span.ddy, rows->ddy, sizeof span.ddy);
    for (uint32_t r = 0; r < rows->rows; ++r) {
        span.y = rows->y + (int32_t)r;
        memcpy(span.varyings, rows->varyings[r], sizeof span.varyings);
        plain(resources, &span, pixels + r * bytesPerRow);
        reorder(pixels + r * bytesPerRow, span.count, format);
    }
}

static void fragmentSolidRows(const KQShaderFragmentResources* resources, const KQShaderFragmentRows* rows,
                              uint32_t format, uint8_t* pixels, uint64_t bytesPerRow) {
    shadeRows(fragmentSolid, resources, rows, format, pixels, bytesPerRow);
}

static void fragmentSampleNearestRows(const KQShaderFragmentResources* resources,
                                      const KQShaderFragmentRows* rows, uint32_t format, uint8_t* pixels,
                                      uint64_t bytesPerRow) {
    shadeRows(fragmentSampleNearest, resources, rows, format, pixels, bytesPerRow);
}

static void fragmentCoordinatesRows(const KQShaderFragmentResources* resources,
                                    const KQShaderFragmentRows* rows, uint32_t format, uint8_t* pixels,
                                    uint64_t bytesPerRow) {
    shadeRows(fragmentCoordinates, resources, rows, format, pixels, bytesPerRow);
}

/* Shows where the device took the rows entry: the plain entry writes buffer 0's colour as
 * fragment_solid does, the rows entry the same colour with one more in red, green and blue. */
static void fragmentMarkRows(const KQShaderFragmentResources* resources, const KQShaderFragmentRows* rows,
                             uint32_t format, uint8_t* pixels, uint64_t bytesPerRow) {
    shadeRows(fragmentSolid, resources, rows, format, pixels, bytesPerRow);
    for (uint32_t r = 0; r < rows->rows; ++r) {
        uint8_t* row = pixels + r * bytesPerRow;
        for (uint32_t i = 0; i < rows->count; ++i) {
            for (int c = 0; c < 3; ++c) {
                row[4 * i + c] = (uint8_t)(row[4 * i + c] + 1);
            }
        }
    }
}

__attribute__((unused)) static const KQShaderFunctionEntry kFunctions[] = {
#if KQ_TEST_SHADER_VARIANT == 3
    {NULL, KQShaderStageVertex, vertexPassthrough, NULL},
#else
    {"vertex_passthrough", KQShaderStageVertex, vertexPassthrough, NULL},
#endif
    {"fragment_solid", KQShaderStageFragment, NULL, fragmentSolid},
    {"fragment_sample_nearest", KQShaderStageFragment, NULL, fragmentSampleNearest},
    {"fragment_coordinates", KQShaderStageFragment, NULL, fragmentCoordinates},
    {"fragment_mark_direct", KQShaderStageFragment, NULL, fragmentSolid},
    {"fragment_sample_nearest_undeclared", KQShaderStageFragment, NULL, fragmentSampleNearest},
    {"fragment_mark_rows_rgba", KQShaderStageFragment, NULL, fragmentSolid},
    {"fragment_mark_rows_bgra", KQShaderStageFragment, NULL, fragmentSolid},
};

#define KQ_BOTH_ORDERS (KQ_SHADER_TARGET_RGBA8UNORM | KQ_SHADER_TARGET_BGRA8UNORM)

__attribute__((unused)) static const KQShaderFragmentDirectEntry kDirect[] = {
    {NULL, 0},
    {NULL, 0},
    {fragmentSampleNearestDirect, KQ_BOTH_ORDERS},
    {fragmentCoordinatesDirect, KQ_BOTH_ORDERS},
    {fragmentMarkDirect, KQ_SHADER_TARGET_BGRA8UNORM},
    {NULL, 0},
    {NULL, 0},
    {NULL, 0},
};

/* fragment_mark_direct has none, so that the direct entry it marks is the one taken. */
__attribute__((unused)) static const KQShaderFragmentRowsEntry kRows[] = {
    {NULL, 0},
    {fragmentSolidRows, KQ_BOTH_ORDERS},
    {fragmentSampleNearestRows, KQ_BOTH_ORDERS},
    {fragmentCoordinatesRows, KQ_BOTH_ORDERS},
    {NULL, 0},
    {fragmentSampleNearestRows, KQ_BOTH_ORDERS},
    {fragmentMarkRows, KQ_SHADER_TARGET_RGBA8UNORM},
    {fragmentMarkRows, KQ_SHADER_TARGET_BGRA8UNORM},
};

/* The nearest texel's row is within half a row of the coordinate's position; the same function under
 * another name says nothing of its reach. */
__attribute__((unused)) static const KQShaderFragmentRowReach kRowReach[] = {
    {0, 0.0f, 0.0f}, {1, 0.0f, 0.0f},
#if KQ_TEST_SHADER_VARIANT == 5
    {1, NAN, 0.0f},
#else
    {1, 1.0f, 0.0f},
#endif
    {1, 0.0f, 0.0f}, {1, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, {0, 0.0f, 0.0f}, {0, 0.0f, 0.0f},
};

#if KQ_TEST_SHADER_VARIANT == 4
/* A version 1 table as such libraries were built: it ends after the function list. */
KQ_EXPORT const struct {
    uint32_t abiVersion;
    uint32_t functionCount;
    const KQShaderFunctionEntry* functions;
} kq_shader_library = {1, sizeof kFunctions / sizeof kFunctions[0], kFunctions};
#elif KQ_TEST_SHADER_VARIANT == 6
/* A version 4 table as such libraries were built: it ends after the fragment properties. */
KQ_EXPORT const struct {
    uint32_t abiVersion;
    uint32_t functionCount;
    const KQShaderFunctionEntry* functions;
    const KQShaderFragmentDirectEntry* direct;
    const KQShaderFragmentRowReach* rowReach;
    const uint32_t* fragmentProperties;
} kq_shader_library = {4, sizeof kFunctions / sizeof kFunctions[0], kFunctions, kDirect, kRowReach, NULL};
#elif KQ_TEST_SHADER_VARIANT != 2
KQ_EXPORT const KQShaderLibrary kq_shader_library = {
#if KQ_TEST_SHADER_VARIANT == 1
    KQ_SHADER_ABI_VERSION + 1,
#else
    KQ_SHADER_ABI_VERSION,
#endif
    sizeof kFunctions / sizeof kFunctions[0],
    kFunctions,
    kDirect,
    kRowReach,
    NULL, /* no fragment properties: every span starts where the device's columns say */
    kRows,
};
#else
KQ_EXPORT const int kq_not_a_shader_library = 1;
#endif
