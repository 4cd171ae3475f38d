#pragma once
// A GPU device: the factory of every other GPU object and the place where validation counts.
//
// This is the frontend. Each public operation validates its arguments here, in one place, and only
// then hands the work to the backend through a private virtual; a backend (the software device, in
// Platform/Metal/Software) executes and validates nothing twice. A refused call makes nothing,
// answers null (with an NSError where the operation has an error slot) and is counted.
//
// Devices are held by shared_ptr; every object a device makes keeps its device alive. All
// operations may be called from any thread.

#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLDeviceCounters.h"
#include "Platform/Metal/MTLTypes.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MTLBuffer;
class MTLCommandQueue;
class MTLLibrary;
class MTLRenderPipelineDescriptor;
class MTLRenderPipelineState;
class MTLTexture;
class MTLTextureDescriptor;
struct MTLRecordedPass;

class KQ_EXPORT MTLDevice : public std::enable_shared_from_this<MTLDevice> {
public:
    MTLDevice(const MTLDevice&) = delete;
    MTLDevice& operator=(const MTLDevice&) = delete;
    virtual ~MTLDevice();

    std::shared_ptr<MTLCommandQueue> newCommandQueue();

    // Null for a null descriptor, an unsupported pixel format, a zero width or height, a side above
    // maxTextureDimension2D, mipmaps, or when the memory cannot be had. A new texture holds zeros.
    std::shared_ptr<MTLTexture>
    newTextureWithDescriptor(const std::shared_ptr<MTLTextureDescriptor>& descriptor);

    // A buffer holding a copy of length bytes. Null for null bytes, length 0, a length above
    // maxBufferLength or a storage mode other than shared.
    std::shared_ptr<MTLBuffer> newBufferWithBytes(const void* bytes, NSUInteger length, NSUInteger options);
    // A buffer of length zero bytes, refused like newBufferWithBytes.
    std::shared_ptr<MTLBuffer> newBufferWithLength(NSUInteger length, NSUInteger options);

    // Loads a compiled shader library. Null, and an error in *error when error is not null, for a
    // file that is missing, unreadable or not a library of this device.
    std::shared_ptr<MTLLibrary> newLibraryWithFile(const std::string& path, std::shared_ptr<NSError>* error);

    // Compiles a render pipeline state. Null, and an error saying why in *error when error is not
    // null, when the vertex or fragment function is missing, of the wrong stage or from another
    // device, colour attachment 0 has no supported pixel format, a blend setting is unknown, or the
    // vertex descriptor is inconsistent. A state the backend made with a warning comes back together
    // with an error that carries the warning.
    std::shared_ptr<MTLRenderPipelineState>
    newRenderPipelineStateWithDescriptor(const std::shared_ptr<MTLRenderPipelineDescriptor>& descriptor,
                                         std::shared_ptr<NSError>* error);

    NSUInteger maxTextureDimension2D() const { return 16384; }
    NSUInteger maxBufferLength() const { return NSUInteger{1} << 30; }
    // Longest run of bytes setVertexBytes and setFragmentBytes take.
    NSUInteger maxInlineBytesLength() const { return 4096; }
    // Most vertices one draw may run: a device sets all of a draw's vertices up before it draws.
    NSUInteger maxVertexCountPerDraw() const { return NSUInteger{1} << 20; }
    const std::string& name() const { return name_; }

    MTLDeviceCounters counters() const;

    // Why the device last refused a call, in words naming the rule broken ("the device is out of
    // memory: ..."); empty until something is refused with a reason.
    std::string lastRefusalReason() const;

    // A lost device (its GPU reset, removed or gone with its driver) makes and runs nothing more:
    // every new texture, buffer and pipeline state is refused, and a committed command buffer ends
    // in MTLCommandBufferStatusError without running or presenting anything. On the software device
    // what it made earlier stays readable, so a window may go on showing a drawable of it; a device
    // whose textures live on a GPU cannot copy them out any more, and getBytes refuses in words.
    bool isLost() const { return isLostImpl(); }
    // Whether what its textures hold stays readable after a loss. Where it does not, whoever shows
    // a texture copies what it needs of it while the device still runs, rather than when it is
    // next asked for.
    bool texturesOutliveLoss() const { return texturesOutliveLossImpl(); }

protected:
    explicit MTLDevice(std::string name);

    // For a backend whose Impl is about to answer null: the reason the frontend reports, in words
    // naming the rule (kept per thread until the frontend takes it up on return).
    static void explainFailure(std::string reason);

private:
    friend class MTLCommandBuffer;
    friend class MTLCommandQueue;
    friend class MTLRenderCommandEncoder;
    friend class MTLTexture;

    // The backend. Arguments have been validated; bytes may be null for a zero-filled buffer.
    virtual std::shared_ptr<MTLTexture> newTextureImpl(const MTLTextureDescriptor& descriptor) = 0;
    virtual std::shared_ptr<MTLBuffer> newBufferImpl(const void* bytes, NSUInteger length,
                                                     NSUInteger options) = 0;
    // On failure answers null and says why in *failure.
    virtual std::shared_ptr<MTLLibrary> newLibraryImpl(const std::string& path, std::string* failure) = 0;
    // On failure answers null and says why in *failure; a state answered with *failure set was made
    // with that warning.
    virtual std::shared_ptr<MTLRenderPipelineState>
    newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor, std::string* failure) = 0;
    // Runs validated passes, in order, or submits them to run in order after everything executed
    // before. A device lost meanwhile may leave some of them unrun; a backend that could not have
    // what a pass needs, or could not submit it, says why with explainFailure.
    virtual void executeImpl(const std::vector<MTLRecordedPass>& passes) = 0;
    // Calls done once everything executed so far has run: at once, on this thread, for a device
    // that runs passes inside executeImpl; else later, in execution order, from a thread of the
    // backend's. done is handed why the work did not all run (the device was lost while it ran),
    // empty when it did.
    virtual void whenCompletedImpl(std::function<void(const std::string& failure)> done) { done({}); }
    virtual bool isLostImpl() const { return false; }
    virtual bool texturesOutliveLossImpl() const { return true; }
    // A command buffer has been made and its passes are about to be recorded: a backend whose work
    // starts slowly (threads to wake) may start it now, so that it is under way by the commit.
    virtual void willRecordCommandBufferImpl() {}

    std::shared_ptr<MTLBuffer> makeBuffer(const void* bytes, NSUInteger length, NSUInteger options);
    std::string validatePipelineDescriptor(const MTLRenderPipelineDescriptor& descriptor) const;
    void countRefusal() { refusedCalls_.fetch_add(1, std::memory_order_relaxed); }
    // Counts the refusal and keeps its reason for lastRefusalReason.
    void refuse(std::string reason);
    // The reason a backend gave for the Impl that just answered null, or `otherwise`.
    static std::string takeFailure(std::string otherwise);
    // Answers a reason when the passes could not all run: the device was lost or out of memory.
    std::string executePasses(const std::vector<MTLRecordedPass>& passes);
    // Calls done once the passes executed so far have run, with why they did not all run (empty
    // when they did). Passes and draws are counted as executed when handed over; a loss found only
    // after takes those of the failed buffer back off and is refused, as a loss inside
    // executePasses is, so that both kinds of device count the same passes.
    void whenExecuted(NSUInteger passes, NSUInteger draws, std::function<void(const std::string&)> done);

    std::string name_;
    std::atomic<NSUInteger> texturesMade_{0};
    std::atomic<NSUInteger> buffersMade_{0};
    std::atomic<NSUInteger> librariesMade_{0};
    std::atomic<NSUInteger> pipelineStatesMade_{0};
    std::atomic<NSUInteger> commandBuffersMade_{0};
    std::atomic<NSUInteger> commandBuffersCommitted_{0};
    std::atomic<NSUInteger> passesEncoded_{0};
    std::atomic<NSUInteger> passesExecuted_{0};
    std::atomic<NSUInteger> drawsEncoded_{0};
    std::atomic<NSUInteger> drawsExecuted_{0};
    std::atomic<NSUInteger> drawablesPresented_{0};
    std::atomic<NSUInteger> refusedCalls_{0};
    std::atomic<NSUInteger> texturesAlive_{0};
    std::atomic<NSUInteger> textureBytesAlive_{0};
    mutable std::mutex refusalMutex_;
    std::string lastRefusalReason_;
};

// The kinds of device a host or tool can ask for.
enum class MTLDeviceKind {
    Software,  // the software device, always there
    Vulkan,    // the first Vulkan physical device, CPU implementations included
    Automatic, // a Vulkan device that is a real GPU (integrated, discrete or virtual), else software
};

// A new device of that kind, or null when the machine has none (no Vulkan loader, no Vulkan device,
// or a build without the Vulkan backend). Automatic never answers null.
KQ_EXPORT std::shared_ptr<MTLDevice> MTLCreateDevice(MTLDeviceKind kind);

// The system's default device: whatever the test factory answers while one is set (null included),
// else a new device of the kind KQ_DEVICE names in the environment ("software", "vulkan" or "auto";
// unset or anything else is auto).
KQ_EXPORT std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();

// The number of worker threads of every software device made from now on, the system default's
// included (at most 64 are started); 0 returns to the default: the environment variable
// KQ_SOFTWARE_THREADS when it holds a whole number from 1 up, else the CPUs this process may run on,
// as its CPU affinity and its cgroup's CPU quota allow. Any thread may call it.
KQ_EXPORT void MTLSetSoftwareDeviceWorkerCount(unsigned count);

// Replaces the default device's maker for tests; an empty function restores the software device.
KQ_EXPORT void
MTLSetSystemDefaultDeviceFactoryForTesting(std::function<std::shared_ptr<MTLDevice>()> factory);
