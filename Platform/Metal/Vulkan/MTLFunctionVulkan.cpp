/*
 * Wraps one SPIR-V module as a Vulkan shader function. Creation hands the words to the driver
 * first and only then scans them, for fragment functions, to learn whether the shader can do
 * source-over blending itself. That answer is fixed for the object's life and later decides how a
 * pipeline is built from it. Destruction goes through the device's retire queue.
 */
#include "Platform/Metal/Vulkan/MTLFunctionVulkan.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"

namespace {

constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kDecorationSpecId = 1;
constexpr size_t kHeaderWords = 5;

// Whether the module decorates a specialization constant with this id; a malformed instruction
// stream ends the search (the driver judges the module itself).
bool declaresConstant(const std::vector<uint32_t>& code, uint32_t id) {
    // The first word of each instruction holds its length in words, itself included, in the high
    // half and its opcode in the low half: 0x00040047 is four words of opcode 71.
    for (size_t at = kHeaderWords; at < code.size();) {
        const uint32_t words = code[at] >> 16;
        const uint32_t opcode = code[at] & 0xffffu;
        // A length of zero would loop forever, and one past the end would read outside the vector.
        if (words == 0 || words > code.size() - at) {
            return false;
        }
        if (opcode == kOpDecorate && words >= 4 && code[at + 2] == kDecorationSpecId && code[at + 3] == id) {
            return true;
        }
        at += words;
    }
    return false;
}

} // namespace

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
    const bool blendsSourceOver =
        type == MTLFunctionTypeFragment && declaresConstant(code, kVulkanBlendSourceOverConstant);
    return std::make_shared<MTLFunctionVulkan>(std::move(device), std::move(name), type, module,
                                               blendsSourceOver);
}

MTLFunctionVulkan::MTLFunctionVulkan(std::shared_ptr<MTLDeviceVulkan> device, std::string name,
                                     MTLFunctionType type, VkShaderModule module, bool blendsSourceOver)
    : MTLFunction(device, std::move(name), type), vulkan_(*device), module_(module),
      blendsSourceOver_(blendsSourceOver) {}

MTLFunctionVulkan::~MTLFunctionVulkan() {
    VkDevice device = vulkan_.context().device;
    // The handles are captured by value because the callback must not touch this object, which is
    // being destroyed.
    vulkan_.retire([device, module = module_] { vkDestroyShaderModule(device, module, nullptr); });
}
