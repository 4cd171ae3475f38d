/*
 * Turns the frontend's calls into Vulkan commands gathered in one open submission. Uploads,
 * clears, layout changes and passes are recorded in the order they arrive, and a commit, a
 * readback or submitWith sends them to the queue. The entry points that begin recording call
 * reserve first, while transition and copyOfTarget reserve nothing themselves and count on their
 * caller for it. One recursive mutex covers the submission from reserve to the last command, so
 * nested calls can lock it again. Each texture carries the layout its image will have once the
 * recorded commands have run.
 */
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"

#include "Platform/Metal/MTLRecordedPass.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/Metal/Vulkan/MTLBufferVulkan.h"
#include "Platform/Metal/Vulkan/MTLLibraryVulkan.h"
#include "Platform/Metal/Vulkan/MTLRenderPipelineStateVulkan.h"
#include "Platform/Metal/Vulkan/MTLTextureVulkan.h"
#include "Platform/Metal/Vulkan/VulkanDestinationCopy.h"
#include "Platform/Metal/Vulkan/VulkanPassRecorder.h"
#include "Platform/Metal/Vulkan/VulkanSubmission.h"

#include <cstring>

extern std::atomic<std::uint64_t> gVulkanValidationMessages;
extern std::atomic<std::uint64_t> gVulkanPerformanceMessages;

namespace {

// Leaves bufferRowLength and bufferImageHeight at 0, which tells Vulkan that rows lie tightly
// packed in the buffer. upload and readBack must therefore lay out their rows width * 4 bytes
// apart.
VkBufferImageCopy copyOf(const MTLRegion& region, VkDeviceSize offset) {
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {static_cast<int32_t>(region.origin.x), static_cast<int32_t>(region.origin.y), 0};
    copy.imageExtent = {static_cast<uint32_t>(region.size.width), static_cast<uint32_t>(region.size.height),
                        1};
    return copy;
}

} // namespace

std::shared_ptr<MTLDeviceVulkan> MTLDeviceVulkan::create(Choice choice) {
    auto context = VulkanContext::create(choice == Choice::HardwareOnly);
    if (!context) {
        return nullptr;
    }
    auto device = std::make_shared<MTLDeviceVulkan>(std::move(context));
    // The constructor has no way to report failure, so a submission that could not be made shows
    // here as a null pointer. Dropping the device then runs the destructor, which copes with the
    // null.
    if (!device->submission_) {
        return nullptr;
    }
    return device;
}

// The base class is built first, so the name is read from context before it is moved away. Members
// follow in declaration order, and context_ must stay declared ahead of the two that are made from
// it.
MTLDeviceVulkan::MTLDeviceVulkan(std::unique_ptr<VulkanContext> context)
    : MTLDevice("Vulkan " + std::string(context->properties.deviceName)), context_(std::move(context)),
      submission_(VulkanSubmission::create(*context_)),
      destinationCopy_(std::make_unique<VulkanDestinationCopy>(*context_)) {}

MTLDeviceVulkan::~MTLDeviceVulkan() {
    // Sees through what was submitted and waits for the queue to be idle before anything goes.
    submission_.reset();
    destinationCopy_.reset();
    readback_.reset();
    // Needs the logical device, which is still there: context_ is declared first among the members
    // and so is destroyed last, after this body.
    for (const auto& entry : renderPasses_) {
        vkDestroyRenderPass(context_->device, entry.pass, nullptr);
    }
}

NSUInteger MTLDeviceVulkan::validationMessages() {
    return gVulkanValidationMessages.load(std::memory_order_relaxed);
}

NSUInteger MTLDeviceVulkan::performanceMessages() {
    return gVulkanPerformanceMessages.load(std::memory_order_relaxed);
}

std::shared_ptr<MTLTexture> MTLDeviceVulkan::newTextureImpl(const MTLTextureDescriptor& descriptor) {
    std::string failure;
    // shared_from_this works only once a shared_ptr owns the device, as create arranges, so none
    // of these factories can be called from the constructor.
    auto texture = MTLTextureVulkan::create(std::static_pointer_cast<MTLDeviceVulkan>(shared_from_this()),
                                            descriptor.pixelFormat(), descriptor.width(), descriptor.height(),
                                            descriptor.usage(), &failure);
    if (!texture) {
        explainFailure(std::move(failure));
    }
    return texture;
}

// The unnamed options argument has no effect: each buffer gets the same host-visible memory.
std::shared_ptr<MTLBuffer> MTLDeviceVulkan::newBufferImpl(const void* bytes, NSUInteger length, NSUInteger) {
    std::string failure;
    auto buffer = MTLBufferVulkan::create(std::static_pointer_cast<MTLDeviceVulkan>(shared_from_this()),
                                          bytes, length, &failure);
    if (!buffer) {
        explainFailure(std::move(failure));
    }
    return buffer;
}

void MTLDeviceVulkan::setMemoryBudget(NSUInteger bytes) {
    context_->faults->setBudget(bytes);
}

NSUInteger MTLDeviceVulkan::memoryBudget() const {
    return context_->faults->budget();
}

NSUInteger MTLDeviceVulkan::memoryInUse() const {
    return context_->faults->bytesInUse();
}

// Takes the lock, unlike memoryInUse, because readBack may be replacing the readback buffer on
// another thread.
NSUInteger MTLDeviceVulkan::workingMemoryInUse() {
    std::lock_guard lock(mutex_);
    return submission_->stagingMemory() + (readback_ ? readback_->held.bytes() : 0) +
           destinationCopy_->bytesHeld();
}

void MTLDeviceVulkan::failAllocationForTesting(NSUInteger nth, VkResult result) {
    context_->faults->failAllocation(nth, result);
}

NSUInteger MTLDeviceVulkan::allocationsAttempted() const {
    return context_->faults->allocationsAttempted();
}

void MTLDeviceVulkan::failPipelineForTesting(VkResult result) {
    context_->faults->failPipeline(result);
}

void MTLDeviceVulkan::loseDeviceForTesting(NSUInteger nth, VulkanFaults::LossPoint point) {
    context_->faults->loseDevice(nth, point);
}

// Library and pipeline failures travel back through *failure, where textures and buffers report
// theirs with explainFailure.
std::shared_ptr<MTLLibrary> MTLDeviceVulkan::newLibraryImpl(const std::string& path, std::string* failure) {
    return MTLLibraryVulkan::load(std::static_pointer_cast<MTLDeviceVulkan>(shared_from_this()), path,
                                  failure);
}

std::shared_ptr<MTLRenderPipelineState>
MTLDeviceVulkan::newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor,
                                            std::string* failure) {
    return MTLRenderPipelineStateVulkan::create(std::static_pointer_cast<MTLDeviceVulkan>(shared_from_this()),
                                                descriptor, failure);
}

void MTLDeviceVulkan::executeImpl(const std::vector<MTLRecordedPass>& passes) {
    if (passes.empty()) {
        return;
    }
    // A single draw with nothing in texture slot 0 is enough to need the 1 by 1 texture; it then
    // serves all such draws of the commit.
    bool samplesNothing = false;
    for (const auto& pass : passes) {
        for (const auto& draw : pass.draws) {
            samplesNothing = samplesNothing || !draw.fragmentTextures[0];
        }
    }
    // Made outside the lock's critical work and retired with this submission.
    std::shared_ptr<MTLTextureVulkan> empty;
    std::string failure;
    // Held for the whole commit, so another thread's upload cannot land between two of its passes.
    // Recording is handed *this and may call back into methods that take the same lock.
    std::lock_guard lock(mutex_);
    if (samplesNothing) {
        empty = MTLTextureVulkan::create(std::static_pointer_cast<MTLDeviceVulkan>(shared_from_this()),
                                         MTLPixelFormatRGBA8Unorm, 1, 1, MTLTextureUsageShaderRead, &failure);
    }
    // Room is asked for the whole commit at once, before its first pass is recorded, so a refusal
    // returns with none of its passes in the command buffer.
    std::uint64_t bytes = 0;
    std::uint32_t sets = 0;
    VulkanPassNeeds(passes, bytes, sets);
    if (!submission_->reserve(bytes, sets)) {
        explainFailure(submission_->failure());
        return;
    }
    if (samplesNothing && !empty) {
        explainFailure("the texture a draw without one samples could not be made: " + failure);
        return;
    }
    // Passes that could not all be recorded still go with the uploads waiting before them; the
    // frontend shows nothing of them.
    const bool recorded = VulkanRecordPasses(*this, *submission_, passes, empty.get(), &failure);
    // When recording and submitting both fail, the submission's reason is the one reported.
    if (!submission_->submit()) {
        explainFailure(submission_->failure());
    } else if (!recorded) {
        explainFailure(std::move(failure));
    }
}

bool MTLDeviceVulkan::initialise(MTLTextureVulkan& texture, std::string* failure) {
    std::lock_guard lock(mutex_);
    // Zero bytes and zero sets: the clear needs no staging room, only a submission that can take
    // commands.
    if (!submission_->reserve(0, 0)) {
        *failure = submission_->failure();
        return false;
    }
    // The clear below names this layout, so the change has to be recorded ahead of it. The image
    // is left in it, and its next use must call transition again.
    transition(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(submission_->commands(), texture.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         &zero, 1, &range);
    return true;
}

// Must be called outside a render pass: those made by renderPass declare no self-dependency, and
// Vulkan allows no layout change inside one.
void MTLDeviceVulkan::transition(const MTLTextureVulkan& texture, VkImageLayout layout) {
    std::lock_guard lock(mutex_);
    // Returning here skips the barrier as well. A second upload to a texture already in the
    // transfer layout gets no ordering from this method and relies on the barrier call upload
    // makes first.
    if (texture.layout() == layout) {
        return;
    }
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // An image in the undefined layout has no contents to keep, so there is no earlier write to
    // make available.
    barrier.srcAccessMask = texture.layout() == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = texture.layout();
    barrier.newLayout = layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = texture.image();
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // All stages and broad access on both sides suit any pair of layouts without a table of cases;
    // the price is that later work cannot overlap earlier work.
    vkCmdPipelineBarrier(submission_->commands(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    // Updated at recording time, not when the GPU gets there, so calls must come in the order in
    // which the commands will run.
    texture.setLayout(layout);
}

VkImageView MTLDeviceVulkan::copyOfTarget(const MTLTextureVulkan& target, const VkRect2D& region,
                                          std::string* failure) {
    std::lock_guard lock(mutex_);
    // The target stays in the transfer source layout afterwards, so it has to go back to the
    // attachment layout before a pass draws to it.
    transition(target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    return destinationCopy_->record(
        submission_->commands(), target.image(), target.format(), static_cast<uint32_t>(target.width()),
        static_cast<uint32_t>(target.height()), region,
        [this](std::function<void()> destroy) { retire(std::move(destroy)); }, failure);
}

NSUInteger MTLDeviceVulkan::pixelsCopiedForBlending() {
    std::lock_guard lock(mutex_);
    return destinationCopy_->copiedPixels();
}

bool MTLDeviceVulkan::upload(MTLTextureVulkan& texture, const MTLRegion& region, const void* bytes,
                             NSUInteger bytesPerRow) {
    // Takes four bytes per pixel for granted, as readBack does; a format of another size would
    // need both changed.
    const NSUInteger rowBytes = region.size.width * 4;
    const NSUInteger size = rowBytes * region.size.height;
    std::lock_guard lock(mutex_);
    if (!submission_->reserve(size, 0)) {
        explainFailure(submission_->failure());
        return false;
    }
    // The offset of a buffer to image copy must be a multiple of the texel size, and 16 is one for
    // four-byte texels.
    const auto slice = submission_->stage(size, 16);
    if (!slice.bytes) {
        explainFailure("the staging ring has no room for " + std::to_string(size) + " bytes");
        return false;
    }
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    // Drops the caller's row padding. A region 3 wide and 2 high with bytesPerRow 256 has rowBytes
    // 12 and size 24; its second row is read at 256 and written at 12. The caller's memory is free
    // again on return, although the GPU copies later.
    for (NSUInteger y = 0; y < region.size.height; ++y) {
        std::memcpy(slice.bytes + y * rowBytes, from + y * bytesPerRow, rowBytes);
    }
    submission_->barrier();
    transition(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkBufferImageCopy copy = copyOf(region, slice.offset);
    vkCmdCopyBufferToImage(submission_->commands(), slice.buffer, texture.image(),
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Counts what was recorded; the copy itself waits for the next submit.
    bytesUploaded_.fetch_add(size, std::memory_order_relaxed);
    return true;
}

bool MTLDeviceVulkan::readBack(const MTLTextureVulkan& texture, void* bytes, NSUInteger bytesPerRow,
                               const MTLRegion& region) {
    const NSUInteger rowBytes = region.size.width * 4;
    const NSUInteger size = rowBytes * region.size.height;
    // Held through the wait for the GPU, since all callers share one readback buffer and its rows
    // must be copied out before it is used again. Other threads' uploads and commits wait
    // meanwhile.
    std::lock_guard lock(mutex_);
    if (context_->faults->isLost()) {
        // The image lives on a device that no longer runs the copy out.
        explainFailure("the device was lost, and its textures with it");
        return false;
    }
    if (!readback_ || readback_->size < size) {
        if (submission_->hasWork() && !submission_->submit()) {
            explainFailure(submission_->failure());
            return false;
        }
        // The old buffer goes before the larger one is requested, so the two need not fit the
        // memory budget together. If the request fails, readback_ stays null and the next call
        // tries again.
        readback_.reset();
        std::string failure;
        // At least 1 MiB, so small reads share one buffer: 256 by 256 pixels need 262144 bytes and
        // get 1048576, while 1024 by 1024 get exactly the 4194304 they need.
        readback_ = context_->hostBuffer(std::max<NSUInteger>(size, NSUInteger{1} << 20),
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT, "the readback buffer", &failure);
        if (!readback_) {
            explainFailure(std::move(failure));
            return false;
        }
    }
    if (!submission_->reserve(0, 0)) {
        explainFailure(submission_->failure());
        return false;
    }
    submission_->barrier();
    transition(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const VkBufferImageCopy copy = copyOf(region, 0);
    vkCmdCopyImageToBuffer(submission_->commands(), texture.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           readback_->buffer, 1, &copy);
    submission_->barrier();
    // The copy runs behind everything submitted before it, so once it has, the bytes are those of
    // the last work that wrote the texture; a loss found on the way takes them with it.
    if (!submission_->submit() || !submission_->wait(submission_->lastSubmitted())) {
        explainFailure(submission_->failure());
        return false;
    }
    auto* to = static_cast<std::uint8_t*>(bytes);
    // The reverse of upload's repacking; bytes between the caller's rows are left untouched.
    for (NSUInteger y = 0; y < region.size.height; ++y) {
        std::memcpy(to + y * bytesPerRow, readback_->mapped + y * rowBytes, rowBytes);
    }
    bytesReadBack_.fetch_add(size, std::memory_order_relaxed);
    return true;
}

// Looks for a pass made earlier with the same three values and makes one only when there is none.
// The device owns the handles until its destructor, so callers must not destroy them. A failure is
// not stored, so the next call tries again.
VkRenderPass MTLDeviceVulkan::renderPass(VkFormat format, NSUInteger loadAction, NSUInteger storeAction,
                                         std::string* failure) {
    // Covers the search and the creation together, so two threads asking for the same pass cannot
    // each make one.
    std::lock_guard lock(renderPassMutex_);
    for (const auto& entry : renderPasses_) {
        if (entry.format == format && entry.load == loadAction && entry.store == storeAction) {
            return entry.pass;
        }
    }
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = loadAction == MTLLoadActionLoad    ? VK_ATTACHMENT_LOAD_OP_LOAD
                        : loadAction == MTLLoadActionClear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                           : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp =
        storeAction == MTLStoreActionStore ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The recorder moves the target to this layout before the pass begins.
    attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // With equal initial and final layouts the pass changes no layout itself, which keeps the
    // layout stored in the texture true.
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    // Not on the ledger: pipeline states are made against it, and one the library cannot make is
    // an assertion, not a refusal.
    const VkResult result = vkCreateRenderPass(context_->device, &info, nullptr, &pass);
    if (result != VK_SUCCESS) {
        if (failure) {
            *failure = VulkanCallFailed("vkCreateRenderPass", result);
        }
        return VK_NULL_HANDLE;
    }
    renderPasses_.push_back({format, loadAction, storeAction, pass});
    return pass;
}

void MTLDeviceVulkan::retire(std::function<void()> destroy) {
    std::lock_guard lock(mutex_);
    // unique_ptr::reset clears the pointer before it deletes, so a retire that arrives while the
    // submission is being destroyed, or later, finds null and destroys at once.
    if (submission_) {
        submission_->retire(std::move(destroy));
    } else {
        destroy();
    }
}

// Waits for submitted work only, not for commands recorded since. The work runs whatever the wait
// answers, and under the lock, so it should be short.
void MTLDeviceVulkan::whileQueueIdle(const std::function<void()>& work) {
    std::lock_guard lock(mutex_);
    // Gone while the device is destroyed, which has drained the queue by then.
    if (submission_) {
        submission_->wait(submission_->lastSubmitted());
    }
    work();
}

// Ties done to the newest submission at the time of the call. If another thread submits in
// between, done comes later, never too early; after an empty commit, which submits nothing, it
// follows the submission before it.
void MTLDeviceVulkan::whenCompletedImpl(std::function<void(const std::string& failure)> done) {
    std::lock_guard lock(mutex_);
    submission_->whenCompleted(submission_->lastSubmitted(), std::move(done));
}

// The wait semaphore holds back the whole submission, including uploads and passes recorded
// earlier. record runs under the lock and may call transition.
bool MTLDeviceVulkan::submitWith(const std::function<void(VkCommandBuffer)>& record, VkSemaphore wait,
                                 VkSemaphore signal) {
    std::lock_guard lock(mutex_);
    if (!submission_->reserve(0, 0)) {
        return false;
    }
    submission_->barrier();
    record(submission_->commands());
    return submission_->submit(wait, signal);
}

// Asked the other way round, the loss could be marked after isLost answered no and let go before
// lossUnderWay was asked, and both would say no.
bool MTLDeviceVulkan::showsNothingMore() {
    std::lock_guard lock(mutex_);
    // In this order: the fence thread marks the device lost before it lets go of the loss it found.
    return submission_->lossUnderWay() || context_->faults->isLost();
}

// Presents under the lock that submissions take, because Vulkan wants use of a queue serialised by
// the caller.
VkResult MTLDeviceVulkan::presentOnQueue(const VkPresentInfoKHR& info) {
    std::lock_guard lock(mutex_);
    // In this order: the fence thread marks the device lost before it lets go of the loss it found.
    if (submission_->lossUnderWay() || context_->faults->isLost()) {
        // What it would show comes after work the device will not finish.
        context_->faults->markLost();
        return VK_ERROR_DEVICE_LOST;
    }
    VkResult result = vkQueuePresentKHR(context_->queue, &info);
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        // A loss armed for Present strikes only after a present that went through; other answers,
        // such as an out-of-date swapchain, pass to the caller unchanged.
        result = context_->faults->atPresent();
    }
    if (result == VK_ERROR_DEVICE_LOST) {
        context_->faults->markLost();
    }
    return result;
}
