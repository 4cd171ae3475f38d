#pragma once
// What may go wrong under a Vulkan device, in one place: the ledger every allocation of the device
// asks first (an optional budget in bytes, as the software device has), whether the device is lost,
// and the test switches that make one allocation fail as the driver would when memory runs out,
// make the next pipeline answer a chosen result, or make a submission answer VK_ERROR_DEVICE_LOST,
// so that every caller's way out can be run on this device too.
//
// Owned by the device's VulkanContext; any thread may call it.

#include "Platform/Metal/Software/SoftwareMemoryBudget.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vulkan/vulkan.h>

class VulkanFaults {
public:
    // Where an armed loss strikes: instead of vkQueueSubmit, at the fence wait after the work ran,
    // or at vkQueuePresentKHR after the frame went to the window.
    enum class LossPoint { Submit, Wait, Present };

    VulkanFaults();

    // Takes bytes (0 for an object whose memory the driver keeps to itself) for `what` ("a 64x48
    // texture"). VK_SUCCESS, holding the bytes in *held when held is not null; else the error a
    // driver answers for it, and the reason in *failure.
    VkResult admit(VkDeviceSize bytes, const std::string& what, SoftwareMemoryBudget::Reservation* held,
                   std::string* failure);

    void setBudget(std::uint64_t bytes) { budget_->setBudget(bytes); }
    std::uint64_t budget() const { return budget_->budget(); }
    std::uint64_t bytesInUse() const { return budget_->bytesInUse(); }
    // The nth admission from now (1 for the next) fails with result, once; 0 turns the switch off.
    void failAllocation(std::uint64_t nth, VkResult result);
    std::uint64_t allocationsAttempted() const { return budget_->allocationsAttempted(); }

    // The nth submission (or, at Present, the nth present) from now, 1 for the next, answers
    // VK_ERROR_DEVICE_LOST at the point; 0 loses the device at once.
    void loseDevice(std::uint64_t nth, LossPoint point);
    // Called once at each point of every submission, in order, and after every present: the result
    // to answer in place of the driver's (VK_SUCCESS to go on with the driver's own).
    VkResult atSubmit();
    VkResult atWait();
    VkResult atPresent();

    // The next pipeline the device makes answers result, once, in place of the driver; VK_SUCCESS
    // turns the switch off. Pipelines are on no ledger: the library cannot do without one, so
    // this switch is apart from the allocation walk.
    void failPipeline(VkResult result) { pipelineResult_.store(result, std::memory_order_relaxed); }
    // Called before every vkCreateGraphicsPipelines: the result to answer in its place, or VK_SUCCESS.
    VkResult atPipeline() { return pipelineResult_.exchange(VK_SUCCESS, std::memory_order_relaxed); }

    bool isLost() const { return lost_.load(std::memory_order_acquire); }
    // The device answered VK_ERROR_DEVICE_LOST (or a test said it did): from now on it runs nothing.
    void markLost() { lost_.store(true, std::memory_order_release); }

private:
    std::shared_ptr<SoftwareMemoryBudget> budget_;
    std::atomic<VkResult> injected_{VK_ERROR_OUT_OF_DEVICE_MEMORY};
    std::mutex lossMutex_;
    std::uint64_t untilLoss_ = 0; // submissions or presents; 0 for none armed
    LossPoint lossPoint_ = LossPoint::Wait;
    bool strikesAtWait_ = false;
    std::atomic<bool> lost_{false};
    std::atomic<VkResult> pipelineResult_{VK_SUCCESS};
};

// "VK_ERROR_OUT_OF_DEVICE_MEMORY": the name a host developer looks up.
std::string VulkanResultName(VkResult result);
// Why making `what` failed with result, in a refusal's words: "the device is out of memory: the
// driver could not make a 64x48 texture (VK_ERROR_OUT_OF_DEVICE_MEMORY)".
std::string VulkanFailureInWords(VkResult result, const std::string& what);
// A call that answered result, named as a host developer finds both in the Vulkan documentation:
// "vkCreateGraphicsPipelines failed: VK_ERROR_OUT_OF_DEVICE_MEMORY".
std::string VulkanCallFailed(const char* call, VkResult result);
