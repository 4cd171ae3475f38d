#pragma once
// The work a Vulkan device has recorded and not yet submitted: one command buffer, the staging ring
// its copies and inline bytes come from, the descriptor sets of its draws and the handles waiting to
// be destroyed once it has run.
//
// Uploads are recorded here as they come and ride along with the next commit's passes, so a
// replaceRegion costs one copy into the ring and no wait; a submission waits on its fence, after
// which the ring, the descriptor pool and the command buffer start again from empty. Owned by
// MTLDeviceVulkan and used under its lock only.

#include "Platform/Metal/Vulkan/VulkanContext.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class VulkanSubmission {
public:
    static std::unique_ptr<VulkanSubmission> create(const VulkanContext& context);
    ~VulkanSubmission();
    VulkanSubmission(const VulkanSubmission&) = delete;
    VulkanSubmission& operator=(const VulkanSubmission&) = delete;

    // The command buffer, begun if it was not.
    VkCommandBuffer commands();
    bool hasWork() const { return begun_; }
    // Bytes the staging ring holds.
    std::uint64_t stagingMemory() const { return ring_ ? ring_->held.bytes() : 0; }

    struct Slice {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        std::uint8_t* bytes = nullptr;
    };
    // Makes sure that bytes of staging (each piece aligned as stage aligns it) and sets descriptor
    // sets can be had without submitting in between, submitting what is recorded first if need be.
    // False when the memory cannot be had or the device is lost, the reason then in failure().
    bool reserve(VkDeviceSize bytes, uint32_t sets);
    // Why the last reserve or submit answered false, in a refusal's words.
    const std::string& failure() const { return failure_; }
    // size bytes of the ring at the alignment; an empty slice when the ring is full.
    Slice stage(VkDeviceSize size, VkDeviceSize alignment);
    VkDescriptorSet descriptorSet();
    // Runs destroy once what is recorded now has run (at once when nothing is recorded).
    void retire(std::function<void()> destroy);
    // Everything before it is done and visible to everything after it, device and host.
    void barrier();
    // Submits, waits on the fence and starts again. False when the device is lost (by then or by
    // what the driver answers now: any error of the submission or its wait counts as a loss, since
    // nothing recorded can be trusted to have run). The work waits for the wait semaphore (when
    // there is one) before it copies, and signals the signal semaphore.
    bool submit(VkSemaphore wait = VK_NULL_HANDLE, VkSemaphore signal = VK_NULL_HANDLE);

private:
    explicit VulkanSubmission(const VulkanContext& context) : context_(context) {}
    bool makeRing(VkDeviceSize size);
    bool makePool(uint32_t sets);

    const VulkanContext& context_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptors_ = VK_NULL_HANDLE;
    uint32_t setCapacity_ = 0;
    uint32_t setsUsed_ = 0;
    std::unique_ptr<VulkanHostBuffer> ring_;
    VkDeviceSize ringUsed_ = 0;
    bool begun_ = false;
    std::string failure_;
    std::vector<std::function<void()>> retired_;
};
