// What the software device costs: uploading a frame and drawing it scaled.

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include <benchmark/benchmark.h>
#include <climits>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The tests' shader library, built beside this program: <build>/test-shaders/.
std::string testShaderLibrary() {
    // readlink does not terminate what it writes, so the string is built from the returned length.
    // On failure it stays empty, and the result is a path under the root directory.
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    // The first cut drops the program's name, the second the directory it lies in:
    // /b/bench/program becomes /b/bench and then /b.
    dir = dir.substr(0, dir.find_last_of('/'));
    dir = dir.substr(0, dir.find_last_of('/'));
    return dir + "/test-shaders/KQTestShaders.metallib";
}

// One helper serves source and target textures, hence both usage flags; there are no mipmaps.
std::shared_ptr<MTLTexture> makeTexture(MTLDevice& device, NSUInteger width, NSUInteger height) {
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                               width, height, false);
    descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
    return device.newTextureWithDescriptor(descriptor);
}

// Times the upload alone: device, texture and frame are made before the loop, and the same texture
// is overwritten each time.
void BM_ReplaceRegionFullFrame(benchmark::State& state) {
    const NSUInteger width = 1920, height = 1080;
    // Tight rows copy in one go; padded rows (as a host's buffer may have) row by row.
    const NSUInteger bytesPerRow = width * 4 + static_cast<NSUInteger>(state.range(0));
    auto device = MTLDeviceSoftware::create();
    auto texture = makeTexture(*device, width, height);
    std::vector<std::uint8_t> frame(bytesPerRow * height, 0x7f);
    for (auto _ : state) {
        texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, frame.data(), bytesPerRow);
        benchmark::ClobberMemory();
    }
    // Counts the pixels' 8294400 bytes per frame and leaves the padding out, so both variants are
    // rated on the same payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * height * 4));
}
// Padding 0 gives rows of 7680 bytes, padding 64 rows of 7744.
BENCHMARK(BM_ReplaceRegionFullFrame)->Arg(0)->Arg(64)->ArgName("padding");

// One pass drawing a 1920 x 1080 frame through a sampling fragment function onto a full-target quad,
// the road every frame of the drawing system takes.
void BM_TexturedQuad(benchmark::State& state) {
    const auto targetWidth = static_cast<NSUInteger>(state.range(0));
    const auto targetHeight = static_cast<NSUInteger>(state.range(1));
    const auto workers = static_cast<unsigned>(state.range(2));
    auto device = MTLDeviceSoftware::create(workers);
    std::shared_ptr<NSError> error;
    auto library = device->newLibraryWithFile(testShaderLibrary(), &error);
    // Without the library there is nothing to draw with, so the benchmark reports the reason and
    // leaves before its timed loop.
    if (!library) {
        state.SkipWithError(error ? error->localizedDescription().c_str() : "no shader library");
        return;
    }
    auto vertexDescriptor = MTLVertexDescriptor::vertexDescriptor();
    // Two pairs of floats per vertex, interleaved in buffer 0: the position at byte 0 and the
    // texture coordinate at byte 8, which makes the stride 16. The quad below must keep this
    // layout.
    for (NSUInteger a = 0; a < 2; ++a) {
        vertexDescriptor->attributes()[a].setFormat(MTLVertexFormatFloat2);
        vertexDescriptor->attributes()[a].setOffset(8 * a);
        vertexDescriptor->attributes()[a].setBufferIndex(0);
    }
    vertexDescriptor->layouts()[0].setStride(16);
    auto pipelineDescriptor = MTLRenderPipelineDescriptor::create();
    pipelineDescriptor->setVertexFunction(library->newFunctionWithName("vertex_passthrough"));
    pipelineDescriptor->setFragmentFunction(library->newFunctionWithName("fragment_sample_nearest"));
    pipelineDescriptor->setVertexDescriptor(vertexDescriptor);
    pipelineDescriptor->colorAttachments()[0].setPixelFormat(MTLPixelFormatBGRA8Unorm);
    auto pipeline = device->newRenderPipelineStateWithDescriptor(pipelineDescriptor, &error);
    // Bottom left, top left, bottom right, top right, the order in which a strip's two triangles
    // fill the target. Clip space has y upwards and texture coordinates run downwards, so y = -1
    // goes with 1.
    const float quad[16] = {-1, -1, 0, 1, -1, 1, 0, 0, 1, -1, 1, 1, 1, 1, 1, 0};
    auto vertices = device->newBufferWithBytes(quad, sizeof quad, 0);
    auto source = makeTexture(*device, 1920, 1080);
    std::vector<std::uint8_t> frame(1920 * 1080 * 4);
    // Steps of 7 modulo 256 make neighbouring bytes differ, so the source is not one flat colour.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::uint8_t>(i * 7);
    }
    source->replaceRegion(MTLRegionMake2D(0, 0, 1920, 1080), 0, frame.data(), 1920 * 4);
    auto target = makeTexture(*device, targetWidth, targetHeight);
    auto queue = device->newCommandQueue();
    // Target size in pixels, then the size of one source texel in texture coordinates. The
    // fragment function gets them as raw bytes at index 1, so order and types are a contract with
    // the shader.
    const float parameters[4] = {static_cast<float>(targetWidth), static_cast<float>(targetHeight),
                                 1.0f / 1920, 1.0f / 1080};
    for (auto _ : state) {
        // Pass, command buffer and encoder are made anew inside the loop because a frame needs its
        // own; their cost is part of the figure.
        auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
        pass->colorAttachments()[0].setTexture(target);
        // Loading keeps the target's contents, so no clear is timed; the quad covers the whole
        // target anyway.
        pass->colorAttachments()[0].setLoadAction(MTLLoadActionLoad);
        pass->colorAttachments()[0].setStoreAction(MTLStoreActionStore);
        auto commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        encoder->setRenderPipelineState(pipeline);
        encoder->setVertexBuffer(vertices, 0, 0);
        encoder->setFragmentTexture(source, 0);
        encoder->setFragmentBytes(parameters, sizeof parameters, 1);
        encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
        // Metal requires encoding to end before the buffer is committed.
        encoder->endEncoding();
        commandBuffer->commit();
    }
    // Items are target pixels, 4665600 per iteration at 2880 x 1620, which makes the sizes
    // comparable.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * targetWidth * targetHeight));
    // Reports the device's own count, since the argument 0 does not tell how many workers ran.
    state.counters["workers"] = device->workerCount();
}
// Enlarging by 1.5, drawing 1:1, and enlarging on one worker show scaling and spread; at 64 x 64
// few pixels are drawn, so the fixed cost of a pass weighs most. Real time is used because the
// calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_TexturedQuad)
    ->ArgNames({"width", "height", "workers"})
    ->Args({2880, 1620, 0})
    ->Args({1920, 1080, 0})
    ->Args({2880, 1620, 1})
    ->Args({64, 64, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
