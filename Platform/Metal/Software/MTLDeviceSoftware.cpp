/*
 * Implements the device on the CPU: textures and buffers draw on one memory budget, and recorded
 * passes go to a rasterizer with a worker pool. The rasterizer is built at the first commit, so
 * queries about it answer 0 or false until then. executeMutex_ is held for a whole commit and
 * guards the rasterizer, the banding choice and the armed loss. The worker start failure and the
 * pipeline warning have locks of their own, so reaching them does not wait for a commit.
 */
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include "Platform/Foundation/NSWorkerPool.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Software/MTLBufferSoftware.h"
#include "Platform/Metal/Software/MTLLibrarySoftware.h"
#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"
#include "Platform/Metal/Software/MTLTextureSoftware.h"
#include "Platform/Metal/Software/SoftwareConfig.h"
#include "Platform/Metal/Software/SoftwareMemoryBudget.h"
#include "Platform/Metal/Software/SoftwareRasterizer.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

std::atomic<unsigned> hostWorkerCount{0}; // 0: the pool's default

} // namespace

// Reaches devices constructed afterwards with a worker count of 0; an existing device keeps the
// count it took. Setting 0 brings back the pool's default.
void MTLSetSoftwareDeviceWorkerCount(unsigned count) {
    hostWorkerCount.store(count, std::memory_order_relaxed);
}

unsigned MTLDeviceSoftware::defaultWorkerCount() {
    const unsigned host = hostWorkerCount.load(std::memory_order_relaxed);
    return host ? host : NSWorkerPool::defaultWorkerCount();
}

// Accepts only a whole decimal number from 0 to 2000; anything else falls back to the configured
// linger. Read when a device builds its rasterizer, so later changes to the variable do not affect
// that device.
std::chrono::microseconds MTLDeviceSoftware::defaultWorkerLinger() {
    if (const char* value = std::getenv("KQ_SOFTWARE_LINGER_US")) {
        const std::string_view text(value);
        unsigned microseconds = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), microseconds);
        // The pointer check demands that all the text was used: "50us" parses as 50 but stops at
        // the "u" and is turned down.
        if (result.ec == std::errc{} && result.ptr == text.data() + text.size() && microseconds <= 2000) {
            return std::chrono::microseconds{microseconds};
        }
    }
    return std::chrono::microseconds{SoftwareConfig::kWorkerLingerMicroseconds};
}

// The device hands shared_from_this() to what it makes, which throws unless a shared_ptr owns the
// device, so make devices here.
std::shared_ptr<MTLDeviceSoftware> MTLDeviceSoftware::create(unsigned workerCount) {
    return std::make_shared<MTLDeviceSoftware>(workerCount);
}

MTLDeviceSoftware::MTLDeviceSoftware(unsigned workerCount)
    : MTLDevice("Software"), workerCount_(workerCount ? workerCount : defaultWorkerCount()),
      budget_(SoftwareMemoryBudget::create()) {}

MTLDeviceSoftware::~MTLDeviceSoftware() = default;

// Reserves from the budget before allocating, so a texture over budget is refused without trying
// the heap. A 1024x512 texture reserves 1024 * 512 * 4 = 2097152 bytes. The two failures are
// explained differently: the budget gives its own reason, while a failed allocation blames the
// machine.
std::shared_ptr<MTLTexture> MTLDeviceSoftware::newTextureImpl(const MTLTextureDescriptor& descriptor) {
    // The frontend bounds both sides by 16384, so the product fits.
    const NSUInteger bytes = descriptor.width() * descriptor.height() * 4;
    const std::string what =
        "a " + std::to_string(descriptor.width()) + "x" + std::to_string(descriptor.height()) + " texture";
    std::string failure;
    auto reservation = budget_->reserve(bytes, what, &failure);
    if (!reservation) {
        explainFailure(std::move(failure));
        return nullptr;
    }
    auto texture =
        MTLTextureSoftware::create(shared_from_this(), descriptor.pixelFormat(), descriptor.width(),
                                   descriptor.height(), descriptor.usage(), std::move(reservation));
    if (!texture) {
        explainFailure("the device is out of memory: the machine has no " + std::to_string(bytes) +
                       " bytes for " + what);
    }
    return texture;
}

// Follows the same order as newTextureImpl. The options go unused, as the buffer is plain CPU
// memory whatever they ask for.
std::shared_ptr<MTLBuffer> MTLDeviceSoftware::newBufferImpl(const void* bytes, NSUInteger length,
                                                            NSUInteger) {
    const std::string what = "a buffer";
    std::string failure;
    auto reservation = budget_->reserve(length, what, &failure);
    if (!reservation) {
        explainFailure(std::move(failure));
        return nullptr;
    }
    auto buffer = MTLBufferSoftware::create(shared_from_this(), bytes, length, std::move(reservation));
    if (!buffer) {
        explainFailure("the device is out of memory: the machine has no " + std::to_string(length) +
                       " bytes for " + what);
    }
    return buffer;
}

// Empty until the first commit has tried to start the workers.
std::string MTLDeviceSoftware::workerStartFailure() const {
    std::lock_guard lock(workersMutex_);
    return workerStartFailure_;
}

void MTLDeviceSoftware::setMemoryBudget(NSUInteger bytes) {
    budget_->setBudget(bytes);
}

NSUInteger MTLDeviceSoftware::memoryBudget() const {
    return budget_->budget();
}

NSUInteger MTLDeviceSoftware::memoryInUse() const {
    return budget_->bytesInUse();
}

void MTLDeviceSoftware::failAllocationForTesting(NSUInteger nth) {
    budget_->failAllocation(nth);
}

NSUInteger MTLDeviceSoftware::allocationsAttempted() const {
    return budget_->allocationsAttempted();
}

// 0 loses the device at once, after waiting for any commit under way. Otherwise the count is
// armed: with 3, two commits run whole and the third is cut short.
void MTLDeviceSoftware::loseDeviceForTesting(NSUInteger commit) {
    std::lock_guard lock(executeMutex_);
    if (commit == 0) {
        lost_.store(true, std::memory_order_release);
    } else {
        commitsUntilLoss_ = commit;
    }
}

// The choice is kept in banding_ as well, because the rasterizer may not exist yet; executeImpl
// passes it on when it builds one.
void MTLDeviceSoftware::setBandingForTesting(bool banding) {
    std::lock_guard lock(executeMutex_);
    banding_ = banding;
    if (rasterizer_) {
        rasterizer_->setBanding(banding);
    }
}

// Takes the commit lock, as the worker queries below do, so it waits for a commit in progress.
NSUInteger MTLDeviceSoftware::passesRunInBands() const {
    std::lock_guard lock(executeMutex_);
    return rasterizer_ ? rasterizer_->bandedPasses() : 0;
}

unsigned MTLDeviceSoftware::workersOfLastCommandBuffer() const {
    std::lock_guard lock(executeMutex_);
    return rasterizer_ ? rasterizer_->lastWorkers() : 0;
}

unsigned MTLDeviceSoftware::workersAsleep() const {
    std::lock_guard lock(executeMutex_);
    return rasterizer_ ? rasterizer_->pool().sleepingWorkers() : 0;
}

std::uint64_t MTLDeviceSoftware::workerWakeUps() const {
    std::lock_guard lock(executeMutex_);
    return rasterizer_ ? rasterizer_->pool().wakeUps() : 0;
}

bool MTLDeviceSoftware::workersLingerAfterCommandBuffers() const {
    std::lock_guard lock(executeMutex_);
    return rasterizer_ && rasterizer_->pool().lingersAfterRuns();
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
    // On success the failure string carries the warning, overwriting what was there, so only the
    // returned pointer tells success from failure.
    if (state) {
        std::lock_guard lock(warningMutex_);
        *failure = pipelineWarning_;
    }
    return state;
}

// Commits from several threads run one after another, since the lock is held to the end.
void MTLDeviceSoftware::executeImpl(const std::vector<MTLRecordedPass>& passes) {
    std::lock_guard lock(executeMutex_);
    if (!rasterizer_) {
        rasterizer_ = std::make_unique<SoftwareRasterizer>(workerCount_.load(std::memory_order_relaxed),
                                                           defaultWorkerLinger());
        rasterizer_->setBanding(banding_);
        const NSWorkerPool& pool = rasterizer_->pool();
        if (!pool.startFailure().empty()) {
            // Taken while executeMutex_ is held; code that needs both must keep this order or risk
            // a deadlock.
            std::lock_guard workersLock(workersMutex_);
            workerStartFailure_ = pool.startFailure();
        }
        // From here on the count is what the pool reports, not what was asked for.
        workerCount_.store(pool.workerCount(), std::memory_order_relaxed);
    }
    // A loss armed for this commit strikes halfway through its passes, as a GPU reset would.
    const bool losesHere = commitsUntilLoss_ != 0 && --commitsUntilLoss_ == 0;
    if (losesHere) {
        // Integer division rounds down: of 5 passes 2 run, and a single pass does not run at all.
        // The counter is now 0, which means unarmed, so the loss strikes once.
        const std::vector<MTLRecordedPass> firstHalf(passes.begin(), passes.begin() + passes.size() / 2);
        rasterizer_->executePasses(firstHalf);
        // Set only after the first half has run; the release pairs with the acquire load in
        // willRecordCommandBufferImpl.
        lost_.store(true, std::memory_order_release);
        return;
    }
    rasterizer_->executePasses(passes);
}

void MTLDeviceSoftware::willRecordCommandBufferImpl() {
    // A commit under way on another thread has the workers already; this buffer's wait for it would
    // cost more than a prewake saves.
    std::unique_lock lock(executeMutex_, std::try_to_lock);
    // The lock is tested first because rasterizer_ may be read only while holding it. Skipping the
    // prewake is harmless to the result: it only gets the workers up early, and a lost device
    // needs none.
    if (lock && rasterizer_ && !lost_.load(std::memory_order_acquire)) {
        rasterizer_->prewake();
    }
}
