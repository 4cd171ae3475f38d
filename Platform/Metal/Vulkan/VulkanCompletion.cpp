#include "Platform/Metal/Vulkan/VulkanCompletion.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace {

// Fences and callbacks of every device in the process that have not yet been seen through. A
// device its host never let go of may still have work on the queue when the process exits; the
// driver's own static destructors (LLVM's, for lavapipe, some made only as it first compiles a
// shader) would then run under it. Exit waits for that work instead, from a handler registered at
// the process's first submission and again once that has run, so that it runs before the statics
// made until then are destroyed. The object itself is never destroyed: a device's threads may use it
// to the end.
class WorkInFlight {
public:
    static WorkInFlight& shared() {
        static WorkInFlight* work = new WorkInFlight();
        return *work;
    }
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void remove() {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        done_.notify_all();
    }
    // Registered at the process's first submission and again once it has run, each time after
    // whatever the driver made by then.
    void waitAtExit() {
        std::lock_guard lock(mutex_);
        if (registrations_ < 2) {
            ++registrations_;
            std::atexit([] { shared().waitForNone(); });
        }
    }

private:
    WorkInFlight() = default;
    void waitForNone() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return count_ == 0; });
    }
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t count_ = 0;
    int registrations_ = 0;
};

} // namespace

std::unique_ptr<VulkanCompletion> VulkanCompletion::create(VkDevice device, VulkanFaults& faults) {
    std::unique_ptr<VulkanCompletion> completion(new VulkanCompletion());
    completion->shared_ = std::make_shared<Shared>();
    completion->shared_->device = device;
    completion->shared_->faults = &faults;
    try {
        completion->fenceThread_ = std::thread(waitForFences, completion->shared_);
        completion->callbackThread_ = std::thread(runCallbacks, completion->shared_);
    } catch (const std::system_error&) {
        // No thread to be had: no device either. The one started, if any, is stopped by the
        // destructor.
        return nullptr;
    }
    return completion;
}

VulkanCompletion::~VulkanCompletion() {
    const bool onCallbackThread = callbackThread_.get_id() == std::this_thread::get_id();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->fences.empty(); });
        // A callback that let go of the device cannot wait for itself nor for those behind it:
        // they run after it returns, as the thread ends.
        if (!onCallbackThread) {
            shared_->changed.wait(lock, [&] {
                return shared_->ready.empty() && shared_->waiting.empty() && !shared_->running;
            });
        }
        shared_->stop = true;
    }
    shared_->changed.notify_all();
    if (fenceThread_.joinable()) {
        fenceThread_.join();
    }
    if (callbackThread_.joinable()) {
        if (onCallbackThread) {
            callbackThread_.detach();
        } else {
            callbackThread_.join();
        }
    }
}

void VulkanCompletion::watch(std::uint64_t serial, VkFence fence, bool strikesLost) {
    WorkInFlight::shared().add();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->fences.push_back({serial, fence, strikesLost});
    }
    shared_->changed.notify_all();
    WorkInFlight::shared().waitAtExit();
}

std::string VulkanCompletion::wait(std::uint64_t serial, VkFence fence) {
    const VkResult result = fence != VK_NULL_HANDLE
                                ? vkWaitForFences(shared_->device, 1, &fence, VK_TRUE, UINT64_MAX)
                                : VK_NOT_READY;
    std::unique_lock lock(shared_->mutex);
    if (result == VK_SUCCESS && shared_->completed < serial && shared_->lostFrom > serial) {
        // The queue ran it and everything before it; it ran well unless a loss a test armed is yet
        // to be answered at or before it, which the fence thread says.
        const bool strikes =
            std::any_of(shared_->fences.begin(), shared_->fences.end(),
                        [&](const Watched& w) { return w.serial <= serial && w.strikesLost; });
        if (!strikes) {
            return {};
        }
    }
    shared_->changed.wait(lock, [&] { return shared_->completed >= serial; });
    return serial >= shared_->lostFrom ? shared_->lossReason : std::string();
}

bool VulkanCompletion::hasRun(std::uint64_t serial) {
    std::lock_guard lock(shared_->mutex);
    return shared_->completed >= serial;
}

bool VulkanCompletion::lossUnderWay() {
    std::lock_guard lock(shared_->mutex);
    return std::any_of(shared_->fences.begin(), shared_->fences.end(),
                       [](const Watched& watched) { return watched.strikesLost; });
}

void VulkanCompletion::whenCompleted(std::uint64_t serial, Callback callback) {
    WorkInFlight::shared().add();
    {
        std::lock_guard lock(shared_->mutex);
        Shared& s = *shared_;
        if (s.completed >= serial) {
            s.ready.push_back({serial >= s.lostFrom ? s.lossReason : std::string(), std::move(callback)});
        } else {
            // Serials come in the order their commits took the device's lock, not always the order
            // the commits got here.
            const auto at =
                std::upper_bound(s.waiting.begin(), s.waiting.end(), serial,
                                 [](std::uint64_t v, const Waiting& entry) { return v < entry.serial; });
            s.waiting.insert(at, Waiting{serial, std::move(callback)});
        }
    }
    shared_->changed.notify_all();
}

void VulkanCompletion::waitForFences(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return s->stop || !s->fences.empty(); });
        if (s->fences.empty()) {
            return;
        }
        const Watched watched = s->fences.front();
        lock.unlock();
        // Every fence is waited for in full, also after a loss, so that no frame is started again
        // while the queue may still run it.
        VkResult result = vkWaitForFences(s->device, 1, &watched.fence, VK_TRUE, UINT64_MAX);
        if (result == VK_SUCCESS && watched.strikesLost) {
            result = VK_ERROR_DEVICE_LOST;
        }
        lock.lock();
        s->fences.pop_front();
        if (result != VK_SUCCESS && s->lostFrom == UINT64_MAX) {
            // Nothing it ran can be trusted, nor anything after it.
            s->lostFrom = watched.serial;
            s->lossReason = "the device was lost: vkWaitForFences answered " + VulkanResultName(result);
            s->faults->markLost();
        }
        s->completed = watched.serial;
        while (!s->waiting.empty() && s->waiting.front().serial <= s->completed) {
            const bool failed = s->waiting.front().serial >= s->lostFrom;
            s->ready.push_back(
                {failed ? s->lossReason : std::string(), std::move(s->waiting.front().callback)});
            s->waiting.pop_front();
        }
        WorkInFlight::shared().remove();
        WorkInFlight::shared().waitAtExit();
        s->changed.notify_all();
    }
}

void VulkanCompletion::runCallbacks(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return s->stop || !s->ready.empty(); });
        if (s->ready.empty()) {
            return;
        }
        std::string failure = std::move(s->ready.front().failure);
        Callback callback = std::move(s->ready.front().callback);
        s->ready.pop_front();
        s->running = true;
        lock.unlock();
        callback(failure);
        // What it held goes before the lock is taken again: it may be the device, whose
        // destruction takes the lock.
        callback = nullptr;
        lock.lock();
        s->running = false;
        WorkInFlight::shared().remove();
        s->changed.notify_all();
    }
}
