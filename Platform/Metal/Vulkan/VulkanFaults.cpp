/*
 * Accounts for a Vulkan device's memory and injects failures in the driver's place. A request goes
 * through admit to the budget, and a refusal comes back as a VkResult plus a sentence. A loss
 * armed by loseDevice is a countdown that atSubmit, atWait and atPresent share under lossMutex_;
 * those three only answer the error and leave lost_ as it is. The free functions at the end turn
 * results into text.
 */
#include "Platform/Metal/Vulkan/VulkanFaults.h"

namespace {

constexpr const char kBudgetPrefix[] = "the device is out of memory: ";

} // namespace

VulkanFaults::VulkanFaults() : budget_(SoftwareMemoryBudget::create()) {}

VkResult VulkanFaults::admit(VkDeviceSize bytes, const std::string& what,
                             SoftwareMemoryBudget::Reservation* held, std::string* failure) {
    std::string refused;
    auto reservation = budget_->reserve(bytes, what, &refused);
    if (reservation) {
        // Without held the reservation ends with this call, so the request is checked but no bytes
        // stay taken.
        if (held) {
            *held = std::move(reservation);
        }
        return VK_SUCCESS;
    }
    // Limited to 0 bytes, since the text searched for is also the tail of "640 bytes for ".
    if (bytes == 0) {
        // An object whose memory the driver keeps to itself has no size to name.
        const std::string none = "0 bytes for ";
        if (const auto at = refused.find(none); at != std::string::npos) {
            refused.erase(at, none.size());
        }
    }
    // The budget is the device's memory; the test switch answers what it was armed with, and a
    // driver short of the machine's memory says so.
    VkResult answered = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // The wording of the refusal is what tells the test switch from a full budget here, so it must
    // stay in step with the budget's own text.
    if (refused.find("was set to fail") != std::string::npos) {
        answered = injected_.load(std::memory_order_relaxed);
        if (answered == VK_ERROR_OUT_OF_HOST_MEMORY && refused.starts_with(kBudgetPrefix)) {
            // sizeof counts the terminating null, so one less is exactly the length of the prefix.
            refused = "the machine is out of memory: " + refused.substr(sizeof kBudgetPrefix - 1);
        }
    }
    *failure = refused + " (" + VulkanResultName(answered) + ")";
    return answered;
}

void VulkanFaults::failAllocation(std::uint64_t nth, VkResult result) {
    // Stored before the budget is armed; the other order would leave a moment in which the failure
    // comes with an earlier result.
    injected_.store(result, std::memory_order_relaxed);
    budget_->failAllocation(nth);
}

void VulkanFaults::loseDevice(std::uint64_t nth, LossPoint point) {
    std::lock_guard lock(lossMutex_);
    if (nth == 0) {
        markLost();
        return;
    }
    untilLoss_ = nth;
    lossPoint_ = point;
    strikesAtWait_ = false;
}

VkResult VulkanFaults::atSubmit() {
    std::lock_guard lock(lossMutex_);
    // With nth 3 the count goes 2, 1, 0 and the third submission is struck. The test for 0 comes
    // before the decrement, so a spent or unarmed counter neither wraps round nor strikes again.
    if (lossPoint_ == LossPoint::Present || untilLoss_ == 0 || --untilLoss_ != 0) {
        return VK_SUCCESS;
    }
    // The submission is let through so that its work runs; the next atWait then reports the loss,
    // once.
    if (lossPoint_ == LossPoint::Wait) {
        strikesAtWait_ = true;
        return VK_SUCCESS;
    }
    return VK_ERROR_DEVICE_LOST;
}

VkResult VulkanFaults::atWait() {
    std::lock_guard lock(lossMutex_);
    if (!strikesAtWait_) {
        return VK_SUCCESS;
    }
    strikesAtWait_ = false;
    return VK_ERROR_DEVICE_LOST;
}

VkResult VulkanFaults::atPresent() {
    std::lock_guard lock(lossMutex_);
    // Only presents count down a loss armed for Present; atSubmit leaves that counter alone.
    if (lossPoint_ != LossPoint::Present || untilLoss_ == 0 || --untilLoss_ != 0) {
        return VK_SUCCESS;
    }
    return VK_ERROR_DEVICE_LOST;
}

std::string VulkanResultName(VkResult result) {
    switch (result) {
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_SURFACE_LOST_KHR:
        return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR:
        return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_INVALID_SHADER_NV:
        return "VK_ERROR_INVALID_SHADER_NV";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_TOO_MANY_OBJECTS:
        return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_UNKNOWN:
        return "VK_ERROR_UNKNOWN";
    case VK_PIPELINE_COMPILE_REQUIRED:
        return "VK_PIPELINE_COMPILE_REQUIRED";
    default:
        return "VkResult " + std::to_string(static_cast<int>(result));
    }
}

std::string VulkanFailureInWords(VkResult result, const std::string& what) {
    std::string words;
    switch (result) {
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        words = "the device is out of memory: ";
        break;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        words = "the machine is out of memory: ";
        break;
    case VK_ERROR_OUT_OF_POOL_MEMORY:
        words = "the descriptor pool is full: ";
        break;
    case VK_ERROR_DEVICE_LOST:
        words = "the device was lost: ";
        break;
    default:
        break;
    }
    // A result without a phrase above gets no prefix: "the driver could not make a 64x48 texture
    // (VK_ERROR_UNKNOWN)".
    return words + "the driver could not make " + what + " (" + VulkanResultName(result) + ")";
}

std::string VulkanCallFailed(const char* call, VkResult result) {
    return std::string(call) + " failed: " + VulkanResultName(result);
}
