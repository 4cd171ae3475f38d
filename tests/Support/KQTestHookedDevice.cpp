/*
 * Puts a device in front of the software backend whose texture creation and pass execution first
 * call a hook, if a test has set one. Both paths copy the hook under hookMutex_, release the mutex
 * and then call the copy, so a slow hook holds up no setter. The objects themselves come from the
 * software classes, and the passes of all committing threads go through one rasterizer.
 */
#include "Support/KQTestHookedDevice.h"

#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Software/MTLBufferSoftware.h"
#include "Platform/Metal/Software/MTLLibrarySoftware.h"
#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"
#include "Platform/Metal/Software/MTLTextureSoftware.h"
#include "Platform/Metal/Software/SoftwareRasterizer.h"

std::shared_ptr<KQTestHookedDevice> KQTestHookedDevice::create() {
    return std::make_shared<KQTestHookedDevice>();
}

KQTestHookedDevice::KQTestHookedDevice() : MTLDevice("Software") {}

// Defined here because rasterizer_ is a unique_ptr to a class the header only forward-declares,
// and deleting it needs the full type.
KQTestHookedDevice::~KQTestHookedDevice() = default;

void KQTestHookedDevice::setTextureHook(std::function<void(const MTLTextureDescriptor&)> hook) {
    std::lock_guard guard(hookMutex_);
    textureHook_ = std::move(hook);
}

void KQTestHookedDevice::setExecutionHook(std::function<void(const std::vector<MTLRecordedPass>&)> hook) {
    std::lock_guard guard(hookMutex_);
    executionHook_ = std::move(hook);
}

std::shared_ptr<MTLTexture> KQTestHookedDevice::newTextureImpl(const MTLTextureDescriptor& descriptor) {
    std::function<void(const MTLTextureDescriptor&)> hook;
    {
        std::lock_guard guard(hookMutex_);
        // Calling a copy lets a hook set or clear the hooks itself without deadlock, and one
        // replaced meanwhile still runs to its end.
        hook = textureHook_;
    }
    if (hook) {
        hook(descriptor);
    }
    // Held against no budget: the software device's own budget and failure switch are for that.
    return MTLTextureSoftware::create(shared_from_this(), descriptor.pixelFormat(), descriptor.width(),
                                      descriptor.height(), descriptor.usage(), {});
}

std::shared_ptr<MTLBuffer> KQTestHookedDevice::newBufferImpl(const void* bytes, NSUInteger length,
                                                             NSUInteger) {
    return MTLBufferSoftware::create(shared_from_this(), bytes, length, {});
}

std::shared_ptr<MTLLibrary> KQTestHookedDevice::newLibraryImpl(const std::string& path,
                                                               std::string* failure) {
    return MTLLibrarySoftware::load(shared_from_this(), path, failure);
}

std::shared_ptr<MTLRenderPipelineState>
KQTestHookedDevice::newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor,
                                               std::string* failure) {
    return MTLRenderPipelineStateSoftware::create(shared_from_this(), descriptor, failure);
}

void KQTestHookedDevice::executeImpl(const std::vector<MTLRecordedPass>& passes) {
    std::function<void(const std::vector<MTLRecordedPass>&)> hook;
    {
        std::lock_guard guard(hookMutex_);
        hook = executionHook_;
    }
    if (hook) {
        hook(passes);
    }
    // Taken only after the hook has returned, so a hook that blocks one thread does not keep
    // another from executing. It also guards the creation of the rasterizer on first use.
    std::lock_guard lock(executeMutex_);
    if (!rasterizer_) {
        rasterizer_ = std::make_unique<SoftwareRasterizer>(1);
    }
    rasterizer_->executePasses(passes);
}
