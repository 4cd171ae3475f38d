/*
 * Translates a Metal pipeline descriptor into Vulkan pipelines, one for each primitive type, and
 * caches them by type. Creation checks the functions, settles once whether blending happens in the
 * shader or in the blend unit, and builds the triangle-strip variant so that bad settings show up
 * early. Later requests look in the cache under the state's lock and build a missing variant with
 * the device's queue idle. Two locks are involved, and the device's is taken before the state's.
 */
#include "Platform/Metal/Vulkan/MTLRenderPipelineStateVulkan.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Platform/Metal/Vulkan/MTLFunctionVulkan.h"

#include <vector>

namespace {

// Values not listed fall to the saturating factor, so a new factor needs its own case here or it
// will silently blend as that one.
VkBlendFactor blendFactor(NSUInteger factor) {
    switch (factor) {
    case MTLBlendFactorZero:
        return VK_BLEND_FACTOR_ZERO;
    case MTLBlendFactorOne:
        return VK_BLEND_FACTOR_ONE;
    case MTLBlendFactorSourceColor:
        return VK_BLEND_FACTOR_SRC_COLOR;
    case MTLBlendFactorOneMinusSourceColor:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case MTLBlendFactorSourceAlpha:
        return VK_BLEND_FACTOR_SRC_ALPHA;
    case MTLBlendFactorOneMinusSourceAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case MTLBlendFactorDestinationColor:
        return VK_BLEND_FACTOR_DST_COLOR;
    case MTLBlendFactorOneMinusDestinationColor:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case MTLBlendFactorDestinationAlpha:
        return VK_BLEND_FACTOR_DST_ALPHA;
    case MTLBlendFactorOneMinusDestinationAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    default:
        return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    }
}

// Add is the fallback, for its own value and for any that is not listed.
VkBlendOp blendOperation(NSUInteger operation) {
    switch (operation) {
    case MTLBlendOperationSubtract:
        return VK_BLEND_OP_SUBTRACT;
    case MTLBlendOperationReverseSubtract:
        return VK_BLEND_OP_REVERSE_SUBTRACT;
    case MTLBlendOperationMin:
        return VK_BLEND_OP_MIN;
    case MTLBlendOperationMax:
        return VK_BLEND_OP_MAX;
    default:
        return VK_BLEND_OP_ADD;
    }
}

// The fallback is the strip, the same one pipeline() uses for a primitive type out of range.
VkPrimitiveTopology topology(NSUInteger primitiveType) {
    switch (primitiveType) {
    case MTLPrimitiveTypePoint:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case MTLPrimitiveTypeLine:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case MTLPrimitiveTypeLineStrip:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case MTLPrimitiveTypeTriangle:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    }
}

const char* primitiveName(NSUInteger primitiveType) {
    switch (primitiveType) {
    case MTLPrimitiveTypePoint:
        return "points";
    case MTLPrimitiveTypeLine:
        return "lines";
    case MTLPrimitiveTypeLineStrip:
        return "line strips";
    case MTLPrimitiveTypeTriangle:
        return "triangles";
    default:
        return "triangle strips";
    }
}

// Anything but one, two or three floats is read as four floats. MTLVertexFormatInvalid would be
// too, so make() skips such attributes before asking.
VkFormat attributeFormat(NSUInteger format) {
    switch (format) {
    case MTLVertexFormatFloat:
        return VK_FORMAT_R32_SFLOAT;
    case MTLVertexFormatFloat2:
        return VK_FORMAT_R32G32_SFLOAT;
    case MTLVertexFormatFloat3:
        return VK_FORMAT_R32G32B32_SFLOAT;
    default:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

bool isSourceOver(const MTLRenderPipelineColorAttachmentDescriptor& color) {
    return color.isBlendingEnabled() && color.rgbBlendOperation() == MTLBlendOperationAdd &&
           color.alphaBlendOperation() == MTLBlendOperationAdd &&
           color.sourceRGBBlendFactor() == MTLBlendFactorSourceAlpha &&
           color.sourceAlphaBlendFactor() == MTLBlendFactorSourceAlpha &&
           color.destinationRGBBlendFactor() == MTLBlendFactorOneMinusSourceAlpha &&
           color.destinationAlphaBlendFactor() == MTLBlendFactorOneMinusSourceAlpha;
}

} // namespace

std::shared_ptr<MTLRenderPipelineStateVulkan>
MTLRenderPipelineStateVulkan::create(std::shared_ptr<MTLDeviceVulkan> device,
                                     const MTLRenderPipelineDescriptor& descriptor, std::string* failure) {
    // This must come before the constructor and make(), which cast the functions with static_cast
    // and no check. A null function fails the cast as well and is refused here.
    if (!std::dynamic_pointer_cast<MTLFunctionVulkan>(descriptor.vertexFunction()) ||
        !std::dynamic_pointer_cast<MTLFunctionVulkan>(descriptor.fragmentFunction())) {
        *failure = "a function of the pipeline is not a Vulkan function";
        return nullptr;
    }
    auto state = std::make_shared<MTLRenderPipelineStateVulkan>(std::move(device), descriptor);
    // Building one variant now lets the caller learn of unusable settings at creation instead of
    // at the first draw. The other primitive types can still fail later, in pipeline().
    if (state->pipeline(MTLPrimitiveTypeTriangleStrip, failure) == VK_NULL_HANDLE) {
        return nullptr;
    }
    return state;
}

// readsDestination_ is worked out from the base's stored descriptor, so the base has to be
// initialised first. It never changes afterwards, which lets make() and the recorder read it
// without a lock.
MTLRenderPipelineStateVulkan::MTLRenderPipelineStateVulkan(std::shared_ptr<MTLDeviceVulkan> device,
                                                           const MTLRenderPipelineDescriptor& descriptor)
    : MTLRenderPipelineState(device, descriptor), vulkan_(*device),
      readsDestination_(isSourceOver(colorAttachment()) &&
                        static_cast<const MTLFunctionVulkan&>(*fragmentFunction()).blendsSourceOverItself()) {
}

MTLRenderPipelineStateVulkan::~MTLRenderPipelineStateVulkan() {
    VkDevice device = vulkan_.context().device;
    // The array is copied into the callback, which reaches the device by pointer and not through
    // this object, gone by then. Destroying waits for an idle queue just as making does.
    vulkan_.retire([device, pipelines = pipelines_, vulkan = &vulkan_] {
        vulkan->whileQueueIdle([&] {
            for (VkPipeline p : pipelines) {
                // Slots of primitive types that were never asked for, or that could not be made,
                // are still null.
                if (p != VK_NULL_HANDLE) {
                    vkDestroyPipeline(device, p, nullptr);
                }
            }
        });
    });
}

// Looks in the cache twice: first under the state's lock alone, which is the cheap path for a
// draw, then again once the queue is idle, before building.
VkPipeline MTLRenderPipelineStateVulkan::pipeline(NSUInteger primitiveType, std::string* failure) {
    // There are five slots, so a value such as 9 is treated as a triangle strip and cannot index
    // past the array.
    const size_t index = primitiveType < pipelines_.size() ? primitiveType : MTLPrimitiveTypeTriangleStrip;
    {
        // The lock is dropped at the end of this block, before whileQueueIdle. Keeping it would
        // take the two locks in the opposite order to the code below and could deadlock with
        // another thread.
        std::lock_guard lock(mutex_);
        if (pipelines_[index] != VK_NULL_HANDLE) {
            return pipelines_[index];
        }
    }
    // Made with the device's queue idle, under the device's lock, which comes before this state's.
    VkPipeline made = VK_NULL_HANDLE;
    vulkan_.whileQueueIdle([&] {
        std::lock_guard lock(mutex_);
        // Another thread may have built this variant between the two locks; without this second
        // look its pipeline would be overwritten and leaked.
        if (pipelines_[index] == VK_NULL_HANDLE) {
            std::string why;
            // A failure leaves the slot null, so the next request for this type tries again. The
            // reason goes to a local string first because make() writes through its pointer
            // unchecked, while the caller's may be null.
            pipelines_[index] = make(index, &why);
            if (pipelines_[index] == VK_NULL_HANDLE && failure) {
                *failure =
                    "the pipeline for " + std::string(primitiveName(index)) + " could not be made: " + why;
            }
        }
        made = pipelines_[index];
    });
    return made;
}

// Called from pipeline() with mutex_ held and the queue idle. It only builds and returns the
// handle; storing it is the caller's part. failure must not be null.
VkPipeline MTLRenderPipelineStateVulkan::make(NSUInteger primitiveType, std::string* failure) const {
    const VulkanContext& context = vulkan_.context();
    const auto& vertex = static_cast<const MTLFunctionVulkan&>(*vertexFunction());
    const auto& fragment = static_cast<const MTLFunctionVulkan&>(*fragmentFunction());
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex.module();
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment.module();
    stages[1].pName = "main";
    // A boolean specialization constant is passed as a four-byte VkBool32, hence this type and not
    // bool.
    const VkBool32 blendInShader = readsDestination_ ? VK_TRUE : VK_FALSE;
    // The entry is given for every fragment function. Vulkan ignores an id the module does not
    // declare, and for such a function the value is false anyway.
    const VkSpecializationMapEntry entry{kVulkanBlendSourceOverConstant, 0, sizeof blendInShader};
    const VkSpecializationInfo specialization{1, &entry, sizeof blendInShader, &blendInShader};
    stages[1].pSpecializationInfo = &specialization;

    // Attribute i at location i; buffer b at binding b, for each buffer an attribute reads.
    std::vector<VkVertexInputAttributeDescription> attributes;
    std::vector<VkVertexInputBindingDescription> bindings;
    const auto& layout = vertexDescriptor();
    for (uint32_t i = 0; i < MTLMaxVertexAttributes; ++i) {
        const auto& a = layout.attributes()[i];
        // Unused attributes are skipped without renumbering: with only 0 and 2 in use, the shader
        // still finds them at locations 0 and 2.
        if (a.format() == MTLVertexFormatInvalid) {
            continue;
        }
        const auto binding = static_cast<uint32_t>(a.bufferIndex());
        attributes.push_back({i, binding, attributeFormat(a.format()), static_cast<uint32_t>(a.offset())});
        // Vulkan allows each binding number once. When attributes 0 and 1 both read buffer 0, the
        // first adds the binding and the second finds it known.
        bool known = false;
        for (const auto& b : bindings) {
            known = known || b.binding == binding;
        }
        if (!known) {
            const auto& l = layout.layouts()[binding];
            // A constant attribute is the same for every vertex: a stride of 0 reads it so.
            const bool constant = l.stepFunction() == MTLVertexStepFunctionConstant;
            bindings.push_back({binding, constant ? 0u : static_cast<uint32_t>(l.stride()),
                                l.stepFunction() == MTLVertexStepFunctionPerInstance
                                    ? VK_VERTEX_INPUT_RATE_INSTANCE
                                    : VK_VERTEX_INPUT_RATE_VERTEX});
        }
    }
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    input.pVertexBindingDescriptions = bindings.data();
    input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    input.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = topology(primitiveType);
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here. Both rectangles are dynamic state, so they must be set while
    // recording, before a draw with this pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Nothing is culled, so the winding named below does not decide whether a triangle is drawn.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Must agree with the single-sample images that MTLTextureVulkan makes.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    const auto& color = colorAttachment();
    VkPipelineColorBlendAttachmentState blend{};
    // When the shader blends, its output is already the final colour and must be written as it is.
    // With the blend unit on as well, the 0.5 with alpha 0.8125 from the isSourceOver example
    // would be blended over 0.4 again and come out as about 0.481.
    blend.blendEnable = color.isBlendingEnabled() && !readsDestination_ ? VK_TRUE : VK_FALSE;
    blend.srcColorBlendFactor = blendFactor(color.sourceRGBBlendFactor());
    blend.dstColorBlendFactor = blendFactor(color.destinationRGBBlendFactor());
    blend.colorBlendOp = blendOperation(color.rgbBlendOperation());
    blend.srcAlphaBlendFactor = blendFactor(color.sourceAlphaBlendFactor());
    blend.dstAlphaBlendFactor = blendFactor(color.destinationAlphaBlendFactor());
    blend.alphaBlendOp = blendOperation(color.alphaBlendOperation());
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamicState{};
    dynamicState.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamicState.dynamicStateCount = 2;
    dynamicState.pDynamicStates = dynamic;

    // No depth-stencil state is given, so the render pass must have no depth or stencil
    // attachment. The structures pointed to are locals and need to live only until the create call
    // returns.
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamicState;
    info.layout = context.pipelineLayout;
    // Vulkan leaves load and store operations out of render pass compatibility, so a pipeline made
    // against this load-and-store pass also works in passes that differ from it only in those.
    info.renderPass =
        vulkan_.renderPass(VulkanFormat(pixelFormat()), MTLLoadActionLoad, MTLStoreActionStore, failure);
    if (info.renderPass == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    // A result other than success from here takes the place of the Vulkan call and is reported as
    // that call's failure.
    VkResult result = context.faults->atPipeline();
    if (result == VK_SUCCESS) {
        result = vkCreateGraphicsPipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    }
    if (result != VK_SUCCESS) {
        *failure = VulkanCallFailed("vkCreateGraphicsPipelines", result);
        return VK_NULL_HANDLE;
    }
    return pipeline;
}
