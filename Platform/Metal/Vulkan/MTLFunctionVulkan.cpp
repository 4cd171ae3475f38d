#include "Platform/Metal/Vulkan/MTLFunctionVulkan.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"

std::shared_ptr<MTLFunctionVulkan> MTLFunctionVulkan::create(std::shared_ptr<MTLDeviceVulkan> device,
                                                             std::string name, MTLFunctionType type,
                                                             const std::vector<uint32_t>& code) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = code.size() * sizeof(uint32_t);
    info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device->context().device, &info, nullptr, &module) != VK_SUCCESS) {
        return nullptr;
    }
    return std::make_shared<MTLFunctionVulkan>(std::move(device), std::move(name), type, module);
}

MTLFunctionVulkan::MTLFunctionVulkan(std::shared_ptr<MTLDeviceVulkan> device, std::string name,
                                     MTLFunctionType type, VkShaderModule module)
    : MTLFunction(device, std::move(name), type), vulkan_(*device), module_(module) {}

MTLFunctionVulkan::~MTLFunctionVulkan() {
    VkDevice device = vulkan_.context().device;
    vulkan_.retire([device, module = module_] { vkDestroyShaderModule(device, module, nullptr); });
}
