#include "Platform/Metal/Software/SoftwareRasterizer.h"

#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"
#include "Platform/Metal/Software/MTLTextureSoftware.h"
#include "Platform/Metal/Software/SoftwareBlender.h"
#include "Platform/Metal/Software/SoftwareConfig.h"
#include "Platform/Metal/Software/SoftwarePrimitive.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using SoftwareVector::ClipVertex;

static_assert(ClipVertex::kVaryings == KQ_SHADER_MAX_VARYINGS, "clip vertices carry every varying");
static_assert(MTLMaxVertexAttributes == KQ_SHADER_MAX_ATTRIBUTES,
              "every attribute reaches the vertex function");
static_assert(MTLMaxBoundTextures == KQ_SHADER_MAX_TEXTURES && MTLMaxBoundBuffers == KQ_SHADER_MAX_BUFFERS,
              "every binding reaches the fragment function");

struct SoftwareRasterizer::DrawSetup {
    KQShaderFragmentFunction fragment = nullptr;
    // The function's direct entry where this draw may write the target through it, else null.
    KQShaderFragmentDirectFunction direct = nullptr;
    uint32_t directFormat = 0;
    SoftwareBlender blender;
    KQShaderTexture textures[KQ_SHADER_MAX_TEXTURES] = {};
    KQShaderFragmentResources resources = {};
    std::vector<SoftwarePrimitive> primitives;

    DrawSetup(const MTLRenderPipelineStateSoftware& state, NSUInteger targetFormat)
        : fragment(state.fragmentEntry()), blender(state.colorAttachment(), targetFormat) {}
    DrawSetup(const DrawSetup&) = delete;
    DrawSetup& operator=(const DrawSetup&) = delete;
};

// One pass set up and cut into tasks of rows, read by every worker while the pass runs.
struct SoftwareRasterizer::PreparedPass {
    MTLTextureSoftware* target = nullptr;
    std::int64_t width = 0;
    bool clear = false;
    std::uint32_t clearPixel = 0;
    std::vector<std::unique_ptr<DrawSetup>> draws;
    std::int64_t firstTaskRow = 0;
    std::int64_t lastTaskRow = -1;
    std::int64_t taskRows = 1;
    unsigned workers = 1;

    std::size_t taskCount() const;
    void runTask(std::size_t task, std::uint8_t* colours) const;
};

namespace {

// Every draw set up by any device gets a serial of its own, from 1.
std::atomic<std::uint64_t> nextDrawSerial{1};

// A task is worth its hand-off only with a few rows of work.
constexpr std::int64_t kMinimumTaskRows = 2;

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
                    KQShaderFragmentResources& resources) {
    for (NSUInteger i = 0; i < KQ_SHADER_MAX_TEXTURES; ++i) {
        const auto* texture = static_cast<const MTLTextureSoftware*>(draw.fragmentTextures[i].get());
        if (!texture) {
            continue;
        }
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
                        std::int64_t width, std::int64_t height, std::vector<SoftwarePrimitive>& out) {
    std::vector<ClipVertex> vertices;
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

SoftwareRasterizer::SoftwareRasterizer(unsigned workerCount)
    : pool_(std::clamp(workerCount, 1u, SoftwareConfig::kMaxWorkers)),
      scratch_(pool_.workerCount(), std::vector<std::uint8_t>(4 * SoftwareConfig::kSpanPixels)) {}

SoftwareRasterizer::~SoftwareRasterizer() = default;

std::unique_ptr<SoftwareRasterizer::PreparedPass>
SoftwareRasterizer::prepare(const MTLRecordedPass& pass) const {
    auto prepared = std::make_unique<PreparedPass>();
    auto& target = static_cast<MTLTextureSoftware&>(*pass.target);
    const auto width = static_cast<std::int64_t>(target.width());
    const auto height = static_cast<std::int64_t>(target.height());
    const NSUInteger format = target.pixelFormat();
    prepared->target = &target;
    prepared->width = width;

    auto& draws = prepared->draws;
    draws.reserve(pass.draws.size());
    for (const MTLRecordedDraw& draw : pass.draws) {
        const auto& state = static_cast<const MTLRenderPipelineStateSoftware&>(*draw.pipelineState);
        auto setup = std::make_unique<DrawSetup>(state, format);
        setUpResources(draw, target, setup->textures, setup->resources);
        const KQShaderFragmentDirectEntry& direct = state.directEntry();
        const uint32_t bit = directTargetBit(format);
        if (direct.fragment && (direct.targetFormats & bit) != 0 && setup->blender.storesStraight()) {
            setup->direct = direct.fragment;
            setup->directFormat = static_cast<uint32_t>(format);
        }
        assemblePrimitives(draw, state.vertexEntry(), width, height, setup->primitives);
        if (!setup->primitives.empty()) {
            draws.push_back(std::move(setup));
        }
    }
    prepared->clear = pass.loadAction == MTLLoadActionClear;
    if (!prepared->clear && draws.empty()) {
        return nullptr;
    }
    prepared->clearPixel = SoftwareBlender::clearPixel(pass.clearColor, format);

    // The pixels this pass touches, roughly: what it clears and what its primitives' bounds cover.
    std::int64_t pixels = prepared->clear ? width * height : 0;
    for (const auto& draw : draws) {
        for (const SoftwarePrimitive& primitive : draw->primitives) {
            pixels += primitive.boundingPixels();
        }
    }
    const std::int64_t workers =
        std::clamp<std::int64_t>(pixels / SoftwareConfig::kMinimumPixelsPerWorker, 1, pool_.workerCount());
    prepared->workers = static_cast<unsigned>(workers);

    // Without a clear only the rows that some primitive reaches have work; a small quad over a large
    // target (a cursor) then costs a few bands, not all of them. Those rows are cut finer where they
    // would not keep every worker busy: nothing but the load action depends on where a task starts.
    prepared->firstTaskRow = 0;
    prepared->lastTaskRow = height - 1;
    prepared->taskRows = SoftwareConfig::kBandRows;
    if (!prepared->clear) {
        std::int64_t top = height;
        std::int64_t bottom = -1;
        for (const auto& draw : draws) {
            for (const SoftwarePrimitive& primitive : draw->primitives) {
                top = std::min(top, primitive.firstRow());
                bottom = std::max(bottom, primitive.lastRow());
            }
        }
        if (top > bottom) {
            return nullptr;
        }
        prepared->firstTaskRow = std::max<std::int64_t>(top, 0);
        prepared->lastTaskRow = std::min(bottom, height - 1);
        prepared->taskRows = std::clamp<std::int64_t>((bottom - top + workers) / workers, kMinimumTaskRows,
                                                      SoftwareConfig::kBandRows);
    }
    return prepared;
}

std::size_t SoftwareRasterizer::PreparedPass::taskCount() const {
    return static_cast<std::size_t>((lastTaskRow - firstTaskRow + taskRows) / taskRows);
}

void SoftwareRasterizer::PreparedPass::runTask(std::size_t task, std::uint8_t* colours) const {
    const std::int64_t firstRow = firstTaskRow + static_cast<std::int64_t>(task) * taskRows;
    const std::int64_t lastRow = std::min(lastTaskRow, firstRow + taskRows - 1);
    if (clear) {
        for (std::int64_t row = firstRow; row <= lastRow; ++row) {
            auto* pixels = reinterpret_cast<std::uint32_t*>(target->row(static_cast<NSUInteger>(row)));
            std::fill(pixels, pixels + width, clearPixel);
        }
    }
    KQShaderFragmentSpan span = {};
    for (const auto& draw : draws) {
        for (const SoftwarePrimitive& primitive : draw->primitives) {
            const std::int64_t from = std::max(firstRow, primitive.firstRow());
            const std::int64_t to = std::min(lastRow, primitive.lastRow());
            for (std::int64_t row = from; row <= to; ++row) {
                std::int64_t first;
                std::int64_t last;
                if (!primitive.rowSpan(row, first, last)) {
                    continue;
                }
                std::uint8_t* targetRow = target->row(static_cast<NSUInteger>(row));
                // Spans break at fixed columns, so where one starts depends on the column only.
                for (std::int64_t x = first; x <= last;) {
                    const std::int64_t end = std::min(last + 1, (x / SoftwareConfig::kSpanPixels + 1) *
                                                                    SoftwareConfig::kSpanPixels);
                    span.x = static_cast<int32_t>(x);
                    span.y = static_cast<int32_t>(row);
                    span.count = static_cast<uint32_t>(end - x);
                    primitive.varyingsAt(x, row, span.varyings, span.ddx, span.ddy);
                    if (draw->direct && x >= 0 && end <= width) {
                        draw->direct(&draw->resources, &span, draw->directFormat, targetRow + 4 * x);
                    } else {
                        draw->fragment(&draw->resources, &span, colours);
                        draw->blender.store(targetRow + 4 * x, colours, span.count);
                    }
                    x = end;
                }
            }
        }
    }
}

void SoftwareRasterizer::executePasses(const std::vector<MTLRecordedPass>& passes) {
    // Every pass is set up before any runs: set-up reads only vertex buffers and bindings, never a
    // texture's pixels, so it cannot see what an earlier pass of the buffer writes. The passes then
    // run as phases of one run of the pool, which wakes its workers once for all of them.
    std::vector<std::unique_ptr<PreparedPass>> prepared;
    prepared.reserve(passes.size());
    for (const auto& pass : passes) {
        if (auto one = prepare(pass)) {
            prepared.push_back(std::move(one));
        }
    }
    std::vector<SoftwareWorkerPool::Phase> phases;
    phases.reserve(prepared.size());
    for (const auto& one : prepared) {
        phases.push_back(SoftwareWorkerPool::Phase{
            one->taskCount(), one->workers, [this, pass = one.get()](std::size_t task, unsigned worker) {
                pass->runTask(task, scratch_[worker].data());
            }});
    }
    pool_.run(phases);
}
