/*
 * Records uploads and passes into a small ring of frames and hands them to the queue without
 * waiting for them. A recording starts with reserve, which makes room in the current frame's ring
 * and descriptor pool and begins its command buffer; stage and descriptorSet then hand out that
 * room. submit gives the work a serial, leaves its fence with the completion, steps to the next
 * frame and empties that one once its last submission is done. Handles passed to retire wait in a
 * frame until the queue can no longer use them. An error while ending or submitting the commands
 * marks the device lost, and reserve refuses from then on.
 */
#include "Platform/Metal/Vulkan/VulkanSubmission.h"

#include <algorithm>

namespace {

// Room for a 1920x1080 frame's worth of uploads before a commit has to come; grows on demand.
constexpr VkDeviceSize kInitialRing = VkDeviceSize{8} << 20;
constexpr uint32_t kInitialSets = 256;
constexpr VkDeviceSize kStagingAlignment = 256; // covers every device's uniform and copy alignment

// Rounds v up to a multiple of a, which must not be zero but need not be a power of two: with a =
// 256, 0 stays 0, 300 becomes 512 and 512 stays 512.
VkDeviceSize alignUp(VkDeviceSize v, VkDeviceSize a) {
    return (v + a - 1) / a * a;
}

} // namespace

// Gives null when a step fails; the half-built object is then destroyed on the way out, so the
// destructor has to cope with frames whose handles are still null.
std::unique_ptr<VulkanSubmission> VulkanSubmission::create(const VulkanContext& context) {
    std::unique_ptr<VulkanSubmission> s(new VulkanSubmission(context));
    s->completion_ = VulkanCompletion::create(context.device, *context.faults);
    if (!s->completion_) {
        return nullptr;
    }
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // recycle resets one frame's command buffer while those of other frames may still be running,
    // which a pool allows only with this flag.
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
    return s;
}

VulkanSubmission::~VulkanSubmission() {
    // Work recorded and never submitted has no one left to see it: it is dropped, not run. What
    // was submitted is seen through, and the queue drained, before anything it used goes.
    completion_.reset();
    vkDeviceWaitIdle(context_.device);
    for (auto& frame : frames_) {
        // The list is moved out first, so a destroy that touches the frame's own list cannot
        // disturb the one being walked.
        auto retired = std::move(frame.retired);
        for (auto& destroy : retired) {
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

std::uint64_t VulkanSubmission::stagingMemory() const {
    std::uint64_t bytes = 0;
    for (const auto& frame : frames_) {
        bytes += frame.ring ? frame.ring->held.bytes() : 0;
    }
    return bytes;
}

// The fence is created unsignalled, as vkQueueSubmit needs it; an idle frame is told by its serial
// of 0 and not by its fence, so reclaim does not wait for one that was never submitted.
bool VulkanSubmission::makeFrame(Frame& frame) {
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(context_.device, &allocate, &frame.commands) != VK_SUCCESS) {
        frame.commands = VK_NULL_HANDLE;
        return false;
    }
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(context_.device, &fenceInfo, nullptr, &frame.fence) != VK_SUCCESS) {
        frame.fence = VK_NULL_HANDLE;
        return false;
    }
    return makeRing(frame, kInitialRing) && makePool(frame, kInitialSets);
}

// The old ring goes before the new one is asked for, so the two are not held at once. The queue
// must be done with the frame and nothing may be staged in it, as slices handed out earlier point
// into the old ring. On failure the frame is left without a ring, which reserve and stage both
// check for.
bool VulkanSubmission::makeRing(Frame& frame, VkDeviceSize size) {
    frame.ring.reset();
    frame.ring = context_.hostBuffer(size,
                                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                         VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                     "the staging ring", &failure_);
    frame.ringUsed = 0;
    return frame.ring != nullptr;
}

bool VulkanSubmission::makePool(Frame& frame, uint32_t sets) {
    if (frame.descriptors != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(context_.device, frame.descriptors, nullptr);
        frame.descriptors = VK_NULL_HANDLE;
    }
    // Room for two samplers and two uniform buffers a set, so the default 256 sets bring 512
    // descriptors of each type.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * sets},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * sets}};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = sets;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    // Zeroed before the attempt, so that a pool that could not be made counts as having no room.
    frame.setCapacity = 0;
    frame.setsUsed = 0;
    const std::string what = "a descriptor pool of " + std::to_string(sets) + " sets";
    VkResult result = context_.faults->admit(0, what, nullptr, &failure_);
    if (result == VK_SUCCESS) {
        result = vkCreateDescriptorPool(context_.device, &info, nullptr, &frame.descriptors);
        if (result != VK_SUCCESS) {
            failure_ = VulkanFailureInWords(result, what);
        }
    }
    if (result != VK_SUCCESS) {
        frame.descriptors = VK_NULL_HANDLE;
        return false;
    }
    frame.setCapacity = sets;
    return true;
}

// Does nothing when the frame is already recording, so several reserves can add to one command
// buffer. A failed begin resets the buffer, and the next reserve may try again.
bool VulkanSubmission::begin(Frame& frame) {
    if (frame.begun) {
        return true;
    }
    // The driver may need memory to record into, and may not have it: a refusal like any other.
    const std::string what = "a command buffer to record into";
    VkResult result = context_.faults->admit(0, what, nullptr, &failure_);
    if (result == VK_SUCCESS) {
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        result = vkBeginCommandBuffer(frame.commands, &info);
        if (result != VK_SUCCESS) {
            failure_ = VulkanFailureInWords(result, what);
            vkResetCommandBuffer(frame.commands, 0);
        }
    }
    frame.begun = result == VK_SUCCESS;
    return frame.begun;
}

// The caller must know that the queue is done with the frame: its command buffer and sets are
// reset here, and the ring is handed out again from offset 0. Ring and pool keep the size they
// grew to.
void VulkanSubmission::recycle(Frame& frame) {
    vkResetCommandBuffer(frame.commands, 0);
    if (frame.descriptors != VK_NULL_HANDLE) {
        vkResetDescriptorPool(context_.device, frame.descriptors, 0);
    }
    frame.setsUsed = 0;
    frame.ringUsed = 0;
    auto retired = std::move(frame.retired);
    frame.retired.clear();
    for (auto& destroy : retired) {
        destroy();
    }
}

void VulkanSubmission::reclaim(Frame& frame) {
    if (frame.serial == 0) {
        return;
    }
    // Signalled, or the device said it is lost: either way the queue is done with the frame.
    completion_->wait(frame.serial);
    // Cleared so that a second reclaim does not wait again. The fence is reset here because
    // vkQueueSubmit takes only an unsignalled one.
    frame.serial = 0;
    vkResetFences(context_.device, 1, &frame.fence);
    recycle(frame);
}

// The room promised lasts until the next submit. bytes has to include the padding between pieces,
// since stage starts each at a multiple of 256: two pieces of 100 bytes take 356, not 200.
bool VulkanSubmission::reserve(VkDeviceSize bytes, uint32_t sets) {
    if (context_.faults->isLost()) {
        failure_ = "the device was lost";
        return false;
    }
    Frame* frame = &frames_[current_];
    const VkDeviceSize needed = alignUp(bytes, kStagingAlignment);
    // With 300 bytes used and 1000 asked for, the new piece starts at 512 and counts as 1024, so
    // the ring must hold 1536.
    const auto fits = [&] {
        return frame->ring && alignUp(frame->ringUsed, kStagingAlignment) + needed <= frame->ring->size &&
               frame->descriptors != VK_NULL_HANDLE && frame->setsUsed + sets <= frame->setCapacity;
    };
    if (!fits()) {
        // Recorded commands refer to this frame's ring and sets, so neither can be replaced under
        // them: the work is submitted first, and submit moves current_ on, which is why frame is
        // looked up again.
        if (frame->begun && !submit()) {
            return false;
        }
        frame = &frames_[current_];
    }
    // A ring or pool that could not be made larger is made again at its first size, so that small
    // work goes on; when even that cannot be had, the next reserve tries again.
    const VkDeviceSize ringSize = frame->ring ? frame->ring->size : 0;
    // The next frame has a ring of its own, perhaps a smaller one, so its size is checked afresh.
    // Growth at least doubles: from 8 MiB, a need of 10 gives 16 and a need of 20 gives 20.
    if (needed > ringSize || !frame->ring) {
        if (!makeRing(*frame, std::max({needed, 2 * ringSize, kInitialRing}))) {
            // The retry below may overwrite failure_, and the caller should hear why the larger
            // request failed. It gets false even when the retry succeeds, since the room it asked
            // for is not there.
            const std::string why = failure_;
            makeRing(*frame, kInitialRing);
            failure_ = why;
            return false;
        }
    }
    if (sets > frame->setCapacity || frame->descriptors == VK_NULL_HANDLE) {
        if (!makePool(*frame, std::max({sets, 2 * frame->setCapacity, kInitialSets}))) {
            const std::string why = failure_;
            makePool(*frame, kInitialSets);
            failure_ = why;
            return false;
        }
    }
    return begin(*frame);
}

// Takes the next piece by moving ringUsed past it; pieces are not given back one by one, only
// together in recycle. The caller writes through bytes and binds buffer at offset.
VulkanSubmission::Slice VulkanSubmission::stage(VkDeviceSize size, VkDeviceSize alignment) {
    Frame& frame = frames_[current_];
    const VkDeviceSize offset = alignUp(frame.ringUsed, std::max(alignment, kStagingAlignment));
    if (!frame.ring || offset + size > frame.ring->size) {
        return {};
    }
    frame.ringUsed = offset + size;
    return {frame.ring->buffer, offset, frame.ring->mapped + offset};
}

// Sets come back together when recycle resets the pool, so one is good only for the submission
// being recorded. Null means the count given to reserve was used up or the driver refused.
VkDescriptorSet VulkanSubmission::descriptorSet() {
    Frame& frame = frames_[current_];
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = frame.descriptors;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &context_.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (frame.descriptors == VK_NULL_HANDLE || frame.setsUsed >= frame.setCapacity ||
        vkAllocateDescriptorSets(context_.device, &info, &set) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    ++frame.setsUsed;
    return set;
}

void VulkanSubmission::retire(std::function<void()> destroy) {
    Frame& frame = frames_[current_];
    if (frame.begun) {
        frame.retired.push_back(std::move(destroy));
        return;
    }
    // Nothing recorded uses it: only submitted work can, and the newest submission runs last.
    Frame& newest = frames_[(current_ + kFrames - 1) % kFrames];
    if (newest.serial == 0 || completion_->hasRun(newest.serial)) {
        destroy();
        return;
    }
    newest.retired.push_back(std::move(destroy));
}

// Records into the current command buffer, so a reserve must have begun it. The host stage on both
// sides covers staging bytes written by the CPU and results it reads back.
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
    Frame& frame = frames_[current_];
    // With nothing recorded there is nothing to submit: no serial is used and neither semaphore is
    // touched.
    if (!frame.begun) {
        if (faults.isLost()) {
            failure_ = "the device was lost";
            return false;
        }
        return true;
    }
    // Cleared up front because the recording is over whichever way the submission goes.
    frame.begun = false;
    VkResult result = faults.isLost() ? VK_ERROR_DEVICE_LOST : vkEndCommandBuffer(frame.commands);
    const char* step = "vkEndCommandBuffer";
    bool strikesLost = false;
    if (result == VK_SUCCESS) {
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
        step = "vkQueueSubmit";
        result = faults.atSubmit();
        if (result == VK_SUCCESS) {
            result = vkQueueSubmit(context_.queue, 1, &info, frame.fence);
        }
        // A loss armed for this submission's fence wait is known now and answered there.
        strikesLost = result == VK_SUCCESS && faults.atWait() != VK_SUCCESS;
    }
    if (result == VK_SUCCESS) {
        // Serials are taken only by submissions the queue accepted, so a refused one leaves no
        // gap.
        frame.serial = ++submitted_;
        completion_->watch(frame.serial, frame.fence, strikesLost);
        current_ = (current_ + 1) % kFrames;
        // This is where recording is held back. With three frames, the third submission steps
        // round to the first frame and waits for serial 1, so no more than two submissions are
        // still running when submit returns.
        reclaim(frames_[current_]);
        return true;
    }
    // Nothing can be trusted to finish any more: wait for the queue to drain whatever it took,
    // and refuse from now on.
    failure_ = faults.isLost()
                   ? std::string("the device was lost")
                   : "the device was lost: " + std::string(step) + " answered " + VulkanResultName(result);
    faults.markLost();
    // The queue may hold earlier work that uses this frame's retired handles, so it is drained
    // before recycle destroys them.
    vkDeviceWaitIdle(context_.device);
    recycle(frame);
    return false;
}

bool VulkanSubmission::wait(std::uint64_t serial) {
    VkFence fence = VK_NULL_HANDLE;
    // Finds the fence of the frame that still carries this serial. A frame reclaimed since no
    // longer matches and the fence stays null; serial 0 is excluded because idle frames carry it.
    for (const auto& frame : frames_) {
        fence = frame.serial == serial && serial != 0 ? frame.fence : fence;
    }
    std::string why = completion_->wait(serial, fence);
    if (why.empty()) {
        return true;
    }
    failure_ = std::move(why);
    return false;
}

void VulkanSubmission::whenCompleted(std::uint64_t serial, VulkanCompletion::Callback done) {
    completion_->whenCompleted(serial, std::move(done));
}
