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

// The completion callbacks of every device that have not yet run and let go of what they hold. A
// callback may hold the last reference to its device, whose destructor then runs on the completion
// thread; were the process to exit meanwhile, the driver's own static destructors (LLVM's, for
// lavapipe) would run under it. Exit therefore waits for them: this object is made when the first
// submission is, after the driver is loaded, so it is destroyed before the driver's statics are.
class CallbacksInFlight {
public:
    static CallbacksInFlight& shared() {
        static CallbacksInFlight callbacks;
        return callbacks;
    }
    ~CallbacksInFlight() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return count_ == 0; });
    }
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void remove(size_t n) {
        {
            std::lock_guard lock(mutex_);
            count_ -= n;
        }
        done_.notify_all();
    }

private:
    CallbacksInFlight() = default;
    std::mutex mutex_;
    std::condition_variable done_;
    size_t count_ = 0;
};

} // namespace

std::unique_ptr<VulkanSubmission> VulkanSubmission::create(const VulkanContext& context) {
    CallbacksInFlight::shared();
    std::unique_ptr<VulkanSubmission> s(new VulkanSubmission(context));
    s->completion_ = std::make_shared<Completion>();
    s->completion_->device = context.device;
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = context.queueFamily;
    if (vkCreateCommandPool(context.device, &poolInfo, nullptr, &s->pool_) != VK_SUCCESS) {
        s->pool_ = VK_NULL_HANDLE;
        return nullptr;
    }
    for (auto& frame : s->frames_) {
        if (!s->makeFrame(frame)) {
            return nullptr;
        }
    }
    s->thread_ = std::thread(complete, s->completion_);
    return s;
}

VulkanSubmission::~VulkanSubmission() {
    // Work recorded and never committed has no one left to see it: it is dropped, not run.
    const bool onCompletionThread = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
    if (onCompletionThread) {
        // The last holder of the device let go in a completion callback: the thread cannot wait for
        // the fences after the one it is serving, so the queue is drained here instead.
        vkDeviceWaitIdle(context_.device);
    } else if (submitted_ > 0) {
        wait(submitted_);
    }
    if (completion_) {
        std::lock_guard lock(completion_->mutex);
        completion_->stop = true;
    }
    if (thread_.joinable()) {
        completion_->changed.notify_all();
        if (onCompletionThread) {
            thread_.detach(); // it ends as soon as this callback returns, touching nothing of ours
        } else {
            thread_.join();
        }
    }
    vkDeviceWaitIdle(context_.device);
    for (auto& frame : frames_) {
        for (auto& destroy : frame.retired) {
            destroy();
        }
        frame.ring.reset();
        if (frame.descriptors != VK_NULL_HANDLE) {
            vkDestroyDescriptorPool(context_.device, frame.descriptors, nullptr);
        }
        if (frame.fence != VK_NULL_HANDLE) {
            vkDestroyFence(context_.device, frame.fence, nullptr);
        }
    }
    if (pool_ != VK_NULL_HANDLE) {
        vkDestroyCommandPool(context_.device, pool_, nullptr);
    }
}

void VulkanSubmission::complete(std::shared_ptr<Completion> c) {
    std::unique_lock lock(c->mutex);
    for (;;) {
        c->changed.wait(lock, [&] { return c->stop || !c->pending.empty(); });
        if (c->stop) {
            return;
        }
        const auto [serial, fence] = c->pending.front();
        lock.unlock();
        const VkResult result = vkWaitForFences(c->device, 1, &fence, VK_TRUE, UINT64_MAX);
        lock.lock();
        c->pending.pop_front();
        // A lost device signals nothing more: everything waiting is let go, as failed.
        c->lost = c->lost || result != VK_SUCCESS;
        c->completed = c->lost ? UINT64_MAX : serial;
        std::vector<std::function<void(bool)>> ready;
        auto& callbacks = c->callbacks;
        for (auto it = callbacks.begin(); it != callbacks.end();) {
            if (it->first <= c->completed) {
                ready.push_back(std::move(it->second));
                it = callbacks.erase(it);
            } else {
                ++it;
            }
        }
        const bool lost = c->lost;
        c->changed.notify_all();
        lock.unlock();
        for (auto& done : ready) {
            done(lost);
        }
        const size_t ran = ready.size();
        ready.clear(); // may let go of the last holder of the device, whose destructor stops us
        CallbacksInFlight::shared().remove(ran);
        lock.lock();
    }
}

bool VulkanSubmission::makeFrame(Frame& frame) {
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkAllocateCommandBuffers(context_.device, &allocate, &frame.commands) != VK_SUCCESS) {
        frame.commands = VK_NULL_HANDLE;
        return false;
    }
    if (vkCreateFence(context_.device, &fenceInfo, nullptr, &frame.fence) != VK_SUCCESS) {
        frame.fence = VK_NULL_HANDLE;
        return false;
    }
    return makeRing(frame, kInitialRing) && makePool(frame, kInitialSets);
}

bool VulkanSubmission::makeRing(Frame& frame, VkDeviceSize size) {
    frame.ring.reset();
    frame.ring =
        context_.hostBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                      VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    frame.ringUsed = 0;
    return frame.ring != nullptr;
}

bool VulkanSubmission::makePool(Frame& frame, uint32_t sets) {
    if (frame.descriptors != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(context_.device, frame.descriptors, nullptr);
        frame.descriptors = VK_NULL_HANDLE;
    }
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * sets},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * sets}};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = sets;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(context_.device, &info, nullptr, &frame.descriptors) != VK_SUCCESS) {
        frame.descriptors = VK_NULL_HANDLE;
        frame.setCapacity = 0;
        return false;
    }
    frame.setCapacity = sets;
    frame.setsUsed = 0;
    return true;
}

bool VulkanSubmission::reclaim(Frame& frame) {
    if (frame.serial == 0) {
        return true;
    }
    const bool ran = wait(frame.serial);
    frame.serial = 0;
    // The completion thread is done with the fence once its serial is published.
    vkResetFences(context_.device, 1, &frame.fence);
    vkResetCommandBuffer(frame.commands, 0);
    vkResetDescriptorPool(context_.device, frame.descriptors, 0);
    frame.setsUsed = 0;
    frame.ringUsed = 0;
    auto retired = std::move(frame.retired);
    frame.retired.clear();
    for (auto& destroy : retired) {
        destroy();
    }
    return ran;
}

VkCommandBuffer VulkanSubmission::commands() {
    Frame& frame = frames_[current_];
    if (!frame.begun) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(frame.commands, &begin);
        frame.begun = true;
    }
    return frame.commands;
}

bool VulkanSubmission::reserve(VkDeviceSize bytes, uint32_t sets) {
    if (lost()) {
        return false;
    }
    Frame* frame = &frames_[current_];
    const VkDeviceSize needed = alignUp(bytes, kStagingAlignment);
    if (alignUp(frame->ringUsed, kStagingAlignment) + needed <= frame->ring->size &&
        frame->setsUsed + sets <= frame->setCapacity) {
        return true;
    }
    if ((frame->begun || frame->ringUsed > 0) && !submit()) {
        return false;
    }
    frame = &frames_[current_];
    if (needed > frame->ring->size && !makeRing(*frame, std::max(needed, 2 * frame->ring->size))) {
        makeRing(*frame, kInitialRing);
        return false;
    }
    if (sets > frame->setCapacity && !makePool(*frame, std::max(sets, 2 * frame->setCapacity))) {
        makePool(*frame, kInitialSets);
        return false;
    }
    return true;
}

VulkanSubmission::Slice VulkanSubmission::stage(VkDeviceSize size, VkDeviceSize alignment) {
    Frame& frame = frames_[current_];
    const VkDeviceSize offset = alignUp(frame.ringUsed, std::max(alignment, kStagingAlignment));
    if (offset + size > frame.ring->size) {
        return {};
    }
    frame.ringUsed = offset + size;
    return {frame.ring->buffer, offset, frame.ring->mapped + offset};
}

VkDescriptorSet VulkanSubmission::descriptorSet() {
    Frame& frame = frames_[current_];
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = frame.descriptors;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &context_.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (frame.setsUsed >= frame.setCapacity ||
        vkAllocateDescriptorSets(context_.device, &info, &set) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    ++frame.setsUsed;
    return set;
}

void VulkanSubmission::retire(std::function<void()> destroy) {
    Frame& frame = frames_[current_];
    if (!frame.begun) {
        // Nothing recorded uses it: only submitted work can, and the newest submission runs last.
        std::unique_lock lock(completion_->mutex);
        if (completion_->completed >= submitted_) {
            lock.unlock();
            destroy();
            return;
        }
    }
    frame.retired.push_back(std::move(destroy));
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
    Frame& frame = frames_[current_];
    bool ok = !lost();
    if (!frame.begun && frame.ringUsed == 0) {
        return ok;
    }
    // A frame with staged bytes but no commands still moves on, so its ring is not overwritten.
    commands();
    frame.begun = false;
    ok = ok && vkEndCommandBuffer(frame.commands) == VK_SUCCESS;
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &frame.commands;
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
    ok = ok && vkQueueSubmit(context_.queue, 1, &info, frame.fence) == VK_SUCCESS;
    if (ok) {
        frame.serial = ++submitted_;
        std::lock_guard lock(completion_->mutex);
        completion_->pending.emplace_back(frame.serial, frame.fence);
        completion_->changed.notify_all();
    } else {
        // Nothing can be trusted to finish any more: wait for the queue to drain whatever it
        // took, and refuse from now on.
        {
            std::lock_guard lock(completion_->mutex);
            completion_->lost = true;
            completion_->completed = UINT64_MAX;
            completion_->changed.notify_all();
        }
        vkDeviceWaitIdle(context_.device);
        vkResetCommandBuffer(frame.commands, 0);
        frame.ringUsed = 0;
        vkResetDescriptorPool(context_.device, frame.descriptors, 0);
        frame.setsUsed = 0;
    }
    current_ = (current_ + 1) % kFrames;
    return reclaim(frames_[current_]) && ok;
}

bool VulkanSubmission::wait(uint64_t serial) {
    std::unique_lock lock(completion_->mutex);
    completion_->changed.wait(lock, [&] { return completion_->completed >= serial; });
    return !completion_->lost;
}

void VulkanSubmission::whenCompleted(uint64_t serial, std::function<void(bool lost)> done) {
    std::unique_lock lock(completion_->mutex);
    if (completion_->completed >= serial) {
        const bool lost = completion_->lost;
        lock.unlock();
        done(lost);
        return;
    }
    CallbacksInFlight::shared().add();
    completion_->callbacks.emplace_back(serial, std::move(done));
}

bool VulkanSubmission::lost() const {
    std::lock_guard lock(completion_->mutex);
    return completion_->lost;
}
