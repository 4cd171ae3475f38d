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
    // workerCount 0 takes defaultWorkerCount(). The workers start with the first pass.
    static std::shared_ptr<MTLDeviceSoftware> create(unsigned workerCount = 0);
    // What the host set with MTLSetSoftwareDeviceWorkerCount, else KQ_SOFTWARE_THREADS when it holds a
    // whole number from 1 up, else the CPUs this process may run on (its affinity and cgroup quota).
    static unsigned defaultWorkerCount();
    ~MTLDeviceSoftware() override;

    unsigned workerCount() const { return workerCount_; }

    // From now on every pipeline state this device makes comes with this warning (none when empty),
    // so that tests can see how callers take a state that arrives together with an error.
    void setPipelineWarningForTesting(std::string warning);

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
    std::mutex warningMutex_;
    std::string pipelineWarning_;
    std::mutex executeMutex_;
    std::unique_ptr<SoftwareRasterizer> rasterizer_; // made with the first pass
};
