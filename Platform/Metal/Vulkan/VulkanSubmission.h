#pragma once
// The work a Vulkan device records and submits: a few frames, each with its own command buffer,
// fence, staging ring, descriptor pool and handles waiting to be destroyed, so that recording the
// next frame never touches what a frame still running reads.
//
// Uploads are recorded as they come and ride along with the next commit's passes, so a
// replaceRegion costs one copy into the current frame's ring and no wait. A submission does not wait:
// it hands the frame's fence to the completion thread and recording moves on to the next frame,
// which is reused (its ring, pool and command buffer started again from empty, its retired handles
// destroyed) only once its fence has signalled. The completion thread alone waits on fences; it
// publishes each finished submission's serial and runs the callbacks waiting for it.
//
// Owned by MTLDeviceVulkan and used under its lock only, apart from wait and whenCompleted, which
// any thread may call.

#include "Platform/Metal/Vulkan/VulkanContext.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class VulkanSubmission {
public:
    static std::unique_ptr<VulkanSubmission> create(const VulkanContext& context);
    // Waits for everything submitted, then destroys what was retired.
    ~VulkanSubmission();
    VulkanSubmission(const VulkanSubmission&) = delete;
    VulkanSubmission& operator=(const VulkanSubmission&) = delete;

    // The current frame's command buffer, begun if it was not.
    VkCommandBuffer commands();
    bool hasWork() const { return frames_[current_].begun; }

    struct Slice {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        std::uint8_t* bytes = nullptr;
    };
    // Makes sure that bytes of staging (each piece aligned as stage aligns it) and sets descriptor
    // sets can be had without submitting in between, submitting what is recorded first if need be.
    // False when the memory cannot be had or the device is lost.
    bool reserve(VkDeviceSize bytes, uint32_t sets);
    // size bytes of the current frame's ring at the alignment; an empty slice when it is full.
    Slice stage(VkDeviceSize size, VkDeviceSize alignment);
    VkDescriptorSet descriptorSet();
    // Runs destroy once no work submitted or recorded so far can still use what it destroys.
    void retire(std::function<void()> destroy);
    // Everything before it is done and visible to everything after it, device and host.
    void barrier();
    // Submits what is recorded, without waiting for it, and moves on to the next frame. False when
    // the device is lost. The work waits for the wait semaphore (when there is one) before it
    // copies, and signals the signal semaphore.
    bool submit(VkSemaphore wait = VK_NULL_HANDLE, VkSemaphore signal = VK_NULL_HANDLE);
    // The serial of the last submission (0 before the first); serials grow by one a submission.
    uint64_t lastSubmitted() const { return submitted_; }
    // Blocks until the submission of that serial, and so everything before it, has run. False when
    // the device was lost.
    bool wait(uint64_t serial);
    // Calls done once the submission of that serial has run: at once when it has, else on the
    // completion thread. done's argument says whether the device was lost first.
    void whenCompleted(uint64_t serial, std::function<void(bool lost)> done);
    bool lost() const;

private:
    struct Frame {
        VkCommandBuffer commands = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        VkDescriptorPool descriptors = VK_NULL_HANDLE;
        uint32_t setCapacity = 0;
        uint32_t setsUsed = 0;
        std::unique_ptr<VulkanHostBuffer> ring;
        VkDeviceSize ringUsed = 0;
        bool begun = false;
        uint64_t serial = 0; // of its last submission, 0 when it has none running
        std::vector<std::function<void()>> retired;
    };
    // What the completion thread shares with the recording side; the thread holds it too, so it
    // outlives a submission destroyed from one of the thread's own callbacks.
    struct Completion {
        VkDevice device = VK_NULL_HANDLE;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<uint64_t, VkFence>> pending;
        std::vector<std::pair<uint64_t, std::function<void(bool)>>> callbacks;
        uint64_t completed = 0;
        bool lost = false;
        bool stop = false;
    };
    static constexpr size_t kFrames = 3;

    explicit VulkanSubmission(const VulkanContext& context) : context_(context) {}
    static void complete(std::shared_ptr<Completion> completion);
    bool makeFrame(Frame& frame);
    bool makeRing(Frame& frame, VkDeviceSize size);
    bool makePool(Frame& frame, uint32_t sets);
    // Makes the current frame ready to record: waits for its last submission and starts it afresh.
    bool reclaim(Frame& frame);

    const VulkanContext& context_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    std::array<Frame, kFrames> frames_;
    size_t current_ = 0;
    uint64_t submitted_ = 0;
    std::shared_ptr<Completion> completion_;
    std::thread thread_;
};
