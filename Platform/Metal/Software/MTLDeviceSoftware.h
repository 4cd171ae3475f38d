#pragma once
// The software device, the default GPU: it runs render passes on the CPU, on a pool of worker
// threads it owns, and gives the same bytes for the same commands whatever the number of workers.
//
// Held by shared_ptr like any device; any thread may call it. Commits from several threads are run
// one after another.

#include "Platform/Metal/MTLDevice.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class SoftwareMemoryBudget;
class SoftwareRasterizer;

class MTLDeviceSoftware final : public MTLDevice {
public:
    // workerCount 0 takes defaultWorkerCount(). The workers start with the first pass.
    static std::shared_ptr<MTLDeviceSoftware> create(unsigned workerCount = 0);
    // What the host set with MTLSetSoftwareDeviceWorkerCount, else KQ_SOFTWARE_THREADS when it holds a
    // whole number from 1 up, else the CPUs this process may run on (its affinity and cgroup quota).
    static unsigned defaultWorkerCount();
    // How long its workers stay awake after a command buffer's passes, and wait after a prewake, before
    // they sleep: KQ_SOFTWARE_LINGER_US when it holds a whole number of microseconds up to 2000 (0 turns
    // lingering and prewaking off), else SoftwareConfig::kWorkerLingerMicroseconds.
    static std::chrono::microseconds defaultWorkerLinger();
    ~MTLDeviceSoftware() override;

    // The workers asked for until the first pass starts them, and from then on those it runs on:
    // fewer when the system refused a thread, which workerStartFailure then explains (empty when
    // every worker started).
    unsigned workerCount() const { return workerCount_.load(std::memory_order_relaxed); }
    std::string workerStartFailure() const;

    // The most bytes the device's textures and buffers may hold at once; 0, the start, for no limit
    // beyond the machine's. A texture or buffer past it is refused as out of memory, with the sizes
    // in the reason.
    void setMemoryBudget(NSUInteger bytes);
    NSUInteger memoryBudget() const;
    // Bytes its live textures and buffers hold now.
    NSUInteger memoryInUse() const;

    // Makes the nth texture or buffer allocation from now (1 for the next) fail as out of memory,
    // once; 0 turns the switch off. With allocationsAttempted, a test can fail each allocation a
    // session makes in turn.
    void failAllocationForTesting(NSUInteger nth);
    NSUInteger allocationsAttempted() const;

    // The device is lost during the nth commit from now (1 for the next): that commit runs half its
    // passes and fails, and the device makes and runs nothing afterwards. 0 loses it at once.
    void loseDeviceForTesting(NSUInteger commit = 0);

    // Chains of passes, each reading what the one before wrote, run band by band so that what one pass
    // writes is read back from the cache; false runs every pass whole after the one before, as tests
    // compare. The bytes are the same either way.
    void setBandingForTesting(bool banding);
    // Passes that ran band by band, every pass of a chain counted.
    NSUInteger passesRunInBands() const;
    // The workers the last command buffer's passes were shared among, the committing thread included
    // (0 before the first); a buffer's workers follow the pixels of all its passes.
    unsigned workersOfLastCommandBuffer() const;

    // Its workers asleep now, waiting for work, and the times one has been woken from that sleep so far
    // (0 before the first pass starts them): for tests that an idle device uses no processor time and
    // that making a command buffer wakes the workers the last one used.
    unsigned workersAsleep() const;
    std::uint64_t workerWakeUps() const;
    // Whether the workers of the latest command buffer stay awake after it, and the next one's making
    // wakes them: it followed the one before closely (within the linger).
    bool workersLingerAfterCommandBuffers() const;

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
    void willRecordCommandBufferImpl() override;
    bool isLostImpl() const override { return lost_.load(std::memory_order_acquire); }

    std::atomic<unsigned> workerCount_;
    mutable std::mutex workersMutex_; // around workerStartFailure_ alone
    std::string workerStartFailure_;
    std::shared_ptr<SoftwareMemoryBudget> budget_;
    std::atomic<bool> lost_{false};
    NSUInteger commitsUntilLoss_ = 0; // under executeMutex_; 0 for none armed
    std::mutex warningMutex_;
    std::string pipelineWarning_;
    mutable std::mutex executeMutex_;
    bool banding_ = true;                            // under executeMutex_
    std::unique_ptr<SoftwareRasterizer> rasterizer_; // made with the first pass
};
