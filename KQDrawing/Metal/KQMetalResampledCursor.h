#pragma once
// The cursor image resampled to the size it is drawn at, kept so that drawing it again costs a 1:1
// blend instead of its filter. The cursor's own pass is the one pass whose alpha varies, so its
// filter is the costly alpha-weighted one; yet a cursor that moves keeps its size, and where it lands
// at the same fraction of a target pixel (a whole-pixel move at a backing factor of 1.5, say) the
// filtered colours are the same. They are resampled once into a texture of whole target pixels,
// transparent outside the cursor, with the quad at the cursor's sub-pixel phase; that texture is then
// blended at whole-pixel offsets, where the sharpen function takes its exact 1:1 copy path.
//
// A few textures are kept, one per phase and size, each found by what decides its every byte: the
// source's contents (a generation the owner counts), the source's size, the drawn size and the
// phase, the last two held to a 1/256-pixel grid so that arithmetic in doubles cannot tell two
// placements of the same phase apart. A texture is never filled again once a command buffer may read
// it: a miss makes a new one. Once its filling has run, each is read back once for the part of it that
// is not clear, so that draws blend only that (a cursor's image is mostly clear around its shape).
//
// Owned by the cursor renderer; used from whichever thread it is used from, one call at a time.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class KQRenderPipelineObject;
class MTLBuffer;
class MTLCommandBuffer;
class MTLDevice;
class MTLTexture;
class KQVertexBufferFactory;

class KQMetalResampledCursor {
public:
    // Where a kept texture goes in a target: its top-left pixel (row 0 at the top; either may be
    // negative, or past the target, for a cursor partly or wholly outside), its size, and the quad
    // that fills it, in its own pixels with the origin at the bottom left.
    struct Placement {
        std::int64_t column = 0;
        std::int64_t row = 0;
        NSUInteger width = 0;
        NSUInteger height = 0;
        CGRect innerFrame = CGRectZero;
    };

    // The part of a kept texture that is not wholly clear, in its pixels (row 0 at the top), half-open.
    // A clear pixel blended over the frame leaves it as it was, so drawing only this part gives the
    // same bytes; empty for a texture that is clear throughout.
    struct Visible {
        NSUInteger x0 = 0;
        NSUInteger y0 = 0;
        NSUInteger x1 = 0;
        NSUInteger y1 = 0;
        bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
        bool operator==(const Visible&) const = default;
    };

    // The placement of a cursor of sourceWidth × sourceHeight texels placed at cursorFrame (frame
    // pixels, origin bottom-left) in a frame of frameSize, drawn into a target of that size. None when
    // it is drawn 1:1 (its own pass is then the copy), when the frame size or the rectangle is
    // degenerate or not finite, when it lies outside the target, or when it would be drawn larger
    // than kLargestSide pixels a side.
    static std::optional<Placement> placementFor(CGRect cursorFrame, CGSize frameSize, NSUInteger sourceWidth,
                                                 NSUInteger sourceHeight, NSUInteger targetWidth,
                                                 NSUInteger targetHeight);

    // Drawn larger than this, a cursor's resampled texture would cost more memory than its filter
    // costs time: it is drawn straight from its image.
    static constexpr double kLargestSide = 1024.0;
    // Textures kept: a backing factor of 1.5 has two phases on each axis.
    static constexpr std::size_t kKeptTextures = 4;

    // resample: the sharpen function without blending, drawing into R, G, B, A targets (the kept
    // textures hold the cursor's straight alpha, in the cursor's own byte order).
    static std::unique_ptr<KQMetalResampledCursor> create(std::shared_ptr<MTLDevice> device,
                                                          std::shared_ptr<KQVertexBufferFactory> quads,
                                                          std::shared_ptr<KQRenderPipelineObject> resample);

    // The kept texture for this source generation and placement; on a miss a new one, with the pass
    // that fills it encoded into commandBuffer (which is not committed). Null when the device makes
    // no texture or the pass cannot be encoded: the caller then draws from the image. A device that
    // refused a texture (out of memory) is not asked again for that generation: the cursor is drawn
    // from its image, as it can be without memory, until its image changes.
    // visible, when given, learns the part of the answer worth drawing: the whole texture until its
    // filling is known to have run, then, read back once, the part that is not clear (the whole
    // texture again when it could not be read).
    std::shared_ptr<MTLTexture> textureFor(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                           const std::shared_ptr<MTLTexture>& source,
                                           std::uint64_t generation, const Placement& placement,
                                           Visible* visible = nullptr);

    // Drops every kept texture. A generation whose texture the device refused stays refused.
    void clear() { kept_.clear(); }
    std::size_t keptCount() const { return kept_.size(); }

private:
    struct Kept {
        std::uint64_t generation = 0;
        NSUInteger sourceWidth = 0;
        NSUInteger sourceHeight = 0;
        NSUInteger width = 0;
        NSUInteger height = 0;
        CGRect innerFrame = CGRectZero;
        std::uint64_t lastUse = 0;
        std::shared_ptr<MTLTexture> texture;
        // The buffer whose pass fills it, and what became of that pass (set by its completed handler,
        // which may run on the committing thread of any device).
        std::weak_ptr<MTLCommandBuffer> filledBy;
        std::shared_ptr<std::atomic<int>> state;
        // Read back once the filling has run.
        bool visibleKnown = false;
        Visible visible;
    };
    static constexpr int kPending = 0;
    static constexpr int kFilled = 1;
    static constexpr int kFailed = 2;

    KQMetalResampledCursor(std::shared_ptr<MTLDevice> device, std::shared_ptr<KQVertexBufferFactory> quads,
                           std::shared_ptr<KQRenderPipelineObject> resample);
    // The part of a filled texture that is not clear; the whole of it when it cannot be read.
    static Visible measureVisible(const MTLTexture& texture);

    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<KQVertexBufferFactory> quads_;
    std::shared_ptr<KQRenderPipelineObject> resample_;
    std::vector<Kept> kept_;
    std::uint64_t uses_ = 0;
    std::optional<std::uint64_t> refusedGeneration_;
};
