#pragma once
// One draw of a render pass set up to rasterise: its fragment function's entries as this draw may take
// them, its pipeline's blender, what its fragment stage reads, its primitives and its scissor; and the
// shading of its primitives' rows, span by span or, through the function's rows entry, a block of a
// rectangle's rows at a time.
//
// Made and set up by the software rasteriser on the committing thread, then read by every worker while
// its pass runs (immutable meanwhile); kept by the rasteriser and set up again for a later draw, so that
// a steady frame's draws allocate nothing.

#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"
#include "Platform/Metal/Software/SoftwareBlender.h"
#include "Platform/Metal/Software/SoftwarePrimitive.h"

#include <algorithm>
#include <cstdint>
#include <vector>

class MTLRenderPipelineStateSoftware;
class MTLTextureSoftware;

class SoftwareDraw {
public:
    SoftwareDraw(const MTLRenderPipelineStateSoftware& state, NSUInteger targetFormat);
    SoftwareDraw(const SoftwareDraw&) = delete;
    SoftwareDraw& operator=(const SoftwareDraw&) = delete;

    // Sets up another draw in this one's place, keeping the room its vectors have.
    void start(const MTLRenderPipelineStateSoftware& state, NSUInteger targetFormat);
    // Sets the draw up for target: its resources, the entries it may take, its primitives and scissor.
    // The pipeline state is the one start was given.
    void setUp(const MTLRecordedDraw& draw, const MTLRenderPipelineStateSoftware& state,
               const MTLTextureSoftware& target);
    // Whether it writes anything: it has primitives and its scissor rectangle some pixels.
    bool drawsAnything() const {
        return !primitives.empty() && lastRow >= firstRow && lastColumn >= firstColumn;
    }

    // Shades its pixels on rows firstRow..lastRow of target, with colours as scratch
    // (SoftwareConfig::kBlockColourBytes).
    void shadeRows(MTLTextureSoftware& target, std::int64_t firstRow, std::int64_t lastRow,
                   std::uint8_t* colours) const;

    // The rows of a primitive this draw writes.
    std::int64_t rowsFrom(const SoftwarePrimitive& primitive) const {
        return std::max(firstRow, primitive.firstRow());
    }
    std::int64_t rowsTo(const SoftwarePrimitive& primitive) const {
        return std::min(lastRow, primitive.lastRow());
    }

    KQShaderFragmentFunction fragment = nullptr;
    // The function's direct entry where this draw may write the target through it, else null.
    KQShaderFragmentDirectFunction direct = nullptr;
    uint32_t directFormat = 0;
    // The function's rows entry, used for a rectangle's rows; null where it has none this draw can use.
    KQShaderFragmentRowsFunction rows = nullptr;
    // The target's format where the rows entry may write the target straight, else 0: its rows then go
    // through the scratch in R, G, B, A order and the blender.
    uint32_t rowsDirectFormat = 0;
    SoftwareBlender blender;
    KQShaderTexture textures[KQ_SHADER_MAX_TEXTURES] = {};
    const MTLTextureSoftware* sources[KQ_SHADER_MAX_TEXTURES] = {};
    KQShaderFragmentRowReach rowReach = {};
    KQShaderFragmentResources resources = {};
    std::vector<SoftwarePrimitive> primitives;
    std::vector<SoftwareVector::ClipVertex>
        vertices; // what the vertex function gave, while primitives are assembled
    // The scissor rectangle's rows and columns, inclusive; a draw writes nothing outside them.
    std::int64_t firstRow = 0;
    std::int64_t lastRow = -1;
    std::int64_t firstColumn = 0;
    std::int64_t lastColumn = -1;
    // The function's colours do not depend on where a span starts on a quad over the whole target.
    bool wholeTargetExact = false;

private:
    // The primitive's spans on rows from..to, one call of the function a span.
    void shadeSpans(MTLTextureSoftware& target, const SoftwarePrimitive& primitive, std::int64_t from,
                    std::int64_t to, std::uint8_t* colours) const;
    // The same pixels of a rectangle through the rows entry, a block of rows a call, where its rows are
    // one span each.
    void shadeBlocks(MTLTextureSoftware& target, const SoftwarePrimitive& primitive, std::int64_t from,
                     std::int64_t to, std::uint8_t* colours) const;
};
