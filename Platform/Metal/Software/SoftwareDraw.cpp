#include "Platform/Metal/Software/SoftwareDraw.h"

#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"
#include "Platform/Metal/Software/MTLTextureSoftware.h"
#include "Platform/Metal/Software/SoftwareConfig.h"

#include <atomic>
#include <cstring>
#include <iterator>

using SoftwareVector::ClipVertex;

static_assert(ClipVertex::kVaryings == KQ_SHADER_MAX_VARYINGS, "clip vertices carry every varying");
static_assert(MTLMaxVertexAttributes == KQ_SHADER_MAX_ATTRIBUTES,
              "every attribute reaches the vertex function");
static_assert(MTLMaxBoundTextures == KQ_SHADER_MAX_TEXTURES && MTLMaxBoundBuffers == KQ_SHADER_MAX_BUFFERS,
              "every binding reaches the fragment function");

namespace {

// Every draw set up by any device gets a serial of its own, from 1.
std::atomic<std::uint64_t> nextDrawSerial{1};

// Fetches vertex `index` through the vertex descriptor (the encoder has checked that every read lies
// inside its buffer) and runs the vertex function on it.
ClipVertex shadeVertex(const MTLRecordedDraw& draw, KQShaderVertexFunction vertexFunction, NSUInteger index) {
    const MTLVertexDescriptor& descriptor = draw.pipelineState->vertexDescriptor();
    KQShaderVertexIn in = {};
    for (NSUInteger a = 0; a < KQ_SHADER_MAX_ATTRIBUTES; ++a) {
        float* value = in.attributes[a];
        value[3] = 1.0f;
        const MTLVertexAttributeDescriptor& attribute = descriptor.attributes()[a];
        const NSUInteger size = MTLVertexFormatSize(attribute.format());
        if (size == 0) {
            continue;
        }
        const MTLVertexBufferLayoutDescriptor& layout = descriptor.layouts()[attribute.bufferIndex()];
        const NSUInteger element = layout.stepFunction() == MTLVertexStepFunctionPerVertex ? index : 0;
        const std::uint8_t* source = draw.vertexBuffers[attribute.bufferIndex()].bytes() +
                                     element * layout.stride() + attribute.offset();
        std::memcpy(value, source, size);
    }
    in.vertexID = static_cast<uint32_t>(index);
    KQShaderVertexOut out = {};
    vertexFunction(&in, &out);
    ClipVertex v;
    for (int i = 0; i < 4; ++i) {
        v.position[i] = out.position[i];
    }
    for (int i = 0; i < KQ_SHADER_MAX_VARYINGS; ++i) {
        v.varyings[i] = out.varyings[i];
    }
    return v;
}

void setUpResources(const MTLRecordedDraw& draw, const MTLTexture& target, KQShaderTexture* textures,
                    const MTLTextureSoftware** sources, KQShaderFragmentResources& resources) {
    for (NSUInteger i = 0; i < KQ_SHADER_MAX_TEXTURES; ++i) {
        const auto* texture = static_cast<const MTLTextureSoftware*>(draw.fragmentTextures[i].get());
        if (!texture) {
            continue;
        }
        sources[i] = texture;
        textures[i] = KQShaderTexture{
            texture->bytes(), texture->bytesPerRow(), static_cast<uint32_t>(texture->width()),
            static_cast<uint32_t>(texture->height()), static_cast<uint32_t>(texture->pixelFormat())};
        resources.textures[i] = &textures[i];
    }
    for (NSUInteger i = 0; i < KQ_SHADER_MAX_BUFFERS; ++i) {
        const MTLRecordedBufferBinding& binding = draw.fragmentBuffers[i];
        if (binding.bound) {
            resources.buffers[i] = binding.bytes();
            resources.bufferLengths[i] = binding.length();
        }
    }
    resources.targetWidth = static_cast<uint32_t>(target.width());
    resources.targetHeight = static_cast<uint32_t>(target.height());
    resources.drawSerial = nextDrawSerial.fetch_add(1, std::memory_order_relaxed);
}

// The target format as the shader ABI names it, with its bit among a direct entry's formats; 0 for a
// format no direct entry can write.
uint32_t directTargetBit(NSUInteger format) {
    switch (format) {
    case MTLPixelFormatRGBA8Unorm:
        return KQ_SHADER_TARGET_RGBA8UNORM;
    case MTLPixelFormatBGRA8Unorm:
        return KQ_SHADER_TARGET_BGRA8UNORM;
    default:
        return 0;
    }
}

void assemblePrimitives(const MTLRecordedDraw& draw, KQShaderVertexFunction vertexFunction,
                        std::int64_t width, std::int64_t height, std::vector<ClipVertex>& vertices,
                        std::vector<SoftwarePrimitive>& out) {
    vertices.clear();
    vertices.reserve(draw.vertexCount);
    for (NSUInteger k = 0; k < draw.vertexCount; ++k) {
        vertices.push_back(shadeVertex(draw, vertexFunction, draw.vertexStart + k));
    }
    if (draw.primitiveType == MTLPrimitiveTypeTriangleStrip) {
        if (vertices.size() == 4) {
            const ClipVertex quad[4] = {vertices[0], vertices[1], vertices[2], vertices[3]};
            if (SoftwarePrimitive::appendRectangleStrip(quad, width, height, out)) {
                return;
            }
        }
        for (std::size_t i = 0; i + 2 < vertices.size(); ++i) {
            SoftwarePrimitive::appendTriangle(vertices[i], vertices[i + 1], vertices[i + 2], width, height,
                                              out);
        }
    } else {
        for (std::size_t i = 0; i + 2 < vertices.size(); i += 3) {
            SoftwarePrimitive::appendTriangle(vertices[i], vertices[i + 1], vertices[i + 2], width, height,
                                              out);
        }
    }
}

} // namespace

SoftwareDraw::SoftwareDraw(const MTLRenderPipelineStateSoftware& state, NSUInteger targetFormat)
    : blender(state.colorAttachment(), targetFormat) {
    start(state, targetFormat);
}

void SoftwareDraw::start(const MTLRenderPipelineStateSoftware& state, NSUInteger targetFormat) {
    fragment = state.fragmentEntry();
    direct = nullptr;
    directFormat = 0;
    rows = nullptr;
    rowsDirectFormat = 0;
    blender = SoftwareBlender(state.colorAttachment(), targetFormat);
    std::fill(std::begin(textures), std::end(textures), KQShaderTexture{});
    std::fill(std::begin(sources), std::end(sources), nullptr);
    rowReach = state.rowReach();
    resources = {};
    primitives.clear();
    vertices.clear();
    firstRow = 0;
    lastRow = -1;
    firstColumn = 0;
    lastColumn = -1;
    wholeTargetExact = false;
}

void SoftwareDraw::setUp(const MTLRecordedDraw& draw, const MTLRenderPipelineStateSoftware& state,
                         const MTLTextureSoftware& target) {
    const auto width = static_cast<std::int64_t>(target.width());
    const auto height = static_cast<std::int64_t>(target.height());
    const NSUInteger format = target.pixelFormat();
    setUpResources(draw, target, textures, sources, resources);
    const KQShaderFragmentDirectEntry& directEntry = state.directEntry();
    const uint32_t bit = directTargetBit(format);
    if (directEntry.fragment && (directEntry.targetFormats & bit) != 0 && blender.storesStraight()) {
        direct = directEntry.fragment;
        directFormat = static_cast<uint32_t>(format);
    }
    const KQShaderFragmentRowsEntry& rowsEntry = state.rowsEntry();
    if (rowsEntry.fragment && (rowsEntry.formats & bit) != 0 && blender.storesStraight()) {
        rows = rowsEntry.fragment;
        rowsDirectFormat = static_cast<uint32_t>(format);
    } else if (rowsEntry.fragment && (rowsEntry.formats & KQ_SHADER_TARGET_RGBA8UNORM) != 0) {
        rows = rowsEntry.fragment;
    }
    assemblePrimitives(draw, state.vertexEntry(), width, height, vertices, primitives);
    wholeTargetExact = (state.fragmentProperties() & KQ_SHADER_FRAGMENT_WHOLE_TARGET_EXACT) != 0;
    const MTLScissorRect& scissor = draw.scissor;
    firstRow = static_cast<std::int64_t>(scissor.y);
    lastRow = static_cast<std::int64_t>(scissor.y + scissor.height) - 1;
    firstColumn = static_cast<std::int64_t>(scissor.x);
    lastColumn = static_cast<std::int64_t>(scissor.x + scissor.width) - 1;
}

void SoftwareDraw::shadeRows(MTLTextureSoftware& target, std::int64_t firstRowToShade,
                             std::int64_t lastRowToShade, std::uint8_t* colours) const {
    for (const SoftwarePrimitive& primitive : primitives) {
        const std::int64_t from = std::max(firstRowToShade, rowsFrom(primitive));
        const std::int64_t to = std::min(lastRowToShade, rowsTo(primitive));
        if (from > to) {
            continue;
        }
        if (rows && primitive.isRectangle()) {
            shadeBlocks(target, primitive, from, to, colours);
        } else {
            shadeSpans(target, primitive, from, to, colours);
        }
    }
}

namespace {

// Where a row's spans start and end: the columns of the row a primitive covers, cut by the scissor.
struct RowColumns {
    std::int64_t first;     // where the first span starts
    std::int64_t keepFirst; // the first column stored
    std::int64_t keepLast;  // the last column stored
    std::int64_t shadeLast; // the last column shaded
};

// The scissor cuts what is stored, not where a span starts: a span is shaded from where an unscissored
// draw would start it, so every pixel kept has the same bytes; only a function whose colours depend on
// the pixel alone is started at the edge, and ended there too, rather than shading up to the next fixed
// column for nothing (most of a row for a glyph's rectangle). Spans break at fixed columns, so where one
// starts depends on the column only. False when the row keeps nothing.
bool rowColumns(std::int64_t first, std::int64_t last, std::int64_t firstColumn, std::int64_t lastColumn,
                bool startAnywhere, RowColumns& out) {
    out.keepFirst = std::max(first, firstColumn);
    out.keepLast = std::min(last, lastColumn);
    if (out.keepFirst > out.keepLast) {
        return false;
    }
    out.shadeLast = startAnywhere ? out.keepLast : last;
    out.first =
        startAnywhere
            ? out.keepFirst
            : std::max(first, out.keepFirst / SoftwareConfig::kSpanPixels * SoftwareConfig::kSpanPixels);
    return true;
}

// The end of the span that starts at x.
std::int64_t spanEnd(std::int64_t x, const RowColumns& columns) {
    return std::min(columns.shadeLast + 1,
                    (x / SoftwareConfig::kSpanPixels + 1) * SoftwareConfig::kSpanPixels);
}

} // namespace

void SoftwareDraw::shadeSpans(MTLTextureSoftware& target, const SoftwarePrimitive& primitive,
                              std::int64_t from, std::int64_t to, std::uint8_t* colours) const {
    const bool startAnywhere = wholeTargetExact && primitive.coversWholeTarget(target.height());
    const auto width = static_cast<std::int64_t>(target.width());
    KQShaderFragmentSpan span = {};
    for (std::int64_t row = from; row <= to; ++row) {
        std::int64_t first;
        std::int64_t last;
        RowColumns columns;
        if (!primitive.rowSpan(row, first, last) ||
            !rowColumns(first, last, firstColumn, lastColumn, startAnywhere, columns)) {
            continue;
        }
        std::uint8_t* targetRow = target.row(static_cast<NSUInteger>(row));
        for (std::int64_t x = columns.first; x <= columns.keepLast;) {
            const std::int64_t end = spanEnd(x, columns);
            const std::int64_t storeFrom = std::max(x, columns.keepFirst);
            const std::int64_t storeTo = std::min(end, columns.keepLast + 1);
            span.x = static_cast<int32_t>(x);
            span.y = static_cast<int32_t>(row);
            span.count = static_cast<uint32_t>(end - x);
            primitive.varyingsAt(x, row, span.varyings, span.ddx, span.ddy);
            const bool whole = storeFrom == x && storeTo == end;
            if (direct && x >= 0 && end <= width && whole) {
                direct(&resources, &span, directFormat, targetRow + 4 * x);
            } else if (direct && x >= 0 && end <= width) {
                direct(&resources, &span, directFormat, colours);
                std::memcpy(targetRow + 4 * storeFrom, colours + 4 * (storeFrom - x),
                            static_cast<std::size_t>(4 * (storeTo - storeFrom)));
            } else {
                fragment(&resources, &span, colours);
                blender.store(targetRow + 4 * storeFrom, colours + 4 * (storeFrom - x),
                              static_cast<std::uint32_t>(storeTo - storeFrom));
            }
            x = end;
        }
    }
}

void SoftwareDraw::shadeBlocks(MTLTextureSoftware& target, const SoftwarePrimitive& primitive,
                               std::int64_t from, std::int64_t to, std::uint8_t* colours) const {
    const bool startAnywhere = wholeTargetExact && primitive.coversWholeTarget(target.height());
    std::int64_t first;
    std::int64_t last;
    RowColumns columns;
    // A rectangle's rows all have the columns of its first.
    if (!primitive.rowSpan(from, first, last) ||
        !rowColumns(first, last, firstColumn, lastColumn, startAnywhere, columns)) {
        return;
    }
    const std::int64_t x = columns.first;
    const std::int64_t end = spanEnd(x, columns);
    if (end <= columns.keepLast) {
        // Rows of several spans are shaded row by row, span after span: the one sharpen pass keeps the
        // source rows it filtered for both spans of a band's rows, which shading one span's rows all
        // first would outrun; and at that width a row's set-up is a small part of it anyway.
        shadeSpans(target, primitive, from, to, colours);
        return;
    }
    const std::int64_t storeFrom = std::max(x, columns.keepFirst);
    const std::int64_t storeTo = std::min(end, columns.keepLast + 1);
    const std::int64_t count = end - x;
    // A rectangle's columns lie inside the target (rowSpan holds them to it).
    const bool straight = rowsDirectFormat != 0;
    const bool whole = storeFrom == x && storeTo == end;
    // Rows written straight into the target need no scratch; the others fill it.
    const std::int64_t blockRows =
        straight && whole ? SoftwareConfig::kBlockRows
                          : std::clamp<std::int64_t>(SoftwareConfig::kBlockColourBytes / (4 * count), 1,
                                                     SoftwareConfig::kBlockRows);
    const auto colourBytes = static_cast<std::uint64_t>(4 * count);
    const auto bytesPerRow = static_cast<std::uint64_t>(target.bytesPerRow());
    float varyings[SoftwareConfig::kBlockRows][KQ_SHADER_MAX_VARYINGS];
    KQShaderFragmentRows block = {};
    block.x = static_cast<int32_t>(x);
    block.count = static_cast<uint32_t>(count);
    block.varyings = varyings;
    primitive.changes(block.ddx, block.ddy);
    for (std::int64_t row = from; row <= to;) {
        const std::int64_t n = std::min(blockRows, to - row + 1);
        primitive.rowVaryings(x, row, n, varyings);
        block.y = static_cast<int32_t>(row);
        block.rows = static_cast<uint32_t>(n);
        if (straight && whole) {
            rows(&resources, &block, rowsDirectFormat, target.row(static_cast<NSUInteger>(row)) + 4 * x,
                 bytesPerRow);
        } else if (straight) {
            rows(&resources, &block, rowsDirectFormat, colours, colourBytes);
            for (std::int64_t r = 0; r < n; ++r) {
                std::memcpy(target.row(static_cast<NSUInteger>(row + r)) + 4 * storeFrom,
                            colours + static_cast<std::uint64_t>(r) * colourBytes + 4 * (storeFrom - x),
                            static_cast<std::size_t>(4 * (storeTo - storeFrom)));
            }
        } else {
            rows(&resources, &block, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM, colours, colourBytes);
            for (std::int64_t r = 0; r < n; ++r) {
                blender.store(target.row(static_cast<NSUInteger>(row + r)) + 4 * storeFrom,
                              colours + static_cast<std::uint64_t>(r) * colourBytes + 4 * (storeFrom - x),
                              static_cast<std::uint32_t>(storeTo - storeFrom));
            }
        }
        row += n;
    }
}
