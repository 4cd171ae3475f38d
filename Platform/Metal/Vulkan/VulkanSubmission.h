#pragma once
// The work a Vulkan device records and submits: a few frames, each with its own command buffer,
// fence, staging ring, descriptor pool and handles waiting to be destroyed, so that recording the
// next frame never touches what a frame still running reads.
//
// Uploads are recorded as they come and ride along with the next commit's passes, so a replaceRegion
// costs one copy into the current frame's ring and no wait; the queue runs the copy after the work
// submitted before it, so a frame in flight that samples the texture sees it as it was. A submission
// does not wait: it hands the frame's fence to the completion (VulkanCompletion) and recording moves
// on to the next frame, which is started again (its ring, pool and command buffer emptied, its
// retired handles destroyed) only once its fence has signalled.
//
// Owned by MTLDeviceVulkan and used under its lock only, apart from wait, whenCompleted and
// lossUnderWay, which any thread may call.

#include "Platform/Metal/Vulkan/VulkanCompletion.h"
#include "Platform/Metal/Vulkan/VulkanContext.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class VulkanSubmission {
public:
    static std::unique_ptr<VulkanSubmission> create(const VulkanContext& context);
    // Waits for everything submitted, drops what was recorded and not submitted, then destroys
    // what was retired.
    ~VulkanSubmission();
    VulkanSubmission(const VulkanSubmission&) = delete;
    VulkanSubmission& operator=(const VulkanSubmission&) = delete;

    // The current frame's command buffer, begun by the reserve before it.
    VkCommandBuffer commands() const { return frames_[current_].commands; }
    bool hasWork() const { return frames_[current_].begun; }
    // Bytes the staging rings hold.
    std::uint64_t stagingMemory() const;

    struct Slice {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        std::uint8_t* bytes = nullptr;
    };
    // Makes sure that bytes of staging (each piece aligned as stage aligns it) and sets descriptor
    // sets can be had without submitting in between, submitting what is recorded first if need be,
    // and that the command buffer is begun; every recording starts with one. False when the memory
    // cannot be had, the command buffer cannot be begun or the device is lost, the reason then in
    // failure().
    bool reserve(VkDeviceSize bytes, uint32_t sets);
    // Why the last reserve or submit answered false, in a refusal's words.
    const std::string& failure() const { return failure_; }
    // size bytes of the current frame's ring at the alignment; an empty slice when it is full.
    Slice stage(VkDeviceSize size, VkDeviceSize alignment);
    VkDescriptorSet descriptorSet();
    // Runs destroy once no work submitted or recorded so far can still use what it destroys.
    void retire(std::function<void()> destroy);
    // Everything before it is done and visible to everything after it, device and host.
    void barrier();
    // Submits what is recorded, without waiting for it, and moves on to the next frame. False when
    // the device is lost (by then, or by what vkEndCommandBuffer or vkQueueSubmit answers now: any
    // error counts as a loss, since nothing recorded can be trusted to run). The work waits for the
    // wait semaphore (when there is one) before it copies, and signals the signal semaphore.
    bool submit(VkSemaphore wait = VK_NULL_HANDLE, VkSemaphore signal = VK_NULL_HANDLE);
    // The serial of the last submission (0 before the first); serials grow by one a submission.
    std::uint64_t lastSubmitted() const { return submitted_; }
    // Blocks until the submission of that serial, and so everything before it, has run; false, with
    // the reason in failure(), when the device was lost first. Under the device's lock only.
    bool wait(std::uint64_t serial);
    // Calls done on the completion's thread once the submission of that serial has run, with why
    // it did not (empty when it did).
    void whenCompleted(std::uint64_t serial, VulkanCompletion::Callback done);
    // Whether a loss a test armed at a fence wait is on its way: the device is as good as lost.
    bool lossUnderWay() const { return completion_->lossUnderWay(); }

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
        std::uint64_t serial = 0; // of its last submission, 0 when it has none running
        std::vector<std::function<void()>> retired;
    };
    static constexpr std::size_t kFrames = 3;

    explicit VulkanSubmission(const VulkanContext& context) : context_(context) {}
    bool makeFrame(Frame& frame);
    bool makeRing(Frame& frame, VkDeviceSize size);
    bool makePool(Frame& frame, uint32_t sets);
    bool begin(Frame& frame);
    // Makes the frame ready to record again: waits for its last submission and empties it.
    void reclaim(Frame& frame);
    // Empties a frame the queue is done with: its commands, descriptor sets, ring and retired handles.
    void recycle(Frame& frame);

    const VulkanContext& context_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    std::array<Frame, kFrames> frames_;
    std::size_t current_ = 0;
    std::uint64_t submitted_ = 0;
    std::string failure_;
    std::unique_ptr<VulkanCompletion> completion_;
};
