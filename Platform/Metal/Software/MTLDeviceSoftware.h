#pragma once
// The software device, the default GPU: it runs render passes on the CPU, on a pool of worker
// threads it owns, and gives the same bytes for the same commands whatever the number of workers.
//
// Held by shared_ptr like any device; any thread may call it. Commits from several threads are run
// one after another.

#include "Platform/Metal/MTLDevice.h"

#include <memory>
#include <mutex>

class SoftwareRasterizer;

class MTLDeviceSoftware final : public MTLDevice {
public:
    // workerCount 0 sizes the pool to the machine. The workers start with the first pass.
    static std::shared_ptr<MTLDeviceSoftware> create(unsigned workerCount = 0);
    ~MTLDeviceSoftware() override;

    unsigned workerCount() const { return workerCount_; }

    // Use create; public only so that make_shared can reach it.
    explicit MTLDeviceSoftware(unsigned workerCount);

private:
    std::shared_ptr<MTLTexture> newTextureImpl(const MTLTextureDescriptor& descriptor) override;
    std::shared_ptr<MTLBuffer> newBufferImpl(const void* bytes, NSUInteger length,
                                             NSUInteger options) override;
    std::shared_ptr<MTLLibrary> newLibraryImpl(const std::string& path, std::string* failure) override;
    std::shared_ptr<MTLRenderPipelineState>
    newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor, std::string* failure) override;
    void executeImpl(const std::vector<MTLRecordedPass>& passes) override;

    unsigned workerCount_;
    std::mutex executeMutex_;
    std::unique_ptr<SoftwareRasterizer> rasterizer_; // made with the first pass
};
