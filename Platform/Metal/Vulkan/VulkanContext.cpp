// Makes the process-wide Vulkan instance on first demand, picks a physical device on it, and
// creates the logical device, queue, layouts and sampler that a VulkanContext carries.
// VulkanContext::create drives this in a fixed order: the shared instance, then makeDevice for one
// candidate after another, then makeLayouts, then the memory properties that memoryType and
// hostBuffer depend on. Each step that fails puts its handle back to null, so the destructors can
// clean up a half-built object. Validation messages go through one callback, which holds them back
// while the instance is being created and otherwise counts and prints them.
#define VK_USE_PLATFORM_XCB_KHR 1 // declares the xcb surface extension
#include "Platform/Metal/Vulkan/VulkanContext.h"

#include "Platform/Metal/MTLPixelFormat.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Both counters cover the whole process, not one device. Relaxed increments are enough because
// they order no other memory.
std::atomic<std::uint64_t> gVulkanValidationMessages{0};
std::atomic<std::uint64_t> gVulkanPerformanceMessages{0};

namespace {

const char* const kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Performance advice (a layout that is slower on some GPUs, an output nothing reads) is counted on
// its own: it is written out like the rest, but it does not say the commands were wrong.
// Messages sent while the instance is being made wait here: when no instance can be made (a machine
// without a Vulkan driver) they only say so, and the software device takes over without a word.
thread_local std::vector<std::pair<VkDebugUtilsMessageTypeFlagsEXT, std::string>>* tHeldMessages = nullptr;

// The type is a bit mask and is compared whole: only a message that is purely performance advice
// goes to the performance counter. One flagged as both validation and performance counts as
// validation.
void reportMessage(VkDebugUtilsMessageTypeFlagsEXT type, const char* text) {
    if (type == VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT) {
        gVulkanPerformanceMessages.fetch_add(1, std::memory_order_relaxed);
    } else {
        gVulkanValidationMessages.fetch_add(1, std::memory_order_relaxed);
    }
    std::fprintf(stderr, "Vulkan validation: %s\n", text);
}

// The driver or layer may call this from whichever thread made the Vulkan call. The holding list
// is thread-local, so only messages raised on the thread creating the instance are held; the
// others are reported at once.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT type,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The text is copied into the held list as a std::string, since the callback's data is valid
    // only during the call.
    const char* text = data && data->pMessage ? data->pMessage : "(no text)";
    if (tHeldMessages) {
        tHeldMessages->emplace_back(type, text);
    } else {
        reportMessage(type, text);
    }
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

// Asks twice, first for the count and then for the entries. A failed count is answered as "not
// there", so the caller goes on without the extension. The null layer name leaves out extensions
// that only an explicitly enabled layer offers.
bool hasInstanceExtension(const char* name) {
    uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
    for (const auto& extension : extensions) {
        if (std::strcmp(extension.extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

bool hasDeviceExtension(VkPhysicalDevice device, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    for (const auto& extension : extensions) {
        if (std::strcmp(extension.extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

bool hasLayer(const char* name) {
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const auto& layer : layers) {
        if (std::strcmp(layer.layerName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Used twice with the same content: chained into instance creation, then to make the lasting
// messenger. Info and verbose severities are left out, so the counters see warnings and errors
// only.
VkDebugUtilsMessengerCreateInfoEXT messengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = onValidationMessage;
    return info;
}

// CPU devices such as lavapipe, and those of type "other", do not count as hardware, so a
// hardware-only request passes them over.
bool isHardware(VkPhysicalDeviceType type) {
    return type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ||
           type == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
}

// One instance for the process, made the first time a device is asked for and kept to the end: the
// loader and its drivers then stay loaded once rather than being loaded and unloaded with every
// device (a driver unloaded takes its bookkeeping with it, which leak checkers see as lost memory).
struct SharedInstance {
    // Stays null when creation failed, which is how VulkanContext::create learns that there is no
    // Vulkan here.
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool validation = false;
    bool xcbSurfaces = false;
};

// The static's initializer runs once even when several threads ask first at the same time; the
// others wait for it. A failure is kept as well: later calls get the same null instance and do not
// try again.
const SharedInstance& sharedInstance() {
    static const SharedInstance shared = [] {
        SharedInstance made;
        // Read once, with the instance, so changing the variable later has no effect. Only the
        // exact value "1" asks for validation, and it is granted only if the layer is installed.
        const char* wanted = std::getenv("KQ_VULKAN_VALIDATION");
        made.validation = wanted && std::strcmp(wanted, "1") == 0 && hasLayer(kValidationLayer);
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "KQDrawing";
        app.pEngineName = "KQDrawing";
        app.apiVersion = VK_API_VERSION_1_1; // a negative viewport height keeps the frontend's y up
        std::vector<const char*> extensions;
        std::vector<const char*> layers;
        // Windows on an X display are presented to through surfaces of their xcb windows.
        made.xcbSurfaces = hasInstanceExtension(VK_KHR_SURFACE_EXTENSION_NAME) &&
                           hasInstanceExtension(VK_KHR_XCB_SURFACE_EXTENSION_NAME);
        if (made.xcbSurfaces) {
            extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
            extensions.push_back(VK_KHR_XCB_SURFACE_EXTENSION_NAME);
        }
        // Declared outside the validation branch because info.pNext points at it until
        // vkCreateInstance returns, and the messenger below is made from it too.
        VkDebugUtilsMessengerCreateInfoEXT debug = messengerInfo();
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        if (made.validation) {
            layers.push_back(kValidationLayer);
            extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            info.pNext = &debug; // messages of instance creation itself
        }
        info.enabledLayerCount = static_cast<uint32_t>(layers.size());
        info.ppEnabledLayerNames = layers.data();
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        std::vector<std::pair<VkDebugUtilsMessageTypeFlagsEXT, std::string>> held;
        // Must be cleared right after the call, before either return, because it points at a local
        // vector that dies with this lambda.
        tHeldMessages = &held;
        const VkResult created = vkCreateInstance(&info, nullptr, &made.instance);
        tHeldMessages = nullptr;
        if (created != VK_SUCCESS) {
            made.instance = VK_NULL_HANDLE;
            return made;
        }
        for (const auto& [type, text] : held) {
            reportMessage(type, text.c_str());
        }
        // The structure chained through pNext covers only the creation and destruction of the
        // instance; messages from everything in between need a messenger object of their own.
        if (made.validation) {
            // An extension function has to be looked up through the instance. If it is not found
            // the instance is still used, just without a messenger.
            auto make = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(made.instance, "vkCreateDebugUtilsMessengerEXT"));
            if (make) {
                make(made.instance, &debug, nullptr, &made.messenger);
            }
        }
        return made;
    }();
    return shared;
}

} // namespace

// Every value other than RGBA8Unorm becomes BGRA, so a caller must not pass a format outside these
// two and expect an error.
VkFormat VulkanFormat(std::uint64_t pixelFormat) {
    return pixelFormat == MTLPixelFormatRGBA8Unorm ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_B8G8R8A8_UNORM;
}

// Takes the first device that qualifies and can be opened, in the order the driver lists them,
// without ranking. Given a CPU device followed by a discrete GPU, hardwareOnly picks the GPU,
// while without it the CPU device is taken if it opens.
std::unique_ptr<VulkanContext> VulkanContext::create(bool hardwareOnly) {
    const SharedInstance& shared = sharedInstance();
    if (shared.instance == VK_NULL_HANDLE) {
        return nullptr;
    }
    std::unique_ptr<VulkanContext> context(new VulkanContext);
    context->instance = shared.instance;
    context->validation = shared.validation;
    context->xcbSurfaces = shared.xcbSurfaces;

    uint32_t count = 0;
    vkEnumeratePhysicalDevices(context->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    // Vulkan errors are negative. VK_INCOMPLETE is positive and passes, since the devices that
    // were returned can still be used.
    if (count == 0 || vkEnumeratePhysicalDevices(context->instance, &count, devices.data()) < 0) {
        return nullptr;
    }
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        // Version 1.1 is the floor because the negative viewport height is core from there on.
        // Packed version numbers compare correctly as plain integers.
        if (properties.apiVersion < VK_API_VERSION_1_1 ||
            (hardwareOnly && !isHardware(properties.deviceType))) {
            continue;
        }
        // Set before makeDevice, which reads physicalDevice to query queue families and
        // extensions.
        context->physicalDevice = candidate;
        context->properties = properties;
        if (context->makeDevice()) {
            break;
        }
        context->physicalDevice = VK_NULL_HANDLE;
    }
    // Returning here destroys the context, and its destructor releases the device and whichever
    // layouts were already made.
    if (context->device == VK_NULL_HANDLE || !context->makeLayouts()) {
        return nullptr;
    }
    // Until this is filled, memoryTypeCount is zero and memoryType finds nothing, so no buffer can
    // be made earlier.
    vkGetPhysicalDeviceMemoryProperties(context->physicalDevice, &context->memory);
    return context;
}

// Opens one queue of the first family that can do graphics. With a transfer-only family 0 and a
// graphics family 1, queueFamily becomes 1. A device without a graphics family is refused and
// create moves on to the next.
bool VulkanContext::makeDevice() {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, families.data());
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            queueFamily = i;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = queueFamily;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queueInfo;
    std::vector<const char*> extensions;
    // The swapchain extension builds on the instance's surface extension, so it is considered only
    // when the instance has xcb surfaces. Incremental present in turn needs the swapchain, hence
    // the nesting.
    swapchains = xcbSurfaces && hasDeviceExtension(physicalDevice, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (swapchains) {
        extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        // A frame that changed a cursor's worth need not be sent to the display whole.
        incrementalPresent = hasDeviceExtension(physicalDevice, VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME);
        if (incrementalPresent) {
            extensions.push_back(VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME);
        }
    }
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // The handle is nulled on failure because both create and the destructor take a non-null
    // device as one that exists.
    if (vkCreateDevice(physicalDevice, &info, nullptr, &device) != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        return false;
    }
    // The queue belongs to the device and goes with it, so the destructor has nothing to release
    // for it.
    vkGetDeviceQueue(device, queueFamily, 0, &queue);
    return true;
}

// Builds the set layout first, because the pipeline layout refers to it. Whatever was made before
// a failure is left in its member for the destructor.
bool VulkanContext::makeLayouts() {
    VkDescriptorSetLayoutBinding bindings[4]{};
    for (uint32_t i = 0; i < 4; ++i) {
        bindings[i].binding = i;
        // Images sit at 0 and 3 and uniform blocks at 1 and 2. Shader declarations and descriptor
        // writes must agree with this, so a change here has to be made there too.
        bindings[i].descriptorType =
            i == 0 || i == 3 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setInfo.bindingCount = 4;
    setInfo.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout) != VK_SUCCESS) {
        setLayout = VK_NULL_HANDLE;
        return false;
    }
    VkPushConstantRange range{};
    range.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // Five four-byte members make 20 bytes, starting at offset 0, well within the 128 bytes every
    // Vulkan device provides. Growing the struct widens the range by itself, but the shaders'
    // block has to follow.
    range.size = sizeof(VulkanPushConstants);
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device, &layoutInfo, nullptr, &pipelineLayout) != VK_SUCCESS) {
        pipelineLayout = VK_NULL_HANDLE;
        return false;
    }
    // The shaders read texels by index; the sampler only has to be a valid one.
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    samplerInfo.magFilter = VK_FILTER_NEAREST;
    samplerInfo.minFilter = VK_FILTER_NEAREST;
    samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(device, &samplerInfo, nullptr, &sampler) != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Waits for the queue to go idle, then destroys the children before the device, as Vulkan
// requires. No other thread may be using the queue by now, and whatever else was made from the
// device, host buffers included, must be gone already. The instance is left alone because other
// contexts share it.
VulkanContext::~VulkanContext() {
    if (device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device);
        if (sampler != VK_NULL_HANDLE) {
            vkDestroySampler(device, sampler, nullptr);
        }
        if (pipelineLayout != VK_NULL_HANDLE) {
            vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
        }
        if (setLayout != VK_NULL_HANDLE) {
            vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
        }
        vkDestroyDevice(device, nullptr);
    }
}

// Bit i of typeBits permits memory type i, and the type must have all the flags asked for; extra
// ones do no harm. The whole list is searched for wanted before fallback is tried. Say type 1 is
// coherent, type 2 is coherent and cached, and typeBits is 0b011: bit 2 is clear, so the cached
// search fails and the fallback returns 1.
uint32_t VulkanContext::memoryType(uint32_t typeBits, VkMemoryPropertyFlags wanted,
                                   VkMemoryPropertyFlags fallback) const {
    for (VkMemoryPropertyFlags flags : {wanted, fallback}) {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((typeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
    }
    return UINT32_MAX;
}

// The result object owns each handle as soon as it is made, so every early return lets its
// destructor undo the steps so far. The device is stored in it first because that destructor needs
// it.
std::unique_ptr<VulkanHostBuffer> VulkanContext::hostBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                            const std::string& what,
                                                            std::string* failure) const {
    auto out = std::make_unique<VulkanHostBuffer>();
    out->device = device;
    out->size = size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(device, &info, nullptr, &out->buffer);
    if (result != VK_SUCCESS) {
        out->buffer = VK_NULL_HANDLE;
        *failure = VulkanFailureInWords(result, what);
        return nullptr;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, out->buffer, &requirements);
    // Coherent memory is required because the mapping is then used without explicit flushes or
    // invalidations. Cached memory is preferred on top, since the processor reads it back much
    // faster, but it is not insisted on.
    const VkMemoryPropertyFlags coherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const uint32_t type =
        memoryType(requirements.memoryTypeBits, coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, coherent);
    if (type == UINT32_MAX) {
        *failure = "the device has no memory the machine can write for " + what;
        return nullptr;
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    // Asked before the allocation, and for requirements.size rather than size, because the driver
    // may round up and that larger amount is what gets allocated. The reservation lives in the
    // result, so a failure further down gives it back.
    result = faults->admit(requirements.size, what, &out->held, failure);
    if (result != VK_SUCCESS) {
        return nullptr;
    }
    result = vkAllocateMemory(device, &allocate, nullptr, &out->memory);
    if (result != VK_SUCCESS) {
        out->memory = VK_NULL_HANDLE;
        *failure = VulkanFailureInWords(result, what);
        return nullptr;
    }
    void* mapped = nullptr;
    // Mapping is tried only if binding succeeded, so result names the first of the two calls that
    // failed.
    result = vkBindBufferMemory(device, out->buffer, out->memory, 0);
    if (result == VK_SUCCESS) {
        result = vkMapMemory(device, out->memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    }
    if (result != VK_SUCCESS) {
        *failure = VulkanFailureInWords(result, what);
        return nullptr;
    }
    out->mapped = static_cast<std::uint8_t*>(mapped);
    return out;
}

// The buffer goes before the memory it is bound to. The reservation is a member, destroyed after
// this body has run, so the budget is credited only once the memory has been freed. Null checks
// cover a buffer abandoned halfway through hostBuffer.
VulkanHostBuffer::~VulkanHostBuffer() {
    if (buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
    }
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr); // unmaps too
    }
}
