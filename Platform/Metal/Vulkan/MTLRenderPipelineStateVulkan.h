#pragma once
// A render pipeline state of the Vulkan device: the validated settings, turned into a Vulkan
// pipeline per primitive topology. Vulkan fixes the topology in the pipeline while the frontend
// names the primitive per draw, so the triangle-strip pipeline is made with the state and the others
// the first time a draw asks for them. A source-over blend whose fragment function can do it itself
// is done in the shader, exactly, from a copy of the target the recorder binds (readsDestination);
// any other blend is the blend unit's. Any thread may use it; making a variant takes its own lock.

#include "Platform/Metal/MTLRenderPipelineState.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vulkan/vulkan.h>

class MTLDeviceVulkan;

class MTLRenderPipelineStateVulkan final : public MTLRenderPipelineState {
public:
    // Null, with the reason in *failure, when Vulkan refuses to make the pipeline.
    static std::shared_ptr<MTLRenderPipelineStateVulkan> create(std::shared_ptr<MTLDeviceVulkan> device,
                                                                const MTLRenderPipelineDescriptor& descriptor,
                                                                std::string* failure);
    ~MTLRenderPipelineStateVulkan() override;

    // The pipeline for the frontend's primitive type; VK_NULL_HANDLE, with the reason naming the
    // call and its result in *failure when failure is not null, when it cannot be made.
    VkPipeline pipeline(NSUInteger primitiveType, std::string* failure = nullptr);
    // The fragment function blends with the target's copy at binding 3, which a draw must bind.
    bool readsDestination() const { return readsDestination_; }

    // Use create; public only so that make_shared can reach it.
    MTLRenderPipelineStateVulkan(std::shared_ptr<MTLDeviceVulkan> device,
                                 const MTLRenderPipelineDescriptor& descriptor);

private:
    VkPipeline make(NSUInteger primitiveType, std::string* failure) const;

    MTLDeviceVulkan& vulkan_;
    bool readsDestination_;
    std::mutex mutex_;
    std::array<VkPipeline, 5> pipelines_{}; // by MTLPrimitiveType
};
