// The cursor drawn from the texture it was resampled into: the same bytes wherever it lands at the
// same sub-pixel phase, one resampling per image, size and phase, and never a texture whose filling
// did not run.

#include "KQDrawing/Metal/KQMetalResampledCursor.h"

#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Support/KQTestFaults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t kSide = 16;
constexpr NSUInteger kTarget = 96; // a 64 x 64 frame drawn at 1.5x

// A disc with a soft rim and a half-transparent shadow on clear texels: alpha varies, so the
// cursor takes the alpha-weighted filter.
std::vector<std::uint8_t> cursorBytes(unsigned seed) {
    std::vector<std::uint8_t> rgba(kSide * kSide * 4);
    const double centre = (kSide - 1) / 2.0;
    for (std::size_t y = 0; y < kSide; ++y) {
        for (std::size_t x = 0; x < kSide; ++x) {
            const double d = std::hypot(double(x) - centre, double(y) - centre);
            const double body = std::clamp(6.0 - d, 0.0, 1.0);
            const double alpha = body + (1 - body) * (d < 7.5 ? 0.5 : 0.0);
            std::uint8_t* p = &rgba[(y * kSide + x) * 4];
            p[0] = static_cast<std::uint8_t>(body * 250);
            p[1] = static_cast<std::uint8_t>(body * (120 + 8 * x + seed * 40));
            p[2] = static_cast<std::uint8_t>(20 * y + seed * 7);
            p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return rgba;
}

std::shared_ptr<NSImage> cursorImage(unsigned seed) {
    const auto bytes = cursorBytes(seed);
    return NSImage::imageWithRGBAPixels(bytes.data(), kSide, kSide, 0, {double(kSide), double(kSide)});
}

// An image clear but for a block of texels [3, 9) x [2, 7), soft at its edges, so that the resampled
// texture is clear around it; with clear set, clear throughout.
std::shared_ptr<NSImage> blockImage(bool clear = false) {
    std::vector<std::uint8_t> rgba(kSide * kSide * 4, 0);
    for (std::size_t y = 2; y < 7 && !clear; ++y) {
        for (std::size_t x = 3; x < 9; ++x) {
            std::uint8_t* p = &rgba[(y * kSide + x) * 4];
            p[0] = static_cast<std::uint8_t>(30 * x);
            p[1] = static_cast<std::uint8_t>(40 * y);
            p[2] = 200;
            p[3] = (x == 3 || y == 6) ? 128 : 255;
        }
    }
    return NSImage::imageWithRGBAPixels(rgba.data(), kSide, kSide, 0, {double(kSide), double(kSide)});
}

class KQMetalResampledCursorTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device);
        library =
            device->newLibraryWithFile(KQ_BUILD_DIR "/lib/KQDrawing.resources/default.metallib", nullptr);
        ASSERT_TRUE(library);
        quads = KQVertexBufferFactory::create(device);
        pipelines = KQRenderPipelineFactory::create(device, library);
        renderer = newRenderer();
        ASSERT_TRUE(renderer->resampledCursor());
    }

    std::shared_ptr<KQMetalCursorRenderer> newRenderer() {
        return KQMetalCursorRenderer::create(device, quads, pipelines);
    }

    // A frame of a different colour in every pixel, so that any texel blended at the wrong place shows.
    std::shared_ptr<MTLTexture> frameTarget() {
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                                   kTarget, kTarget, false);
        descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
        auto target = device->newTextureWithDescriptor(descriptor);
        std::vector<std::uint8_t> bytes(kTarget * kTarget * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 13 + i / 383);
        }
        target->replaceRegion(MTLRegionMake2D(0, 0, kTarget, kTarget), 0, bytes.data(), kTarget * 4);
        return target;
    }

    struct Drawn {
        std::vector<std::uint8_t> bytes;
        NSUInteger passes;
        NSUInteger textures;
    };

    // The cursor at (x, y) frame pixels of a 64 x 64 frame, drawn over a fresh frame by r.
    Drawn draw(KQMetalCursorRenderer& r, const std::shared_ptr<NSImage>& image, double x, double y) {
        r.updateCursorTextureForImage(image, CGRectMake(x, y, kSide, kSide), {64, 64});
        auto target = frameTarget();
        const MTLDeviceCounters before = device->counters();
        auto commandBuffer = device->newCommandQueue()->commandBuffer();
        r.drawWithCommandBuffer(commandBuffer, target);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted(); // its handlers have run, as on a device that runs it at once
        const MTLDeviceCounters after = device->counters();
        Drawn drawn{std::vector<std::uint8_t>(kTarget * kTarget * 4),
                    after.passesExecuted - before.passesExecuted, after.texturesMade - before.texturesMade};
        EXPECT_TRUE(
            target->getBytes(drawn.bytes.data(), kTarget * 4, MTLRegionMake2D(0, 0, kTarget, kTarget), 0));
        return drawn;
    }

    // The block image's cursor texture, a resampler of its own for it at 2x (its kept texture 128 x 128
    // in a 64 x 64 frame) and where that texture goes.
    struct KeptBlock {
        std::unique_ptr<KQMetalResampledCursor> resampled;
        std::shared_ptr<MTLTexture> source;
        std::optional<KQMetalResampledCursor::Placement> placement;
    };
    KeptBlock keptBlock() {
        auto resample =
            KQRenderPipelineObject::create(device, library, "fragment_shader_sharpen", "vertex_shader",
                                           std::nullopt, false, MTLPixelFormatRGBA8Unorm);
        if (!resample) {
            return {};
        }
        renderer->updateCursorTextureForImage(blockImage(), CGRectMake(20, 30, kSide, kSide), {64, 64});
        return {KQMetalResampledCursor::create(device, quads, resample),
                renderer->cursorTexture()->rawTexture(),
                KQMetalResampledCursor::placementFor(CGRectMake(20, 30, kSide, kSide), {64, 64}, kSide, kSide,
                                                     128, 128)};
    }

    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<KQVertexBufferFactory> quads;
    std::shared_ptr<KQRenderPipelineFactory> pipelines;
    std::shared_ptr<KQMetalCursorRenderer> renderer;
};

// Moves of whole pixels of the 1.5x target land at the phase the cursor had: each is drawn by the
// cursor's pass alone, with no new texture, and gives the bytes of a renderer drawing there first.
TEST_F(KQMetalResampledCursorTest, AMoveToTheSamePhaseBlendsTheKeptTextureWithTheBytesOfAFirstDraw) {
    const auto image = cursorImage(0);
    const Drawn first = draw(*renderer, image, 20, 30);
    EXPECT_EQ(first.passes, 2u) << "resampled, then blended";
    EXPECT_EQ(first.textures, 1u);
    struct Move {
        const char* name;
        double x, y;
    } moves[] = {{"two frame pixels right", 22, 30},
                 {"four down and two left", 18, 26},
                 {"partly outside the left edge", -4, 30},
                 {"back where it was", 20, 30}};
    for (const Move& move : moves) {
        SCOPED_TRACE(move.name);
        const Drawn moved = draw(*renderer, image, move.x, move.y);
        EXPECT_EQ(moved.passes, 1u);
        EXPECT_EQ(moved.textures, 0u);
        auto fresh = newRenderer();
        EXPECT_EQ(moved.bytes, draw(*fresh, image, move.x, move.y).bytes);
    }
}

// At 1.5x a move of one frame pixel changes the phase by half a target pixel. Each phase is resampled
// once; the kept ones are found again, and each phase gives a first draw's bytes.
TEST_F(KQMetalResampledCursorTest, EachPhaseIsResampledOnceAndFoundAgain) {
    const auto image = cursorImage(1);
    const double places[][2] = {{20, 30}, {21, 30}, {20, 31}, {21, 31}};
    for (const auto& at : places) {
        EXPECT_EQ(draw(*renderer, image, at[0], at[1]).passes, 2u);
    }
    EXPECT_EQ(renderer->resampledCursor()->keptCount(), 4u);
    for (const auto& at : places) {
        const Drawn again = draw(*renderer, image, at[0] + 2, at[1] + 4);
        EXPECT_EQ(again.passes, 1u);
        auto fresh = newRenderer();
        EXPECT_EQ(again.bytes, draw(*fresh, image, at[0] + 2, at[1] + 4).bytes);
    }
}

// Another image of the same size refills the cursor texture in place; nothing resampled from the old
// one is drawn again.
TEST_F(KQMetalResampledCursorTest, ANewImageOfTheSameSizeIsResampledAnew) {
    draw(*renderer, cursorImage(0), 20, 30);
    const Drawn next = draw(*renderer, cursorImage(2), 22, 30);
    EXPECT_EQ(next.passes, 2u);
    auto fresh = newRenderer();
    EXPECT_EQ(next.bytes, draw(*fresh, cursorImage(2), 22, 30).bytes);
}

// A texture whose filling pass never ran (its command buffer was dropped uncommitted) is not drawn
// from: the next buffer fills a new one.
TEST_F(KQMetalResampledCursorTest, ATextureWhoseFillingNeverRanIsResampledAgain) {
    const auto image = cursorImage(3);
    renderer->updateCursorTextureForImage(image, CGRectMake(20, 30, kSide, kSide), {64, 64});
    {
        auto dropped = device->newCommandQueue()->commandBuffer();
        renderer->drawWithCommandBuffer(dropped, frameTarget());
    }
    const Drawn drawn = draw(*renderer, image, 20, 30);
    EXPECT_EQ(drawn.passes, 2u);
    auto fresh = newRenderer();
    EXPECT_EQ(drawn.bytes, draw(*fresh, image, 20, 30).bytes);
}

// Against the cursor drawn straight from its image, as it was before textures were kept, at both
// phases of each axis and partly outside the target. The two quads' texture coordinates differ in
// their last bits, which could move a colour rounded at a half by one level; on these placements
// (and on the 80 of a wider sweep) they move none.
TEST_F(KQMetalResampledCursorTest, TheKeptTextureGivesTheBytesOfTheCursorDrawnFromItsImage) {
    const auto image = cursorImage(4);
    for (double x : {20.0, 21.0, 3.0, -3.0, 47.0}) {
        for (double y : {30.0, 1.0, 55.0}) {
            SCOPED_TRACE(testing::Message() << "at " << x << ", " << y);
            const Drawn kept = draw(*renderer, image, x, y);
            auto direct = frameTarget();
            auto commandBuffer = device->newCommandQueue()->commandBuffer();
            pipelines->cursorRenderPipelineWithBlendingEnabled(true)->drawWithDevice(
                device, quads->vertexBufferWithInnerFrame(CGRectMake(x, y, kSide, kSide), {64, 64}),
                commandBuffer, renderer->cursorTexture()->rawTexture(), direct);
            commandBuffer->commit();
            std::vector<std::uint8_t> bytes(kTarget * kTarget * 4);
            ASSERT_TRUE(
                direct->getBytes(bytes.data(), kTarget * 4, MTLRegionMake2D(0, 0, kTarget, kTarget), 0));
            EXPECT_EQ(kept.bytes, bytes);
        }
    }
}

// Out of memory for a kept texture, the cursor is drawn from its image, with the same bytes, and the
// device is not asked again until the image changes.
TEST_F(KQMetalResampledCursorTest, WithoutMemoryForAKeptTextureTheCursorIsDrawnFromItsImage) {
    KQTestFaults faults(device);
    const auto image = cursorImage(5);
    const Drawn expected = draw(*newRenderer(), image, 21, 30);
    renderer->updateCursorTextureForImage(image, CGRectMake(21, 30, kSide, kSide), {64, 64});
    auto target = frameTarget();
    // Room for quads, not for a 25 x 24 texture.
    faults.setMemoryBudget(faults.memoryInUse() + 1024);
    const auto drawOnly = [&] {
        const MTLDeviceCounters before = device->counters();
        auto commandBuffer = device->newCommandQueue()->commandBuffer();
        renderer->drawWithCommandBuffer(commandBuffer, target);
        commandBuffer->commit();
        return device->counters().passesExecuted - before.passesExecuted;
    };
    EXPECT_EQ(drawOnly(), 1u);
    std::vector<std::uint8_t> bytes(kTarget * kTarget * 4);
    ASSERT_TRUE(target->getBytes(bytes.data(), kTarget * 4, MTLRegionMake2D(0, 0, kTarget, kTarget), 0));
    EXPECT_EQ(bytes, expected.bytes);

    const NSUInteger refusals = device->counters().refusedCalls;
    for (double x : {20.0, 22.0, 23.0}) {
        renderer->updateCursorTextureForImage(image, CGRectMake(x, 30, kSide, kSide), {64, 64});
        EXPECT_EQ(drawOnly(), 1u);
    }
    EXPECT_EQ(device->counters().refusedCalls, refusals);
    EXPECT_EQ(renderer->resampledCursor()->keptCount(), 0u);

    // With memory again, a new image is resampled.
    faults.setMemoryBudget(0);
    EXPECT_EQ(draw(*renderer, cursorImage(6), 21, 30).passes, 2u);
}

// Once its filling has run, a kept texture says which part of it is not clear: at 2x, where texels are
// repeated, exactly the block's pixels. Draws blend only that part, with the bytes a first draw of
// the whole texture gives, and a texture clear throughout is not blended at all.
TEST_F(KQMetalResampledCursorTest, OnlyThePartOfAKeptTextureThatIsNotClearIsBlended) {
    const KeptBlock kept = keptBlock();
    ASSERT_TRUE(kept.resampled && kept.placement);
    const auto& [resampled, source, placement] = kept;
    KQMetalResampledCursor::Visible visible;
    auto commandBuffer = device->newCommandQueue()->commandBuffer();
    ASSERT_TRUE(resampled->textureFor(commandBuffer, source, 1, *placement, &visible));
    EXPECT_EQ(visible, (KQMetalResampledCursor::Visible{0, 0, 32, 32})) << "not filled yet: all of it";
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    ASSERT_TRUE(
        resampled->textureFor(device->newCommandQueue()->commandBuffer(), source, 1, *placement, &visible));
    EXPECT_EQ(visible, (KQMetalResampledCursor::Visible{6, 4, 18, 14}));

    // At 1.5x the filter spreads the block a little; the part blended still gives a first draw's bytes.
    const auto image = blockImage();
    draw(*renderer, image, 20, 30);
    for (double x : {22.0, -4.0}) {
        SCOPED_TRACE(testing::Message() << "at " << x);
        const Drawn again = draw(*renderer, image, x, 30);
        EXPECT_EQ(again.passes, 1u);
        EXPECT_EQ(again.bytes, draw(*newRenderer(), image, x, 30).bytes);
    }

    const auto clear = blockImage(true);
    EXPECT_EQ(draw(*renderer, clear, 20, 30).passes, 2u) << "resampled, then blended whole";
    const Drawn nothing = draw(*renderer, clear, 22, 30);
    EXPECT_EQ(nothing.passes, 0u);
    EXPECT_EQ(nothing.bytes, draw(*newRenderer(), clear, 22, 30).bytes);
}

TEST(KQMetalResampledCursorPlacement, IsWholePixelsAroundTheQuadAtItsPhaseAndNoneWhereACopyWouldDo) {
    // 16 x 16 at (21, 30) in a 64 x 64 frame drawn into 96 x 96: columns from 31.5, the top 27 rows
    // down, 24 pixels each way.
    const auto placement =
        KQMetalResampledCursor::placementFor(CGRectMake(21, 30, 16, 16), {64, 64}, 16, 16, 96, 96);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->column, 31);
    EXPECT_EQ(placement->row, 27);
    EXPECT_EQ(placement->width, 25u);
    EXPECT_EQ(placement->height, 24u);
    EXPECT_TRUE(CGRectEqualToRect(placement->innerFrame, CGRectMake(0.5, 0, 24, 24)));

    struct Case {
        const char* name;
        CGRect frame;
        CGSize frameSize;
        NSUInteger target;
    } none[] = {
        {"drawn 1:1", CGRectMake(3, 4, 16, 16), {96, 96}, 96},
        {"a mirrored frame", CGRectMake(3, 4, 16, 16), {-64, 64}, 96},
        {"no frame", CGRectMake(3, 4, 16, 16), {0, 0}, 96},
        {"NaN", CGRectMake(NAN, 4, 16, 16), {64, 64}, 96},
        {"outside the target", CGRectMake(70, 4, 16, 16), {64, 64}, 96},
        {"larger than kept textures go", CGRectMake(0, 0, 16, 16), {1, 1}, 96},
    };
    for (const Case& c : none) {
        EXPECT_FALSE(KQMetalResampledCursor::placementFor(c.frame, c.frameSize, 16, 16, c.target, c.target))
            << c.name;
    }
}

} // namespace

// Without memory to read a filled texture back, the texture is blended whole, as before it was read:
// the same bytes as a first draw, which blends all of it.
TEST_F(KQMetalResampledCursorTest, WithoutMemoryToReadAKeptTextureBackItIsBlendedWholeWithTheSameBytes) {
    const KeptBlock kept = keptBlock();
    ASSERT_TRUE(kept.resampled && kept.placement);
    const auto& [resampled, source, placement] = kept;
    KQMetalResampledCursor::Visible visible;
    auto commandBuffer = device->newCommandQueue()->commandBuffer();
    ASSERT_TRUE(resampled->textureFor(commandBuffer, source, 1, *placement, &visible));
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    const NSUInteger announced = NSAllocationsAnnouncedForTesting();
    NSFailAllocationForTesting(1);
    ASSERT_TRUE(
        resampled->textureFor(device->newCommandQueue()->commandBuffer(), source, 1, *placement, &visible));
    NSFailAllocationForTesting(0);
    EXPECT_EQ(NSAllocationsAnnouncedForTesting() - announced, 1u) << "the read-back was not announced";
    EXPECT_EQ(visible, (KQMetalResampledCursor::Visible{0, 0, 32, 32}));

    // Through the renderer at 1.5x: the draw that would read the texture back blends it whole.
    const auto image = blockImage();
    draw(*renderer, image, 20, 30);
    NSFailAllocationForTesting(1);
    const Drawn whole = draw(*renderer, image, 22, 30);
    NSFailAllocationForTesting(0);
    EXPECT_EQ(whole.passes, 1u) << "the kept texture was not used";
    EXPECT_EQ(whole.bytes, draw(*newRenderer(), image, 22, 30).bytes);
}

// The cursor's quads are rewritten in place as it moves, but never one a command buffer still holds:
// a buffer encoded before a move and committed after it draws the cursor where it was, both for the
// kept texture's quad (a 64 x 64 frame at 1.5x) and for the cursor's own (a 96 x 96 frame, 1:1).
TEST_F(KQMetalResampledCursorTest, ABufferEncodedBeforeAMoveAndCommittedAfterDrawsTheCursorWhereItWas) {
    const auto image = cursorImage(3);
    for (double side : {64.0, 96.0}) {
        SCOPED_TRACE(testing::Message() << "in a frame of " << side);
        const auto encode = [&](KQMetalCursorRenderer& r, double x) {
            r.updateCursorTextureForImage(image, CGRectMake(x, 30, kSide, kSide), {side, side});
            auto target = frameTarget();
            auto commandBuffer = device->newCommandQueue()->commandBuffer();
            r.drawWithCommandBuffer(commandBuffer, target);
            return std::pair{commandBuffer, target};
        };
        const auto bytesOf = [](const std::shared_ptr<MTLTexture>& target) {
            std::vector<std::uint8_t> bytes(kTarget * kTarget * 4);
            EXPECT_TRUE(
                target->getBytes(bytes.data(), kTarget * 4, MTLRegionMake2D(0, 0, kTarget, kTarget), 0));
            return bytes;
        };
        const auto firstDraw = [&](double x) {
            auto fresh = newRenderer();
            auto [commandBuffer, target] = encode(*fresh, x);
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
            return bytesOf(target);
        };
        auto r = newRenderer();
        for (double x : {20.0, 24.0, 20.0}) { // filled, read back, every kept quad made
            auto [commandBuffer, target] = encode(*r, x);
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
        }
        auto [before, beforeTarget] = encode(*r, 22);
        auto [after, afterTarget] = encode(*r, 26);
        after->commit();
        before->commit();
        EXPECT_EQ(bytesOf(beforeTarget), firstDraw(22)) << "a quad in flight was rewritten";
        EXPECT_EQ(bytesOf(afterTarget), firstDraw(26));

        // Once nothing holds them, moves rewrite the kept quads instead of making buffers.
        const NSUInteger made = device->counters().buffersMade;
        std::vector<std::pair<double, std::vector<std::uint8_t>>> drawn;
        for (double x : {20.0, 24.0, 28.0}) {
            auto [commandBuffer, target] = encode(*r, x);
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
            drawn.emplace_back(x, bytesOf(target));
        }
        EXPECT_EQ(device->counters().buffersMade, made) << "a move made a buffer";
        for (const auto& [x, bytes] : drawn) {
            EXPECT_EQ(bytes, firstDraw(x)) << "at " << x;
        }
    }
}
