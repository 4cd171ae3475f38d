// The library's pipelines and its own shaders on every device, against the software device: the
// same bytes for frame passes at 1:1 and integer ratios, within one level elsewhere, whatever the
// frame's fourth bytes hold; the same bytes for the cursor's blend where the cursor is not
// resampled at a fractional ratio, even when its quad covers the whole target.

#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Support/KQTestDevices.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace {

// Screen-like content: flat panels, hard-edged glyph strokes, a gradient and some noise, with
// fourth bytes of every value, as remote servers leave them: the frame is opaque whatever they hold.
std::vector<uint32_t> screen(NSUInteger width, NSUInteger height) {
    std::mt19937 random(7);
    std::vector<uint32_t> pixels(width * height);
    for (NSUInteger y = 0; y < height; ++y) {
        for (NSUInteger x = 0; x < width; ++x) {
            uint32_t p = 0xFFF0F0F0u;
            if ((x / 3 + y / 5) % 4 == 0) {
                p = 0xFF202020u;
            }
            if (y > height / 2) {
                p = 0xFF000000u | static_cast<uint32_t>(x * 255 / width) << 16 |
                    static_cast<uint32_t>(y * 255 / height) << 8 | 0x80u;
            }
            if (x > width * 3 / 4) {
                p = random() | 0xFF000000u;
            }
            pixels[y * width + x] = (p & 0x00FFFFFFu) | static_cast<uint32_t>((x * 37 + y * 11) % 256) << 24;
        }
    }
    return pixels;
}

struct GPU {
    explicit GPU(std::shared_ptr<MTLDevice> d)
        : device(std::move(d)), library(device->newLibraryWithFile(KQTestShaderLibraryPath(), nullptr)),
          factory(KQRenderPipelineFactory::create(device, library)),
          quads(KQVertexBufferFactory::create(device)), queue(device->newCommandQueue()) {}

    std::vector<uint32_t> frame(double factor, const std::vector<uint32_t>& source, NSUInteger sw,
                                NSUInteger sh, NSUInteger tw, NSUInteger th) {
        auto pipeline = factory->renderPipelineWithScalingFactor(factor, false);
        EXPECT_TRUE(pipeline);
        auto target = KQTestTexture(device, tw, th);
        auto commandBuffer = queue->commandBuffer();
        pipeline->drawWithDevice(device, quads->defaultVertexBuffer(), commandBuffer,
                                 KQTestTexture(device, sw, sh, source), target);
        commandBuffer->commit();
        EXPECT_EQ(device->counters().refusedCalls, 0u);
        return KQTestReadPixels(target);
    }

    // The frame drawn whole from `before`, then with only the damage of one changed rectangle from
    // `after` into the same target: what a damage-limited frame of a client gives.
    std::vector<uint32_t> redrawnFrame(double factor, const std::vector<uint32_t>& before,
                                       const std::vector<uint32_t>& after, KQMetalDamage::Rect changed,
                                       NSUInteger sw, NSUInteger sh, NSUInteger tw, NSUInteger th) {
        auto pipeline = factory->renderPipelineWithScalingFactor(factor, false);
        EXPECT_TRUE(pipeline);
        auto source = KQTestTexture(device, sw, sh, before);
        auto target = KQTestTexture(device, tw, th);
        auto commandBuffer = queue->commandBuffer();
        pipeline->drawWithDevice(device, quads->defaultVertexBuffer(), commandBuffer, source, target);
        commandBuffer->commit();
        source->replaceRegion(MTLRegionMake2D(0, 0, sw, sh), 0, after.data(), sw * 4);
        KQMetalDamage sourceDamage;
        sourceDamage.addRect(changed);
        const KQMetalDamage targetDamage =
            pipeline->targetDamageForSourceDamage(sourceDamage, sw, sh, tw, th);
        commandBuffer = queue->commandBuffer();
        pipeline->drawWithDevice(device, quads->defaultVertexBuffer(), commandBuffer, source, target,
                                 sourceDamage, targetDamage);
        commandBuffer->commit();
        EXPECT_EQ(device->counters().refusedCalls, 0u);
        return KQTestReadPixels(target);
    }

    // A cursor of cw x ch with varying alpha drawn blended over a background, on a quad covering
    // [x0, x1) x [y0, y1) of the target's pixels.
    std::vector<uint32_t> cursor(NSUInteger cw, NSUInteger ch, double x0, double y0, double x1, double y1) {
        std::vector<uint32_t> image(cw * ch);
        for (NSUInteger i = 0; i < image.size(); ++i) {
            const auto a = static_cast<uint32_t>((i * 53) % 256);
            image[i] = a << 24 | static_cast<uint32_t>(i * 31 % 256) << 16 | 0x4000u | (i % 7) * 30;
        }
        const NSUInteger tw = 40, th = 30;
        auto target = KQTestTexture(device, tw, th, screen(tw, th));
        auto pipeline = factory->cursorRenderPipelineWithBlendingEnabled(true);
        EXPECT_TRUE(pipeline);
        const float v[16] = {static_cast<float>(x0 / tw * 2 - 1), static_cast<float>(1 - y1 / th * 2), 0, 1,
                             static_cast<float>(x0 / tw * 2 - 1), static_cast<float>(1 - y0 / th * 2), 0, 0,
                             static_cast<float>(x1 / tw * 2 - 1), static_cast<float>(1 - y1 / th * 2), 1, 1,
                             static_cast<float>(x1 / tw * 2 - 1), static_cast<float>(1 - y0 / th * 2), 1, 0};
        auto vertices = device->newBufferWithBytes(v, sizeof v, 0);
        auto commandBuffer = queue->commandBuffer();
        // RGBA, as the library's cursor texture is: the one source whose fourth byte is alpha.
        pipeline->drawWithDevice(device, vertices, commandBuffer,
                                 KQTestTexture(device, cw, ch, image, MTLPixelFormatRGBA8Unorm), target);
        commandBuffer->commit();
        return KQTestReadPixels(target);
    }

    std::shared_ptr<MTLDevice> device;
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<KQRenderPipelineFactory> factory;
    std::shared_ptr<KQVertexBufferFactory> quads;
    std::shared_ptr<MTLCommandQueue> queue;
};

int largestDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    int largest = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            largest = std::max(largest, std::abs(static_cast<int>((a[i] >> shift) & 0xFF) -
                                                 static_cast<int>((b[i] >> shift) & 0xFF)));
        }
    }
    return largest;
}

struct Ratio {
    const char* name;
    double factor; // chooses the pipeline: above 1 single pass, else three passes
    NSUInteger sw, sh, tw, th;
    bool exact;
};

const Ratio kRatios[] = {
    {"ThreePassOneToOne", 1.0, 64, 48, 64, 48, true},
    {"ThreePassDoubled", 1.0, 32, 24, 64, 48, true},
    {"ThreePassHalved", 1.0, 64, 48, 32, 24, true},
    {"ThreePassEnlargedByOneAndAHalf", 1.0, 64, 48, 96, 72, false},
    {"ThreePassReducedToThreeQuarters", 1.0, 64, 48, 48, 36, false},
    {"ThreePassReducedToTwoThirds", 1.0, 96, 72, 64, 48, false},
    {"SinglePassOneToOne", 2.0, 64, 48, 64, 48, true},
    {"SinglePassTripled", 2.0, 20, 16, 60, 48, true},
    {"SinglePassEnlargedByOneAndAQuarter", 2.0, 64, 48, 80, 60, false},
    {"SinglePassReducedToFourFifths", 2.0, 80, 60, 64, 48, false},
    // Wide enough that the changed rectangle's columns reach across the column where the software
    // device breaks a row's spans (2048): a redrawn span starts and ends at the scissor's edges.
    {"ThreePassEnlargedAcrossASpan", 1.0, 4096, 24, 6144, 36, false},
    {"SinglePassDoubledAcrossASpan", 2.0, 3072, 24, 6144, 48, true},
};

class KQRenderPipelineDevicesTest : public KQDeviceTest {};

TEST_P(KQRenderPipelineDevicesTest, FramePasses_MatchTheSoftwareDevice) {
    GPU gpu(device);
    GPU reference(MTLCreateDevice(MTLDeviceKind::Software));
    ASSERT_TRUE(gpu.library);
    for (const auto& r : kRatios) {
        SCOPED_TRACE(r.name);
        const auto source = screen(r.sw, r.sh);
        const auto got = gpu.frame(r.factor, source, r.sw, r.sh, r.tw, r.th);
        const auto want = reference.frame(r.factor, source, r.sw, r.sh, r.tw, r.th);
        const int difference = largestDifference(got, want);
        if (r.exact) {
            EXPECT_EQ(difference, 0);
        } else {
            EXPECT_LE(difference, 1);
        }
    }
}

// Each device honours the scissor rectangles: redrawing what one changed rectangle reaches gives the
// bytes of a whole draw of the changed source on that same device, for every ratio.
TEST_P(KQRenderPipelineDevicesTest, DamageLimitedFrames_EqualAWholeDrawOnTheSameDevice) {
    GPU gpu(device);
    ASSERT_TRUE(gpu.library);
    for (const auto& r : kRatios) {
        SCOPED_TRACE(r.name);
        const auto before = screen(r.sw, r.sh);
        auto after = before;
        const KQMetalDamage::Rect changed{
            static_cast<std::int64_t>(r.sw / 3), static_cast<std::int64_t>(r.sh / 4),
            static_cast<std::int64_t>(r.sw / 3 + 7), static_cast<std::int64_t>(r.sh / 4 + 5)};
        for (std::int64_t y = changed.y0; y < changed.y1; ++y) {
            for (std::int64_t x = changed.x0; x < changed.x1; ++x) {
                after[static_cast<size_t>(y) * r.sw + static_cast<size_t>(x)] ^= 0x00A05F3Cu;
            }
        }
        const auto redrawn = gpu.redrawnFrame(r.factor, before, after, changed, r.sw, r.sh, r.tw, r.th);
        const auto whole = gpu.frame(r.factor, after, r.sw, r.sh, r.tw, r.th);
        EXPECT_EQ(largestDifference(redrawn, whole), 0);
        // And the change did reach the target, so the comparison says something.
        EXPECT_GT(largestDifference(whole, gpu.frame(r.factor, before, r.sw, r.sh, r.tw, r.th)), 0);
    }
}

TEST_P(KQRenderPipelineDevicesTest, CursorBlend_MatchesTheSoftwareDevice) {
    GPU gpu(device);
    GPU reference(MTLCreateDevice(MTLDeviceKind::Software));
    struct Placement {
        const char* name;
        NSUInteger cw, ch;
        double x0, y0, x1, y1;
        bool exact;
    };
    const Placement placements[] = {
        {"OneToOne", 12, 10, 5, 4, 17, 14, true},
        {"Doubled", 8, 6, 3, 2, 19, 14, true},
        // Its quad is the whole target, as a frame's is: still a cursor, by its texture's format.
        {"CoversTheWholeTarget", 40, 30, 0, 0, 40, 30, true},
        {"EnlargedByOneAndAHalf", 12, 10, 4, 3, 22, 18, false},
    };
    for (const auto& p : placements) {
        SCOPED_TRACE(p.name);
        const int difference = largestDifference(gpu.cursor(p.cw, p.ch, p.x0, p.y0, p.x1, p.y1),
                                                 reference.cursor(p.cw, p.ch, p.x0, p.y0, p.x1, p.y1));
        EXPECT_LE(difference, p.exact ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, KQRenderPipelineDevicesTest, testing::ValuesIn(KQTestDeviceKinds()),
                         KQTestDeviceName);

} // namespace
