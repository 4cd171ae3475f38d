#pragma once
// What the pass and pipeline tests share: a software device with the library's own shader library,
// an assertion handler that records reports and returns, and textures filled from pixel vectors.

#include "Platform/Foundation/NSAssertionHandler.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLPixelFormat.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline std::string KQTestShaderLibraryPath() {
    return std::string(KQ_BUILD_DIR) + "/lib/KQDrawing.resources/default.metallib";
}

struct KQTestGPU {
    std::shared_ptr<MTLDevice> device = MTLDeviceSoftware::create();
    std::shared_ptr<MTLLibrary> library = device->newLibraryWithFile(KQTestShaderLibraryPath(), nullptr);
};

struct KQRecordedReport {
    std::string method;
    const NSObject* object;
    std::string fileName;
    NSInteger lineNumber;
    std::string description;
};

class KQRecordingAssertionHandler : public NSAssertionHandler {
public:
    void handleFailureInMethod(const std::string& method, const NSObject* object, const std::string& fileName,
                               NSInteger lineNumber, const std::string& description) override {
        reports.push_back({method, object, fileName, lineNumber, description});
    }
    std::vector<KQRecordedReport> reports;
};

// Installs a recording handler on this thread for the scope's lifetime.
class KQScopedRecordingHandler {
public:
    KQScopedRecordingHandler() : handler_(std::make_shared<KQRecordingAssertionHandler>()) {
        NSAssertionHandler::setCurrentHandler(handler_);
    }
    ~KQScopedRecordingHandler() { NSAssertionHandler::setCurrentHandler(nullptr); }
    const std::vector<KQRecordedReport>& reports() const { return handler_->reports; }

private:
    std::shared_ptr<KQRecordingAssertionHandler> handler_;
};

// A BGRA texture usable as source and target, filled from BGRA pixels when some are given.
inline std::shared_ptr<MTLTexture> KQTestTexture(const std::shared_ptr<MTLDevice>& device, NSUInteger width,
                                                 NSUInteger height, const std::vector<uint32_t>& pixels = {},
                                                 NSUInteger format = MTLPixelFormatBGRA8Unorm) {
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(format, width, height, false);
    descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
    auto texture = device->newTextureWithDescriptor(descriptor);
    if (texture && !pixels.empty()) {
        texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, pixels.data(), width * 4);
    }
    return texture;
}

inline std::vector<uint32_t> KQTestReadPixels(const std::shared_ptr<MTLTexture>& texture) {
    std::vector<uint32_t> pixels(texture->width() * texture->height());
    texture->getBytes(pixels.data(), texture->width() * 4,
                      MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0);
    return pixels;
}
