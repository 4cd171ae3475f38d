// The frame renderer's updates: the frame texture made, copied into and kept, between the host's
// lock and unlock, whatever the host's buffer and rectangle say.

#include "KQDrawing/Metal/KQMetalRenderer.h"

#include "KQDrawing/Metal/KQMetalRendererFixture.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace KQRendererTesting;

TEST_F(KQMetalRendererTest, StartsWithNothing) {
    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(renderer->textureSize().width, 0.0);
    EXPECT_EQ(renderer->textureSize().height, 0.0);
    EXPECT_EQ(renderer->renderPipeline(), nullptr);
    EXPECT_EQ(renderer->backingScaleFactor(), 0.0);
    EXPECT_EQ(renderer->device(), device);
}

TEST_F(KQMetalRendererTest, FirstUpdateMakesTheTextureFromTheWholeBuffer) {
    HostBuffer buffer(640, 480, 640 * 4, 1);

    update(CGRectMake(0, 0, 640, 480), buffer);

    ASSERT_TRUE(renderer->hasValidTexture());
    const auto& raw = renderer->texture()->rawTexture();
    EXPECT_EQ(raw->width(), 640u);
    EXPECT_EQ(raw->height(), 480u);
    EXPECT_EQ(raw->pixelFormat(), MTLPixelFormatBGRA8Unorm);
    EXPECT_EQ(renderer->textureSize().width, 640.0);
    EXPECT_EQ(renderer->textureSize().height, 480.0);
    ASSERT_TRUE(renderer->texture()->vertexBuffer());
    EXPECT_EQ(renderer->texture()->vertexBuffer()->length(), 64u);
    expectLanded(*raw, buffer, buffer, 0, 0, 0, 0);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);
}

TEST_F(KQMetalRendererTest, EvenAFirstUpdateOfOneRectangleFillsTheWholeTexture) {
    HostBuffer buffer(20, 10, 20 * 4, 1);

    update(CGRectMake(2, 2, 3, 3), buffer);

    ASSERT_TRUE(renderer->hasValidTexture());
    expectLanded(*renderer->texture()->rawTexture(), buffer, buffer, 0, 0, 0, 0);
}

TEST_F(KQMetalRendererTest, RefusedLockTouchesNothingAndIsNotUnlocked) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    granted = false;
    update(CGRectMake(0, 0, 20, 10), buffer);
    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(device->counters().texturesMade, 0u);

    granted = true;
    update(CGRectMake(0, 0, 20, 10), buffer);
    auto texture = renderer->texture();
    HostBuffer changed(20, 10, 20 * 4, 99);
    granted = false;
    update(CGRectMake(0, 0, 20, 10), changed);
    // And with a new size: no texture is remade either.
    update(CGRectMake(0, 0, 4, 4), changed.bytes.data(), CGSizeMake(4, 4), 16);

    EXPECT_EQ(renderer->texture(), texture);
    expectLanded(*texture->rawTexture(), buffer, buffer, 0, 0, 0, 0);
    EXPECT_EQ(locks, 4);
    EXPECT_EQ(unlocks, 1);
}

TEST_F(KQMetalRendererTest, SameSizeCopiesOnlyTheRectangleFromTheHostsRows) {
    // 100 pixels a row, so pixel (3, 2) starts at byte 2 × 400 + 3 × 4 = 812.
    HostBuffer first(100, 10, 400, 1);
    update(CGRectMake(0, 0, 100, 10), first);
    auto texture = renderer->texture();
    MTLDeviceCounters before = device->counters();

    HostBuffer second(100, 10, 400, 77);
    update(CGRectMake(3, 2, 5, 4), second);

    EXPECT_EQ(renderer->texture(), texture);
    EXPECT_EQ(device->counters().texturesMade, before.texturesMade);
    EXPECT_EQ(device->counters().buffersMade, before.buffersMade);
    EXPECT_EQ(device->counters().refusedCalls, 0u);
    expectLanded(*texture->rawTexture(), first, second, 3, 2, 5, 4);
    EXPECT_EQ(unlocks, 2);
}

TEST_F(KQMetalRendererTest, PaddedRowsLandAtTheHostsRowDistance) {
    // Rows 24 pixels apart of which 17 are the image: the padding must never show.
    HostBuffer first(17, 9, 24 * 4, 1);
    update(CGRectMake(0, 0, 17, 9), first);
    HostBuffer second(17, 9, 24 * 4, 50);
    // Down to the last pixel of the last row, which ends the allocation.
    update(CGRectMake(10, 5, 7, 4), second);

    expectLanded(*renderer->texture()->rawTexture(), first, second, 10, 5, 7, 4);
}

TEST_F(KQMetalRendererTest, FractionalBufferSizeRemakesTheTextureOnEveryUpdate) {
    HostBuffer buffer(641, 480, 641 * 4, 1);
    const CGSize size = CGSizeMake(640.5, 480);

    update(CGRectMake(0, 0, 640, 480), buffer.bytes.data(), size, buffer.bytesPerRow);
    ASSERT_TRUE(renderer->hasValidTexture());
    EXPECT_EQ(renderer->textureSize().width, 640.0);
    EXPECT_EQ(renderer->textureSize().height, 480.0);
    auto texture = renderer->texture();

    update(CGRectMake(0, 0, 10, 10), buffer.bytes.data(), size, buffer.bytesPerRow);
    EXPECT_NE(renderer->texture(), texture);
    EXPECT_EQ(device->counters().texturesMade, 2u);
}

TEST_F(KQMetalRendererTest, EmptyBufferSizeMakesNoTexture) {
    std::uint8_t pixel[4] = {};
    update(CGRectMake(0, 0, 0, 0), pixel, CGSizeMake(0, 0), 0);

    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(device->counters().texturesMade, 0u);
    EXPECT_EQ(unlocks, 1);
}

TEST_F(KQMetalRendererTest, NullBufferDropsTheTextureOnANewSizeAndKeepsItOnTheSame) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    auto texture = renderer->texture();

    update(CGRectMake(0, 0, 20, 10), nullptr, buffer.size(), buffer.bytesPerRow);
    EXPECT_EQ(renderer->texture(), texture);
    expectLanded(*texture->rawTexture(), buffer, buffer, 0, 0, 0, 0);

    update(CGRectMake(0, 0, 30, 10), nullptr, CGSizeMake(30, 10), 30 * 4);
    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(renderer->textureSize().width, 0.0);
    EXPECT_EQ(renderer->textureSize().height, 0.0);
    EXPECT_EQ(unlocks, 3);
}

// Sizes that have no texture: none is made, none is uploaded to, and the next update tries again.
TEST_F(KQMetalRendererTest, SizesThatDoNotConvertMakeNoTexture) {
    HostBuffer buffer(8, 8, 8 * 4, 1);
    for (CGSize size :
         {CGSizeMake(-8, 8), CGSizeMake(8, -8), CGSizeMake(kNaN, 8), CGSizeMake(8, kNaN), CGSizeMake(kInf, 8),
          CGSizeMake(8, kInf), CGSizeMake(0.5, 8), CGSizeMake(1e300, 1e300)}) {
        update(CGRectMake(0, 0, 8, 8), buffer.bytes.data(), size, buffer.bytesPerRow);
        EXPECT_FALSE(renderer->hasValidTexture()) << size.width << " × " << size.height;
    }
    // Above the device's limit on one side, with a buffer that holds it.
    std::vector<std::uint8_t> wide(16385 * 4);
    update(CGRectMake(0, 0, 16385, 1), wide.data(), CGSizeMake(16385, 1), 16385 * 4);
    EXPECT_FALSE(renderer->hasValidTexture());

    EXPECT_EQ(device->counters().texturesMade, 0u);
    EXPECT_EQ(unlocks, 9);

    update(CGRectMake(0, 0, 8, 8), buffer);
    EXPECT_TRUE(renderer->hasValidTexture());
}

// Only 32-bit pixels are read: any other depth would read past the rectangle's rows and, in the buffer's last
// rows, past the buffer. The update is refused whole and the last frame stays.
TEST_F(KQMetalRendererTest, OtherPixelDepthsAreRefusedAndKeepTheLastFrame) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    auto texture = renderer->texture();
    HostBuffer changed(20, 10, 20 * 4, 99);

    for (NSUInteger bitsPerPixel : {0u, 8u, 16u, 24u, 31u, 33u, 64u}) {
        update(CGRectMake(0, 0, 20, 10), changed, bitsPerPixel);
        update(CGRectMake(0, 0, 10, 10), changed.bytes.data(), CGSizeMake(10, 10), 20 * 4, bitsPerPixel);
    }

    EXPECT_EQ(renderer->texture(), texture);
    expectLanded(*texture->rawTexture(), buffer, buffer, 0, 0, 0, 0);
    EXPECT_EQ(locks, 15);
    EXPECT_EQ(unlocks, 15);
}

// Rows claimed so far apart that a later one would lie past any address: no host memory can hold
// them, so nothing is read, neither for a new texture nor for a rectangle of the present one.
TEST_F(KQMetalRendererTest, RowsThatCannotLieInMemoryAreRefusedAndKeepTheLastFrame) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    auto texture = renderer->texture();
    HostBuffer changed(20, 10, 20 * 4, 99);

    for (NSUInteger bytesPerRow : {NSUInteger{1} << 63, NSUInteger{1} << 62, ~NSUInteger{0}}) {
        update(CGRectMake(0, 2, 20, 1), changed.bytes.data(), CGSizeMake(20, 10), bytesPerRow);
        update(CGRectMake(0, 0, 8, 8), changed.bytes.data(), CGSizeMake(8, 8), bytesPerRow);
    }

    EXPECT_EQ(renderer->texture(), texture);
    expectLanded(*texture->rawTexture(), buffer, buffer, 0, 0, 0, 0);
    EXPECT_EQ(unlocks, 7);
}

// The accepting side of the same rule: only the rows an update reads must lie in memory, so one row
// may have any stride, and rows may reach up to the last address a pointer can form, not one past it.
TEST_F(KQMetalRendererTest, RowsThatReachUpToTheEndOfTheAddressSpaceAreCopied) {
    constexpr auto kLimit = static_cast<NSUInteger>(PTRDIFF_MAX);
    for (NSUInteger bytesPerRow : {~NSUInteger{0}, kLimit, NSUInteger{1} << 62}) {
        SCOPED_TRACE(bytesPerRow);
        HostBuffer row(20, 1, 20 * 4, static_cast<std::uint8_t>(bytesPerRow >> 56));
        update(CGRectMake(0, 0, 20, 1), row.bytes.data(), row.size(), bytesPerRow);
        ASSERT_TRUE(renderer->hasValidTexture());
        expectLanded(*renderer->texture()->rawTexture(), row, row, 0, 0, 0, 0);
        renderer->reset();
    }

    // Two rows whose span, one stride and a row of 80 bytes, ends exactly at the limit: the rectangle
    // of the first row is copied. A byte further and the update is refused.
    HostBuffer first(20, 2, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 2), first);
    HostBuffer second(20, 2, 20 * 4, 99);
    update(CGRectMake(0, 0, 20, 1), second.bytes.data(), second.size(), kLimit - 20 * 4);
    expectLanded(*renderer->texture()->rawTexture(), first, second, 0, 0, 20, 1);
    HostBuffer third(20, 2, 20 * 4, 150);
    update(CGRectMake(0, 0, 20, 1), third.bytes.data(), third.size(), kLimit - 20 * 4 + 1);
    expectLanded(*renderer->texture()->rawTexture(), first, second, 0, 0, 20, 1);
    EXPECT_EQ(unlocks, locks);
}

// A new width, or a new height alone, makes a new texture from the whole buffer, whatever rectangle
// the update names.
TEST_F(KQMetalRendererTest, ANewWidthOrANewHeightAloneRemakesTheTextureFromTheWholeBuffer) {
    struct Case {
        const char* name;
        NSUInteger width;
        NSUInteger height;
    };
    for (const Case& c : {Case{"width alone", 30, 10}, Case{"height alone", 20, 14}}) {
        SCOPED_TRACE(c.name);
        HostBuffer first(20, 10, 20 * 4, 1);
        update(CGRectMake(0, 0, 20, 10), first);
        const auto earlier = renderer->texture();
        HostBuffer resized(c.width, c.height, c.width * 4, 60);
        update(CGRectMake(2, 2, 1, 1), resized);
        ASSERT_NE(renderer->texture(), earlier);
        const MTLTexture& texture = *renderer->texture()->rawTexture();
        EXPECT_EQ(texture.width(), c.width);
        EXPECT_EQ(texture.height(), c.height);
        expectLanded(texture, resized, resized, 0, 0, 0, 0);
    }
}

TEST_F(KQMetalRendererTest, MissingCallbacksLeaveTheUpdateUndone) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    renderer->updateTextureInFrame(CGRectMake(0, 0, 20, 10), buffer.bytes.data(), buffer.size(), 80, 32,
                                   nullptr, [this] { ++unlocks; });
    renderer->updateTextureInFrame(
        CGRectMake(0, 0, 20, 10), buffer.bytes.data(), buffer.size(), 80, 32, [this] { return ++locks > 0; },
        nullptr);

    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(unlocks, 0);
}

struct OutsideCase {
    const char* name;
    CGRect frame;
    // The part of the 20 × 10 buffer that must land; width 0 for nothing.
    NSUInteger x, y, width, height;
    // Fields so large that limiting them to the buffer may also give nothing at all; either way no
    // other pixel changes.
    bool orNothing = false;
};

void PrintTo(const OutsideCase& c, std::ostream* os) {
    *os << c.name;
}

class KQMetalRendererOutside : public KQMetalRendererTest, public testing::WithParamInterface<OutsideCase> {};

TEST_P(KQMetalRendererOutside, OnlyPixelsInsideTheBufferLand) {
    const OutsideCase& c = GetParam();
    // Rows padded to 23 pixels: a rectangle reaching past the image would read the padding, and past the last
    // row, memory the buffer does not own.
    HostBuffer first(20, 10, 23 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), first);
    HostBuffer second(20, 10, 23 * 4, 120);

    update(c.frame, second);

    ASSERT_TRUE(renderer->hasValidTexture());
    const MTLTexture& texture = *renderer->texture()->rawTexture();
    std::string mismatch = landingMismatch(texture, first, second, c.x, c.y, c.width, c.height);
    if (c.orNothing && !mismatch.empty()) {
        mismatch = landingMismatch(texture, first, second, 0, 0, 0, 0);
    }
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(unlocks, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, KQMetalRendererOutside,
    testing::Values(OutsideCase{"inside", CGRectMake(4, 3, 5, 2), 4, 3, 5, 2},
                    OutsideCase{"pastTheRightAndBottom", CGRectMake(15, 6, 10, 10), 15, 6, 5, 4},
                    OutsideCase{"negativeOrigin", CGRectMake(-5, -3, 10, 6), 0, 0, 5, 3},
                    OutsideCase{"coveringEverything", CGRectMake(-100, -100, 500, 500), 0, 0, 20, 10},
                    OutsideCase{"whollyRight", CGRectMake(25, 0, 5, 5), 0, 0, 0, 0},
                    OutsideCase{"whollyBelow", CGRectMake(0, 10, 5, 5), 0, 0, 0, 0},
                    OutsideCase{"whollyLeft", CGRectMake(-10, 0, 5, 5), 0, 0, 0, 0},
                    OutsideCase{"negativeWidth", CGRectMake(8, 2, -3, 2), 5, 2, 3, 2},
                    OutsideCase{"empty", CGRectMake(3, 3, 0, 4), 0, 0, 0, 0},
                    OutsideCase{"nanX", CGRectMake(kNaN, 0, 5, 5), 0, 0, 0, 0},
                    OutsideCase{"nanHeight", CGRectMake(0, 0, 5, kNaN), 0, 0, 0, 0},
                    OutsideCase{"hugeExtent", CGRectMake(2, 1, 1e300, 1e300), 2, 1, 18, 9, true},
                    OutsideCase{"hugeOrigin", CGRectMake(1e300, 1e300, 5, 5), 0, 0, 0, 0},
                    OutsideCase{"infiniteExtent", CGRectMake(0, 0, kInf, kInf), 0, 0, 20, 10, true},
                    OutsideCase{"null", CGRectNull, 0, 0, 0, 0},
                    OutsideCase{"infinite", CGRectInfinite, 0, 0, 20, 10, true}),
    [](const testing::TestParamInfo<OutsideCase>& info) { return info.param.name; });

} // namespace
