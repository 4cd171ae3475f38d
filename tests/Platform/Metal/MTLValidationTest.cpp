// The validation layer: every call it refuses does nothing, answers null or false, and is counted.

#include "Platform/Metal/MetalTestSupport.h"

#include <limits>

using namespace MetalTestSupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The largest value makes an unguarded sum wrap: 1 + kHuge is 0, which would pass a plain "end <=
// size" check.
constexpr NSUInteger kHuge = std::numeric_limits<NSUInteger>::max();

// Builds a descriptor without mipmaps and leaves its usage at the default, so a case can be wrong
// in just the argument it varies.
std::shared_ptr<MTLTextureDescriptor> descriptor(NSUInteger format, NSUInteger width, NSUInteger height) {
    return MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(format, width, height, false);
}

} // namespace

// Each case asks a fresh device for one object it must refuse. The result has to be null, the
// refusal counter has to rise by exactly one, and the counters of made objects have to stay at
// zero.
TEST(MTLValidation, RefusesObjectsThatCannotBeMade) {
    struct Case {
        const char* name;
        // Answers true if the device handed out an object, so a passing case answers false.
        std::function<bool(Harness&)> makesSomething;
    };
    const Case cases[] = {
        {"texture without descriptor",
         [](Harness& h) {
             // The double negation is needed because shared_ptr converts to bool only explicitly,
             // and a return statement is not such a context.
             return !!h.device->newTextureWithDescriptor(nullptr);
         }},
        {"texture of invalid format",
         [](Harness& h) {
             return !!h.device->newTextureWithDescriptor(descriptor(MTLPixelFormatInvalid, 4, 4));
         }},
        {"texture of unknown format",
         [](Harness& h) {
             return !!h.device->newTextureWithDescriptor(descriptor(81, 4, 4));
         }},
        {"texture of width 0",
         [](Harness& h) {
             return !!h.device->newTextureWithDescriptor(descriptor(MTLPixelFormatBGRA8Unorm, 0, 4));
         }},
        {"texture of height 0",
         [](Harness& h) {
             return !!h.device->newTextureWithDescriptor(descriptor(MTLPixelFormatBGRA8Unorm, 4, 0));
         }},
        {"texture wider than the limit",
         [](Harness& h) {
             // With a height of 1 the texture would take only 16385 * 4 = 65540 bytes, so its
             // width is the reason for the refusal and not its memory size.
             return !!h.device->newTextureWithDescriptor(descriptor(MTLPixelFormatBGRA8Unorm, 16385, 1));
         }},
        {"texture taller than the limit",
         [](Harness& h) {
             return !!h.device->newTextureWithDescriptor(descriptor(MTLPixelFormatRGBA8Unorm, 1, 16385));
         }},
        {"mipmapped texture",
         [](Harness& h) {
             return !!h.device->newTextureWithDescriptor(
                 MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, 4, 4,
                                                                          true));
         }},
        {"texture of unknown usage",
         [](Harness& h) {
             auto d = descriptor(MTLPixelFormatBGRA8Unorm, 4, 4);
             // The descriptor accepts the value without complaint; the check happens when the
             // device is asked for the texture.
             d->setUsage(8);
             return !!h.device->newTextureWithDescriptor(d);
         }},
        {"buffer from null bytes",
         [](Harness& h) {
             return !!h.device->newBufferWithBytes(nullptr, 16, 0);
         }},
        {"buffer of length 0",
         [](Harness& h) {
             // A real address is passed so that the length of 0 is the only thing wrong.
             const int bytes = 0;
             return !!h.device->newBufferWithBytes(&bytes, 0, 0);
         }},
        {"buffer above the limit",
         [](Harness& h) {
             // Asking the device for its limit keeps the case right if the limit changes.
             return !!h.device->newBufferWithLength(h.device->maxBufferLength() + 1, 0);
         }},
        {"buffer of private storage",
         [](Harness& h) {
             // In Metal's resource options the storage mode starts at bit 4, so private storage is
             // 2 << 4 = 32.
             return !!h.device->newBufferWithLength(64, 2 << 4);
         }},
    };
    for (const Case& c : cases) {
        Harness h;
        // Read after the harness is set up, so that only the call under test is measured.
        const NSUInteger before = h.refusals();
        EXPECT_FALSE(c.makesSomething(h)) << c.name;
        EXPECT_EQ(h.refusals(), before + 1) << c.name;
        // The harness constructor makes neither textures nor buffers, so the sum must still be 0.
        EXPECT_EQ(h.device->counters().texturesMade + h.device->counters().buffersMade, 0u) << c.name;
    }
}

// Each case takes a descriptor that would make a working pipeline and spoils it. The device must
// then refuse it once, with a description that names the cause.
TEST(MTLValidation, RefusesPipelinesWithAReadableReason) {
    struct Case {
        const char* name;
        // Changes the good descriptor in place. The harness is passed along for cases that need
        // another function from the same library.
        std::function<void(Harness&, MTLRenderPipelineDescriptor&)> spoil;
        const char* reason; // a part of the error's description
    };
    const Case cases[] = {
        {"no vertex function", [](Harness&, MTLRenderPipelineDescriptor& d) { d.setVertexFunction(nullptr); },
         "no vertex function"},
        {"no fragment function",
         [](Harness&, MTLRenderPipelineDescriptor& d) { d.setFragmentFunction(nullptr); },
         "no fragment function"},
        {"fragment function as vertex function",
         [](Harness& h, MTLRenderPipelineDescriptor& d) {
             d.setVertexFunction(h.library->newFunctionWithName("fragment_solid"));
         },
         "not a vertex function"},
        {"vertex function as fragment function",
         [](Harness& h, MTLRenderPipelineDescriptor& d) {
             d.setFragmentFunction(h.library->newFunctionWithName("vertex_passthrough"));
         },
         "not a fragment function"},
        {"function of another device",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             // This harness is gone when the lambda returns, before the pipeline is requested. The
             // function held by the descriptor must still be recognisable as belonging to another
             // device.
             Harness other;
             d.setFragmentFunction(other.library->newFunctionWithName("fragment_solid"));
         },
         "another device"},
        {"invalid pixel format",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             d.colorAttachments()[0].setPixelFormat(MTLPixelFormatInvalid);
         },
         "pixel format"},
        {"a second colour attachment",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             // Giving the second attachment a pixel format is enough to count as using it; the
             // first one stays valid.
             d.colorAttachments()[1].setPixelFormat(MTLPixelFormatBGRA8Unorm);
         },
         "attachment 1"},
        {"colour attachment past the last",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             // Indexing with 8 does not fail here. The descriptor takes the setting, and the error
             // comes when the pipeline is made. The vertex attribute case with index 8 works the
             // same way.
             d.colorAttachments()[8].setPixelFormat(MTLPixelFormatBGRA8Unorm);
         },
         "past the last"},
        {"unknown blend factor",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             // The harness leaves blending off when it is given no Blend, so it is switched on
             // here to put the factor to use.
             d.colorAttachments()[0].setBlendingEnabled(true);
             d.colorAttachments()[0].setDestinationAlphaBlendFactor(11);
         },
         "blend factor"},
        {"unknown blend operation",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             d.colorAttachments()[0].setBlendingEnabled(true);
             d.colorAttachments()[0].setRgbBlendOperation(5);
         },
         "blend operation"},
        {"unsupported vertex format",
         [](Harness&, MTLRenderPipelineDescriptor& d) { d.vertexDescriptor()->attributes()[1].setFormat(7); },
         "unsupported format"},
        {"attribute reading a buffer past the last",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             // The attribute's format and offset stay good; only the buffer it reads from is out
             // of range.
             d.vertexDescriptor()->attributes()[1].setBufferIndex(8);
         },
         "past the last"},
        {"attribute index past the last",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             d.vertexDescriptor()->attributes()[8].setFormat(MTLVertexFormatFloat2);
         },
         "index of 8"},
        {"per-vertex stride 0",
         [](Harness&, MTLRenderPipelineDescriptor& d) { d.vertexDescriptor()->layouts()[0].setStride(0); },
         "stride 0"},
        {"attribute beyond its stride",
         [](Harness&, MTLRenderPipelineDescriptor& d) {
             // A Float2 takes 8 bytes, so at offset 12 it ends at 20, beyond the stride of 16. The
             // unaligned case below uses offset 6, which ends at 14 and fits, so there only the
             // alignment is wrong.
             d.vertexDescriptor()->attributes()[1].setOffset(12);
         },
         "does not fit"},
        {"unaligned attribute",
         [](Harness&, MTLRenderPipelineDescriptor& d) { d.vertexDescriptor()->attributes()[1].setOffset(6); },
         "multiple of 4"},
    };
    for (const Case& c : cases) {
        Harness h;
        auto d = h.pipelineDescriptor("fragment_solid");
        c.spoil(h, *d);
        // Taken after spoiling, so that the difference covers the pipeline request alone.
        const NSUInteger before = h.refusals();
        std::shared_ptr<NSError> error;
        EXPECT_FALSE(h.device->newRenderPipelineStateWithDescriptor(d, &error)) << c.name;
        // Stops the test here if there is no error, because the next check dereferences it.
        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(error->localizedDescription().find(c.reason), std::string::npos)
            << c.name << ": " << error->localizedDescription();
        EXPECT_EQ(h.refusals(), before + 1) << c.name;
        // The error slot is optional.
        EXPECT_FALSE(h.device->newRenderPipelineStateWithDescriptor(d, nullptr)) << c.name;
        EXPECT_EQ(h.device->counters().pipelineStatesMade, 0u) << c.name;
    }
}

// An error object does not by itself mean failure. A pipeline may come back together with a
// warning in the error slot, so callers must judge success by the returned state.
TEST(MTLValidation, APipelineMadeWithAWarningAnswersTheStateAndTheWarning) {
    Harness h;
    h.device->setPipelineWarningForTesting("the fragment function ignores its sampler");
    std::shared_ptr<NSError> error;
    EXPECT_TRUE(
        h.device->newRenderPipelineStateWithDescriptor(h.pipelineDescriptor("fragment_solid"), &error));
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("ignores its sampler"), std::string::npos);
    EXPECT_EQ(h.device->counters().pipelineStatesMade, 1u);
    // A warning is not counted as a refused call.
    EXPECT_EQ(h.refusals(), 0u);
    // A refusal stays a refusal, warning or not.
    auto spoilt = h.pipelineDescriptor("fragment_solid");
    spoilt->setFragmentFunction(nullptr);
    // The slot still holds the warning from the first call. The refusal must replace it with its
    // own reason, which the next check shows by the warning's text being gone.
    EXPECT_FALSE(h.device->newRenderPipelineStateWithDescriptor(spoilt, &error));
    EXPECT_EQ(error->localizedDescription().find("ignores its sampler"), std::string::npos);

    h.device->setPipelineWarningForTesting("");
    EXPECT_TRUE(
        h.device->newRenderPipelineStateWithDescriptor(h.pipelineDescriptor("fragment_solid"), &error));
    // Before this call the slot held the refusal from above, so finding it null shows that a
    // success without a warning clears it.
    EXPECT_FALSE(error);
}

// Each case is tried in both directions, into the texture and out of it. Both calls must be
// refused, and neither the texture nor the caller's buffer may change by a single byte.
TEST(MTLValidation, RefusesCopiesOutsideTheTextureAndCopiesNothing) {
    struct Case {
        const char* name;
        MTLRegion region;
        NSUInteger level = 0;
        // Sixteen bytes are one full row of the 4 pixel wide texture at 4 bytes a pixel, so the
        // default is long enough for the regions that are wrong in some other way.
        NSUInteger bytesPerRow = 16;
        bool nullBytes = false;
    };
    // The texture is 4 x 3. At the right edge 3 + 2 = 5 exceeds 4, and at the bottom 2 + 2 = 4
    // exceeds 3. An origin of 5 would make the unsigned 4 - 5 wrap, and the wrapping sizes make 1
    // + kHuge equal 0, so neither a bare sum nor a bare difference is a sufficient check. A row of
    // 4 pixels needs 16 bytes, one more than the 15 given. In the last case two rows of 2^63 bytes
    // multiply to 2^64, which wraps to 0 in 64 bits.
    const Case cases[] = {
        {"past the right edge", MTLRegionMake2D(3, 0, 2, 1)},
        {"past the bottom edge", MTLRegionMake2D(0, 2, 1, 2)},
        {"origin past the texture", MTLRegionMake2D(5, 0, 1, 1)},
        {"width wrapping around", MTLRegionMake2D(1, 0, kHuge, 1)},
        {"height wrapping around", MTLRegionMake2D(0, 1, 1, kHuge)},
        {"empty", MTLRegionMake2D(0, 0, 0, 1)},
        {"z not 0", MTLRegion{{0, 0, 1}, {1, 1, 1}}},
        {"depth not 1", MTLRegion{{0, 0, 0}, {1, 1, 2}}},
        {"mipmap level 1", MTLRegionMake2D(0, 0, 1, 1), 1},
        {"rows shorter than the region", MTLRegionMake2D(0, 0, 4, 2), 0, 15},
        {"null bytes", MTLRegionMake2D(0, 0, 1, 1), 0, 16, true},
        {"rows past any address", MTLRegionMake2D(0, 0, 1, 2), 0, NSUInteger{1} << 63},
    };
    for (const Case& c : cases) {
        Harness h;
        // 4 * 3 pixels of 4 bytes, 48 in total. The fill differs from the buffer's 0xa5, so a copy
        // in either direction would show.
        const Bytes original(4 * 3 * 4, 0x5a);
        auto texture = h.texture(4, 3, original);
        Bytes buffer(1024, 0xa5);
        const NSUInteger before = h.refusals();
        // Note that replaceRegion and getBytes take the same values in a different order.
        EXPECT_FALSE(
            texture->replaceRegion(c.region, c.level, c.nullBytes ? nullptr : buffer.data(), c.bytesPerRow))
            << c.name;
        EXPECT_FALSE(
            texture->getBytes(c.nullBytes ? nullptr : buffer.data(), c.bytesPerRow, c.region, c.level))
            << c.name;
        // One refusal for each direction.
        EXPECT_EQ(h.refusals(), before + 2) << c.name;
        EXPECT_EQ(Harness::bytes(*texture), original) << c.name;
        EXPECT_EQ(buffer, Bytes(1024, 0xa5)) << c.name;
    }
}

// Checks that the row distance is used to step through the caller's memory only, while the
// texture's rows keep their own layout.
TEST(MTLValidation, CopiesRowsAtTheGivenDistance) {
    Harness h;
    auto texture = h.texture(4, 3);
    // Two rows of two pixels, 12 bytes apart; the 4 bytes between them must not be copied.
    const Bytes source = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16};
    // The source ends right after the second row's pixels: 12 + 8 = 20 bytes, not 24. The last row
    // therefore need not be padded to the full distance.
    ASSERT_TRUE(texture->replaceRegion(MTLRegionMake2D(2, 1, 2, 2), 0, source.data(), 12));
    // Relies on a new texture being filled with zeros, since the pixels outside the region are
    // compared too.
    Bytes expected(48, 0);
    // A texture row is 16 bytes, so pixel (2, 1) starts at 16 + 8 = 24. The region's second row
    // starts one texture row later, at 32 + 8 = 40.
    std::copy(source.begin(), source.begin() + 8, expected.begin() + 16 + 8);
    std::copy(source.begin() + 12, source.end(), expected.begin() + 32 + 8);
    EXPECT_EQ(Harness::bytes(*texture), expected);
    Bytes out(20, 0);
    ASSERT_TRUE(texture->getBytes(out.data(), 12, MTLRegionMake2D(2, 1, 2, 2), 0));
    // The 4 gap bytes at 8 to 11 of the output are left out of the comparison.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(source.begin(), source.begin() + 8));
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(source.begin() + 12, source.end()));
}

namespace {

// An open pass into a 4 x 4 target with everything a good draw needs already made.
struct EncodingFixture {
    // Members are initialised in the order they are declared, and the later ones use the earlier
    // ones: the harness comes first, the command buffer before its encoder. Keep this order when
    // adding a member.
    Harness h;
    std::shared_ptr<MTLTexture> target = h.texture(4, 4);
    std::shared_ptr<MTLTexture> source = h.texture(2, 2);
    std::shared_ptr<MTLRenderPipelineState> state = h.pipeline("fragment_sample_nearest");
    std::shared_ptr<MTLBuffer> quadBuffer = h.vertices(quad(-1, -1, 1, 1));
    std::shared_ptr<MTLCommandBuffer> commandBuffer = h.queue->commandBuffer();
    // The clear colour is opaque on purpose. A cleared pixel reads 0, 0, 0, 255, which tells it
    // apart from a new texture's zeros.
    std::shared_ptr<MTLRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(
        h.pass(target, MTLLoadActionClear, MTLClearColorMake(0, 0, 0, 1)));

    // Binds what a valid draw needs. A case calls this first and then does one thing wrong, so
    // that the single refusal has a single cause.
    void bindGoodDraw() {
        encoder->setRenderPipelineState(state);
        encoder->setVertexBuffer(quadBuffer, 0, 0);
        encoder->setFragmentTexture(source, 0);
    }
};

} // namespace

// Each case misuses an open encoder once. The call must be counted as refused and no draw may be
// recorded. The pass itself must survive, so that committing it still clears the target.
TEST(MTLValidation, RefusesEncoderMisuseAndNeverDrawsIt) {
    // Captured by reference in the cases below, so it has to outlive them.
    const std::uint8_t bytes[16] = {};
    struct Case {
        const char* name;
        std::function<void(EncodingFixture&)> misuse;
    };
    const Case cases[] = {
        {"draw without pipeline",
         [](EncodingFixture& f) {
             // The vertex buffer is bound so that the pipeline is the only thing missing.
             f.encoder->setVertexBuffer(f.quadBuffer, 0, 0);
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         }},
        {"draw of lines",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             f.encoder->drawPrimitives(MTLPrimitiveTypeLine, 0, 4);
         }},
        {"draw past the vertex buffer's end",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             // The quad buffer holds 64 bytes, or 4 vertices of 16. Starting at vertex 1 and
             // drawing 4 would need 5.
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 1, 4);
         }},
        {"draw from an offset leaving too few vertices",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             // The offset is valid in itself, but it leaves 48 bytes, enough for 3 vertices and
             // not 4. The refusal belongs to the draw and not to the binding.
             f.encoder->setVertexBuffer(f.quadBuffer, 16, 0);
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         }},
        {"draw with a vertex count wrapping around",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             // kHuge - 1 is 2^64 - 2 with a 64-bit NSUInteger, so adding the start of 2 wraps to
             // 0. A check on the plain sum would let this draw through.
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 2, kHuge - 1);
         }},
        {"draw without a vertex buffer",
         [](EncodingFixture& f) {
             f.encoder->setRenderPipelineState(f.state);
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         }},
        {"draw of a pipeline of another format",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             // The state is made without trouble and may be set. Only the draw can tell that its
             // RGBA format does not match the BGRA target.
             f.encoder->setRenderPipelineState(f.h.pipeline("fragment_solid", MTLPixelFormatRGBA8Unorm));
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         }},
        {"draw sampling its own target",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             // The target may be bound because the harness gives it ShaderRead usage. The draw is
             // what must be refused, even though the target sits in slot 3 and a good texture is
             // in slot 0.
             f.encoder->setFragmentTexture(f.target, 3);
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         }},
        {"null pipeline state",
         [](EncodingFixture& f) {
             f.encoder->setRenderPipelineState(nullptr);
         }},
        {"pipeline state of another device",
         [](EncodingFixture& f) {
             // The other harness counts on its own device, so making its pipeline leaves this
             // fixture's counter alone.
             Harness other;
             f.encoder->setRenderPipelineState(other.pipeline("fragment_solid"));
         }},
        {"vertex buffer index 8",
         [](EncodingFixture& f) {
             f.encoder->setVertexBuffer(f.quadBuffer, 0, 8);
         }},
        {"vertex buffer offset past its end",
         [](EncodingFixture& f) {
             // One byte past the end of the 64 byte buffer.
             f.encoder->setVertexBuffer(f.quadBuffer, 65, 0);
         }},
        {"vertex buffer of another device",
         [](EncodingFixture& f) {
             Harness other;
             f.encoder->setVertexBuffer(other.vertices(quad(-1, -1, 1, 1)), 0, 0);
         }},
        {"vertex bytes index 8",
         [&](EncodingFixture& f) {
             f.encoder->setVertexBytes(bytes, 16, 8);
         }},
        {"fragment texture index 8",
         [](EncodingFixture& f) {
             f.encoder->setFragmentTexture(f.source, 8);
         }},
        {"fragment texture without ShaderRead usage",
         [](EncodingFixture& f) {
             // The texture can be rendered to but not read by a shader, and this is refused when
             // it is bound, before there is a draw.
             f.encoder->setFragmentTexture(
                 f.h.texture(2, 2, MTLPixelFormatBGRA8Unorm, MTLTextureUsageRenderTarget), 0);
         }},
        {"fragment buffer index 8",
         [](EncodingFixture& f) {
             f.encoder->setFragmentBuffer(f.quadBuffer, 0, 8);
         }},
        {"fragment bytes index 8",
         [&](EncodingFixture& f) {
             f.encoder->setFragmentBytes(bytes, 16, 8);
         }},
        {"null fragment bytes",
         [](EncodingFixture& f) {
             f.encoder->setFragmentBytes(nullptr, 16, 1);
         }},
        {"empty fragment bytes",
         [&](EncodingFixture& f) {
             // The pointer is good, so only the length of 0 is wrong. The null case above is the
             // reverse, with a good length.
             f.encoder->setFragmentBytes(bytes, 0, 1);
         }},
        {"fragment bytes above the limit",
         [](EncodingFixture& f) {
             // One byte more than the device allows for inline bytes, again taken from the device
             // and not written out as a number.
             const Bytes big(f.h.device->maxInlineBytesLength() + 1);
             f.encoder->setFragmentBytes(big.data(), big.size(), 1);
         }},
        {"scissor rectangle reaching past the target's right edge",
         [](EncodingFixture& f) {
             // 3 + 2 = 5 reaches past the target's width of 4, while the height fits exactly.
             f.encoder->setScissorRect(MTLScissorRect{3, 0, 2, 4});
         }},
        {"scissor rectangle whose height wraps around",
         [](EncodingFixture& f) {
             // 1 + kHuge wraps to 0, so a check on the sum alone would accept this rectangle.
             f.encoder->setScissorRect(MTLScissorRect{0, 1, 4, kHuge});
         }},
        {"draw after endEncoding",
         [](EncodingFixture& f) {
             f.bindGoodDraw();
             // Ending here is allowed; the draw after it is the refused call.
             f.encoder->endEncoding();
             f.encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
         }},
        {"endEncoding twice",
         [](EncodingFixture& f) {
             f.encoder->endEncoding();
             f.encoder->endEncoding();
         }},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so that neither bindings nor counters carry over.
        EncodingFixture f;
        ASSERT_TRUE(f.encoder) << c.name;
        const NSUInteger before = f.h.refusals();
        c.misuse(f);
        EXPECT_EQ(f.h.refusals(), before + 1) << c.name;
        EXPECT_EQ(f.h.device->counters().drawsEncoded, 0u) << c.name;
        // Some cases have already ended the encoder, and ending it twice is itself a misuse. The
        // others must still end it before the command buffer can be committed.
        if (!f.encoder->isEnded()) {
            f.encoder->endEncoding();
        }
        f.commandBuffer->commit();
        // The pass still cleared its target; nothing was drawn over it.
        for (NSUInteger i = 0; i < 16; ++i) {
            // Walks the 4 x 4 target row by row; i = 6, for example, is the pixel at x 2, y 1.
            EXPECT_EQ(Harness::pixel(*f.target, i % 4, i / 4), (std::array<std::uint8_t, 4>{0, 0, 0, 255}))
                << c.name;
        }
    }
}
