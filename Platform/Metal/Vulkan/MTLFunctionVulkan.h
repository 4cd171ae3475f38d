#pragma once
// A function of a Vulkan shader library: its SPIR-V as a shader module whose entry point is "main",
// and whether it can blend source-over itself (it declares kVulkanBlendSourceOverConstant).
// Immutable; the module is destroyed once no recorded work can still need it.

#include "Platform/Metal/MTLFunction.h"

#include <cstdint>
#include <memory>
#include <vector>
#include <vulkan/vulkan.h>

class MTLDeviceVulkan;

class MTLFunctionVulkan final : public MTLFunction {
public:
    // Null when the module cannot be made.
    static std::shared_ptr<MTLFunctionVulkan> create(std::shared_ptr<MTLDeviceVulkan> device,
                                                     std::string name, MTLFunctionType type,
                                                     const std::vector<uint32_t>& code);
    ~MTLFunctionVulkan() override;

    VkShaderModule module() const { return module_; }
    bool blendsSourceOverItself() const { return blendsSourceOver_; }

    // Use create; public only so that make_shared can reach it.
    MTLFunctionVulkan(std::shared_ptr<MTLDeviceVulkan> device, std::string name, MTLFunctionType type,
                      VkShaderModule module, bool blendsSourceOver);

private:
    MTLDeviceVulkan& vulkan_;
    VkShaderModule module_;
    bool blendsSourceOver_;
};
