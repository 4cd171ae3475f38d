#include "KQDrawing/Metal/KQMetalResampledCursor.h"

#include "KQDrawing/Metal/KQFragmentParameters.h"
#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLPixelFormat.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Placements are held to 1/256 of a pixel, finer than any rasteriser's sub-pixel grid resolves at a
// cursor's size, and a power of two, so that the values on it are exact in doubles.
constexpr double kGrid = 256.0;

double onGrid(double value) {
    return std::nearbyint(value * kGrid) / kGrid;
}

// Target pixels beyond which a placement is not worth keeping: the cursor lies outside any target.
constexpr double kFarthest = 1 << 24;

} // namespace

std::optional<KQMetalResampledCursor::Placement>
KQMetalResampledCursor::placementFor(CGRect cursorFrame, CGSize frameSize, NSUInteger sourceWidth,
                                     NSUInteger sourceHeight, NSUInteger targetWidth,
                                     NSUInteger targetHeight) {
    const double frameWidth = frameSize.width;
    const double frameHeight = frameSize.height;
    // A mirrored or empty frame, and NaN, go the way they always went: straight from the image.
    if (!(frameWidth > 0.0) || !(frameHeight > 0.0) || !std::isfinite(frameWidth) ||
        !std::isfinite(frameHeight) || sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 ||
        targetHeight == 0) {
        return std::nullopt;
    }
    const CGRect frame = CGRectStandardize(cursorFrame);
    const double sx = static_cast<double>(targetWidth) / frameWidth;
    const double sy = static_cast<double>(targetHeight) / frameHeight;
    // The drawn size comes from the rectangle's size alone, not from its edges, so that it is the same
    // wherever the cursor is.
    const double drawnWidth = onGrid(frame.size.width * sx);
    const double drawnHeight = onGrid(frame.size.height * sy);
    if (!(drawnWidth > 0.0) || !(drawnHeight > 0.0) || !(drawnWidth <= kLargestSide) ||
        !(drawnHeight <= kLargestSide)) {
        return std::nullopt;
    }
    // 1:1 is a copy already. An integer enlargement is a replication, but one that looks up its
    // texels one by one: the kept texture's straight copy is cheaper.
    if (drawnWidth == static_cast<double>(sourceWidth) && drawnHeight == static_cast<double>(sourceHeight)) {
        return std::nullopt;
    }
    const double left = frame.origin.x * sx;
    // The frame's y grows upward from its bottom edge; the target's rows count down from the top.
    const double top = (frameHeight - CGRectGetMaxY(frame)) * sy;
    if (!(std::fabs(left) < kFarthest) || !(std::fabs(top) < kFarthest)) {
        return std::nullopt;
    }
    Placement placement;
    double column = std::floor(left);
    double row = std::floor(top);
    double phaseX = onGrid(left - column);
    double phaseY = onGrid(top - row);
    if (phaseX >= 1.0) {
        column += 1.0;
        phaseX = 0.0;
    }
    if (phaseY >= 1.0) {
        row += 1.0;
        phaseY = 0.0;
    }
    const double width = std::ceil(phaseX + drawnWidth);
    const double height = std::ceil(phaseY + drawnHeight);
    if (column >= static_cast<double>(targetWidth) || row >= static_cast<double>(targetHeight) ||
        column + width <= 0.0 || row + height <= 0.0) {
        return std::nullopt;
    }
    placement.column = static_cast<std::int64_t>(column);
    placement.row = static_cast<std::int64_t>(row);
    placement.width = static_cast<NSUInteger>(width);
    placement.height = static_cast<NSUInteger>(height);
    placement.innerFrame = CGRectMake(phaseX, height - phaseY - drawnHeight, drawnWidth, drawnHeight);
    return placement;
}

KQMetalResampledCursor::KQMetalResampledCursor(std::shared_ptr<MTLDevice> device,
                                               std::shared_ptr<KQVertexBufferFactory> quads,
                                               std::shared_ptr<KQRenderPipelineObject> resample)
    : device_(std::move(device)), quads_(std::move(quads)), resample_(std::move(resample)) {}

std::unique_ptr<KQMetalResampledCursor>
KQMetalResampledCursor::create(std::shared_ptr<MTLDevice> device,
                               std::shared_ptr<KQVertexBufferFactory> quads,
                               std::shared_ptr<KQRenderPipelineObject> resample) {
    return std::unique_ptr<KQMetalResampledCursor>(
        new KQMetalResampledCursor(std::move(device), std::move(quads), std::move(resample)));
}

std::shared_ptr<MTLTexture>
KQMetalResampledCursor::textureFor(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                   const std::shared_ptr<MTLTexture>& source, std::uint64_t generation,
                                   const Placement& placement, Visible* visible) {
    if (!commandBuffer || !source || refusedGeneration_ == generation) {
        return nullptr;
    }
    const NSUInteger sourceWidth = source->width();
    const NSUInteger sourceHeight = source->height();
    ++uses_;
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
        if (kept->generation != generation || kept->sourceWidth != sourceWidth ||
            kept->sourceHeight != sourceHeight || kept->width != placement.width ||
            kept->height != placement.height || !CGRectEqualToRect(kept->innerFrame, placement.innerFrame)) {
            continue;
        }
        const int state = kept->state->load();
        // Filled by a buffer that ran, or by this one, earlier in it, or by one committed before it,
        // whose work the device runs first; one that failed, or was never committed, filled nothing.
        const auto filler = kept->filledBy.lock();
        if (state == kFilled && !kept->visibleKnown) {
            kept->visible = measureVisible(*kept->texture);
            kept->visibleKnown = true;
        }
        if (state == kFilled ||
            (state == kPending && filler &&
             (filler == commandBuffer || filler->status() != MTLCommandBufferStatusNotEnqueued))) {
            kept->lastUse = uses_;
            if (visible) {
                *visible = kept->visibleKnown
                               ? kept->visible
                               : Visible{0, 0, kept->texture->width(), kept->texture->height()};
            }
            return kept->texture;
        }
        kept_.erase(kept);
        break;
    }

    const auto state = resample_ ? resample_->renderPipelineState() : nullptr;
    const auto quad = quads_ ? quads_->vertexBufferWithInnerFrame(
                                   placement.innerFrame, CGSizeMake(static_cast<double>(placement.width),
                                                                    static_cast<double>(placement.height)))
                             : nullptr;
    if (!state || !quad || !device_) {
        return nullptr;
    }
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatRGBA8Unorm, placement.width, placement.height, false);
    descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
    std::shared_ptr<MTLTexture> texture;
    try {
        texture = device_->newTextureWithDescriptor(descriptor);
    } catch (const std::bad_alloc&) {
        // Nothing is lost: the cursor's own pass draws it without the memory.
    }
    if (!texture) {
        refusedGeneration_ = generation;
        return nullptr;
    }

    // Cleared to transparent: the pixels the quad leaves out blend as nothing.
    auto passDescriptor = MTLRenderPassDescriptor::renderPassDescriptor();
    auto& attachment = passDescriptor->colorAttachments()[0];
    attachment.setLoadAction(MTLLoadActionClear);
    attachment.setClearColor(MTLClearColorMake(0.0, 0.0, 0.0, 0.0));
    attachment.setStoreAction(MTLStoreActionStore);
    attachment.setTexture(texture);
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(passDescriptor);
    if (!encoder) {
        return nullptr;
    }
    const KQFragmentParameters parameters = KQFragmentParameters::withTextures(source, texture);
    encoder->setRenderPipelineState(state);
    encoder->setVertexBuffer(quad, 0, 0);
    encoder->setFragmentTexture(source, 0);
    encoder->setFragmentBytes(&parameters, sizeof parameters, 1);
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
    encoder->endEncoding();

    Kept entry;
    entry.generation = generation;
    entry.sourceWidth = sourceWidth;
    entry.sourceHeight = sourceHeight;
    entry.width = placement.width;
    entry.height = placement.height;
    entry.innerFrame = placement.innerFrame;
    entry.lastUse = uses_;
    entry.texture = texture;
    entry.filledBy = commandBuffer;
    entry.state = std::make_shared<std::atomic<int>>(kPending);
    commandBuffer->addCompletedHandler([filled = std::weak_ptr<std::atomic<int>>(entry.state)](
                                           const std::shared_ptr<MTLCommandBuffer>& buffer) {
        if (auto flag = filled.lock()) {
            // Null for a buffer its host let go of before a device that submits had run it: it ran,
            // unless the device was lost, after which nothing draws.
            flag->store(!buffer || buffer->status() == MTLCommandBufferStatusCompleted ? kFilled : kFailed);
        }
    });
    if (kept_.size() >= kKeptTextures) {
        kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                     [](const Kept& a, const Kept& b) { return a.lastUse < b.lastUse; }));
    }
    kept_.push_back(std::move(entry));
    if (visible) {
        *visible = Visible{0, 0, placement.width, placement.height};
    }
    return texture;
}

KQMetalResampledCursor::Visible KQMetalResampledCursor::measureVisible(const MTLTexture& texture) {
    const NSUInteger width = texture.width();
    const NSUInteger height = texture.height();
    const Visible whole{0, 0, width, height};
    std::vector<std::uint8_t> bytes;
    try {
        // Announced, so that a test can take the memory away and see the texture drawn whole.
        NSWillAllocate(width * height * 4);
        bytes.resize(width * height * 4);
    } catch (const std::bad_alloc&) {
        return whole; // drawn whole, as before it was measured
    }
    if (!texture.getBytes(bytes.data(), width * 4, MTLRegionMake2D(0, 0, width, height), 0)) {
        return whole;
    }
    Visible visible{width, height, 0, 0};
    for (NSUInteger y = 0; y < height; ++y) {
        const std::uint8_t* row = bytes.data() + y * width * 4;
        for (NSUInteger x = 0; x < width; ++x) {
            if (row[4 * x + 3] != 0) {
                visible.x0 = std::min(visible.x0, x);
                visible.x1 = std::max(visible.x1, x + 1);
                visible.y0 = std::min(visible.y0, y);
                visible.y1 = y + 1;
            }
        }
    }
    return visible.isEmpty() ? Visible{} : visible;
}
