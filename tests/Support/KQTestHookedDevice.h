#pragma once
// A software device with two hooks for tests of what a device does to its callers at awkward moments:
// one runs before each texture is made and may throw, as an allocation that fails with an exception
// would; the other runs on the committing thread after a command buffer is committed and before its
// passes run, so that a test can see what other threads manage to do while a draw is in flight.
//
// Apart from the hooks it is the software device: the same textures, buffers, libraries, pipeline
// states and rasterizer, one worker. Hooks may be set from any thread; each runs without a lock of
// the device held.

#include "Platform/Metal/MTLDevice.h"

#include <functional>
#include <memory>
#include <mutex>

class SoftwareRasterizer;

class KQTestHookedDevice final : public MTLDevice {
public:
    static std::shared_ptr<KQTestHookedDevice> create();
    ~KQTestHookedDevice() override;

    void setTextureHook(std::function<void(const MTLTextureDescriptor&)> hook);
    // The passes about to run are handed over, so that the hook can tell which textures they read.
    void setExecutionHook(std::function<void(const std::vector<MTLRecordedPass>&)> hook);

    // Use create; public only so that make_shared can reach it.
    KQTestHookedDevice();

private:
    std::shared_ptr<MTLTexture> newTextureImpl(const MTLTextureDescriptor& descriptor) override;
    std::shared_ptr<MTLBuffer> newBufferImpl(const void* bytes, NSUInteger length,
                                             NSUInteger options) override;
    std::shared_ptr<MTLLibrary> newLibraryImpl(const std::string& path, std::string* failure) override;
    std::shared_ptr<MTLRenderPipelineState>
    newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor, std::string* failure) override;
    void executeImpl(const std::vector<MTLRecordedPass>& passes) override;

    std::mutex hookMutex_;
    std::function<void(const MTLTextureDescriptor&)> textureHook_;
    std::function<void(const std::vector<MTLRecordedPass>&)> executionHook_;
    std::mutex executeMutex_;
    std::unique_ptr<SoftwareRasterizer> rasterizer_;
};
