#pragma once
// Records validated render passes into a Vulkan submission: per pass a render pass with the
// descriptor's load and store actions, per draw its pipeline, descriptor set, push constants and
// vertex buffers, the way VulkanContext.h lays the bindings out. Used by MTLDeviceVulkan under its
// lock.

#include "Platform/Metal/MTLRecordedPass.h"

#include <memory>
#include <string>
#include <vector>

class MTLDeviceVulkan;
class MTLTextureVulkan;
class VulkanSubmission;

// Staging bytes and descriptor sets the passes need, for VulkanSubmission::reserve.
void VulkanPassNeeds(const std::vector<MTLRecordedPass>& passes, std::uint64_t& bytes, std::uint32_t& sets);

// Records the passes; emptyTexture (null when every draw binds one) stands in for texture 0 where a draw
// binds none. False, with the reason in *failure, when something the passes need could not be had
// (the rest of them are then left out).
bool VulkanRecordPasses(MTLDeviceVulkan& device, VulkanSubmission& submission,
                        const std::vector<MTLRecordedPass>& passes, const MTLTextureVulkan* emptyTexture,
                        std::string* failure);
