// The frame update path against the plain row copy it should match.

#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr NSUInteger kBufferWidth = 1920;
constexpr NSUInteger kBufferHeight = 1080;
constexpr NSUInteger kBytesPerRow = kBufferWidth * 4; // 7680

using Memory = std::unique_ptr<std::uint8_t, decltype(&std::free)>;

// Page-aligned memory a page larger than a full-HD image, so that the image may start anywhere in
// the first page.
Memory pages() {
    return Memory(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kBytesPerRow * kBufferHeight + 4096)),
                  &std::free);
}

// The host's frame buffer, 16 bytes into a page as malloc hands out a large block. Placed by hand:
// once an earlier benchmark has freed a block this large, malloc takes the next from its heap at any
// offset, and the offset between source and destination rows within their pages moves the copy's
// speed by a third.
struct HostBuffer {
    static constexpr NSUInteger kOffsetInPage = 16;
    Memory memory = pages();
    std::uint8_t* data() { return memory.get() + kOffsetInPage; }
    NSUInteger size() const { return kBytesPerRow * kBufferHeight; }
};

HostBuffer hostBuffer() {
    HostBuffer buffer;
    std::uint8_t* bytes = buffer.data();
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    }
    return buffer;
}

// The rectangle of the given size in the middle of the buffer.
CGRect centredRect(NSUInteger width, NSUInteger height) {
    return CGRectMake(static_cast<double>((kBufferWidth - width) / 2),
                      static_cast<double>((kBufferHeight - height) / 2), static_cast<double>(width),
                      static_cast<double>(height));
}

void setRectCounters(benchmark::State& state, NSUInteger width, NSUInteger height) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * height * 4));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * width * height));
}

// What the update has to beat: the rectangle's rows copied one by one into the same place of a
// tightly packed full-HD image. The source starts where malloc puts it (16 bytes into a page) and
// the destination 2304 bytes into one, where the software texture puts its first pixel: closer
// together within their pages, loads would seem to hit the stores just made (4K aliasing) and the
// rows of both sides would crowd into the same L1 sets, making a slow yardstick.
void BM_RowMemcpy(benchmark::State& state, NSUInteger width, NSUInteger height) {
    auto source = hostBuffer();
    constexpr NSUInteger kSkew = 2048 + 256;
    Memory memory = pages();
    std::uint8_t* destination = memory.get() + kSkew;
    CGRect rect = centredRect(width, height);
    const NSUInteger offset =
        static_cast<NSUInteger>(rect.origin.y) * kBytesPerRow + static_cast<NSUInteger>(rect.origin.x) * 4;
    // Filled whole first, as a new frame texture is.
    std::memcpy(destination, source.data(), source.size());
    // Hidden from the optimiser, so that each row is a call of the library's memcpy, as in the
    // texture, and not a copy expanded for one constant length.
    NSUInteger rowBytes = width * 4;
    benchmark::DoNotOptimize(rowBytes);

    for (auto _ : state) {
        for (NSUInteger row = 0; row < height; ++row) {
            std::memcpy(destination + offset + row * kBytesPerRow,
                        source.data() + offset + row * kBytesPerRow, rowBytes);
        }
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    }
    setRectCounters(state, width, height);
}

// The shader library from the library's own resources, found the way a host's copy finds it.
std::shared_ptr<MTLLibrary> shaderLibrary(const std::shared_ptr<MTLDevice>& device) {
    // A class of the drawing library, whose bundle holds the library's resources wherever it is linked.
    auto bundle = NSBundle::bundleForClass(typeid(KQMetalTexture));
    auto path = bundle ? bundle->pathForResource("default", "metallib") : std::nullopt;
    return path ? device->newLibraryWithFile(*path, nullptr) : nullptr;
}

std::shared_ptr<KQMetalRenderer> makeRenderer(const std::shared_ptr<MTLDevice>& device) {
    auto library = shaderLibrary(device);
    return KQMetalRenderer::create(device, KQVertexBufferFactory::create(device),
                                   KQRenderPipelineFactory::create(device, library));
}

// One update of a rectangle of a full-HD host buffer whose texture already exists.
void BM_Update(benchmark::State& state, NSUInteger width, NSUInteger height,
               MTLDeviceKind kind = MTLDeviceKind::Automatic) {
    auto device = kind == MTLDeviceKind::Automatic ? MTLCreateSystemDefaultDevice() : MTLCreateDevice(kind);
    if (!device) {
        state.SkipWithError("no device of that kind on this machine");
        return;
    }
    auto renderer = makeRenderer(device);
    auto source = hostBuffer();
    const CGSize size = CGSizeMake(kBufferWidth, kBufferHeight);
    auto lock = [] {
        return true;
    };
    auto unlock = [] {
    };
    renderer->updateTextureInFrame(centredRect(kBufferWidth, kBufferHeight), source.data(), size,
                                   kBytesPerRow, 32, lock, unlock);
    if (!renderer->hasValidTexture()) {
        state.SkipWithError("no frame texture");
        return;
    }
    const CGRect rect = centredRect(width, height);

    for (auto _ : state) {
        renderer->updateTextureInFrame(rect, source.data(), size, kBytesPerRow, 32, lock, unlock);
        benchmark::ClobberMemory();
    }
    setRectCounters(state, width, height);
    state.counters["texturesMade"] = static_cast<double>(device->counters().texturesMade);
}

BENCHMARK_CAPTURE(BM_RowMemcpy, 64x64, 64, 64);
BENCHMARK_CAPTURE(BM_RowMemcpy, 256x256, 256, 256);
BENCHMARK_CAPTURE(BM_RowMemcpy, 1920x1080, 1920, 1080);
// Nearly the whole frame: wide rows, but not one run of memory, so the texture copies row by row.
BENCHMARK_CAPTURE(BM_RowMemcpy, 1904x1072, 1904, 1072);
BENCHMARK_CAPTURE(BM_Update, 64x64, 64, 64);
BENCHMARK_CAPTURE(BM_Update, 256x256, 256, 256);
BENCHMARK_CAPTURE(BM_Update, 1920x1080, 1920, 1080);
BENCHMARK_CAPTURE(BM_Update, 1904x1072, 1904, 1072);
// The same on the Vulkan device, where an update is a copy into the staging ring and a recorded copy.
BENCHMARK_CAPTURE(BM_Update, 256x256_vulkan, 256, 256, MTLDeviceKind::Vulkan)
    ->Name("BM_Update/256x256/device:vulkan");
BENCHMARK_CAPTURE(BM_Update, 1920x1080_vulkan, 1920, 1080, MTLDeviceKind::Vulkan)
    ->Name("BM_Update/1920x1080/device:vulkan");

} // namespace
