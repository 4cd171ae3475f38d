/*
 * Makes a device's textures, buffers, libraries and pipeline states, and runs recorded passes, on
 * top of Impl calls that a backend supplies. A request is checked first, then handed to the
 * backend, and counted once it has succeeded; a failed one goes through refuse, which counts it
 * and keeps its reason. Validators report by string, where empty means nothing is wrong. A backend
 * explains a failure either through a string it is handed or through explainFailure, whose text
 * takeFailure collects on the same thread. Work that finishes later is settled in whenExecuted,
 * which takes back what executePasses had already counted.
 */
#include "Platform/Metal/MTLDevice.h"

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLRenderPipelineDescriptor.h"
#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"

#include <new>

namespace {

const char* const kLibraryErrorDomain = "MTLLibraryErrorDomain";
const char* const kPipelineErrorDomain = "MTLRenderPipelineErrorDomain";
constexpr NSInteger kLibraryErrorFileNotFound = 6;
constexpr NSInteger kPipelineErrorInternal = 1;
constexpr NSInteger kPipelineErrorInvalidInput = 3;

// One comparison is enough because the type is unsigned; any value above the last accepted factor
// counts as unknown.
bool isKnownBlendFactor(NSUInteger factor) {
    return factor <= MTLBlendFactorSourceAlphaSaturated;
}
bool isKnownBlendOperation(NSUInteger operation) {
    return operation <= MTLBlendOperationMax;
}

// The slot is optional: with a null pointer the description is dropped here, so callers need not
// test for it.
void setError(std::shared_ptr<NSError>* error, const char* domain, NSInteger code, std::string description) {
    if (error) {
        *error = NSError::errorWithDomain(domain, code, std::move(description));
    }
}

// Returns the first problem found, or an empty string. Only layouts that a used attribute reads
// are checked, so a wrong stride in a layout nobody reads does not refuse the pipeline.
std::string validateVertexDescriptor(const MTLVertexDescriptor& vertex) {
    if (vertex.attributes().touchedPastEnd() || vertex.layouts().touchedPastEnd()) {
        return "the vertex descriptor names an attribute or buffer index of " +
               std::to_string(MTLMaxVertexAttributes) + " or more";
    }
    for (NSUInteger i = 0; i < MTLMaxVertexAttributes; ++i) {
        const auto& attribute = vertex.attributes()[i];
        // An invalid format marks an attribute that is not in use; its offset and buffer index are
        // not looked at.
        if (attribute.format() == MTLVertexFormatInvalid) {
            continue;
        }
        const std::string which = "vertex attribute " + std::to_string(i);
        const NSUInteger size = MTLVertexFormatSize(attribute.format());
        if (size == 0) {
            return which + " has an unsupported format " + std::to_string(attribute.format());
        }
        // Must come before the layout is fetched: an index past the end would reach the array's
        // spare entry, and the attribute would be judged by a layout nobody set.
        if (attribute.bufferIndex() >= MTLMaxVertexBuffers) {
            return which + " reads buffer " + std::to_string(attribute.bufferIndex()) + ", past the last";
        }
        const auto& layout = vertex.layouts()[attribute.bufferIndex()];
        if (layout.stepFunction() > MTLVertexStepFunctionPerInstance) {
            return which + " has an unknown step function " + std::to_string(layout.stepFunction());
        }
        // Stride 0 is refused only for per-vertex stepping; with the other step functions it
        // passes, as it also does the multiple of 4 test below.
        if (layout.stepFunction() == MTLVertexStepFunctionPerVertex && layout.stride() == 0) {
            return which + " reads a per-vertex buffer with stride 0";
        }
        if (layout.stride() % 4 != 0) {
            return which + " reads a buffer whose stride " + std::to_string(layout.stride()) +
                   " is not a multiple of 4";
        }
        if (attribute.offset() % 4 != 0) {
            return which + " has the offset " + std::to_string(attribute.offset()) + ", not a multiple of 4";
        }
        // The offset is compared first because the subtraction is unsigned and would wrap. With
        // stride 16 and offset 12, a 4-byte attribute fits, while an 8-byte one is refused since 8
        // is more than the 4 bytes left. Offset 20 is refused before 16 - 20 is worked out.
        if (layout.stepFunction() == MTLVertexStepFunctionPerVertex &&
            (attribute.offset() > layout.stride() || size > layout.stride() - attribute.offset())) {
            return which + " at offset " + std::to_string(attribute.offset()) +
                   " does not fit in its stride of " + std::to_string(layout.stride());
        }
    }
    return {};
}

constexpr const char kLostReason[] = "the device was lost";

// A backend's reason for the Impl call in progress on this thread.
std::string& pendingFailure() {
    // One string for each thread, so two threads making objects at once neither need a lock nor
    // read each other's reasons.
    thread_local std::string reason;
    return reason;
}

// One check per rule, each saying which it is.
std::string validateTextureDescriptor(const MTLTextureDescriptor& descriptor, NSUInteger maxDimension) {
    const NSUInteger knownUsage =
        MTLTextureUsageShaderRead | MTLTextureUsageShaderWrite | MTLTextureUsageRenderTarget;
    if (!MTLPixelFormatIsSupported(descriptor.pixelFormat())) {
        return "the pixel format " + std::to_string(descriptor.pixelFormat()) + " is not one this device has";
    }
    if (descriptor.width() == 0 || descriptor.height() == 0) {
        return "a texture of " + std::to_string(descriptor.width()) + "x" +
               std::to_string(descriptor.height()) + " pixels holds none";
    }
    if (descriptor.width() > maxDimension || descriptor.height() > maxDimension) {
        return std::to_string(descriptor.width()) + "x" + std::to_string(descriptor.height()) +
               " is larger than the " + std::to_string(maxDimension) + " pixels a side this device holds";
    }
    if (descriptor.mipmapLevelCount() != 1) {
        return "the texture asks for " + std::to_string(descriptor.mipmapLevelCount()) +
               " mipmap levels; this device makes only one";
    }
    // Masking out the known bits leaves only those this device has no meaning for; a usage of 0
    // passes.
    if ((descriptor.usage() & ~knownUsage) != 0) {
        return "the usage " + std::to_string(descriptor.usage()) + " holds unknown bits";
    }
    return {};
}

} // namespace

MTLDevice::MTLDevice(std::string name) : name_(std::move(name)) {}

MTLDevice::~MTLDevice() = default;

// Each counter is read on its own with no lock, so while other threads work the values may come
// from slightly different moments. Compare counters with each other only when the device is idle.
MTLDeviceCounters MTLDevice::counters() const {
    MTLDeviceCounters c;
    c.texturesMade = texturesMade_.load(std::memory_order_relaxed);
    c.buffersMade = buffersMade_.load(std::memory_order_relaxed);
    c.librariesMade = librariesMade_.load(std::memory_order_relaxed);
    c.pipelineStatesMade = pipelineStatesMade_.load(std::memory_order_relaxed);
    c.commandBuffersMade = commandBuffersMade_.load(std::memory_order_relaxed);
    c.commandBuffersCommitted = commandBuffersCommitted_.load(std::memory_order_relaxed);
    c.passesEncoded = passesEncoded_.load(std::memory_order_relaxed);
    c.passesExecuted = passesExecuted_.load(std::memory_order_relaxed);
    c.drawsEncoded = drawsEncoded_.load(std::memory_order_relaxed);
    c.drawsExecuted = drawsExecuted_.load(std::memory_order_relaxed);
    c.drawablesPresented = drawablesPresented_.load(std::memory_order_relaxed);
    c.refusedCalls = refusedCalls_.load(std::memory_order_relaxed);
    c.texturesAlive = texturesAlive_.load(std::memory_order_relaxed);
    c.textureBytesAlive = textureBytesAlive_.load(std::memory_order_relaxed);
    return c;
}

std::shared_ptr<MTLCommandQueue> MTLDevice::newCommandQueue() {
    // The queue holds the device strongly, so a device lives at least as long as its queues.
    // shared_from_this needs the device to be owned by a shared_ptr already, and throws otherwise.
    return std::make_shared<MTLCommandQueue>(shared_from_this());
}

std::shared_ptr<MTLTexture>
MTLDevice::newTextureWithDescriptor(const std::shared_ptr<MTLTextureDescriptor>& descriptor) {
    // The descriptor is judged before the loss, so a wrong descriptor is named as such even on a
    // lost device.
    std::string reason = descriptor ? validateTextureDescriptor(*descriptor, maxTextureDimension2D())
                                    : "no texture descriptor was given";
    if (reason.empty() && isLost()) {
        reason = kLostReason;
    }
    if (!reason.empty()) {
        refuse("cannot make the texture: " + reason);
        return nullptr;
    }
    auto texture = newTextureImpl(*descriptor);
    if (!texture) {
        // The backend's own explanation is preferred; the size message is used only when it gave
        // none.
        refuse(takeFailure("the device could not make a " + std::to_string(descriptor->width()) + "x" +
                           std::to_string(descriptor->height()) + " texture"));
        return nullptr;
    }
    // Counted out again by the texture's destructor.
    texture->counted_ = true;
    // The size is stored on the texture so that exactly what was added can be taken off later. A
    // 256x128 texture with 4 bytes a pixel adds 131072.
    texture->aliveBytes_ =
        texture->width() * texture->height() * MTLPixelFormatBytesPerPixel(texture->pixelFormat());
    texturesAlive_.fetch_add(1, std::memory_order_relaxed);
    textureBytesAlive_.fetch_add(texture->aliveBytes_, std::memory_order_relaxed);
    texturesMade_.fetch_add(1, std::memory_order_relaxed);
    return texture;
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithBytes(const void* bytes, NSUInteger length,
                                                         NSUInteger options) {
    // Null is refused here because makeBuffer takes null bytes to mean a buffer made by length
    // alone, so the mistake would otherwise go unnoticed.
    if (!bytes) {
        refuse("cannot make the buffer: no bytes were given to copy");
        return nullptr;
    }
    return makeBuffer(bytes, length, options);
}

std::shared_ptr<MTLBuffer> MTLDevice::newBufferWithLength(NSUInteger length, NSUInteger options) {
    return makeBuffer(nullptr, length, options);
}

std::shared_ptr<MTLBuffer> MTLDevice::makeBuffer(const void* bytes, NSUInteger length, NSUInteger options) {
    // The options pack the cache mode in bits 0 to 3 and the storage mode in bits 4 to 7. Options
    // of 0x101 give cache mode 1 and storage mode 0, and the bit left over is caught by the shift
    // by 8 further down.
    const NSUInteger storageMode = (options >> 4) & 0xf;
    const NSUInteger cacheMode = options & 0xf;
    std::string reason;
    if (length == 0) {
        reason = "a buffer of length 0 holds nothing";
    } else if (length > maxBufferLength()) {
        reason = "the length " + std::to_string(length) + " is above the device's limit of " +
                 std::to_string(maxBufferLength()) + " bytes";
    } else if (storageMode != MTLResourceStorageModeShared) {
        reason = "the storage mode " + std::to_string(storageMode) +
                 " is not shared, the only one this device has";
    } else if (cacheMode > MTLResourceCPUCacheModeWriteCombined || (options >> 8) != 0) {
        reason = "the resource options " + std::to_string(options) + " hold unknown bits";
    } else if (isLost()) {
        reason = kLostReason;
    }
    if (!reason.empty()) {
        refuse("cannot make the buffer: " + reason);
        return nullptr;
    }
    auto buffer = newBufferImpl(bytes, length, options);
    if (!buffer) {
        refuse(takeFailure("the device could not make a buffer of " + std::to_string(length) + " bytes"));
        return nullptr;
    }
    buffersMade_.fetch_add(1, std::memory_order_relaxed);
    return buffer;
}

std::shared_ptr<MTLLibrary> MTLDevice::newLibraryWithFile(const std::string& path,
                                                          std::shared_ptr<NSError>* error) {
    // Cleared first, so a slot reused from an earlier call does not show an old error after a
    // success.
    if (error) {
        error->reset();
    }
    if (path.empty()) {
        refuse("no library path was given");
        setError(error, kLibraryErrorDomain, kLibraryErrorFileNotFound, "no library path was given");
        return nullptr;
    }
    std::string failure;
    auto library = newLibraryImpl(path, &failure);
    if (!library) {
        // Kept for lastRefusalReason too: a host that passes no error slot can still read why.
        const std::string reason = "cannot load the shader library \"" + path + "\": " + failure;
        refuse(reason);
        setError(error, kLibraryErrorDomain, kLibraryErrorFileNotFound, reason);
        return nullptr;
    }
    librariesMade_.fetch_add(1, std::memory_order_relaxed);
    return library;
}

// Returns an empty string for a usable descriptor, otherwise the first rule broken. Each function
// is tested for null before its type, name or device is read, so the order of the checks matters.
std::string MTLDevice::validatePipelineDescriptor(const MTLRenderPipelineDescriptor& descriptor) const {
    const auto& vertex = descriptor.vertexFunction();
    const auto& fragment = descriptor.fragmentFunction();
    if (!vertex) {
        return "the pipeline has no vertex function";
    }
    if (vertex->functionType() != MTLFunctionTypeVertex) {
        return "the function \"" + vertex->name() + "\" given as vertex function is not a vertex function";
    }
    if (!fragment) {
        return "the pipeline has no fragment function";
    }
    if (fragment->functionType() != MTLFunctionTypeFragment) {
        return "the function \"" + fragment->name() +
               "\" given as fragment function is not a fragment function";
    }
    // Compared by address: the functions must come from this very device object, and an equal name
    // is not enough.
    if (vertex->device().get() != this || fragment->device().get() != this) {
        return "a function of the pipeline belongs to another device";
    }
    const auto& attachments = descriptor.colorAttachments();
    if (attachments.touchedPastEnd()) {
        return "the pipeline names a colour attachment past the last";
    }
    const auto& color = attachments[0];
    if (!MTLPixelFormatIsSupported(color.pixelFormat())) {
        return "colour attachment 0 has the unsupported pixel format " + std::to_string(color.pixelFormat());
    }
    // A format other than invalid is what marks an attachment as set, so blend settings left on
    // attachments 1 and up are not noticed.
    for (NSUInteger i = 1; i < MTLMaxColorAttachments; ++i) {
        if (attachments[i].pixelFormat() != MTLPixelFormatInvalid) {
            return "colour attachment " + std::to_string(i) + " is set, but only attachment 0 can be drawn";
        }
    }
    // Operations and factors are checked only while blending is on; unknown values do not matter
    // to a pipeline that does not blend.
    if (color.isBlendingEnabled()) {
        if (!isKnownBlendOperation(color.rgbBlendOperation()) ||
            !isKnownBlendOperation(color.alphaBlendOperation())) {
            return "colour attachment 0 has an unknown blend operation";
        }
        if (!isKnownBlendFactor(color.sourceRGBBlendFactor()) ||
            !isKnownBlendFactor(color.sourceAlphaBlendFactor()) ||
            !isKnownBlendFactor(color.destinationRGBBlendFactor()) ||
            !isKnownBlendFactor(color.destinationAlphaBlendFactor())) {
            return "colour attachment 0 has an unknown blend factor";
        }
    }
    if (descriptor.vertexDescriptor()) {
        return validateVertexDescriptor(*descriptor.vertexDescriptor());
    }
    return {};
}

std::shared_ptr<MTLRenderPipelineState> MTLDevice::newRenderPipelineStateWithDescriptor(
    const std::shared_ptr<MTLRenderPipelineDescriptor>& descriptor, std::shared_ptr<NSError>* error) {
    if (error) {
        error->reset();
    }
    // This string has two roles: with no state made it is the reason for the refusal, and next to
    // a finished state it is a warning. Callers must therefore judge success by the returned
    // pointer, not by whether the error slot is filled.
    std::string failure =
        descriptor ? validatePipelineDescriptor(*descriptor) : "no pipeline descriptor was given";
    if (failure.empty() && isLost()) {
        failure = kLostReason;
    }
    std::shared_ptr<MTLRenderPipelineState> state;
    if (failure.empty()) {
        state = newRenderPipelineStateImpl(*descriptor, &failure);
    }
    if (!state) {
        refuse("cannot make the render pipeline state: " + failure);
        setError(error, kPipelineErrorDomain, kPipelineErrorInvalidInput,
                 "cannot make the render pipeline state: " + failure);
        return nullptr;
    }
    if (!failure.empty()) {
        // Made, but the backend had something to say about it: the caller gets both.
        setError(error, kPipelineErrorDomain, kPipelineErrorInternal,
                 "the render pipeline state was made with a warning: " + failure);
    }
    pipelineStatesMade_.fetch_add(1, std::memory_order_relaxed);
    return state;
}

// Returns an empty string when the passes were handed over without trouble, otherwise the reason.
// The executed counters rise only in the first case, so a failed buffer adds nothing to them, even
// if some of its passes ran.
std::string MTLDevice::executePasses(const std::vector<MTLRecordedPass>& passes) {
    if (isLost()) {
        refuse("cannot run the command buffer: " + std::string(kLostReason));
        return kLostReason;
    }
    // Only running out of memory is turned into a reason; other exceptions reach the caller. A
    // reason still pending is thrown away on that path, so it cannot turn up in a later call on
    // this thread.
    try {
        executeImpl(passes);
    } catch (const std::bad_alloc&) {
        // Whatever a pass needed beyond its textures; the target holds what the passes before it drew.
        takeFailure({});
        refuse("cannot run the command buffer: the device is out of memory");
        return "the device is out of memory";
    }
    // A backend that could not record or run every pass said why.
    const std::string failure = takeFailure({});
    // Asked again because the loss can happen during executeImpl, after the check at the top has
    // passed.
    if (isLost()) {
        // Lost while it ran: some passes may not have run, so the targets hold half a picture.
        const std::string why = failure.empty() ? std::string(kLostReason) : failure;
        refuse("cannot finish the command buffer: " + why);
        return why;
    }
    if (!failure.empty()) {
        refuse("cannot run the command buffer: " + failure);
        return failure;
    }
    // Two passes of 3 and 5 draws add 2 to the passes and 8 to the draws. On a device that
    // finishes later this is counted ahead of the result, and whenExecuted corrects it.
    NSUInteger draws = 0;
    for (const auto& pass : passes) {
        draws += pass.draws.size();
    }
    passesExecuted_.fetch_add(passes.size(), std::memory_order_relaxed);
    drawsExecuted_.fetch_add(draws, std::memory_order_relaxed);
    return {};
}

// The passes and draws given here must be the amounts executePasses added for the same buffer,
// since a failure subtracts them again; larger ones would wrap the unsigned counters.
void MTLDevice::whenExecuted(NSUInteger passes, NSUInteger draws,
                             std::function<void(const std::string&)> done) {
    // Held weakly: work in flight does not keep a device alive that its host has let go of.
    std::weak_ptr<MTLDevice> weak = weak_from_this();
    whenCompletedImpl([weak, passes, draws, done = std::move(done)](const std::string& failure) {
        if (!failure.empty()) {
            // The lock keeps the device alive while its counters are corrected. If it is already
            // gone there is nothing to correct, and done is still called.
            if (auto self = weak.lock()) {
                self->passesExecuted_.fetch_sub(passes, std::memory_order_relaxed);
                self->drawsExecuted_.fetch_sub(draws, std::memory_order_relaxed);
                self->refuse("cannot finish the command buffer: " + failure);
            }
        }
        // Called last, so whoever is told of the failure already finds the counters and the
        // refusal reason up to date.
        done(failure);
    });
}

// The count covers every refusal, but only the latest reason is kept, whichever thread it came
// from.
void MTLDevice::refuse(std::string reason) {
    countRefusal();
    std::lock_guard lock(refusalMutex_);
    lastRefusalReason_ = std::move(reason);
}

std::string MTLDevice::lastRefusalReason() const {
    // The string is copied out under the lock, because another thread may replace it at any time.
    std::lock_guard lock(refusalMutex_);
    return lastRefusalReason_;
}

void MTLDevice::explainFailure(std::string reason) {
    // To be called on the thread that runs the Impl call, as takeFailure looks only at its own
    // thread's string. A second explanation replaces the first.
    pendingFailure() = std::move(reason);
}

std::string MTLDevice::takeFailure(std::string otherwise) {
    std::string& pending = pendingFailure();
    // The fallback is used only when nothing is pending. An empty fallback therefore turns this
    // into a question: executePasses reads an empty answer as no failure reported.
    std::string reason = pending.empty() ? std::move(otherwise) : std::move(pending);
    // Cleared explicitly, since a moved-from string may hold anything and the next call on this
    // thread must start without a reason.
    pending.clear();
    return reason;
}
