#pragma once
// The validated record of one render pass, as a command buffer hands it to its device's backend:
// the target and its actions, then each draw with a snapshot of the state bound when it was made.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLInlineBytes.h"
#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/MTLTexture.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// Buffer and texture indices an encoder binds run below 8.
constexpr NSUInteger MTLMaxBoundBuffers = 8;
constexpr NSUInteger MTLMaxBoundTextures = 8;

// A buffer binding: a buffer from an offset, or bytes the encoder copied inline.
struct KQ_EXPORT MTLRecordedBufferBinding {
    std::shared_ptr<MTLBuffer> buffer;
    NSUInteger offset = 0;
    MTLInlineBytes inlineBytes;
    bool bound = false;

    const std::uint8_t* bytes() const {
        if (buffer) {
            return static_cast<const std::uint8_t*>(buffer->contents()) + offset;
        }
        return inlineBytes.data();
    }
    NSUInteger length() const { return buffer ? buffer->length() - offset : inlineBytes.size(); }
};

struct KQ_EXPORT MTLRecordedDraw {
    std::shared_ptr<MTLRenderPipelineState> pipelineState;
    NSUInteger primitiveType = 0;
    NSUInteger vertexStart = 0;
    NSUInteger vertexCount = 0;
    std::array<MTLRecordedBufferBinding, MTLMaxBoundBuffers> vertexBuffers;
    std::array<MTLRecordedBufferBinding, MTLMaxBoundBuffers> fragmentBuffers;
    std::array<std::shared_ptr<MTLTexture>, MTLMaxBoundTextures> fragmentTextures;
    // Inside the target, the whole of it unless the encoder was given another; the draw writes no
    // pixel outside it, and every pixel inside gets exactly the bytes an unscissored draw gives it.
    MTLScissorRect scissor;
};

struct KQ_EXPORT MTLRecordedPass {
    std::shared_ptr<MTLTexture> target;
    NSUInteger loadAction = 0;
    NSUInteger storeAction = 0;
    MTLClearColor clearColor;
    std::vector<MTLRecordedDraw> draws;
};
