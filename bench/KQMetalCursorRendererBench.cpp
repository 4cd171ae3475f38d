// What a cursor update costs by kind: the same shape moved, a new shape of the same size, and a new
// size. Large HiDPI cursors make the difference between the three visible.

#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Metal/MTLDevice.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

std::shared_ptr<NSImage> cursorImage(std::size_t side, unsigned seed) {
    std::vector<std::uint8_t> bytes(side * side * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return NSImage::imageWithRGBAPixels(bytes.data(), side, side, 0, CGSize{double(side), double(side)});
}

struct CursorSetup {
    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
    std::shared_ptr<KQMetalCursorRenderer> renderer =
        KQMetalCursorRenderer::create(device, KQVertexBufferFactory::create(device), nullptr);
};

// The cursor moves without changing shape: an equal image, so only a new quad is made.
void BM_CursorUpdateEqualImage(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    CursorSetup setup;
    auto image = cursorImage(side, 1);
    auto equal = cursorImage(side, 1);
    setup.renderer->updateCursorTextureForImage(image, CGRectMake(0, 0, double(side), double(side)),
                                                {1920, 1080});
    // Hosts hand a new image object with every update, so the two equal objects alternate and each
    // update compares pixels.
    std::shared_ptr<NSImage> objects[] = {equal, image};
    std::size_t next = 0;
    double x = 0;
    for (auto _ : state) {
        setup.renderer->updateCursorTextureForImage(
            objects[next], CGRectMake(x, 10, double(side), double(side)), {1920, 1080});
        next ^= 1;
        x = x > 1000 ? 0 : x + 1;
    }
}

// Shapes of one size alternate (arrow, text cursor): refilled in place.
void BM_CursorUpdateSameSizeRefill(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    CursorSetup setup;
    std::shared_ptr<NSImage> shapes[] = {cursorImage(side, 1), cursorImage(side, 2)};
    std::size_t next = 0;
    for (auto _ : state) {
        setup.renderer->updateCursorTextureForImage(
            shapes[next], CGRectMake(0, 0, double(side), double(side)), {1920, 1080});
        next ^= 1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * side * side * 4));
}

// Shapes of two sizes alternate: a new texture every time.
void BM_CursorUpdateNewSize(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    CursorSetup setup;
    std::shared_ptr<NSImage> shapes[] = {cursorImage(side, 1), cursorImage(side / 2, 2)};
    std::size_t next = 0;
    for (auto _ : state) {
        setup.renderer->updateCursorTextureForImage(
            shapes[next], CGRectMake(0, 0, double(side), double(side)), {1920, 1080});
        next ^= 1;
    }
}

} // namespace

BENCHMARK(BM_CursorUpdateEqualImage)->Arg(32)->Arg(256);
BENCHMARK(BM_CursorUpdateSameSizeRefill)->Arg(32)->Arg(256);
BENCHMARK(BM_CursorUpdateNewSize)->Arg(32)->Arg(256);
