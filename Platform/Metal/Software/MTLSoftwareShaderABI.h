#pragma once
// The binary contract between the software device and a compiled shader library.
//
// For the software device a shader library file is a shared object. It exports one symbol,
// "kq_shader_library", a KQShaderLibrary table naming each function with its stage. The device
// checks the table's ABI version before it uses anything in it; a file without the symbol, or with
// another version, is not a shader library.
//
// Functions are plain C calls and must be pure: the device runs them on several worker threads at
// once and relies on the same inputs giving the same outputs, so that the bytes of a pass do not
// depend on how its rows were split among workers. A function may keep thread-local caches only of
// values it would otherwise recompute identically. A function that cannot get the memory it works in
// throws std::bad_alloc (the library and the device share one C++ runtime); the device then runs nothing
// more of the command buffer, presents none of its drawables and reports the device out of memory.
//
// Vertex stage: once per vertex. Attributes are fetched through the pipeline's vertex descriptor and
// widened to four floats (missing components read 0, 0, 0, 1). The function writes the clip-space
// position and up to four varyings.
//
// Fragment stage: once per span, a run of covered pixels on one row of the target. Varyings arrive
// interpolated at the centre of the span's first pixel, with their change from one pixel to the next
// along the row (ddx) and from one row to the next (ddy): what a GPU's derivatives would give. The
// function writes count colours, four unsigned normalised bytes each in the order R, G, B, A; the
// device quantises nothing further, blends them into the target as its pipeline says and stores them
// in the target's own byte order.
//
// From version 2 on a fragment function may also offer a direct entry, which writes its count pixels
// straight into the target in the target's own byte order. The device calls it instead of the plain
// entry only where that gives the same bytes: the pipeline does not blend, the target's format is one
// the entry names, the span lies wholly inside the target (a draw never reads the texture it renders
// into, so no pixel the entry writes is one it reads). Everywhere else it calls the plain entry. A direct
// entry must produce exactly the plain entry's colours, only reordered, and write nothing but the span's own
// 4 * count bytes.
//
// From version 3 on a fragment function may also declare its row reach: how far above and below the rows
// of its pixels it reads texture 0. A pixel's texture coordinate along y, v at its centre, falls on
// source row position p = v * height - 0.5 (texel centres at whole numbers); the function reads only rows
// within texels + texelsPerFootprint * max(1, f) of p, where f is the change of p from one target row to
// the next (its footprint, in source rows), clamped into the texture. A device that knows this may run a
// pass over some rows of its target as soon as the rows of its source that they reach are written,
// instead of after the whole pass that writes the source. A function that declares nothing may read any
// row.
//
// From version 4 on a fragment function may also declare properties. With
// KQ_SHADER_FRAGMENT_WHOLE_TARGET_EXACT it promises that on a draw of one quad over the whole target,
// its varyings changing linearly across it, the colour it gives a pixel depends on that pixel's row
// and column alone, not on where its span starts; the device may then start a span at any column,
// as at the edge of a scissor rectangle, rather than at the fixed columns where spans otherwise start.
//
// From version 5 on a fragment function may also offer a rows entry, which shades the same columns on
// several consecutive rows in one call: what a short span costs beyond its pixels (the checks of its
// resources, planning where its columns fall in the texture, finding its tables) is then paid once for
// all of them rather than once a row. Row r of the call is the span of count pixels from column x on
// row y + r, its varyings those the device would have handed that span (the device computes them, so
// that they are the very values a span of that row gets), ddx and ddy those of every span of the draw.
// The entry writes row r at pixels + r * bytesPerRow (at least 4 * count, so that rows do not overlap;
// an entry may read back a row it has written): 4 * count bytes, in R, G, B, A order for
// KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM and B, G, R, A for KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, and nothing
// else. They must be exactly the colours the plain entry gives each row's span, only reordered. The
// device calls it for rows of a rectangle (their columns are the same on every row): into its own
// scratch in R, G, B, A order where it blends or stores what the function gives, and straight into the
// target where it would have called the direct entry.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQ_SHADER_ABI_VERSION 5u
// Version 1 tables, without direct entries, version 2 ones, without row reaches, version 3 ones,
// without properties, and version 4 ones, without rows entries, still load.
#define KQ_SHADER_ABI_OLDEST_VERSION 1u
#define KQ_SHADER_MAX_ATTRIBUTES 8
#define KQ_SHADER_MAX_VARYINGS 4
#define KQ_SHADER_MAX_TEXTURES 8
#define KQ_SHADER_MAX_BUFFERS 8

// Pixel-format values as the Metal layer numbers them.
#define KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM 70u
#define KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM 80u

typedef struct KQShaderTexture {
    const uint8_t* bytes; // first byte of the first row
    uint64_t bytesPerRow;
    uint32_t width;
    uint32_t height;
    uint32_t pixelFormat; // KQ_SHADER_PIXEL_FORMAT_*
} KQShaderTexture;

typedef struct KQShaderVertexIn {
    float attributes[KQ_SHADER_MAX_ATTRIBUTES][4];
    uint32_t vertexID;
} KQShaderVertexIn;

typedef struct KQShaderVertexOut {
    float position[4]; // clip space; the device divides by w
    float varyings[KQ_SHADER_MAX_VARYINGS];
} KQShaderVertexOut;

typedef struct KQShaderFragmentResources {
    const KQShaderTexture* textures[KQ_SHADER_MAX_TEXTURES]; // null where nothing is bound
    const void* buffers[KQ_SHADER_MAX_BUFFERS];              // fragment bytes or buffer contents by index
    uint64_t bufferLengths[KQ_SHADER_MAX_BUFFERS];
    uint32_t targetWidth;
    uint32_t targetHeight;
    // Names one run of one draw: the same for every span of it, on every worker, and never again for
    // another. A texture a draw samples does not change while it runs, so a function may keep what it
    // read or computed from one (a row of the source filtered once for the many target rows that use
    // it) for as long as this stays the same. 0 promises nothing: every call stands alone. A table of
    // version 2 or 1 does not read it.
    uint64_t drawSerial;
} KQShaderFragmentResources;

typedef struct KQShaderFragmentSpan {
    int32_t x; // target column of the first pixel
    int32_t y; // target row; row 0 is the target's first row (the top of the picture)
    uint32_t count;
    float varyings[KQ_SHADER_MAX_VARYINGS]; // at the centre of pixel (x, y)
    float ddx[KQ_SHADER_MAX_VARYINGS];      // change from pixel (x, y) to (x + 1, y)
    float ddy[KQ_SHADER_MAX_VARYINGS];      // change from pixel (x, y) to (x, y + 1)
} KQShaderFragmentSpan;

typedef void (*KQShaderVertexFunction)(const KQShaderVertexIn* in, KQShaderVertexOut* out);
typedef void (*KQShaderFragmentFunction)(const KQShaderFragmentResources* resources,
                                         const KQShaderFragmentSpan* span, uint8_t* rgbaOut);

// pixels is the target's byte of pixel (span->x, span->y); targetFormat is a KQ_SHADER_PIXEL_FORMAT_*
// the entry said it writes.
typedef void (*KQShaderFragmentDirectFunction)(const KQShaderFragmentResources* resources,
                                               const KQShaderFragmentSpan* span, uint32_t targetFormat,
                                               uint8_t* pixels);

// Bits of KQShaderFragmentDirectEntry::targetFormats.
#define KQ_SHADER_TARGET_RGBA8UNORM (1u << 0)
#define KQ_SHADER_TARGET_BGRA8UNORM (1u << 1)

typedef struct KQShaderFragmentDirectEntry {
    KQShaderFragmentDirectFunction fragment; // null: the function has no direct entry
    uint32_t targetFormats;                  // KQ_SHADER_TARGET_* the entry writes
} KQShaderFragmentDirectEntry;

typedef struct KQShaderFragmentRows {
    int32_t x;      // target column of each row's first pixel
    int32_t y;      // target row of the first row
    uint32_t count; // pixels a row
    uint32_t rows;  // rows y .. y + rows - 1, at least 1
    // rows of them: the varyings at the centre of pixel (x, y + r) at [r]
    const float (*varyings)[KQ_SHADER_MAX_VARYINGS];
    float ddx[KQ_SHADER_MAX_VARYINGS]; // change from one pixel to the next along a row
    float ddy[KQ_SHADER_MAX_VARYINGS]; // change from one row to the next
} KQShaderFragmentRows;

// format is a KQ_SHADER_PIXEL_FORMAT_* whose bit is among the entry's formats.
typedef void (*KQShaderFragmentRowsFunction)(const KQShaderFragmentResources* resources,
                                             const KQShaderFragmentRows* rows, uint32_t format,
                                             uint8_t* pixels, uint64_t bytesPerRow);

typedef struct KQShaderFragmentRowsEntry {
    KQShaderFragmentRowsFunction fragment; // null: the function has no rows entry
    uint32_t formats;                      // KQ_SHADER_TARGET_* orders the entry writes
} KQShaderFragmentRowsEntry;

typedef struct KQShaderFragmentRowReach {
    uint32_t declared;        // 0: the function says nothing of its reach and may read any row
    float texels;             // finite, from 0
    float texelsPerFootprint; // finite, from 0
} KQShaderFragmentRowReach;

// Bits of a fragment function's properties (version 4 on).
#define KQ_SHADER_FRAGMENT_WHOLE_TARGET_EXACT (1u << 0)

typedef enum KQShaderStage { KQShaderStageVertex = 1, KQShaderStageFragment = 2 } KQShaderStage;

typedef struct KQShaderFunctionEntry {
    const char* name;
    uint32_t stage; // KQShaderStage
    KQShaderVertexFunction vertex;
    KQShaderFragmentFunction fragment;
} KQShaderFunctionEntry;

typedef struct KQShaderLibrary {
    uint32_t abiVersion; // KQ_SHADER_ABI_VERSION
    uint32_t functionCount;
    const KQShaderFunctionEntry* functions;
    // Version 2 on: null, or functionCount entries, the direct entry of functions[i] at [i] (ignored
    // for vertex functions). Not read in a version 1 table, which ends before it.
    const KQShaderFragmentDirectEntry* direct;
    // Version 3 on: null, or functionCount entries, the row reach of functions[i] at [i] (ignored for
    // vertex functions). Not read in an older table.
    const KQShaderFragmentRowReach* rowReach;
    // Version 4 on: null, or functionCount KQ_SHADER_FRAGMENT_* sets, those of functions[i] at [i]
    // (ignored for vertex functions). Not read in an older table, which ends before it.
    const uint32_t* fragmentProperties;
    // Version 5 on: null, or functionCount entries, the rows entry of functions[i] at [i] (ignored for
    // vertex functions). Not read in an older table, which ends before it.
    const KQShaderFragmentRowsEntry* rows;
} KQShaderLibrary;

#define KQ_SHADER_LIBRARY_SYMBOL "kq_shader_library"

#ifdef __cplusplus
}
#endif
