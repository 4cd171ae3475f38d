#include "KQDrawing/Metal/KQMetalRenderer.h"

#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQRenderPipelineStretchBlt.h"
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A host buffer of distinct pixels, allocated to exactly the bytes the system may read: (height − 1) ×
// bytesPerRow + width × 4. Any read past its last pixel is a heap overflow.
struct HostBuffer {
    NSUInteger width;
    NSUInteger height;
    NSUInteger bytesPerRow;
    std::vector<std::uint8_t> bytes;

    HostBuffer(NSUInteger w, NSUInteger h, NSUInteger rowBytes, std::uint8_t seed)
        : width(w), height(h), bytesPerRow(rowBytes), bytes((h - 1) * rowBytes + w * 4, 0xEE) {
        fill(seed);
    }

    void fill(std::uint8_t seed) {
        for (NSUInteger y = 0; y < height; ++y) {
            for (NSUInteger x = 0; x < width * 4; ++x) {
                bytes[y * bytesPerRow + x] = static_cast<std::uint8_t>(seed + y * 7 + x * 3);
            }
        }
    }
    const std::uint8_t* pixel(NSUInteger x, NSUInteger y) const { return &bytes[y * bytesPerRow + x * 4]; }
    CGSize size() const { return CGSizeMake(static_cast<double>(width), static_cast<double>(height)); }
};

std::vector<std::uint8_t> readPixels(const MTLTexture& texture) {
    std::vector<std::uint8_t> pixels(texture.width() * texture.height() * 4);
    EXPECT_TRUE(texture.getBytes(pixels.data(), texture.width() * 4,
                                 MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0));
    return pixels;
}

// Compares each texture pixel with the buffer it should have come from: `fresh` inside the rectangle
// that landed, `old` everywhere else. Empty when all match, else the first mismatches.
std::string landingMismatch(const MTLTexture& texture, const HostBuffer& old, const HostBuffer& fresh,
                            NSUInteger x0, NSUInteger y0, NSUInteger width, NSUInteger height) {
    auto pixels = readPixels(texture);
    std::ostringstream mismatches;
    int count = 0;
    for (NSUInteger y = 0; y < texture.height(); ++y) {
        for (NSUInteger x = 0; x < texture.width(); ++x) {
            bool inside = x >= x0 && x < x0 + width && y >= y0 && y < y0 + height;
            const HostBuffer& source = inside ? fresh : old;
            if (std::memcmp(&pixels[(y * texture.width() + x) * 4], source.pixel(x, y), 4) != 0 &&
                ++count <= 5) {
                mismatches << "pixel " << x << ", " << y << " should come from the "
                           << (inside ? "new" : "old") << " buffer; ";
            }
        }
    }
    return mismatches.str();
}

void expectLanded(const MTLTexture& texture, const HostBuffer& old, const HostBuffer& fresh, NSUInteger x0,
                  NSUInteger y0, NSUInteger width, NSUInteger height) {
    EXPECT_EQ(landingMismatch(texture, old, fresh, x0, y0, width, height), "");
}

// The shader library from the library's own resources, found the way a host's copy finds it.
std::shared_ptr<MTLLibrary> shaderLibrary(const std::shared_ptr<MTLDevice>& device) {
    // A class of the drawing library, whose bundle holds the library's resources wherever it is linked.
    auto bundle = NSBundle::bundleForClass(typeid(KQMetalTexture));
    auto path = bundle ? bundle->pathForResource("default", "metallib") : std::nullopt;
    return path ? device->newLibraryWithFile(*path, nullptr) : nullptr;
}

class KQMetalRendererTest : public testing::Test {
protected:
    void SetUp() override {
        library = shaderLibrary(device);
        ASSERT_TRUE(library) << "the shader library is built beside libKQDrawing.so";
        renderer = KQMetalRenderer::create(device, KQVertexBufferFactory::create(device),
                                           KQRenderPipelineFactory::create(device, library));
    }

    // An update with callbacks that count their calls; the lock answers `granted`.
    void update(CGRect frame, const void* buffer, CGSize bufferSize, NSUInteger bytesPerRow,
                NSUInteger bitsPerPixel = 32) {
        renderer->updateTextureInFrame(
            frame, buffer, bufferSize, bytesPerRow, bitsPerPixel,
            [this] {
                ++locks;
                return granted;
            },
            [this] { ++unlocks; });
    }
    void update(CGRect frame, const HostBuffer& buffer, NSUInteger bitsPerPixel = 32) {
        update(frame, buffer.bytes.data(), buffer.size(), buffer.bytesPerRow, bitsPerPixel);
    }

    std::shared_ptr<MTLTexture> newTarget(NSUInteger width, NSUInteger height) {
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                                   width, height, false);
        descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
        return device->newTextureWithDescriptor(descriptor);
    }
    bool draw(double factor) {
        auto commandBuffer = queue->commandBuffer();
        if (!defaultTarget) {
            defaultTarget = newTarget(32, 16);
        }
        bool drew = renderer->drawWithCommandBuffer(commandBuffer, defaultTarget, factor);
        commandBuffer->commit();
        return drew;
    }

    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
    std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<KQMetalRenderer> renderer;
    // Made by the first draw, so that the device's counts before it are the renderer's alone.
    std::shared_ptr<MTLTexture> defaultTarget;
    bool granted = true;
    int locks = 0;
    int unlocks = 0;
};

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

TEST_F(KQMetalRendererTest, DrawWithoutAFrameDrawsNothing) {
    EXPECT_FALSE(draw(2.0));
    EXPECT_EQ(renderer->backingScaleFactor(), 0.0);
    EXPECT_EQ(renderer->renderPipeline(), nullptr);

    // A texture without its quad is no frame either.
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    renderer->texture()->setVertexBuffer(nullptr);
    EXPECT_FALSE(draw(2.0));
    EXPECT_EQ(renderer->backingScaleFactor(), 0.0);
    EXPECT_EQ(device->counters().passesEncoded, 0u);
}

TEST_F(KQMetalRendererTest, DrawsTheFrameThroughThePipelineOfTheFactor) {
    HostBuffer buffer(32, 16, 32 * 4, 1);
    update(CGRectMake(0, 0, 32, 16), buffer);

    EXPECT_TRUE(draw(2.0));
    EXPECT_NE(std::dynamic_pointer_cast<KQRenderPipelineSharpen>(renderer->renderPipeline()), nullptr);
    EXPECT_EQ(renderer->backingScaleFactor(), 2.0);
    EXPECT_EQ(device->counters().passesExecuted, 1u);
    // Equal sizes come through exactly.
    expectLanded(*defaultTarget, buffer, buffer, 0, 0, 0, 0);

    EXPECT_TRUE(draw(1.0));
    EXPECT_NE(std::dynamic_pointer_cast<KQRenderPipelineStretchBlt>(renderer->renderPipeline()), nullptr);
    EXPECT_EQ(device->counters().passesExecuted, 4u);
}

TEST_F(KQMetalRendererTest, FirstDrawAtFactorZeroMakesNoPipeline) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);

    EXPECT_TRUE(draw(0.0));
    EXPECT_EQ(renderer->renderPipeline(), nullptr);
    EXPECT_EQ(device->counters().passesEncoded, 0u);
}

TEST_F(KQMetalRendererTest, APipelineThatCannotBeMadeIsNotRetriedUntilTheFactorMoves) {
    // Without its shader library the factory makes no pipeline; each attempt compiles and reports.
    KQScopedRecordingHandler handler;
    renderer = KQMetalRenderer::create(device, KQVertexBufferFactory::create(device),
                                       KQRenderPipelineFactory::create(device, nullptr));
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);

    EXPECT_TRUE(draw(2.0));
    EXPECT_EQ(renderer->renderPipeline(), nullptr);
    EXPECT_EQ(renderer->backingScaleFactor(), 2.0);
    const size_t reportsAfterFirst = handler.reports().size();
    EXPECT_GT(reportsAfterFirst, 0u);

    // The same factor again: no new attempt, nothing encoded, still a frame.
    EXPECT_TRUE(draw(2.0));
    EXPECT_EQ(handler.reports().size(), reportsAfterFirst);
    EXPECT_EQ(device->counters().passesEncoded, 0u);

    // A new factor tries again.
    EXPECT_TRUE(draw(1.0));
    EXPECT_GT(handler.reports().size(), reportsAfterFirst);
    EXPECT_EQ(renderer->backingScaleFactor(), 1.0);
}

struct FactorCase {
    const char* name;
    double first;
    double second;
    bool remade;
};

void PrintTo(const FactorCase& c, std::ostream* os) {
    *os << c.name;
}

class KQMetalRendererFactor : public KQMetalRendererTest, public testing::WithParamInterface<FactorCase> {};

TEST_P(KQMetalRendererFactor, RemakesThePipelineOnlyWhenTheFactorMoves) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    ASSERT_TRUE(draw(GetParam().first));
    auto pipeline = renderer->renderPipeline();
    ASSERT_TRUE(pipeline);
    NSUInteger statesMade = device->counters().pipelineStatesMade;

    EXPECT_TRUE(draw(GetParam().second));

    if (GetParam().remade) {
        EXPECT_NE(renderer->renderPipeline(), pipeline);
        EXPECT_GT(device->counters().pipelineStatesMade, statesMade);
    } else {
        EXPECT_EQ(renderer->renderPipeline(), pipeline);
        EXPECT_EQ(device->counters().pipelineStatesMade, statesMade);
    }
    // The factor the current pipeline was made for; NaN never equals itself.
    double expected = GetParam().remade ? GetParam().second : GetParam().first;
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(renderer->backingScaleFactor()));
    } else {
        EXPECT_EQ(renderer->backingScaleFactor(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, KQMetalRendererFactor,
                         testing::Values(FactorCase{"same", 2.0, 2.0, false},
                                         FactorCase{"down", 2.0, 1.0, true},
                                         // 1.0000000000000002 − 1.0 is exactly DBL_EPSILON.
                                         FactorCase{"byEpsilon", 1.0, 1.0000000000000002, true},
                                         FactorCase{"belowEpsilon", 0.5, 0.5000000000000001, false},
                                         FactorCase{"nanAgain", kNaN, kNaN, true},
                                         FactorCase{"nanThenNumber", kNaN, 2.0, true}),
                         [](const testing::TestParamInfo<FactorCase>& info) { return info.param.name; });

TEST_F(KQMetalRendererTest, ResetDropsTheFrameButKeepsThePipeline) {
    HostBuffer buffer(20, 10, 20 * 4, 1);
    update(CGRectMake(0, 0, 20, 10), buffer);
    ASSERT_TRUE(draw(2.0));
    auto pipeline = renderer->renderPipeline();
    NSUInteger statesMade = device->counters().pipelineStatesMade;

    renderer->reset();
    EXPECT_FALSE(renderer->hasValidTexture());
    EXPECT_EQ(renderer->textureSize().width, 0.0);
    // A draw without a frame neither compares nor stores its factor.
    EXPECT_FALSE(draw(1.0));
    EXPECT_EQ(renderer->renderPipeline(), pipeline);
    EXPECT_EQ(renderer->backingScaleFactor(), 2.0);

    // The next update fills a new texture from the whole buffer, even for a small rectangle.
    update(CGRectMake(0, 0, 1, 1), buffer);
    expectLanded(*renderer->texture()->rawTexture(), buffer, buffer, 0, 0, 0, 0);
    EXPECT_TRUE(draw(2.0));
    EXPECT_EQ(renderer->renderPipeline(), pipeline);
    EXPECT_EQ(device->counters().pipelineStatesMade, statesMade);
}

} // namespace
