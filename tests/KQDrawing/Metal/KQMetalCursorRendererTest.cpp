#include "KQDrawing/Metal/KQMetalCursorRenderer.h"

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSBitmapImageRep.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Pixel = std::array<std::uint8_t, 4>;

std::vector<std::uint8_t> rgbaPattern(std::size_t width, std::size_t height, unsigned seed) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + i / 13);
    }
    return bytes;
}

std::shared_ptr<NSImage> patternImage(std::size_t width, std::size_t height, unsigned seed, CGSize size) {
    const auto bytes = rgbaPattern(width, height, seed);
    return NSImage::imageWithRGBAPixels(bytes.data(), width, height, 0, size);
}

std::shared_ptr<NSImage> patternImage(std::size_t side, unsigned seed) {
    return patternImage(side, side, seed, CGSize{double(side), double(side)});
}

// An image whose one bitmap has the given layout, for the layouts the cursor texture refuses.
std::shared_ptr<NSImage> imageWithLayout(NSInteger wide, NSInteger high, NSInteger bitsPerSample,
                                         NSInteger samples, bool hasAlpha, CGSize size) {
    auto rep = NSBitmapImageRep::create(nullptr, wide, high, bitsPerSample, samples, hasAlpha,
                                        hasAlpha ? NSBitmapFormatAlphaNonpremultiplied : NSBitmapFormat{}, 0);
    auto image = NSImage::create(size);
    image->addRepresentation(rep);
    return image;
}

std::vector<std::uint8_t> pixelsOf(const std::shared_ptr<MTLTexture>& texture) {
    std::vector<std::uint8_t> bytes(texture->width() * texture->height() * 4);
    EXPECT_TRUE(texture->getBytes(bytes.data(), texture->width() * 4,
                                  MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0));
    return bytes;
}

bool sameBytes(const std::shared_ptr<MTLBuffer>& a, const std::shared_ptr<MTLBuffer>& b) {
    return a && b && a->length() == b->length() &&
           std::memcmp(a->contents(), b->contents(), a->length()) == 0;
}

class KQMetalCursorRendererTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device);
        library =
            device->newLibraryWithFile(KQ_BUILD_DIR "/lib/KQDrawing.resources/default.metallib", nullptr);
        ASSERT_TRUE(library);
        vertexBuffers = KQVertexBufferFactory::create(device);
        pipelines = KQRenderPipelineFactory::create(device, library);
        renderer = KQMetalCursorRenderer::create(device, vertexBuffers, pipelines);
        ASSERT_TRUE(renderer);
        ASSERT_TRUE(renderer->renderPipeline());
    }

    void update(const std::shared_ptr<NSImage>& image, CGRect frame = CGRectMake(100, 200, 32, 32),
                CGSize frameSize = CGSize{800, 600}) {
        renderer->updateCursorTextureForImage(image, frame, frameSize);
    }

    void expectEmpty(const char* why) {
        EXPECT_FALSE(renderer->cursorTexture()) << why;
        EXPECT_FALSE(renderer->lastCursorImage()) << why;
        EXPECT_FALSE(renderer->texture()) << why;
    }

    // Marks the cursor texture's first texel, which an upload would overwrite.
    void markTexture() {
        const Pixel marker{1, 2, 3, 4};
        ASSERT_TRUE(renderer->cursorTexture()->rawTexture()->replaceRegion(MTLRegionMake2D(0, 0, 1, 1), 0,
                                                                           marker.data(), 4));
    }
    bool textureStillMarked() { return Pixel{1, 2, 3, 4} == firstTexel(); }
    Pixel firstTexel() {
        const auto bytes = pixelsOf(renderer->cursorTexture()->rawTexture());
        return Pixel{bytes[0], bytes[1], bytes[2], bytes[3]};
    }

    NSUInteger texturesMade() const { return device->counters().texturesMade; }
    NSUInteger passesEncoded() const { return device->counters().passesEncoded; }

    std::shared_ptr<MTLTexture> frameTarget(NSUInteger width, NSUInteger height, Pixel bgra) {
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                                   width, height, false);
        descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
        auto target = device->newTextureWithDescriptor(descriptor);
        std::vector<std::uint8_t> bytes(width * height * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = bgra[i % 4];
        }
        target->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, bytes.data(), width * 4);
        return target;
    }

    // Draws the cursor into the target and runs the pass; answers how many passes were encoded.
    NSUInteger drawInto(const std::shared_ptr<MTLTexture>& target) {
        const NSUInteger before = passesEncoded();
        auto commandBuffer = device->newCommandQueue()->commandBuffer();
        renderer->drawWithCommandBuffer(commandBuffer, target);
        EXPECT_EQ(commandBuffer->status(), MTLCommandBufferStatusNotEnqueued); // the caller commits
        commandBuffer->commit();
        return passesEncoded() - before;
    }

    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<KQVertexBufferFactory> vertexBuffers;
    std::shared_ptr<KQRenderPipelineFactory> pipelines;
    std::shared_ptr<KQMetalCursorRenderer> renderer;
};

TEST_F(KQMetalCursorRendererTest, FirstUpdateUploadsTheImageAndPlacesTheQuad) {
    const auto bytes = rgbaPattern(32, 32, 1);
    auto image = NSImage::imageWithRGBAPixels(bytes.data(), 32, 32, 0, {32, 32});
    update(image);

    auto cursor = renderer->cursorTexture();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(renderer->texture(), cursor);
    EXPECT_EQ(renderer->lastCursorImage(), image);
    EXPECT_EQ(cursor->rawTexture()->pixelFormat(), MTLPixelFormatRGBA8Unorm);
    EXPECT_EQ(cursor->rawTexture()->width(), 32u);
    EXPECT_EQ(cursor->rawTexture()->height(), 32u);
    EXPECT_EQ(pixelsOf(cursor->rawTexture()), bytes);
    EXPECT_TRUE(sameBytes(cursor->vertexBuffer(), vertexBuffers->vertexBufferWithInnerFrame(
                                                      CGRectMake(100, 200, 32, 32), {800, 600})));
}

// Equality is asked before the size: an equal image skips every texture step, even when its size
// could never match a texture (16.5 truncates to 16).
TEST_F(KQMetalCursorRendererTest, EqualImageMovesTheQuadWithoutUpload) {
    for (CGSize size : {CGSize{32, 32}, CGSize{16.5, 16.5}}) {
        SCOPED_TRACE(size.width);
        renderer->reset();
        const auto side = static_cast<std::size_t>(std::ceil(size.width));
        const auto bytes = rgbaPattern(side, side, 2);
        update(NSImage::imageWithRGBAPixels(bytes.data(), side, side, 0, size));
        const auto cursor = renderer->cursorTexture();
        ASSERT_TRUE(cursor);
        const auto raw = cursor->rawTexture();
        const auto firstQuad = cursor->vertexBuffer();
        markTexture();
        const NSUInteger textures = texturesMade();

        auto equal = NSImage::imageWithRGBAPixels(bytes.data(), side, side, 0, size); // another object
        update(equal, CGRectMake(110, 190, 32, 32));

        EXPECT_EQ(renderer->cursorTexture(), cursor);
        EXPECT_EQ(cursor->rawTexture(), raw);
        EXPECT_EQ(texturesMade(), textures);
        EXPECT_TRUE(textureStillMarked()) << "an equal image was uploaded again";
        EXPECT_EQ(renderer->lastCursorImage(), equal);
        EXPECT_NE(cursor->vertexBuffer(), firstQuad);
        EXPECT_TRUE(sameBytes(cursor->vertexBuffer(), vertexBuffers->vertexBufferWithInnerFrame(
                                                          CGRectMake(110, 190, 32, 32), {800, 600})));
    }
}

TEST_F(KQMetalCursorRendererTest, OtherImageOfTheSameSizeRefillsInPlace) {
    update(patternImage(32, 1));
    const auto cursor = renderer->cursorTexture();
    const auto raw = cursor->rawTexture();
    const NSUInteger textures = texturesMade();

    const auto bytes = rgbaPattern(32, 32, 7);
    auto next = NSImage::imageWithRGBAPixels(bytes.data(), 32, 32, 0, {32, 32});
    update(next, CGRectMake(5, 6, 32, 32));

    EXPECT_EQ(renderer->cursorTexture(), cursor);
    EXPECT_EQ(cursor->rawTexture(), raw);
    EXPECT_EQ(texturesMade(), textures);
    EXPECT_EQ(pixelsOf(raw), bytes);
    EXPECT_EQ(renderer->lastCursorImage(), next);
    EXPECT_TRUE(sameBytes(cursor->vertexBuffer(),
                          vertexBuffers->vertexBufferWithInnerFrame(CGRectMake(5, 6, 32, 32), {800, 600})));
}

TEST_F(KQMetalCursorRendererTest, ImageOfAnotherSizeGetsANewTexture) {
    update(patternImage(32, 1));
    const auto small = renderer->cursorTexture();
    const std::weak_ptr<MTLTexture> smallRaw = small->rawTexture();

    update(patternImage(48, 2));
    ASSERT_TRUE(renderer->cursorTexture());
    EXPECT_NE(renderer->cursorTexture(), small);
    EXPECT_EQ(renderer->cursorTexture()->rawTexture()->width(), 48u);

    // A second, different 16.5 × 16.5 image never matches its 16 × 16 texture.
    update(patternImage(17, 17, 3, {16.5, 16.5}));
    const auto first = renderer->cursorTexture();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size().width, 16.0);
    const NSUInteger textures = texturesMade();
    update(patternImage(17, 17, 4, {16.5, 16.5}));
    ASSERT_TRUE(renderer->cursorTexture());
    EXPECT_NE(renderer->cursorTexture(), first);
    EXPECT_EQ(texturesMade(), textures + 1);
}

// Every failed update leaves the renderer empty, whatever it held before, and nothing is drawn.
TEST_F(KQMetalCursorRendererTest, FailedUpdatesLeaveTheRendererEmpty) {
    struct Case {
        const char* name;
        std::shared_ptr<NSImage> image;
    } cases[] = {
        {"null image", nullptr},
        {"zero size", patternImage(4, 4, 1, {0, 0})},
        {"zero width", patternImage(4, 16, 1, {0, 16})},
        {"no bitmap, texture's size", NSImage::create(CGSize{32, 32})},
        {"no bitmap, other size", NSImage::create(CGSize{20, 20})},
        {"wider than the device allows", imageWithLayout(20000, 1, 8, 4, true, {20000, 1})},
    };
    auto target = frameTarget(64, 64, {0, 0, 0, 255});
    for (const Case& c : cases) {
        for (bool loadedBefore : {false, true}) {
            renderer->reset();
            if (loadedBefore) {
                update(patternImage(32, 9));
                ASSERT_TRUE(renderer->cursorTexture());
            }
            update(c.image, CGRectMake(0, 0, 32, 32), {64, 64});
            expectEmpty(c.name);
            EXPECT_EQ(drawInto(target), 0u) << c.name;
        }
    }
}

// The texture takes the bitmap's bytes unconverted, width × 4 bytes from each of height rows; a
// bitmap that cannot give exactly that is refused, as a first image and as a refill.
TEST_F(KQMetalCursorRendererTest, BitmapsOfAnotherLayoutOrTooFewPixelsAreRefused) {
    struct Case {
        const char* name;
        NSInteger wide, high, bitsPerSample, samples;
        bool hasAlpha;
    } cases[] = {
        {"grey", 32, 32, 8, 1, false},
        {"grey and alpha", 32, 32, 8, 2, true},
        {"RGB without alpha", 32, 32, 8, 3, false},
        {"16 bits per sample", 32, 32, 16, 4, true},
        {"fewer rows", 32, 31, 8, 4, true},
        {"shorter rows", 31, 32, 8, 4, true},
        {"half the pixels", 16, 16, 8, 4, true},
    };
    for (const Case& c : cases) {
        auto image = imageWithLayout(c.wide, c.high, c.bitsPerSample, c.samples, c.hasAlpha, {32, 32});
        renderer->reset();
        update(image);
        expectEmpty(c.name);

        update(patternImage(32, 5));
        ASSERT_TRUE(renderer->cursorTexture());
        update(image);
        expectEmpty(c.name);
    }
    // The same layout with enough pixels is taken.
    update(imageWithLayout(32, 32, 8, 4, true, {32, 32}));
    EXPECT_TRUE(renderer->cursorTexture());
}

TEST_F(KQMetalCursorRendererTest, LargerBitmapGivesItsFirstRowsAndColumns) {
    const auto bytes = rgbaPattern(64, 64, 3);
    update(NSImage::imageWithRGBAPixels(bytes.data(), 64, 64, 0, {32, 32}));
    ASSERT_TRUE(renderer->cursorTexture());
    const auto raw = renderer->cursorTexture()->rawTexture();
    ASSERT_EQ(raw->width(), 32u);
    ASSERT_EQ(raw->height(), 32u);
    const auto texels = pixelsOf(raw);
    for (std::size_t row = 0; row < 32; ++row) {
        ASSERT_EQ(0, std::memcmp(texels.data() + row * 32 * 4, bytes.data() + row * 64 * 4, 32 * 4)) << row;
    }
}

// While there is no frame image the cursor is kept but has no quad; the next update with a usable
// frame size makes it drawable without uploading anything.
TEST_F(KQMetalCursorRendererTest, DegenerateFrameSizeKeepsTheCursorUndrawn) {
    auto image = patternImage(32, 4);
    auto target = frameTarget(64, 64, {0, 0, 0, 255});
    update(image, CGRectMake(0, 0, 32, 32), {0, 0});
    ASSERT_TRUE(renderer->cursorTexture());
    EXPECT_FALSE(renderer->cursorTexture()->vertexBuffer());
    EXPECT_EQ(drawInto(target), 0u);

    markTexture();
    const NSUInteger textures = texturesMade();
    update(image, CGRectMake(0, 0, 32, 32), {64, 64});
    EXPECT_TRUE(renderer->cursorTexture()->vertexBuffer());
    EXPECT_TRUE(textureStillMarked());
    EXPECT_EQ(texturesMade(), textures);
    EXPECT_EQ(drawInto(target), 1u);
}

// The kept cursor is placed at its last rectangle in each frame size it is given, without an upload;
// a frame of the size it was placed in leaves its quad alone, and an empty renderer stays empty.
TEST_F(KQMetalCursorRendererTest, TheKeptCursorIsPlacedAgainInEachNewFrameSize) {
    const CGRect place = CGRectMake(10, 20, 32, 32);
    update(patternImage(32, 9), place, {0, 0});
    markTexture();
    const NSUInteger textures = texturesMade();
    for (CGSize size : {CGSize{800, 600}, CGSize{64, 48}}) {
        SCOPED_TRACE(size.width);
        renderer->updateCursorPlacementForTextureSize(size);
        EXPECT_TRUE(sameBytes(renderer->cursorTexture()->vertexBuffer(),
                              vertexBuffers->vertexBufferWithInnerFrame(place, size)));
    }
    const auto quad = renderer->cursorTexture()->vertexBuffer();
    renderer->updateCursorPlacementForTextureSize({64, 48});
    EXPECT_EQ(renderer->cursorTexture()->vertexBuffer(), quad);
    // Gone with the frame: nothing to draw with until a frame of a size comes.
    renderer->updateCursorPlacementForTextureSize({0, 0});
    EXPECT_FALSE(renderer->cursorTexture()->vertexBuffer());
    EXPECT_TRUE(textureStillMarked());
    EXPECT_EQ(texturesMade(), textures);

    renderer->reset();
    renderer->updateCursorPlacementForTextureSize({800, 600});
    expectEmpty("after reset");
}

TEST_F(KQMetalCursorRendererTest, ResetDropsTheCursorUntilTheNextUpdate) {
    auto image = patternImage(32, 6);
    update(image);
    const auto before = renderer->cursorTexture();
    renderer->reset();
    expectEmpty("after reset");

    const NSUInteger textures = texturesMade();
    update(image);
    ASSERT_TRUE(renderer->cursorTexture());
    EXPECT_NE(renderer->cursorTexture(), before);
    EXPECT_EQ(texturesMade(), textures + 1);
    EXPECT_EQ(pixelsOf(renderer->cursorTexture()->rawTexture()), rgbaPattern(32, 32, 6));
}

// The cursor is drawn source-over with straight alpha onto the frame already in the target, where
// its rectangle says (origin bottom-left), and nothing else of the frame changes.
TEST_F(KQMetalCursorRendererTest, CursorIsBlendedOverTheFrame) {
    const Pixel frameBGRA{255, 0, 0, 255}; // blue
    auto target = frameTarget(32, 32, frameBGRA);
    // A uniform half-transparent red cursor: any filter leaves its inside unchanged.
    std::vector<std::uint8_t> cursor(8 * 8 * 4);
    for (std::size_t i = 0; i < cursor.size(); i += 4) {
        cursor[i] = 255;
        cursor[i + 3] = 128;
    }
    update(NSImage::imageWithRGBAPixels(cursor.data(), 8, 8, 0, {8, 8}), CGRectMake(4, 20, 8, 8), {32, 32});
    ASSERT_EQ(drawInto(target), 1u);

    const auto pixels = pixelsOf(target);
    const double a = 128.0 / 255.0;
    const int blendedRed = int(255 * a + 0.5);
    const int blendedBlue = int(255 * (1 - a) + 0.5);
    const int blendedAlpha = int(255 * (a * a + (1 - a)) + 0.5);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::uint8_t* p = pixels.data() + (y * 32 + x) * 4;
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12; // rows counted from the top
            const bool interior = x >= 6 && x < 10 && y >= 6 && y < 10;
            if (!inside) {
                ASSERT_EQ((Pixel{p[0], p[1], p[2], p[3]}), frameBGRA) << x << "," << y;
            } else if (interior) {
                EXPECT_NEAR(p[2], blendedRed, 1) << x << "," << y;
                EXPECT_EQ(p[1], 0) << x << "," << y;
                EXPECT_NEAR(p[0], blendedBlue, 1) << x << "," << y;
                EXPECT_NEAR(p[3], blendedAlpha, 2) << x << "," << y;
            }
        }
    }
}

// Straight alpha keeps the colour of transparent texels. A white cursor whose alpha falls to zero at
// its edge must never darken the frame anywhere: any premultiplication on the way would turn the
// transparent texels black and leave a dark rim.
// What only this layer sees: the host's straight-alpha image, placed by its rectangle (origin
// bottom-left) at 1:1, each texel blended over the frame by its own alpha, with the image's first
// row at the top. A ring of partly transparent texels of a different alpha on each side shows both
// the place and the way up; the frame shows unchanged through the transparent ones, so no darker
// fringe can arise.
TEST_F(KQMetalCursorRendererTest, EachTexelIsBlendedByItsOwnAlphaAtItsPlace) {
    const std::uint8_t grey = 100;
    auto target = frameTarget(32, 32, {grey, grey, grey, 255});
    std::vector<std::uint8_t> cursor(16 * 16 * 4, 255);
    auto alphaAt = [](std::size_t x, std::size_t y) -> std::uint8_t {
        if (x >= 4 && x < 12 && y >= 4 && y < 12) {
            return 255;
        }
        if (x < 3 || x >= 13 || y < 3 || y >= 13) {
            return 0;
        }
        return y == 3 ? 64 : y == 12 ? 32 : x == 3 ? 96 : 160;
    };
    for (std::size_t y = 0; y < 16; ++y) {
        for (std::size_t x = 0; x < 16; ++x) {
            cursor[(y * 16 + x) * 4 + 3] = alphaAt(x, y);
        }
    }
    update(NSImage::imageWithRGBAPixels(cursor.data(), 16, 16, 0, {16, 16}), CGRectMake(8, 4, 16, 16),
           {32, 32});
    ASSERT_EQ(drawInto(target), 1u);

    // The rectangle's top lies 32 - 4 - 16 = 12 rows below the target's top, its left 8 columns in.
    const auto pixels = pixelsOf(target);
    for (std::size_t y = 0; y < 32; ++y) {
        for (std::size_t x = 0; x < 32; ++x) {
            const bool covered = x >= 8 && x < 24 && y >= 12 && y < 28;
            const int alpha = covered ? alphaAt(x - 8, y - 12) : 0;
            const int expected = (255 * alpha + grey * (255 - alpha) + 127) / 255;
            for (int channel = 0; channel < 3; ++channel) {
                ASSERT_NEAR(pixels[(y * 32 + x) * 4 + channel], expected, 1) << "at " << x << ", " << y;
            }
        }
    }
}

TEST_F(KQMetalCursorRendererTest, WithoutPipelineUpdatesWorkAndNothingIsDrawn) {
    auto bare = KQMetalCursorRenderer::create(device, vertexBuffers, nullptr);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->renderPipeline());
    bare->updateCursorTextureForImage(patternImage(8, 1), CGRectMake(0, 0, 8, 8), {32, 32});
    EXPECT_TRUE(bare->cursorTexture());
    renderer = bare;
    EXPECT_EQ(drawInto(frameTarget(32, 32, {0, 0, 0, 255})), 0u);
}

TEST_F(KQMetalCursorRendererTest, FactoryMakesANewRendererWithItsOwnPipelineEachTime) {
    KQMetalCursorRendererFactory factory;
    const NSUInteger states = device->counters().pipelineStatesMade;
    auto first = factory.cursorRendererWithDevice(device, vertexBuffers, pipelines);
    auto second = factory.cursorRendererWithDevice(device, vertexBuffers, pipelines);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->device(), device);
    EXPECT_EQ(first->vertexBufferFactory(), vertexBuffers);
    EXPECT_TRUE(first->renderPipeline());
    EXPECT_NE(first->renderPipeline(), second->renderPipeline());
    // Two states a renderer: the blended pass, and the one that resamples into kept textures.
    EXPECT_EQ(device->counters().pipelineStatesMade, states + 4);

    // Updates compile nothing more.
    first->updateCursorTextureForImage(patternImage(8, 1), CGRectMake(0, 0, 8, 8), {32, 32});
    first->updateCursorTextureForImage(patternImage(9, 1), CGRectMake(0, 0, 9, 9), {32, 32});
    EXPECT_EQ(device->counters().pipelineStatesMade, states + 4);
}

} // namespace
