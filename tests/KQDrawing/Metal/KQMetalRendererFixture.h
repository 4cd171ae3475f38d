#pragma once
// The frame renderer on a software device with the library's own shaders, for its tests: host buffers
// allocated to exactly the bytes the renderer may read, comparisons of what landed in the frame
// texture, and a fixture that counts the lock callbacks and draws into a target of its own.

#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace KQRendererTesting {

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

inline std::vector<std::uint8_t> readPixels(const MTLTexture& texture) {
    std::vector<std::uint8_t> pixels(texture.width() * texture.height() * 4);
    EXPECT_TRUE(texture.getBytes(pixels.data(), texture.width() * 4,
                                 MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0));
    return pixels;
}

// Compares each texture pixel with the buffer it should have come from: `fresh` inside the rectangle
// that landed, `old` everywhere else. Empty when all match, else the first mismatches.
inline std::string landingMismatch(const MTLTexture& texture, const HostBuffer& old, const HostBuffer& fresh,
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

inline void expectLanded(const MTLTexture& texture, const HostBuffer& old, const HostBuffer& fresh,
                         NSUInteger x0, NSUInteger y0, NSUInteger width, NSUInteger height) {
    EXPECT_EQ(landingMismatch(texture, old, fresh, x0, y0, width, height), "");
}

// The shader library from the library's own resources, found the way a host's copy finds it.
inline std::shared_ptr<MTLLibrary> shaderLibrary(const std::shared_ptr<MTLDevice>& device) {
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

} // namespace KQRendererTesting
