#pragma once
// The Vulkan device: render passes run on a Vulkan physical device (a GPU, or Mesa's lavapipe on the
// CPU), through the same frontend as the software device.
//
// It owns the Vulkan instance, the logical device, one graphics queue and the submission that
// collects uploads and passes (VulkanSubmission). A commit records its passes behind whatever
// uploads are waiting, submits them and returns without waiting; the command buffer completes when
// the submission's fence signals. Copies out (getBytes) wait for all work submitted before them, so
// they read what the last commit drew. Any thread may call it.
//
// A loss a test arms at a fence wait strikes while that submission runs, as a GPU reset does: the
// fence answers VK_ERROR_DEVICE_LOST, and anything presented behind the submission never reaches
// the window.
//
// With KQ_VULKAN_VALIDATION=1 in the environment the Khronos validation layer is switched on (when
// installed); every message it sends is written to standard error and counted, errors and warnings
// apart from performance advice.

#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/Vulkan/VulkanContext.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

class MTLTextureVulkan;
class VulkanDestinationCopy;
class VulkanSubmission;

class MTLDeviceVulkan final : public MTLDevice {
public:
    enum class Choice {
        AnyDevice,    // the first device that draws, CPU implementations included
        HardwareOnly, // an integrated, discrete or virtual GPU only
    };

    // Null, silently, when there is no loader, no instance or no device of the choice.
    static std::shared_ptr<MTLDeviceVulkan> create(Choice choice);
    ~MTLDeviceVulkan() override;

    const VulkanContext& context() const { return *context_; }
    // Errors and warnings the validation layer has sent to devices of this process, and apart from
    // them its performance advice.
    static NSUInteger validationMessages();
    static NSUInteger performanceMessages();
    // Bytes copied into textures and out of them since the device was made: a frame must move no
    // more than its changed rectangles.
    NSUInteger bytesUploaded() const { return bytesUploaded_.load(std::memory_order_relaxed); }
    NSUInteger bytesReadBack() const { return bytesReadBack_.load(std::memory_order_relaxed); }

    // The most bytes of memory the device may hold at once (its textures, buffers, staging ring,
    // readback buffer and copies of targets); 0, the start, for no limit beyond the driver's. What
    // does not fit is refused as VK_ERROR_OUT_OF_DEVICE_MEMORY would be, with the sizes in the reason.
    void setMemoryBudget(NSUInteger bytes);
    NSUInteger memoryBudget() const;
    NSUInteger memoryInUse() const;
    // What of memoryInUse the device holds for its own work: the staging ring, the readback buffer
    // and the copies of targets that blending draws read.
    NSUInteger workingMemoryInUse();

    // Makes the nth allocation from now (1 for the next) fail with result, once, as the driver
    // answers when memory runs out; 0 turns the switch off. Every image, buffer, staging ring,
    // readback buffer, copy of a target, descriptor pool and swapchain the device makes counts, and
    // every command buffer it begins.
    void failAllocationForTesting(NSUInteger nth, VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY);
    NSUInteger allocationsAttempted() const;

    // The next vkCreateGraphicsPipelines answers result, once, as a driver may when it runs out of
    // memory compiling; VK_SUCCESS turns the switch off.
    void failPipelineForTesting(VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY);

    // The nth submission from now (1 for the next) answers VK_ERROR_DEVICE_LOST, from vkQueueSubmit
    // or from the fence wait after its work ran, and the device is lost as on a GPU reset; at
    // Present, the nth vkQueuePresentKHR does. 0 loses it at once.
    void loseDeviceForTesting(NSUInteger nth = 0,
                              VulkanFaults::LossPoint point = VulkanFaults::LossPoint::Wait);

    // The backend of MTLTextureVulkan's copies; false, having said why, when the device cannot do
    // them (no staging memory, a device that was lost).
    bool upload(MTLTextureVulkan& texture, const MTLRegion& region, const void* bytes,
                NSUInteger bytesPerRow);
    bool readBack(const MTLTextureVulkan& texture, void* bytes, NSUInteger bytesPerRow,
                  const MTLRegion& region);
    // Records the first layout change and the zero fill of a new image; false, with the reason in
    // *failure, when nothing can be recorded.
    bool initialise(MTLTextureVulkan& texture, std::string* failure);
    // A render pass for the format with these actions; the one with load and store is the one
    // pipelines and framebuffers are made against. VK_NULL_HANDLE, with the reason in *failure
    // when failure is not null, when it cannot be made.
    VkRenderPass renderPass(VkFormat format, NSUInteger loadAction, NSUInteger storeAction,
                            std::string* failure = nullptr);
    // Records the change of the image to the layout its next use needs, after all earlier work.
    void transition(const MTLTextureVulkan& texture, VkImageLayout layout);
    // Records a copy of the target's region (the draw's scissor) as the work recorded so far leaves
    // it, for a draw that blends in its shader, outside any render pass; answers the copy's view,
    // or VK_NULL_HANDLE, with the reason in *failure, when it cannot be had.
    VkImageView copyOfTarget(const MTLTextureVulkan& target, const VkRect2D& region, std::string* failure);
    // Pixels of targets copied for draws that blend in their shaders since the device was made.
    NSUInteger pixelsCopiedForBlending();
    // Records with record behind the waiting work and submits all of it (waiting for wait,
    // signalling signal; either may be null) without waiting for it. False when nothing can be
    // recorded or the device is lost.
    bool submitWith(const std::function<void(VkCommandBuffer)>& record, VkSemaphore wait, VkSemaphore signal);
    // vkQueuePresentKHR on the device's queue, which only one thread may use at a time. A device
    // the present finds lost is lost from then on; behind a submission that is being lost, nothing
    // is presented.
    VkResult presentOnQueue(const VkPresentInfoKHR& info);
    // Whether the device is lost, or a loss is on its way behind which nothing may show.
    bool showsNothingMore();
    // Destroys the handle once no recorded work can still use it.
    void retire(std::function<void()> destroy);
    // Runs work under the device's lock once the queue has run everything submitted. Lavapipe makes
    // and frees a pipeline's shaders on the context its queue executes on, without a lock of its
    // own, so pipelines are made and destroyed only so; that is rare (a new scale factor).
    void whileQueueIdle(const std::function<void()>& work);

    // Use create; public only so that make_shared can reach it.
    explicit MTLDeviceVulkan(std::unique_ptr<VulkanContext> context);

private:
    std::shared_ptr<MTLTexture> newTextureImpl(const MTLTextureDescriptor& descriptor) override;
    std::shared_ptr<MTLBuffer> newBufferImpl(const void* bytes, NSUInteger length,
                                             NSUInteger options) override;
    std::shared_ptr<MTLLibrary> newLibraryImpl(const std::string& path, std::string* failure) override;
    std::shared_ptr<MTLRenderPipelineState>
    newRenderPipelineStateImpl(const MTLRenderPipelineDescriptor& descriptor, std::string* failure) override;
    void executeImpl(const std::vector<MTLRecordedPass>& passes) override;
    void whenCompletedImpl(std::function<void(const std::string& failure)> done) override;
    bool isLostImpl() const override { return context_->faults->isLost(); }
    // The images live on the GPU, and a reset takes them with it.
    bool texturesOutliveLossImpl() const override { return false; }

    struct RenderPassKey {
        VkFormat format;
        NSUInteger load;
        NSUInteger store;
        VkRenderPass pass;
    };

    std::unique_ptr<VulkanContext> context_;
    std::recursive_mutex mutex_; // guards the submission and the readback buffer
    std::unique_ptr<VulkanSubmission> submission_;
    std::unique_ptr<VulkanDestinationCopy> destinationCopy_; // outlives the submission's retirements
    // Its own lock, the innermost: pipelines ask for render passes while they hold theirs.
    std::mutex renderPassMutex_;
    std::vector<RenderPassKey> renderPasses_;
    std::unique_ptr<VulkanHostBuffer> readback_; // where getBytes copies land, grown on demand
    std::atomic<NSUInteger> bytesUploaded_{0};
    std::atomic<NSUInteger> bytesReadBack_{0};
};
