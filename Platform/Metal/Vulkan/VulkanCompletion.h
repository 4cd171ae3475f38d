#pragma once
// When a Vulkan device's submissions have run: the fences handed over, in submission order, and
// the callbacks waiting for them.
//
// Two threads of its own. One alone waits on the fences, one after another, and publishes the
// serial of the last submission that has run; it runs no code of anyone else's, so a thread that
// waits for a serial (holding the device's lock, say) never waits for a callback. The other runs the
// callbacks, in the order of their serials, so a callback may call into the device, copy pixels out
// or let go of the last reference to the device. A fence that answers anything but VK_SUCCESS, or one
// handed over as a test's loss, loses the device: its submission and every later one complete with
// the reason in words naming the call.
//
// Owned by VulkanSubmission; any thread may call it.

#include "Platform/Metal/Vulkan/VulkanFaults.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vulkan/vulkan.h>

class VulkanCompletion {
public:
    // Called with an empty string when its submission ran, else with why it did not.
    using Callback = std::function<void(const std::string& failure)>;

    static std::unique_ptr<VulkanCompletion> create(VkDevice device, VulkanFaults& faults);
    // Waits for every fence handed over and, unless called from a callback, for every callback.
    ~VulkanCompletion();
    VulkanCompletion(const VulkanCompletion&) = delete;
    VulkanCompletion& operator=(const VulkanCompletion&) = delete;

    // The fence of the submission of that serial (one more than the last); with strikesLost its wait
    // answers VK_ERROR_DEVICE_LOST, as a test armed it.
    void watch(std::uint64_t serial, VkFence fence, bool strikesLost);
    // Blocks until the submission of that serial, and every one before it, has run; answers why it
    // did not, empty when it did. Given the submission's fence, it waits on it itself, and goes on
    // as soon as the driver says, without waiting for the fence thread to be scheduled.
    std::string wait(std::uint64_t serial, VkFence fence = VK_NULL_HANDLE);
    // Whether that serial has run, without waiting.
    bool hasRun(std::uint64_t serial);
    // Whether a submission handed over has yet to answer a loss a test armed.
    bool lossUnderWay();
    // Calls back on the callback thread once the submission of that serial has run.
    void whenCompleted(std::uint64_t serial, Callback callback);

private:
    struct Watched {
        std::uint64_t serial;
        VkFence fence;
        bool strikesLost;
    };
    // Types of our own rather than pairs of the library's, so that the containers' code stays as
    // hidden as the backend's.
    struct Waiting {
        std::uint64_t serial;
        Callback callback;
    };
    struct Ready {
        std::string failure;
        Callback callback;
    };
    // What the threads share with the device; they hold it too, so that it outlives a completion
    // destroyed from one of its own callbacks.
    struct Shared {
        VkDevice device = VK_NULL_HANDLE;
        VulkanFaults* faults = nullptr;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Watched> fences;          // to wait for, in order
        std::deque<Waiting> waiting;         // for a serial not yet run, in serial order
        std::deque<Ready> ready;             // to run, in order
        std::uint64_t completed = 0;         // every serial up to it has run
        std::uint64_t lostFrom = UINT64_MAX; // the first serial that did not
        std::string lossReason;
        bool running = false; // the callback thread is in a callback
        bool stop = false;
    };

    VulkanCompletion() = default;
    static void waitForFences(std::shared_ptr<Shared> shared);
    static void runCallbacks(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::thread fenceThread_;
    std::thread callbackThread_;
};
