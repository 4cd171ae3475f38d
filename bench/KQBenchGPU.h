/*
 * Builds a device, shader library, queue, pipeline factory and quad once, then moves pixels in and
 * out around a draw. A caller checks ready first, fills a source with texture, draws it into a
 * second texture with drawFrame and gets the outcome from read. Images hold RGBA and textures
 * BGRA, so both directions swap red and blue.
 */
#pragma once
// What the scaling benchmarks share: the system's default device with the drawing library's own
// shader library, found the way the renderer finds it, and textures filled from screen images.

#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQScreenImage.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLPixelFormat.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <memory>

struct KQBenchGPU {
    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<MTLCommandQueue> queue;
    std::shared_ptr<KQRenderPipelineFactory> pipelines;
    std::shared_ptr<MTLBuffer> quad;

    KQBenchGPU() {
        if (!device) {
            return;
        }
        // The lookup goes through a class of the drawing library, so the bundle found is the one
        // holding that class. A missing bundle or file leaves library null, which ready reports.
        auto bundle = NSBundle::bundleForClass(typeid(KQRenderPipelineSharpen));
        auto path = bundle ? bundle->pathForResource("default", "metallib") : std::nullopt;
        library = path ? device->newLibraryWithFile(*path, nullptr) : nullptr;
        queue = device->newCommandQueue();
        pipelines = KQRenderPipelineFactory::create(device, library);
        quad = KQVertexBufferFactory::create(device)->defaultVertexBuffer();
    }

    // Check this before the other methods: without a device the constructor returns early and
    // leaves the queue null, yet texture and drawFrame dereference both.
    bool ready() const { return device && library && queue && quad; }

    // A BGRA texture usable as source and target, holding the image when one is given.
    std::shared_ptr<MTLTexture> texture(int width, int height, const KQScreenImage* image = nullptr) const {
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                                   width, height, false);
        descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
        auto made = device->newTextureWithDescriptor(descriptor);
        if (made && image) {
            // The swap works on a copy because the caller's image is const and stays RGBA.
            std::vector<uint8_t> bgra(image->rgba);
            for (size_t i = 0; i < bgra.size(); i += 4) {
                std::swap(bgra[i], bgra[i + 2]);
            }
            // Rows are packed, so a 768 pixel wide texture takes 3072 bytes per row. The image
            // must therefore measure exactly width by height.
            made->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, bgra.data(),
                                4 * static_cast<NSUInteger>(width));
        }
        return made;
    }

    static KQScreenImage read(const std::shared_ptr<MTLTexture>& texture) {
        KQScreenImage image(static_cast<int>(texture->width()), static_cast<int>(texture->height()));
        texture->getBytes(image.rgba.data(), 4 * texture->width(),
                          MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0);
        for (size_t i = 0; i < image.rgba.size(); i += 4) {
            std::swap(image.rgba[i], image.rgba[i + 2]);
        }
        return image;
    }

    // One frame: the pipeline draws source into target and the command buffer is committed.
    void drawFrame(KQRenderPipeline& pipeline, const std::shared_ptr<MTLTexture>& source,
                   const std::shared_ptr<MTLTexture>& target) const {
        // Each frame takes a new command buffer, since a committed one cannot be used again.
        auto commandBuffer = queue->commandBuffer();
        pipeline.drawWithDevice(device, quad, commandBuffer, source, target);
        commandBuffer->commit();
    }
};
