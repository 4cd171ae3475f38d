/*
 * Sets up a software device, its shader library and a command queue, then takes a test from raw
 * vertices to pixels it can compare. A test makes a target, a pipeline and a vertex buffer, passes
 * them to draw, and reads the result back with pixel or bytes. The drawing path goes through pass
 * and encode, which tests can also use directly to put several draws in one pass. Everything made
 * through one harness shares its device, including the running counters that the validation tests
 * compare. The library must have loaded before a pipeline is described, because the shader
 * functions are looked up in it.
 */
#pragma once
// A small harness for the GPU layer's tests: a software device, the test shader library and helpers
// that make textures, pipelines and quads and draw them the way the drawing system does.

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace MetalTestSupport {

// The directory comes from a macro the build must define. Whether the file exists is not checked,
// so tests can also name one that is missing.
inline std::string shaderPath(const std::string& name) {
    return std::string(KQ_TEST_SHADER_DIR) + "/" + name;
}

// The drawing system's vertex record: position x, y in clip space, texture coordinate u, v.
struct Vertex {
    // Four floats, 16 bytes, with u at byte 8. pipelineDescriptor() repeats this layout as
    // attribute offsets, so the two must change together.
    float x, y, u, v;
};

// A quad in the drawing system's corner order (bottom-left, top-left, bottom-right, top-right) over
// clip-space x0..x1, y0..y1 with the whole texture upright on it.
inline std::array<Vertex, 4> quad(float x0, float y0, float x1, float y1) {
    // v runs against y: the lower corners get v = 1 and the upper ones v = 0, because row 0 of a
    // texture is its top. As a strip, the corners form two triangles that share the edge from
    // top-left to bottom-right.
    return {{{x0, y0, 0, 1}, {x0, y1, 0, 0}, {x1, y0, 1, 1}, {x1, y1, 1, 0}}};
}

// The quad over the pixel rectangle [left, right) x [top, bottom) of a width x height target.
inline std::array<Vertex, 4> pixelQuad(double left, double top, double right, double bottom, double width,
                                       double height) {
    // Maps 0..width to -1..1. In a target 4 pixels wide, x = 1 gives 1 / 4 * 2 - 1 = -0.5.
    auto nx = [&](double x) {
        return static_cast<float>(x / width * 2.0 - 1.0);
    };
    // Pixel rows count downwards and clip space upwards, so this axis is flipped: with a height of
    // 4, y = 1 gives 0.5.
    auto ny = [&](double y) {
        return static_cast<float>(1.0 - y / height * 2.0);
    };
    // The bottom edge goes in as y0 because the flip makes it the smaller clip-space value.
    // Swapping the two would turn the texture upside down.
    return quad(nx(left), ny(bottom), nx(right), ny(top));
}

// The defaults amount to writing the source unchanged. While enabled is false,
// pipelineDescriptor() does not look at the other fields.
struct Blend {
    bool enabled = false;
    NSUInteger rgbOperation = MTLBlendOperationAdd;
    NSUInteger alphaOperation = MTLBlendOperationAdd;
    NSUInteger sourceRGB = MTLBlendFactorOne;
    NSUInteger sourceAlpha = MTLBlendFactorOne;
    NSUInteger destinationRGB = MTLBlendFactorZero;
    NSUInteger destinationAlpha = MTLBlendFactorZero;
};

inline Blend sourceOver() {
    // The values are matched to the fields by position, so they must follow the order of
    // declaration in Blend. Alpha is weighted by itself as well: a source alpha of 0.5 over an
    // opaque pixel leaves 0.5 * 0.5 + 1 * 0.5 = 0.75.
    return {true,
            MTLBlendOperationAdd,
            MTLBlendOperationAdd,
            MTLBlendFactorSourceAlpha,
            MTLBlendFactorSourceAlpha,
            MTLBlendFactorOneMinusSourceAlpha,
            MTLBlendFactorOneMinusSourceAlpha};
}

// Adds every fragment to what is there: with a colour of 1 in each channel, a pixel ends up holding
// the number of times it was drawn.
inline Blend countCoverage() {
    // An 8-bit channel stops at 255, so higher counts cannot be told apart.
    return {true,
            MTLBlendOperationAdd,
            MTLBlendOperationAdd,
            MTLBlendFactorOne,
            MTLBlendFactorOne,
            MTLBlendFactorOne,
            MTLBlendFactorOne};
}

// What one draw binds, beyond its pipeline and vertices.
struct Bindings {
    // Null means that encode() binds no texture.
    std::shared_ptr<MTLTexture> texture;
    std::vector<std::uint8_t> fragmentBytes; // bound at index 0 when not empty
    NSUInteger primitive = MTLPrimitiveTypeTriangleStrip;
};

inline Bindings sampling(std::shared_ptr<MTLTexture> texture,
                         NSUInteger primitive = MTLPrimitiveTypeTriangleStrip) {
    return Bindings{std::move(texture), {}, primitive};
}

// The bytes are given as red, green, blue, alpha whatever the target's format; reading a BGRA
// target back shows red and blue exchanged.
inline Bindings solid(std::vector<std::uint8_t> rgba, NSUInteger primitive = MTLPrimitiveTypeTriangleStrip) {
    return Bindings{nullptr, std::move(rgba), primitive};
}

// Device is MTLDeviceSoftware for the software device's own tests, MTLDevice for tests of any device.
template <class Device> class BasicHarness {
public:
    explicit BasicHarness(unsigned workers = 4, const std::string& libraryFile = "KQTestShaders.metallib")
        : BasicHarness(MTLDeviceSoftware::create(workers), libraryFile) {}
    // Takes a device made elsewhere, which lets a test share it or use a type other than the
    // software device.
    explicit BasicHarness(std::shared_ptr<Device> d,
                          const std::string& libraryFile = "KQTestShaders.metallib")
        : device(std::move(d)) {
        // No error is collected here. A failed load shows only as a null library, which a test can
        // assert on.
        library = device->newLibraryWithFile(shaderPath(libraryFile), nullptr);
        queue = device->newCommandQueue();
    }

    // The default usage allows a texture to be both drawn into and sampled. Whatever the device
    // refuses comes back as null.
    std::shared_ptr<MTLTexture>
    texture(NSUInteger width, NSUInteger height, NSUInteger format = MTLPixelFormatBGRA8Unorm,
            NSUInteger usage = MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget) {
        auto descriptor =
            MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(format, width, height, false);
        descriptor->setUsage(usage);
        return device->newTextureWithDescriptor(descriptor);
    }

    // A texture filled with the given bytes, rows tightly packed.
    std::shared_ptr<MTLTexture> texture(NSUInteger width, NSUInteger height,
                                        const std::vector<std::uint8_t>& bytes,
                                        NSUInteger format = MTLPixelFormatBGRA8Unorm) {
        auto t = texture(width, height, format);
        // The copy is given only a pointer, so the vector must hold at least width * height * 4
        // bytes: 48 for a 4 x 3 texture.
        EXPECT_TRUE(t->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, bytes.data(), width * 4));
        return t;
    }

    // Returned before a pipeline is made from it, so that a test can still alter a setting first.
    std::shared_ptr<MTLRenderPipelineDescriptor>
    pipelineDescriptor(const std::string& fragment, NSUInteger format = MTLPixelFormatBGRA8Unorm,
                       const Blend& blend = {}) {
        auto vertexDescriptor = MTLVertexDescriptor::vertexDescriptor();
        vertexDescriptor->attributes()[0].setFormat(MTLVertexFormatFloat2);
        vertexDescriptor->attributes()[0].setOffset(0);
        vertexDescriptor->attributes()[0].setBufferIndex(0);
        vertexDescriptor->attributes()[1].setFormat(MTLVertexFormatFloat2);
        // Position fills bytes 0 to 7 and the texture coordinate 8 to 15, which uses up the 16
        // byte stride exactly.
        vertexDescriptor->attributes()[1].setOffset(8);
        vertexDescriptor->attributes()[1].setBufferIndex(0);
        vertexDescriptor->layouts()[0].setStepRate(1);
        vertexDescriptor->layouts()[0].setStepFunction(MTLVertexStepFunctionPerVertex);
        vertexDescriptor->layouts()[0].setStride(sizeof(Vertex));
        auto descriptor = MTLRenderPipelineDescriptor::create();
        descriptor->setVertexFunction(library->newFunctionWithName("vertex_passthrough"));
        // An unknown name gives a null function, which the device refuses when the pipeline is
        // made.
        descriptor->setFragmentFunction(library->newFunctionWithName(fragment));
        descriptor->setVertexDescriptor(vertexDescriptor);
        auto& color = descriptor->colorAttachments()[0];
        color.setPixelFormat(format);
        // Without blending, the attachment keeps its own defaults for these settings.
        if (blend.enabled) {
            color.setBlendingEnabled(true);
            color.setRgbBlendOperation(blend.rgbOperation);
            color.setAlphaBlendOperation(blend.alphaOperation);
            color.setSourceRGBBlendFactor(blend.sourceRGB);
            color.setSourceAlphaBlendFactor(blend.sourceAlpha);
            color.setDestinationRGBBlendFactor(blend.destinationRGB);
            color.setDestinationAlphaBlendFactor(blend.destinationAlpha);
        }
        return descriptor;
    }

    std::shared_ptr<MTLRenderPipelineState> pipeline(const std::string& fragment,
                                                     NSUInteger format = MTLPixelFormatBGRA8Unorm,
                                                     const Blend& blend = {}) {
        std::shared_ptr<NSError> error;
        auto state =
            device->newRenderPipelineStateWithDescriptor(pipelineDescriptor(fragment, format, blend), &error);
        // A failure is recorded with the device's reason, but null is still returned. ASSERT_TRUE
        // cannot be used here because it needs a function returning void.
        EXPECT_TRUE(state) << (error ? error->localizedDescription() : "");
        return state;
    }

    template <std::size_t N> std::shared_ptr<MTLBuffer> vertices(const std::array<Vertex, N>& v) {
        return device->newBufferWithBytes(v.data(), sizeof(Vertex) * N, 0);
    }
    // For vertex counts known only at run time. An empty vector asks for a buffer of length 0,
    // which the software device refuses, so the result is null.
    std::shared_ptr<MTLBuffer> vertices(const std::vector<Vertex>& v) {
        return device->newBufferWithBytes(v.data(), sizeof(Vertex) * v.size(), 0);
    }

    // By default the target's contents are kept. The clear colour matters only with a load action
    // of clear, and storing keeps the result for reading back.
    std::shared_ptr<MTLRenderPassDescriptor> pass(const std::shared_ptr<MTLTexture>& target,
                                                  NSUInteger loadAction = MTLLoadActionLoad,
                                                  MTLClearColor clear = MTLClearColorMake(0, 0, 0, 0)) {
        auto descriptor = MTLRenderPassDescriptor::renderPassDescriptor();
        descriptor->colorAttachments()[0].setTexture(target);
        descriptor->colorAttachments()[0].setLoadAction(loadAction);
        descriptor->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
        descriptor->colorAttachments()[0].setClearColor(clear);
        return descriptor;
    }

    // Encodes one pass of one draw and commits it.
    void draw(const std::shared_ptr<MTLTexture>& target, const std::shared_ptr<MTLRenderPipelineState>& state,
              const std::shared_ptr<MTLBuffer>& vertexBuffer, const Bindings& bindings = Bindings(),
              NSUInteger loadAction = MTLLoadActionLoad) {
        auto commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass(target, loadAction));
        // A failure here leaves draw() only; the calling test carries on.
        ASSERT_TRUE(encoder);
        encode(*encoder, state, vertexBuffer, bindings);
        encoder->endEncoding();
        // Tests read pixels right after this call, with no wait in between, so they rely on the
        // result being visible by then.
        commandBuffer->commit();
    }

    // Leaves the encoder open, so it can be called repeatedly within one pass. Slots for which
    // nothing is given are not touched and keep what an earlier call bound.
    static void encode(MTLRenderCommandEncoder& encoder, const std::shared_ptr<MTLRenderPipelineState>& state,
                       const std::shared_ptr<MTLBuffer>& vertexBuffer,
                       const Bindings& bindings = Bindings()) {
        encoder.setRenderPipelineState(state);
        encoder.setVertexBuffer(vertexBuffer, 0, 0);
        if (bindings.texture) {
            encoder.setFragmentTexture(bindings.texture, 0);
        }
        if (!bindings.fragmentBytes.empty()) {
            encoder.setFragmentBytes(bindings.fragmentBytes.data(), bindings.fragmentBytes.size(), 0);
        }
        // The vertex count comes from the buffer's size, so the buffer must hold nothing but
        // Vertex records: a quad has 64 / 16 = 4.
        encoder.drawPrimitives(bindings.primitive, 0, vertexBuffer->length() / sizeof(Vertex));
    }

    // Rows are packed without gaps, and the bytes are in the texture's own order, so blue comes
    // first in a BGRA texture.
    static std::vector<std::uint8_t> bytes(const MTLTexture& texture) {
        std::vector<std::uint8_t> out(texture.width() * texture.height() * 4);
        EXPECT_TRUE(texture.getBytes(out.data(), texture.width() * 4,
                                     MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0));
        return out;
    }

    // Gives the four raw bytes of one pixel, again in the texture's own channel order.
    static std::array<std::uint8_t, 4> pixel(const MTLTexture& texture, NSUInteger x, NSUInteger y) {
        std::array<std::uint8_t, 4> out{};
        EXPECT_TRUE(texture.getBytes(out.data(), 4, MTLRegionMake2D(x, y, 1, 1), 0));
        return out;
    }

    // The count runs over the device's whole life, so tests note it before a call and compare
    // afterwards.
    NSUInteger refusals() const { return device->counters().refusedCalls; }

    std::shared_ptr<Device> device;
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<MTLCommandQueue> queue;
};

using Harness = BasicHarness<MTLDeviceSoftware>;

} // namespace MetalTestSupport
