#pragma once
// The Vulkan objects a device lives on: the process's instance, the physical and logical device, the graphics
// queue, and the layout every pipeline of the device shares. Made once by MTLDeviceVulkan::create, owned by
// that device and immutable afterwards, so any thread may read it; the queue is used under the
// device's lock only.
//
// How the frontend's bindings meet the shaders (one descriptor set, the same for every pipeline):
//   binding 0: combined image sampler, fragment texture 0
//   binding 1: uniform block, fragment buffer 1 (the library's parameter block)
//   binding 2: uniform block, fragment buffer 0
//   binding 3: combined image sampler, a copy of the target as it was before the draw, for a
//              function that blends source-over itself (see kVulkanBlendSourceOverConstant); any
//              other draw finds texture 0 (or a stand-in) there
// and a fragment push-constant block of VulkanPushConstants. Vertex buffer i is Vulkan vertex
// binding i and vertex attribute i is location i.

#include "Platform/Metal/Vulkan/VulkanFaults.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vulkan/vulkan.h>

// What every fragment shader may read besides its bindings: the target's size, how many bytes
// were really bound at fragment buffers 1 and 0 (the blocks are always bound, zero-filled past that)
// and whether texture 0 is opaque: a B, G, R, A texture is the frame or one of its intermediates,
// whose fourth byte means nothing; only an R, G, B, A texture (the cursor) carries alpha.
struct VulkanPushConstants {
    float targetWidth;
    float targetHeight;
    uint32_t buffer1Length;
    uint32_t buffer0Length;
    uint32_t sourceOpaque;
};

// The specialization constant (a bool) through which a fragment function that declares it is told
// to blend source-over itself, from the target's copy at binding 3, instead of leaving it to the
// blend unit. Fixed-function blending of bytes rounds as the driver likes (lavapipe rounds each
// product apart); done in the shader on whole numbers it gives the software device's bytes.
constexpr uint32_t kVulkanBlendSourceOverConstant = 100;

// Every uniform block is bound with this many bytes, zero-filled past what the draw gave.
constexpr uint32_t kVulkanUniformBlockBytes = 256;

struct VulkanHostBuffer;

class VulkanContext {
public:
    // Null, silently, when no instance can be made or no device of the kind exists.
    static std::unique_ptr<VulkanContext> create(bool hardwareOnly);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // A memory type of the bits with all the wanted properties, else one with the fallback
    // properties; UINT32_MAX when neither exists.
    uint32_t memoryType(uint32_t typeBits, VkMemoryPropertyFlags wanted,
                        VkMemoryPropertyFlags fallback) const;
    // A mapped buffer of host-visible, coherent memory for `what` ("a buffer"), held against the
    // device's ledger; null, with the reason in *failure, when it cannot be had.
    std::unique_ptr<VulkanHostBuffer> hostBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                 const std::string& what, std::string* failure) const;

    VkInstance instance = VK_NULL_HANDLE; // the process's, never destroyed
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    bool validation = false;
    bool xcbSurfaces = false; // the instance makes surfaces of xcb windows
    bool swapchains = false;  // and the device presents to them
    // and may be told which rectangles of a frame changed (VK_KHR_incremental_present)
    bool incrementalPresent = false;
    // Every allocation asks here first; it also knows whether the device is lost.
    std::unique_ptr<VulkanFaults> faults = std::make_unique<VulkanFaults>();

private:
    VulkanContext() = default;
    bool makeDevice();
    bool makeLayouts();
};

// A buffer in host-visible, coherent memory, mapped for as long as it lives. Owned by one user.
struct VulkanHostBuffer {
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t* mapped = nullptr;
    VkDeviceSize size = 0;
    SoftwareMemoryBudget::Reservation held; // given back after the memory

    VulkanHostBuffer() = default;
    VulkanHostBuffer(const VulkanHostBuffer&) = delete;
    VulkanHostBuffer& operator=(const VulkanHostBuffer&) = delete;
    ~VulkanHostBuffer();
};

// VK_FORMAT_B8G8R8A8_UNORM or VK_FORMAT_R8G8B8A8_UNORM for the frontend's formats.
VkFormat VulkanFormat(std::uint64_t pixelFormat);
