#include "Platform/Metal/Vulkan/VulkanSubmission.h"

#include <algorithm>

namespace {

// Room for a 1920x1080 frame's worth of uploads before a commit has to come; grows on demand.
constexpr VkDeviceSize kInitialRing = VkDeviceSize{8} << 20;
constexpr uint32_t kInitialSets = 256;
constexpr VkDeviceSize kStagingAlignment = 256; // covers every device's uniform and copy alignment

VkDeviceSize alignUp(VkDeviceSize v, VkDeviceSize a) {
    return (v + a - 1) / a * a;
}

} // namespace

std::unique_ptr<VulkanSubmission> VulkanSubmission::create(const VulkanContext& context) {
    std::unique_ptr<VulkanSubmission> s(new VulkanSubmission(context));
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = context.queueFamily;
    if (vkCreateCommandPool(context.device, &poolInfo, nullptr, &s->pool_) != VK_SUCCESS) {
        s->pool_ = VK_NULL_HANDLE;
        return nullptr;
    }
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = s->pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkAllocateCommandBuffers(context.device, &allocate, &s->commands_) != VK_SUCCESS ||
        vkCreateFence(context.device, &fenceInfo, nullptr, &s->fence_) != VK_SUCCESS ||
        !s->makeRing(kInitialRing) || !s->makePool(kInitialSets)) {
        return nullptr;
    }
    return s;
}

VulkanSubmission::~VulkanSubmission() {
    if (begun_) {
        submit();
    }
    vkDeviceWaitIdle(context_.device);
    for (auto& destroy : retired_) {
        destroy();
    }
    ring_.reset();
    if (descriptors_ != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(context_.device, descriptors_, nullptr);
    }
    if (fence_ != VK_NULL_HANDLE) {
        vkDestroyFence(context_.device, fence_, nullptr);
    }
    if (pool_ != VK_NULL_HANDLE) {
        vkDestroyCommandPool(context_.device, pool_, nullptr);
    }
}

bool VulkanSubmission::makeRing(VkDeviceSize size) {
    ring_.reset();
    ring_ = context_.hostBuffer(size,
                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                "the staging ring", &failure_);
    ringUsed_ = 0;
    return ring_ != nullptr;
}

bool VulkanSubmission::makePool(uint32_t sets) {
    if (descriptors_ != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(context_.device, descriptors_, nullptr);
        descriptors_ = VK_NULL_HANDLE;
    }
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * sets},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * sets}};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = sets;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    setCapacity_ = 0;
    setsUsed_ = 0;
    const std::string what = "a descriptor pool of " + std::to_string(sets) + " sets";
    VkResult result = context_.faults->admit(0, what, nullptr, &failure_);
    if (result == VK_SUCCESS) {
        result = vkCreateDescriptorPool(context_.device, &info, nullptr, &descriptors_);
        if (result != VK_SUCCESS) {
            failure_ = VulkanFailureInWords(result, what);
        }
    }
    if (result != VK_SUCCESS) {
        descriptors_ = VK_NULL_HANDLE;
        return false;
    }
    setCapacity_ = sets;
    setsUsed_ = 0;
    return true;
}

VkCommandBuffer VulkanSubmission::commands() {
    if (!begun_) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(commands_, &begin);
        begun_ = true;
    }
    return commands_;
}

bool VulkanSubmission::reserve(VkDeviceSize bytes, uint32_t sets) {
    if (context_.faults->isLost()) {
        failure_ = "the device was lost";
        return false;
    }
    const VkDeviceSize needed = alignUp(bytes, kStagingAlignment);
    const VkDeviceSize ringSize = ring_ ? ring_->size : 0;
    if (alignUp(ringUsed_, kStagingAlignment) + needed <= ringSize && setsUsed_ + sets <= setCapacity_) {
        return true;
    }
    if (begun_ && !submit()) {
        return false;
    }
    // A ring or pool that could not be made larger is made again at its first size, so that small
    // work goes on; when even that cannot be had, the next reserve tries again.
    if (needed > ringSize || !ring_) {
        if (!makeRing(std::max({needed, 2 * ringSize, kInitialRing}))) {
            const std::string why = failure_;
            makeRing(kInitialRing);
            failure_ = why;
            return false;
        }
    }
    if (sets > setCapacity_ || descriptors_ == VK_NULL_HANDLE) {
        if (!makePool(std::max({sets, 2 * setCapacity_, kInitialSets}))) {
            const std::string why = failure_;
            makePool(kInitialSets);
            failure_ = why;
            return false;
        }
    }
    return true;
}

VulkanSubmission::Slice VulkanSubmission::stage(VkDeviceSize size, VkDeviceSize alignment) {
    const VkDeviceSize offset = alignUp(ringUsed_, std::max(alignment, kStagingAlignment));
    if (!ring_ || offset + size > ring_->size) {
        return {};
    }
    ringUsed_ = offset + size;
    return {ring_->buffer, offset, ring_->mapped + offset};
}

VkDescriptorSet VulkanSubmission::descriptorSet() {
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = descriptors_;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &context_.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (descriptors_ == VK_NULL_HANDLE || setsUsed_ >= setCapacity_ ||
        vkAllocateDescriptorSets(context_.device, &info, &set) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    ++setsUsed_;
    return set;
}

void VulkanSubmission::retire(std::function<void()> destroy) {
    if (!begun_) {
        destroy();
        return;
    }
    retired_.push_back(std::move(destroy));
}

void VulkanSubmission::barrier() {
    VkMemoryBarrier memory{};
    memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    memory.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &memory, 0,
                         nullptr, 0, nullptr);
}

bool VulkanSubmission::submit(VkSemaphore wait, VkSemaphore signal) {
    VulkanFaults& faults = *context_.faults;
    bool ok = !faults.isLost();
    if (!ok) {
        failure_ = "the device was lost";
    }
    if (begun_) {
        begun_ = false;
        VkResult result = ok ? vkEndCommandBuffer(commands_) : VK_ERROR_DEVICE_LOST;
        const char* step = "vkEndCommandBuffer";
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = 1;
        info.pCommandBuffers = &commands_;
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        if (wait != VK_NULL_HANDLE) {
            info.waitSemaphoreCount = 1;
            info.pWaitSemaphores = &wait;
            info.pWaitDstStageMask = &waitStage;
        }
        if (signal != VK_NULL_HANDLE) {
            info.signalSemaphoreCount = 1;
            info.pSignalSemaphores = &signal;
        }
        if (result == VK_SUCCESS) {
            step = "vkQueueSubmit";
            result = faults.atSubmit();
            if (result == VK_SUCCESS) {
                result = vkQueueSubmit(context_.queue, 1, &info, fence_);
            }
        }
        if (result == VK_SUCCESS) {
            step = "vkWaitForFences";
            result = vkWaitForFences(context_.device, 1, &fence_, VK_TRUE, UINT64_MAX);
            if (result == VK_SUCCESS) {
                result = faults.atWait();
            }
        }
        ok = result == VK_SUCCESS;
        if (ok) {
            vkResetFences(context_.device, 1, &fence_);
        } else {
            // Nothing can be trusted to finish any more: wait for the queue to drain whatever it
            // took, and refuse from now on.
            if (!faults.isLost()) {
                failure_ =
                    "the device was lost: " + std::string(step) + " answered " + VulkanResultName(result);
            }
            faults.markLost();
            vkDeviceWaitIdle(context_.device);
        }
        vkResetCommandBuffer(commands_, 0);
    }
    ringUsed_ = 0;
    if (descriptors_ != VK_NULL_HANDLE) {
        vkResetDescriptorPool(context_.device, descriptors_, 0);
    }
    setsUsed_ = 0;
    auto retired = std::move(retired_);
    retired_.clear();
    for (auto& destroy : retired) {
        destroy();
    }
    return ok;
}
