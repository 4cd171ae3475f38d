// How fast the frame pipelines draw through the software device: the three-pass pipeline enlarging a
// 1080p screen by 1.5 (a 1x remote screen in a larger window) and the single-pass pipeline doubling it
// (a 1x remote screen on a 2x display). Each iteration is one frame, committed; target pixels per
// second are reported.
//
// Beside the whole frames: each pass of the three-pass pipeline on its own, on one worker and on the
// device's default number, which says where a frame's time goes and how well it spreads over cores;
// and a plain copy of as many bytes as a 2x frame writes, the floor a pixel-replicating draw is held
// against. And the two filter passes on one worker with the shader library kept to each of its vector
// widths side by side (BM_ScalingPassVectors), so that one interleaved run weighs the widths against
// each other on this processor.

#include "KQBenchGPU.h"
#include "KQDrawing/Metal/KQRenderPipelineObject.h"
#include "KQDrawing/Metal/KQRenderPipelineRenderer.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "tests/Support/KQNarrowShaderLibrary.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

void drawFrames(benchmark::State& state, double scaleFactor, int sourceWidth, int sourceHeight,
                int targetWidth, int targetHeight) {
    const KQBenchGPU gpu;
    if (!gpu.ready()) {
        state.SkipWithError("no device or shader library");
        return;
    }
    const KQScreenImage picture = KQScreenImageMake(sourceWidth, sourceHeight, 7);
    auto pipeline = gpu.pipelines->renderPipelineWithScalingFactor(scaleFactor, false);
    auto source = gpu.texture(sourceWidth, sourceHeight, &picture);
    auto target = gpu.texture(targetWidth, targetHeight);
    gpu.drawFrame(*pipeline, source, target); // intermediates and filter tables are made once
    for (auto _ : state) {
        gpu.drawFrame(*pipeline, source, target);
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(targetWidth) * targetHeight,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ThreePass1080pTo1620p(benchmark::State& state) {
    drawFrames(state, 1.0, 1920, 1080, 2880, 1620);
}
void BM_SinglePass1080pTo2160p(benchmark::State& state) {
    drawFrames(state, 2.0, 1920, 1080, 3840, 2160);
}
void BM_SinglePass1080pTo1620p(benchmark::State& state) {
    drawFrames(state, 2.0, 1920, 1080, 2880, 1620);
}
void BM_ThreePass1080pTo720p(benchmark::State& state) {
    drawFrames(state, 1.0, 1920, 1080, 1280, 720);
}

// One pass of the three-pass pipeline, 1080p enlarged by 1.5: "x" 1920x1080 -> 2880x1080, "y"
// 2880x1080 -> 2880x1620, "sharpen" 2880x1620 -> 2880x1620 (1:1); and "one", the one sharpen pass of a
// HiDPI view, 2560x1440 -> 3840x2160 (the separable filter); on workers (0: the device's default),
// with the shader library loaded without the vector widths disabled names (KQ_SHADER_DISABLE), or as
// it is for null.
void scalingPass(benchmark::State& state, size_t pass, unsigned workers, const char* disabled) {
    static const char* const kFunctions[] = {"fragment_shader_x", "fragment_shader_y",
                                             "fragment_shader_sharpen", "fragment_shader_sharpen"};
    static const int kSizes[][4] = {{1920, 1080, 2880, 1080},
                                    {2880, 1080, 2880, 1620},
                                    {2880, 1620, 2880, 1620},
                                    {2560, 1440, 3840, 2160}};
    KQBenchGPU gpu;
    gpu.device = MTLDeviceSoftware::create(workers);
    gpu.queue = gpu.device->newCommandQueue();
    auto bundle = NSBundle::bundleForClass(typeid(KQRenderPipelineSharpen));
    auto path = bundle ? bundle->pathForResource("default", "metallib") : std::nullopt;
    if (path && disabled != nullptr) {
        gpu.library = KQLoadWithWideVectorsOff(
            *path, [&](const std::string& copy) { return gpu.device->newLibraryWithFile(copy, nullptr); },
            disabled);
    } else if (path) {
        gpu.library = gpu.device->newLibraryWithFile(*path, nullptr);
    }
    gpu.quad = KQVertexBufferFactory::create(gpu.device)->defaultVertexBuffer();
    auto object = gpu.library ? KQRenderPipelineObject::create(gpu.device, gpu.library, kFunctions[pass],
                                                               "vertex_shader", std::nullopt, false)
                              : nullptr;
    if (!gpu.ready() || !object) {
        state.SkipWithError("no device or shader library");
        return;
    }
    const int* size = kSizes[pass];
    const KQScreenImage picture = KQScreenImageMake(size[0], size[1], 7);
    auto source = gpu.texture(size[0], size[1], &picture);
    auto target = gpu.texture(size[2], size[3]);
    auto draw = [&] {
        auto commandBuffer = gpu.queue->commandBuffer();
        KQRenderPipelineRenderer::renderWithCommandBuffer(commandBuffer, source, target, gpu.quad,
                                                          object->renderPipelineState());
        commandBuffer->commit();
    };
    draw();
    for (auto _ : state) {
        draw();
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(size[2]) * size[3],
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScalingPass(benchmark::State& state) {
    scalingPass(state, static_cast<size_t>(state.range(0)), static_cast<unsigned>(state.range(1)), nullptr);
}

// widest: the library as it is (512 bits where the processor has AVX-512BW and VNNI); 256 and 128: kept
// to those.
void BM_ScalingPassVectors(benchmark::State& state, size_t pass, const char* disabled) {
    scalingPass(state, pass, 1, disabled);
}

// A copy of the bytes of a 3840 x 2160 frame, row by row, on the calling thread.
void BM_ScalingOutputMemcpy(benchmark::State& state) {
    const size_t rowBytes = 3840 * 4;
    const size_t rows = 2160;
    std::vector<uint8_t> from(rowBytes * rows, 0x5A);
    std::vector<uint8_t> to(rowBytes * rows, 0);
    for (auto _ : state) {
        for (size_t row = 0; row < rows; ++row) {
            std::memcpy(to.data() + row * rowBytes, from.data() + row * rowBytes, rowBytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rowBytes * rows));
}

} // namespace

BENCHMARK(BM_ThreePass1080pTo1620p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinglePass1080pTo2160p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SinglePass1080pTo1620p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreePass1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScalingPass)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"pass", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, x_widest, 0, nullptr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, x_256, 0, "avx512")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, x_128, 0, "avx2")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, y_widest, 1, nullptr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, y_256, 1, "avx512")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, y_128, 1, "avx2")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, one_widest, 3, nullptr)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// 512 bits without the windowed stage along x (VBMI's byte permutes), which the widest path takes first.
BENCHMARK_CAPTURE(BM_ScalingPassVectors, one_512_unwindowed, 3, "vbmi")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, one_256, 3, "avx512")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ScalingPassVectors, one_128, 3, "avx2")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScalingOutputMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
