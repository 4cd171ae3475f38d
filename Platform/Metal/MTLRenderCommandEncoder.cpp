/*
 * Turns a run of binding calls into a list of self-contained recorded draws. Setters check their
 * arguments and change only bound_; drawPrimitives checks bound_ as a whole and appends a copy of
 * it to pass_, so later bindings leave earlier draws as they were. endEncoding moves pass_ to the
 * command buffer, and every recording call after it is refused. A refusal is counted on the device
 * and leaves bound_ and pass_ untouched.
 */
#include "Platform/Metal/MTLRenderCommandEncoder.h"

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/MTLTexture.h"

#include <cstring>
#include <string>

MTLRenderCommandEncoder::MTLRenderCommandEncoder(std::shared_ptr<MTLCommandBuffer> commandBuffer,
                                                 MTLRecordedPass pass)
    : commandBuffer_(std::move(commandBuffer)), pass_(std::move(pass)) {
    if (pass_.target) {
        bound_.scissor = MTLScissorRect{0, 0, pass_.target->width(), pass_.target->height()};
    }
}

// Folds the ended_ test into every check and counts at most one refusal per call. The argument is
// evaluated before ended_ is looked at, so a condition that reads pass_ needs an earlier
// refuseIf(false).
bool MTLRenderCommandEncoder::refuseIf(bool refused) {
    refused = refused || ended_;
    if (refused) {
        commandBuffer_->device()->countRefusal();
    }
    return refused;
}

void MTLRenderCommandEncoder::setRenderPipelineState(const std::shared_ptr<MTLRenderPipelineState>& state) {
    if (refuseIf(!state || state->device() != commandBuffer_->device())) {
        return;
    }
    bound_.pipelineState = state;
}

// A null buffer passes with whatever offset, since it clears the slot. An offset equal to the
// length passes too and leaves zero readable bytes; a larger one would make the binding's length()
// wrap.
bool MTLRenderCommandEncoder::isValidBufferBinding(const std::shared_ptr<MTLBuffer>& buffer,
                                                   NSUInteger offset, NSUInteger index) {
    return !refuseIf(index >= MTLMaxBoundBuffers ||
                     (buffer && (buffer->device() != commandBuffer_->device() || offset > buffer->length())));
}

bool MTLRenderCommandEncoder::isValidInlineBytes(const void* bytes, NSUInteger length, NSUInteger index) {
    return !refuseIf(index >= MTLMaxBoundBuffers || !bytes || length == 0 ||
                     length > commandBuffer_->device()->maxInlineBytesLength());
}

namespace {

void bindBuffer(MTLRecordedBufferBinding& binding, const std::shared_ptr<MTLBuffer>& buffer,
                NSUInteger offset) {
    // Starting from an empty binding drops inline bytes left from an earlier call.
    binding = MTLRecordedBufferBinding{};
    binding.buffer = buffer;
    binding.offset = buffer ? offset : 0;
    binding.bound = buffer != nullptr;
}

void bindBytes(MTLRecordedBufferBinding& binding, const void* bytes, NSUInteger length) {
    // The reset matters here: bytes() and length() prefer a buffer, so one left in the slot would
    // hide the new bytes.
    binding = MTLRecordedBufferBinding{};
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    binding.inlineBytes.assign(begin, begin + length);
    binding.bound = true;
}

} // namespace

void MTLRenderCommandEncoder::setVertexBuffer(const std::shared_ptr<MTLBuffer>& buffer, NSUInteger offset,
                                              NSUInteger index) {
    if (isValidBufferBinding(buffer, offset, index)) {
        bindBuffer(bound_.vertexBuffers[index], buffer, offset);
    }
}

void MTLRenderCommandEncoder::setVertexBytes(const void* bytes, NSUInteger length, NSUInteger index) {
    if (isValidInlineBytes(bytes, length, index)) {
        bindBytes(bound_.vertexBuffers[index], bytes, length);
    }
}

void MTLRenderCommandEncoder::setFragmentBuffer(const std::shared_ptr<MTLBuffer>& buffer, NSUInteger offset,
                                                NSUInteger index) {
    if (isValidBufferBinding(buffer, offset, index)) {
        bindBuffer(bound_.fragmentBuffers[index], buffer, offset);
    }
}

void MTLRenderCommandEncoder::setFragmentBytes(const void* bytes, NSUInteger length, NSUInteger index) {
    if (isValidInlineBytes(bytes, length, index)) {
        bindBytes(bound_.fragmentBuffers[index], bytes, length);
    }
}

void MTLRenderCommandEncoder::setFragmentTexture(const std::shared_ptr<MTLTexture>& texture,
                                                 NSUInteger index) {
    // Null clears the slot, so device and usage are checked only for a real texture.
    if (refuseIf(index >= MTLMaxBoundTextures ||
                 (texture && (texture->device() != commandBuffer_->device() ||
                              (texture->usage() & MTLTextureUsageShaderRead) == 0)))) {
        return;
    }
    bound_.fragmentTextures[index] = texture;
}

void MTLRenderCommandEncoder::setScissorRect(MTLScissorRect rect) {
    if (refuseIf(false)) {
        return;
    }
    // Without a target both sides are 0, and only an empty rectangle at the origin passes. For a
    // width of 100 and x of 90, a rectangle 10 wide fits and one 11 wide is refused.
    const NSUInteger width = pass_.target ? pass_.target->width() : 0;
    const NSUInteger height = pass_.target ? pass_.target->height() : 0;
    // Compared by subtraction, so that no sum can wrap past the target.
    if (rect.x > width || rect.width > width - rect.x || rect.y > height || rect.height > height - rect.y) {
        // refuse counts the call itself, so going through refuseIf as well would count it twice.
        commandBuffer_->device()->refuse("the scissor rectangle (" + std::to_string(rect.x) + ", " +
                                         std::to_string(rect.y) + ", " + std::to_string(rect.width) + " x " +
                                         std::to_string(rect.height) +
                                         ") reaches outside the render target of " + std::to_string(width) +
                                         " x " + std::to_string(height) + " pixels");
        return;
    }
    bound_.scissor = rect;
}

bool MTLRenderCommandEncoder::fetchesStayInside(NSUInteger vertexStart, NSUInteger vertexCount) const {
    const MTLVertexDescriptor& vertex = bound_.pipelineState->vertexDescriptor();
    for (NSUInteger i = 0; i < MTLMaxVertexAttributes; ++i) {
        const auto& attribute = vertex.attributes()[i];
        const NSUInteger size = MTLVertexFormatSize(attribute.format());
        // Size 0 marks an attribute that fetches nothing, so it needs no buffer.
        if (size == 0) {
            continue;
        }
        const auto& binding = bound_.vertexBuffers[attribute.bufferIndex()];
        if (!binding.bound) {
            return false;
        }
        const NSUInteger length = binding.length();
        // The pipeline guarantees offset + size <= stride for per-vertex data; the last vertex read
        // must still end inside the buffer, checked by division so that nothing can wrap.
        if (attribute.offset() > length || size > length - attribute.offset()) {
            return false;
        }
        const auto& layout = vertex.layouts()[attribute.bufferIndex()];
        // A count of 0 would make last wrap when vertexStart is 0. The sum itself cannot wrap,
        // because drawPrimitives has already bounded it by UINT32_MAX.
        if (layout.stepFunction() == MTLVertexStepFunctionPerVertex && vertexCount > 0) {
            const NSUInteger last = vertexStart + vertexCount - 1;
            // With length 48, offset 8, size 8 and stride 16 the limit is (48 - 8 - 8) / 16 = 2:
            // vertex 2 ends at byte 48, vertex 3 is refused. The stride is not 0 here, as it is at
            // least offset + size.
            if (last > (length - attribute.offset() - size) / layout.stride()) {
                return false;
            }
        }
    }
    return true;
}

void MTLRenderCommandEncoder::drawPrimitives(NSUInteger primitiveType, NSUInteger vertexStart,
                                             NSUInteger vertexCount) {
    // After endEncoding the pass belongs to the command buffer; nothing of it may be looked at here.
    if (refuseIf(false)) {
        return;
    }
    const auto& state = bound_.pipelineState;
    // The order counts: state is tested before it is dereferenced, and vertexStart is bounded
    // before it is subtracted. A start of 4294967290 leaves room for 5 vertices.
    if (refuseIf(
            !state ||
            (primitiveType != MTLPrimitiveTypeTriangle && primitiveType != MTLPrimitiveTypeTriangleStrip) ||
            state->pixelFormat() != pass_.target->pixelFormat() || vertexStart > UINT32_MAX ||
            vertexCount > UINT32_MAX - vertexStart ||
            vertexCount > commandBuffer_->device()->maxVertexCountPerDraw())) {
        return;
    }
    for (const auto& texture : bound_.fragmentTextures) {
        // Reading the texture a pass writes would make each band see whatever its neighbours had
        // already stored.
        if (refuseIf(texture == pass_.target)) {
            return;
        }
    }
    if (refuseIf(!fetchesStayInside(vertexStart, vertexCount))) {
        return;
    }
    commandBuffer_->device()->drawsEncoded_.fetch_add(1, std::memory_order_relaxed);
    // The snapshot is copied once, straight into the pass: a draw's state is a kilobyte of bindings.
    MTLRecordedDraw& draw = pass_.draws.emplace_back(bound_);
    // These arguments go only into the copy; bound_ carries bindings and scissor on to the next
    // draw.
    draw.primitiveType = primitiveType;
    draw.vertexStart = vertexStart;
    draw.vertexCount = vertexCount;
}

void MTLRenderCommandEncoder::endEncoding() {
    if (refuseIf(commandBuffer_->status() != MTLCommandBufferStatusNotEnqueued)) {
        return;
    }
    // Set before the pass is moved out, so that later calls are refused before they read the
    // emptied pass_.
    ended_ = true;
    commandBuffer_->finishPass(std::move(pass_));
}
