// Pixel tests of the GPU layer written once and run on every device: each scene is drawn on the
// device under test and on the software device, and the bytes must agree exactly.

#include "Platform/Metal/MetalTestSupport.h"
#include "Support/KQTestDevices.h"

#include <functional>

using namespace MetalTestSupport;

namespace {

using DeviceHarness = BasicHarness<MTLDevice>;

// Fills every pixel from its index, with each channel wrapping at 256: pixel 1 is {7, 18, 40,
// 255}, and pixel 20 starts with 140, 9, 79. Alpha works as a switch and not as a value: 255 gives
// opaque pixels, anything else gives i * 37, so passing 0 makes alpha vary.
std::vector<std::uint8_t> pattern(NSUInteger width, NSUInteger height, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> bytes(width * height * 4);
    for (NSUInteger i = 0; i < width * height; ++i) {
        bytes[4 * i + 0] = static_cast<std::uint8_t>(i * 7);
        bytes[4 * i + 1] = static_cast<std::uint8_t>(i * 13 + 5);
        bytes[4 * i + 2] = static_cast<std::uint8_t>(i * 29 + 11);
        bytes[4 * i + 3] = alpha == 255 ? 255 : static_cast<std::uint8_t>(i * 37);
    }
    return bytes;
}

// The function is called once for each harness, so a scene must make all its textures, pipelines
// and buffers from the harness it is given.
struct Scene {
    const char* name;
    // Draws into h and answers the texture whose bytes are compared.
    std::function<std::shared_ptr<MTLTexture>(DeviceHarness&)> draw;
};

// Scenes run one after another on the same harness, and the refusals are checked once at the end,
// so every call in a scene has to be valid. Adding an entry here extends both the byte comparison
// and the counter comparison.
const Scene kScenes[] = {
    {"ClearStoresTheClearColour",
     [](DeviceHarness& h) {
         auto target = h.texture(7, 5);
         auto buffer = h.queue->commandBuffer();
         // 0.5 of 255 is 127.5 and 0.25 is 63.75, so the devices must also round alike when they
         // store the colour.
         auto encoder = buffer->renderCommandEncoderWithDescriptor(
             h.pass(target, MTLLoadActionClear, MTLClearColorMake(0.25, 0.5, 1.0, 0.75)));
         encoder->endEncoding();
         buffer->commit();
         return target;
     }},
    {"LoadKeepsWhatWasThereAroundADraw",
     [](DeviceHarness& h) {
         auto target = h.texture(16, 12, pattern(16, 12));
         // The last two arguments repeat the size of the target, which a quad given in pixels
         // needs to find its place. They must change together with the texture.
         h.draw(target, h.pipeline("fragment_solid"), h.vertices(pixelQuad(3, 2, 11, 9, 16, 12)),
                solid({10, 200, 30, 255}));
         return target;
     }},
    {"NearestCopyAtOneToOneIsExact",
     [](DeviceHarness& h) {
         auto source = h.texture(33, 17, pattern(33, 17));
         auto target = h.texture(33, 17);
         h.draw(target, h.pipeline("fragment_sample_nearest"), h.vertices(quad(-1, -1, 1, 1)),
                sampling(source));
         return target;
     }},
    {"RgbaSourceIntoBgraTargetSwapsTheOrder",
     [](DeviceHarness& h) {
         // Target and source hold the same channels in a different byte order, so pixel 1 of the
         // pattern, {7, 18, 40, 255}, should arrive as {40, 18, 7, 255}.
         auto source = h.texture(8, 8, pattern(8, 8), MTLPixelFormatRGBA8Unorm);
         auto target = h.texture(8, 8);
         h.draw(target, h.pipeline("fragment_sample_nearest"), h.vertices(quad(-1, -1, 1, 1)),
                sampling(source));
         return target;
     }},
    {"SourceOverBlendsOverWhatWasThere",
     [](DeviceHarness& h) {
         auto target = h.texture(4, 4, pattern(4, 4));
         h.draw(target, h.pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, sourceOver()),
                h.vertices(quad(-1, -1, 1, 1)), solid({255, 0, 0, 255}));
         return target;
     }},
    {"SourceOverDrawsOverlapInOnePassAfterAClear",
     [](DeviceHarness& h) {
         // The pattern must be gone after the clear. The clear colour falls on whole bytes, 51,
         // 102, 153 and 204, so differences point to the blending and not to the rounding of the
         // clear.
         auto target = h.texture(8, 8, pattern(8, 8));
         auto state = h.pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, sourceOver());
         auto buffer = h.queue->commandBuffer();
         auto encoder = buffer->renderCommandEncoderWithDescriptor(
             h.pass(target, MTLLoadActionClear, MTLClearColorMake(0.2, 0.4, 0.6, 0.8)));
         DeviceHarness::encode(*encoder, state, h.vertices(pixelQuad(0, 0, 6, 6, 8, 8)),
                               solid({250, 3, 90, 77}));
         // Where the quads overlap, this draw blends over the result of the first, so both the
         // order and the stored intermediate bytes matter.
         DeviceHarness::encode(*encoder, state, h.vertices(pixelQuad(2, 2, 8, 8, 8, 8)),
                               solid({10, 200, 30, 141}));
         encoder->endEncoding();
         buffer->commit();
         return target;
     }},
    {"SourceOverScissoredDrawsBlendOverEachOthersResults",
     [](DeviceHarness& h) {
         // Each blends over what the one before left inside its own rectangle, the last at the
         // target's far corner.
         auto target = h.texture(24, 16, pattern(24, 16));
         auto state = h.pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, sourceOver());
         auto all = h.vertices(quad(-1, -1, 1, 1));
         auto buffer = h.queue->commandBuffer();
         auto encoder = buffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionLoad));
         // The rectangles overlap: columns 2 to 13, then 8 to 21, then 5 to 23. The last also
         // reaches row 15, so it touches the right and bottom edges of the 24 by 16 target.
         const std::pair<MTLScissorRect, std::vector<std::uint8_t>> draws[] = {
             {{2, 1, 12, 9}, {250, 3, 90, 141}},
             {{8, 5, 14, 10}, {10, 200, 30, 77}},
             {{5, 3, 19, 13}, {120, 60, 240, 200}}};
         for (const auto& [rect, colour] : draws) {
             // The quad covers the whole target and the scissor alone bounds the draw. It has to
             // be set before each draw, as the encoder keeps the last rectangle.
             encoder->setScissorRect(rect);
             DeviceHarness::encode(*encoder, state, all, solid(colour));
         }
         encoder->endEncoding();
         buffer->commit();
         return target;
     }},
    {"AdditiveBlendCountsOverlappingDraws",
     [](DeviceHarness& h) {
         auto target = h.texture(8, 8);
         auto state = h.pipeline("fragment_solid", MTLPixelFormatBGRA8Unorm, countCoverage());
         auto buffer = h.queue->commandBuffer();
         auto encoder = buffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionClear));
         // Each draw carries 1 in every channel, so a pixel goes up by one step for each quad that
         // covers it and by two where they overlap.
         DeviceHarness::encode(*encoder, state, h.vertices(pixelQuad(0, 0, 6, 6, 8, 8)), solid({1, 1, 1, 1}));
         DeviceHarness::encode(*encoder, state, h.vertices(pixelQuad(2, 2, 8, 8, 8, 8)), solid({1, 1, 1, 1}));
         encoder->endEncoding();
         buffer->commit();
         return target;
     }},
    {"PartialUploadsLandWhereTheRegionSays",
     [](DeviceHarness& h) {
         auto target = h.texture(20, 10, pattern(20, 10));
         const auto patch = pattern(5, 3, 0);
         // Rows 28 bytes apart: a host buffer wider than the region.
         std::vector<std::uint8_t> wide(28 * 3, 0xEE);
         // Copies 20 bytes, five pixels, to the start of each 28-byte row and leaves 8 bytes of
         // 0xEE behind them. An upload that took the rows as tightly packed would bring that
         // filler into the texture.
         for (int y = 0; y < 3; ++y) {
             std::memcpy(wide.data() + 28 * y, patch.data() + 20 * y, 20);
         }
         // Covers columns 14 to 18 and rows 6 to 8, so the pattern must survive on all sides,
         // including the last column and the last row.
         EXPECT_TRUE(target->replaceRegion(MTLRegionMake2D(14, 6, 5, 3), 0, wide.data(), 28));
         return target;
     }},
    {"PassesOfOneCommitSeeEachOthersResults",
     [](DeviceHarness& h) {
         auto source = h.texture(9, 9, pattern(9, 9));
         auto middle = h.texture(9, 9);
         auto target = h.texture(9, 9);
         auto state = h.pipeline("fragment_sample_nearest");
         auto all = h.vertices(quad(-1, -1, 1, 1));
         auto buffer = h.queue->commandBuffer();
         // The middle texture is written by the first pass and sampled by the second in the same
         // command buffer. If the second did not wait for the first, it would read something other
         // than the pattern. DontCare is enough, as the quad covers the whole target.
         for (const auto& [from, to] : {std::pair{source, middle}, std::pair{middle, target}}) {
             auto encoder = buffer->renderCommandEncoderWithDescriptor(h.pass(to, MTLLoadActionDontCare));
             DeviceHarness::encode(*encoder, state, all, sampling(from));
             encoder->endEncoding();
         }
         buffer->commit();
         return target;
     }},
    {"ScissoredDrawsWriteOnlyInsideTheirRectangles",
     [](DeviceHarness& h) {
         auto source = h.texture(37, 11, pattern(37, 11));
         auto target = h.texture(150, 20, pattern(150, 20));
         auto state = h.pipeline("fragment_sample_nearest");
         auto all = h.vertices(quad(-1, -1, 1, 1));
         auto buffer = h.queue->commandBuffer();
         auto encoder = buffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionLoad));
         // The second rectangle is a single pixel at the origin, and the third ends exactly at the
         // right and bottom edges. The last has no width: it must draw nothing and still be
         // accepted, as the scenes allow no refusals.
         for (const MTLScissorRect rect : {MTLScissorRect{61, 3, 70, 9}, MTLScissorRect{0, 0, 1, 1},
                                           MTLScissorRect{149, 12, 1, 8}, MTLScissorRect{10, 10, 0, 5}}) {
             encoder->setScissorRect(rect);
             DeviceHarness::encode(*encoder, state, all, sampling(source));
         }
         encoder->endEncoding();
         buffer->commit();
         return target;
     }},
    {"InlineVertexBytesDrawLikeABuffer",
     [](DeviceHarness& h) {
         auto target = h.texture(10, 10);
         const auto v = pixelQuad(1, 1, 9, 5, 10, 10);
         auto buffer = h.queue->commandBuffer();
         auto encoder = buffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionClear));
         encoder->setRenderPipelineState(h.pipeline("fragment_solid"));
         // The size comes from sizeof, which is right only while pixelQuad answers its vertices by
         // value as an array; for a std::vector it would give the size of the handle and not of
         // the data.
         encoder->setVertexBytes(v.data(), sizeof v, 0);
         const std::uint8_t colour[4] = {9, 99, 199, 255};
         encoder->setFragmentBytes(colour, 4, 0);
         // Four vertices as a strip make the two triangles of the quad.
         encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         encoder->endEncoding();
         buffer->commit();
         return target;
     }},
};

class MTLDevicePixelsTest : public KQDeviceTest {};

// The parameter supplies the device under test, and the reference is made anew as a software
// device. The bytes must be equal with no tolerance, and a failing scene does not stop the ones
// after it.
TEST_P(MTLDevicePixelsTest, EveryScene_GivesTheSoftwareDevicesBytes) {
    DeviceHarness h(device);
    DeviceHarness reference(MTLCreateDevice(MTLDeviceKind::Software));
    ASSERT_TRUE(h.library);
    for (const auto& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        const auto got = DeviceHarness::bytes(*scene.draw(h));
        const auto want = DeviceHarness::bytes(*scene.draw(reference));
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(h.refusals(), 0u);
}

// Compares the two devices with each other and not with fixed numbers, so adding a scene needs no
// change here. Work that one device does through extra passes, buffers or textures of its own must
// not show in its counters.
TEST_P(MTLDevicePixelsTest, Counters_CountTheSameWorkAsTheSoftwareDevice) {
    DeviceHarness h(device);
    DeviceHarness reference(MTLCreateDevice(MTLDeviceKind::Software));
    for (auto* harness : {&h, &reference}) {
        for (const auto& scene : kScenes) {
            scene.draw(*harness);
        }
    }
    const MTLDeviceCounters a = h.device->counters();
    const MTLDeviceCounters b = reference.device->counters();
    EXPECT_EQ(a.texturesMade, b.texturesMade);
    EXPECT_EQ(a.buffersMade, b.buffersMade);
    EXPECT_EQ(a.librariesMade, b.librariesMade);
    EXPECT_EQ(a.pipelineStatesMade, b.pipelineStatesMade);
    EXPECT_EQ(a.commandBuffersCommitted, b.commandBuffersCommitted);
    EXPECT_EQ(a.passesEncoded, b.passesEncoded);
    EXPECT_EQ(a.passesExecuted, b.passesExecuted);
    EXPECT_EQ(a.drawsExecuted, b.drawsExecuted);
    EXPECT_EQ(a.refusedCalls, b.refusedCalls);
}

// Inside a scissor rectangle a draw gives each pixel the bytes the unscissored draw gives it, wherever
// the rectangle starts along a row; outside it the target keeps what it held.
TEST_P(MTLDevicePixelsTest, Scissor_KeepsTheWholeDrawsBytesInsideAndTheTargetOutside) {
    DeviceHarness h(device);
    auto source = h.texture(37, 11, pattern(37, 11));
    auto state = h.pipeline("fragment_sample_nearest");
    auto all = h.vertices(quad(-1, -1, 1, 1));
    auto whole = h.texture(150, 20, pattern(150, 20));
    // Drawn with no scissor, this gives the expected bytes for the inside. It comes from the same
    // device, so the test does not depend on the software one.
    h.draw(whole, state, all, sampling(source));
    const auto wholeBytes = DeviceHarness::bytes(*whole);
    const auto before = pattern(150, 20);
    // The rectangles start at columns 61, 1 and 127. The second leaves just columns 0 and 149
    // outside, and the third lies in the last row and ends at the right edge.
    for (const MTLScissorRect rect :
         {MTLScissorRect{61, 3, 70, 9}, MTLScissorRect{1, 0, 148, 20}, MTLScissorRect{127, 19, 23, 1}}) {
        SCOPED_TRACE(std::to_string(rect.x) + "," + std::to_string(rect.y) + " " +
                     std::to_string(rect.width) + "x" + std::to_string(rect.height));
        // A fresh target for each rectangle, or the pixels drawn for the one before would count as
        // wrong outside the next.
        auto target = h.texture(150, 20, before);
        auto buffer = h.queue->commandBuffer();
        auto encoder = buffer->renderCommandEncoderWithDescriptor(h.pass(target, MTLLoadActionLoad));
        encoder->setScissorRect(rect);
        DeviceHarness::encode(*encoder, state, all, sampling(source));
        encoder->endEncoding();
        buffer->commit();
        const auto got = DeviceHarness::bytes(*target);
        std::size_t wrong = 0;
        for (NSUInteger y = 0; y < 20; ++y) {
            for (NSUInteger x = 0; x < 150; ++x) {
                // The far edges are exclusive: {61, 3, 70, 9} covers columns 61 to 130 and rows 3
                // to 11.
                const bool inside =
                    x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
                const auto& expected = inside ? wholeBytes : before;
                // Counts pixels, four bytes at a time, so a failure gives one number and not two
                // dumps of 12000 bytes. Pixel (61, 3) has index 3 * 150 + 61 = 511 and starts at
                // byte 2044.
                wrong += std::memcmp(&got[(y * 150 + x) * 4], &expected[(y * 150 + x) * 4], 4) != 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_P(MTLDevicePixelsTest, NewTextures_HoldZeros) {
    DeviceHarness h(device);
    auto texture = h.texture(13, 3);
    ASSERT_TRUE(texture);
    // Other tests build on this, such as those that read zeros to show that a pass has not run.
    EXPECT_EQ(DeviceHarness::bytes(*texture), std::vector<std::uint8_t>(13 * 3 * 4, 0));
}

TEST_P(MTLDevicePixelsTest, Library_FindsTheSameFunctionsByName) {
    DeviceHarness h(device);
    ASSERT_TRUE(h.library);
    for (const char* name : {"vertex_passthrough", "fragment_solid", "fragment_sample_nearest"}) {
        auto function = h.library->newFunctionWithName(name);
        ASSERT_TRUE(function) << name;
        EXPECT_EQ(function->name(), name);
    }
    // Follows the loop because the answers are used without a check; the ASSERT there has already
    // ended the test if a name is missing.
    EXPECT_EQ(h.library->newFunctionWithName("vertex_passthrough")->functionType(), MTLFunctionTypeVertex);
    EXPECT_EQ(h.library->newFunctionWithName("fragment_solid")->functionType(), MTLFunctionTypeFragment);
    EXPECT_FALSE(h.library->newFunctionWithName("no_such_function"));
}

// Runs every test above once for each listed device kind, with the second function naming the
// instances.
INSTANTIATE_TEST_SUITE_P(Devices, MTLDevicePixelsTest, testing::ValuesIn(KQTestDeviceKinds()),
                         KQTestDeviceName);

} // namespace
