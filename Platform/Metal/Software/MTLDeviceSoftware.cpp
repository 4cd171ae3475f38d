#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Software/MTLBufferSoftware.h"
#include "Platform/Metal/Software/MTLLibrarySoftware.h"
#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"
#include "Platform/Metal/Software/MTLTextureSoftware.h"
#include "Platform/Metal/Software/SoftwareRasterizer.h"
#include "Platform/Metal/Software/SoftwareWorkerPool.h"

#include <atomic>

namespace {

std::atomic<unsigned> hostWorkerCount{0}; // 0: the pool's default

} // namespace

void MTLSetSoftwareDeviceWorkerCount(unsigned count) {
    hostWorkerCount.store(count, std::memory_order_relaxed);
}

unsigned MTLDeviceSoftware::defaultWorkerCount() {
    const unsigned host = hostWorkerCount.load(std::memory_order_relaxed);
    return host ? host : SoftwareWorkerPool::defaultWorkerCount();
}

std::shared_ptr<MTLDeviceSoftware> MTLDeviceSoftware::create(unsigned workerCount) {
    return std::make_shared<MTLDeviceSoftware>(workerCount);
}

MTLDeviceSoftware::MTLDeviceSoftware(unsigned workerCount)
    : MTLDevice("Software"), workerCount_(workerCount ? workerCount : defaultWorkerCount()) {}

MTLDeviceSoftware::~MTLDeviceSoftware() = default;

std::shared_ptr<MTLTexture> MTLDeviceSoftware::newTextureImpl(const MTLTextureDescriptor& descriptor) {
    return MTLTextureSoftware::create(shared_from_this(), descriptor.pixelFormat(), descriptor.width(),
                                      descriptor.height(), descriptor.usage());
}

std::shared_ptr<MTLBuffer> MTLDeviceSoftware::newBufferImpl(const void* bytes, NSUInteger length,
                                                            NSUInteger) {
    return MTLBufferSoftware::create(shared_from_this(), bytes, length);
}

std::shared_ptr<MTLLibrary> MTLDeviceSoftware::newLibraryImpl(const std::string& path, std::string* failure) {
    return MTLLibrarySoftware::load(shared_from_this(), path, failure);
}

void MTLDeviceSoftware::setPipelineWarningForTesting(std::string warning) {
    std::lock_guard lock(warningMutex_);
    pipelineWarning_ = std::move(warning);
}

std::shared_ptr<MTLRenderPipelineState>
MTLDeviceSoftware::newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor,
                                              std::string* failure) {
    auto state = MTLRenderPipelineStateSoftware::create(shared_from_this(), descriptor, failure);
    if (state) {
        std::lock_guard lock(warningMutex_);
        *failure = pipelineWarning_;
    }
    return state;
}

void MTLDeviceSoftware::executeImpl(const std::vector<MTLRecordedPass>& passes) {
    std::lock_guard lock(executeMutex_);
    if (!rasterizer_) {
        rasterizer_ = std::make_unique<SoftwareRasterizer>(workerCount_);
    }
    rasterizer_->executePasses(passes);
}
