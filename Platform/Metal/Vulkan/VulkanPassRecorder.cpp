/*
 * Turns recorded render passes into Vulkan commands. VulkanPassNeeds first adds up the staging
 * bytes and descriptor sets the passes can use, so that they can be reserved; VulkanRecordPasses
 * then walks the same passes, opening and closing render passes and having bindDraw set up the
 * state of each draw it issues. The two must agree: whatever bindDraw stages has to be covered by
 * the count. On failure recording stops at that draw, with the commands before it already in the
 * buffer.
 */
#include "Platform/Metal/Vulkan/VulkanPassRecorder.h"

#include "Platform/Metal/Vulkan/MTLBufferVulkan.h"
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Platform/Metal/Vulkan/MTLRenderPipelineStateVulkan.h"
#include "Platform/Metal/Vulkan/MTLTextureVulkan.h"
#include "Platform/Metal/Vulkan/VulkanSubmission.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kSlot = 256; // the submission's staging alignment

// Rounds up to whole slots: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
std::uint64_t slots(std::uint64_t bytes) {
    return (bytes + kSlot - 1) / kSlot * kSlot;
}

// A uniform block of kVulkanUniformBlockBytes holding what the binding gave, zeros after it.
bool stageBlock(VulkanSubmission& submission, const MTLRecordedBufferBinding& binding,
                VkDescriptorBufferInfo& info, uint32_t& length) {
    // The descriptor covers the whole block whatever the binding's size, so bytes the draw did not
    // give must read as zero and not as old ring contents. A longer binding is cut to the block.
    // The length reported is the bytes copied, 0 when nothing is bound.
    const auto slice = submission.stage(kVulkanUniformBlockBytes, kSlot);
    if (!slice.bytes) {
        return false;
    }
    std::memset(slice.bytes, 0, kVulkanUniformBlockBytes);
    length = 0;
    if (binding.bound) {
        length = static_cast<uint32_t>(std::min<NSUInteger>(binding.length(), kVulkanUniformBlockBytes));
        std::memcpy(slice.bytes, binding.bytes(), length);
    }
    info = {slice.buffer, slice.offset, kVulkanUniformBlockBytes};
    return true;
}

// destination is the target's copy for a pipeline that blends in its shader, else null.
bool bindDraw(VulkanSubmission& submission, VkCommandBuffer commands, const MTLRecordedDraw& draw,
              const MTLTextureVulkan& target, const MTLTextureVulkan* emptyTexture, VkImageView destination,
              std::string* failure) {
    // Gathers everything that can fail for the pipeline, descriptor set and uniform blocks before
    // recording any bind; only inline vertex data can still fail later. The failure text for the
    // ring is written ahead of time, because stage reports nothing but a null slice. It is
    // therefore left in *failure after a success as well, and means something only when false is
    // returned.
    const VulkanContext& context = static_cast<const MTLDeviceVulkan&>(*target.device()).context();
    auto& state = static_cast<MTLRenderPipelineStateVulkan&>(*draw.pipelineState);
    const VkPipeline pipeline = state.pipeline(draw.primitiveType, failure);
    if (pipeline == VK_NULL_HANDLE) {
        return false;
    }
    const VkDescriptorSet set = submission.descriptorSet();
    if (set == VK_NULL_HANDLE) {
        *failure = "the descriptor pool is full: no descriptor set for a draw";
        return false;
    }
    // Reserved with the passes, so only a miscount of ours ends here.
    *failure = "the staging ring has no room for a draw's uniform blocks and vertices";
    const auto* texture = static_cast<const MTLTextureVulkan*>(draw.fragmentTextures[0].get());
    // A draw without a texture samples emptyTexture, which must then not be null.
    const MTLTextureVulkan& sampled = texture ? *texture : *emptyTexture;
    // The second entry falls back to the sampled texture so that binding 3 has a valid view even
    // for a pipeline that does not read the target.
    const VkDescriptorImageInfo images[2] = {
        {context.sampler, sampled.view(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {context.sampler, destination != VK_NULL_HANDLE ? destination : sampled.view(),
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkDescriptorBufferInfo blocks[2];
    VulkanPushConstants constants{static_cast<float>(target.width()), static_cast<float>(target.height()), 0,
                                  0, sampled.pixelFormat() == MTLPixelFormatBGRA8Unorm ? 1u : 0u};
    // The order is crossed: fragment buffer 1 goes to blocks[0] and binding 1, fragment buffer 0
    // to blocks[1] and binding 2. Both calls also fill in the lengths inside constants, so they
    // must come before vkCmdPushConstants.
    if (!stageBlock(submission, draw.fragmentBuffers[1], blocks[0], constants.buffer1Length) ||
        !stageBlock(submission, draw.fragmentBuffers[0], blocks[1], constants.buffer0Length)) {
        return false;
    }
    VkWriteDescriptorSet writes[4]{};
    for (uint32_t i = 0; i < 4; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType =
            i == 0 || i == 3 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    writes[0].pImageInfo = &images[0];
    writes[1].pBufferInfo = &blocks[0];
    writes[2].pBufferInfo = &blocks[1];
    writes[3].pImageInfo = &images[1];
    vkUpdateDescriptorSets(context.device, 4, writes, 0, nullptr);

    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, context.pipelineLayout, 0, 1, &set, 0,
                            nullptr);
    vkCmdPushConstants(commands, context.pipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof constants,
                       &constants);
    // Every buffer an attribute reads, from the draw's binding; inline bytes go through the ring.
    const auto& layout = state.vertexDescriptor();
    bool bound[MTLMaxVertexBuffers] = {};
    for (NSUInteger i = 0; i < MTLMaxVertexAttributes; ++i) {
        // Several attributes may read one buffer index; bound lets the first of them bind it and
        // the rest skip it. An index is looked up in bound only for an attribute with a valid
        // format.
        const auto& attribute = layout.attributes()[i];
        const NSUInteger index = attribute.bufferIndex();
        if (attribute.format() == MTLVertexFormatInvalid || bound[index]) {
            continue;
        }
        bound[index] = true;
        const auto& binding = draw.vertexBuffers[index];
        VkBuffer buffer;
        VkDeviceSize offset;
        if (binding.buffer) {
            buffer = static_cast<const MTLBufferVulkan&>(*binding.buffer).buffer();
            offset = binding.offset;
        } else {
            // At least 16 bytes are staged, so an empty binding still gives a real buffer, filled
            // with zeros. VulkanPassNeeds uses the same minimum, and the two must change together.
            const auto length = std::max<std::uint64_t>(binding.inlineBytes.size(), 16);
            const auto slice = submission.stage(length, kSlot);
            if (!slice.bytes) {
                return false;
            }
            std::memset(slice.bytes, 0, length);
            std::memcpy(slice.bytes, binding.inlineBytes.data(), binding.inlineBytes.size());
            buffer = slice.buffer;
            offset = slice.offset;
        }
        vkCmdBindVertexBuffers(commands, static_cast<uint32_t>(index), 1, &buffer, &offset);
    }
    return true;
}

} // namespace

// Counts an upper bound, not the exact use. A vertex binding is charged as inline data even if it
// has its own buffer or no attribute reads it, so an unused one still costs 256 bytes and one of
// 300 inline bytes costs 512. Draws with an empty scissor are charged too, although
// VulkanRecordPasses skips them. Both outputs are reset first, so totals do not carry over between
// calls.
void VulkanPassNeeds(const std::vector<MTLRecordedPass>& passes, std::uint64_t& bytes, std::uint32_t& sets) {
    bytes = 0;
    sets = 0;
    for (const auto& pass : passes) {
        for (const auto& draw : pass.draws) {
            ++sets;
            bytes += 2 * slots(kVulkanUniformBlockBytes);
            for (const auto& binding : draw.vertexBuffers) {
                bytes += slots(std::max<std::uint64_t>(binding.inlineBytes.size(), 16));
            }
        }
    }
}

bool VulkanRecordPasses(MTLDeviceVulkan& device, VulkanSubmission& submission,
                        const std::vector<MTLRecordedPass>& passes, const MTLTextureVulkan* emptyTexture,
                        std::string* failure) {
    for (const auto& pass : passes) {
        const auto& target = static_cast<const MTLTextureVulkan&>(*pass.target);
        const auto readsDestination = [](const MTLRecordedDraw& draw) {
            return static_cast<const MTLRenderPipelineStateVulkan&>(*draw.pipelineState).readsDestination();
        };
        // A draw that blends in its shader reads a copy of the target as the draws before it left
        // it, so the render pass is ended before it and begun again after the copy; the last
        // instance starts at the last such draw and alone has the pass's store action.
        size_t lastInstance = 0;
        // For draws plain, reading, plain, reading, plain the result is 3: draw 0 has an instance,
        // draws 1 and 2 share the next, and draws 3 and 4 share the last. Without a reading draw
        // it stays 0, so the first instance is also the last.
        for (size_t i = 0; i < pass.draws.size(); ++i) {
            if (readsDestination(pass.draws[i])) {
                lastInstance = i;
            }
        }
        submission.barrier();
        // Layouts change outside the render pass: every texture the draws sample, then the target.
        for (const auto& draw : pass.draws) {
            const auto* texture = static_cast<const MTLTextureVulkan*>(draw.fragmentTextures[0].get());
            device.transition(texture ? *texture : *emptyTexture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        VkCommandBuffer commands = submission.commands();
        const auto width = static_cast<uint32_t>(target.width());
        const auto height = static_cast<uint32_t>(target.height());
        VkClearValue clear{};
        clear.color.float32[0] = static_cast<float>(pass.clearColor.red);
        clear.color.float32[1] = static_cast<float>(pass.clearColor.green);
        clear.color.float32[2] = static_cast<float>(pass.clearColor.blue);
        clear.color.float32[3] = static_cast<float>(pass.clearColor.alpha);
        NSUInteger load = pass.loadAction;
        bool open = false;
        // Opens one instance of the pass. Any instance but the last must store, or the next one
        // and the copy would find the pixels gone. If no render pass can be had it returns before
        // recording anything, and open stays false.
        const auto begin = [&](bool last) {
            const VkRenderPass renderPass = device.renderPass(
                target.format(), load, last ? pass.storeAction : MTLStoreActionStore, failure);
            if (renderPass == VK_NULL_HANDLE) {
                return false;
            }
            device.transition(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            VkRenderPassBeginInfo info{};
            info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            info.renderPass = renderPass;
            info.framebuffer = target.framebuffer();
            info.renderArea = {{0, 0}, {width, height}};
            info.clearValueCount = 1;
            info.pClearValues = &clear;
            vkCmdBeginRenderPass(commands, &info, VK_SUBPASS_CONTENTS_INLINE);
            // The frontend's clip space has y up, row 0 at the top: a viewport of negative height.
            const VkViewport viewport{0.0f,
                                      static_cast<float>(height),
                                      static_cast<float>(width),
                                      -static_cast<float>(height),
                                      0.0f,
                                      1.0f};
            const VkRect2D scissor{{0, 0}, {width, height}};
            // For a height of 480 the viewport has y 480 and height -480, so clip y 1 lands on row
            // 0 and clip y -1 on 480. Both settings are made anew for every instance; the draw's
            // own scissor replaces this one.
            vkCmdSetViewport(commands, 0, 1, &viewport);
            vkCmdSetScissor(commands, 0, 1, &scissor);
            open = true;
            // Later instances must keep what the earlier ones drew, so the pass's own load action
            // is used once.
            load = MTLLoadActionLoad;
            return true;
        };
        bool ok = true;
        for (size_t i = 0; ok && i < pass.draws.size(); ++i) {
            const auto& draw = pass.draws[i];
            // The frontend has kept the rectangle inside the target.
            if (draw.scissor.width == 0 || draw.scissor.height == 0) {
                continue;
            }
            const VkRect2D scissor{
                {static_cast<int32_t>(draw.scissor.x), static_cast<int32_t>(draw.scissor.y)},
                {static_cast<uint32_t>(draw.scissor.width), static_cast<uint32_t>(draw.scissor.height)}};
            VkImageView destination = VK_NULL_HANDLE;
            if (readsDestination(draw)) {
                if (open) {
                    // The copy is a transfer command, which Vulkan does not allow inside a render
                    // pass.
                    vkCmdEndRenderPass(commands);
                    open = false;
                } else if (load == MTLLoadActionClear) {
                    // The clear comes first: a render pass of its own, ended at once.
                    ok = begin(false);
                    // The clear instance was begun with false, so its pixels are stored for the
                    // copy to read, and load is now Load, so the next instance does not clear
                    // again.
                    if (ok) {
                        vkCmdEndRenderPass(commands);
                        open = false;
                    }
                }
                // Only what the scissor lets the draw write is read from the copy.
                destination = ok ? device.copyOfTarget(target, scissor, failure) : VK_NULL_HANDLE;
                ok = ok && destination != VK_NULL_HANDLE;
            }
            // A draw that does not read the target joins the instance already open; a new one
            // begins only for the first draw or after a copy.
            if (ok && !open) {
                ok = begin(i >= lastInstance);
            }
            if (ok) {
                vkCmdSetScissor(commands, 0, 1, &scissor);
            }
            if (ok && !bindDraw(submission, commands, draw, target, emptyTexture, destination, failure)) {
                ok = false;
            }
            if (ok) {
                vkCmdDraw(commands, static_cast<uint32_t>(draw.vertexCount), 1,
                          static_cast<uint32_t>(draw.vertexStart), 0);
            }
        }
        // Also reached when every draw was skipped for an empty scissor.
        if (ok && !open) {
            ok = begin(true); // a pass without draws still loads (or clears) and stores
        }
        // Runs on failure too, so the command buffer is not left inside a render pass.
        if (open) {
            vkCmdEndRenderPass(commands);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}
