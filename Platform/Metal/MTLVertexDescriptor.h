/*
 * Describes vertex fetching as two arrays: attributes say what to read and from which buffer,
 * layouts say how each buffer advances. An attribute's bufferIndex joins the two by naming the
 * layout slot. The setters check nothing.
 */
#pragma once
// How a vertex function's attributes are fetched from vertex buffers: per attribute its format,
// offset and buffer, per buffer its stride and step. A value the caller owns; not thread-safe.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLDescriptorArray.h"
#include "Platform/Metal/MTLTypes.h"

#include <memory>

// An attribute of vertex n is read at n * stride + offset in its buffer: with stride 20 and offset
// 12, vertex 3 reads from byte 72.
class KQ_EXPORT MTLVertexAttributeDescriptor {
public:
    NSUInteger format() const { return format_; }
    void setFormat(NSUInteger format) { format_ = format; }
    NSUInteger offset() const { return offset_; }
    void setOffset(NSUInteger offset) { offset_ = offset; }
    NSUInteger bufferIndex() const { return bufferIndex_; }
    void setBufferIndex(NSUInteger bufferIndex) { bufferIndex_ = bufferIndex; }

private:
    // An untouched attribute stays invalid, a format for which MTLVertexFormatSize gives 0 bytes.
    NSUInteger format_ = MTLVertexFormatInvalid;
    NSUInteger offset_ = 0;
    NSUInteger bufferIndex_ = 0;
};

class KQ_EXPORT MTLVertexBufferLayoutDescriptor {
public:
    NSUInteger stride() const { return stride_; }
    void setStride(NSUInteger stride) { stride_ = stride; }
    NSUInteger stepFunction() const { return stepFunction_; }
    void setStepFunction(NSUInteger stepFunction) { stepFunction_ = stepFunction; }
    NSUInteger stepRate() const { return stepRate_; }
    void setStepRate(NSUInteger stepRate) { stepRate_ = stepRate; }

private:
    // There is no default spacing: the stride stays 0 until the caller sets it, while stepping
    // defaults to one element per vertex.
    NSUInteger stride_ = 0;
    NSUInteger stepFunction_ = MTLVertexStepFunctionPerVertex;
    NSUInteger stepRate_ = 1;
};

// Attribute and buffer indices run below 8, the number of vertex buffers an encoder binds.
constexpr NSUInteger MTLMaxVertexAttributes = 8;
constexpr NSUInteger MTLMaxVertexBuffers = 8;

// Must stay default-constructible and copyable: a pipeline state holds one by value and assigns
// the caller's layout over it.
class KQ_EXPORT MTLVertexDescriptor {
public:
    MTLVertexDescriptor() = default;
    // Each call makes a new, separate descriptor, not a shared instance.
    static std::shared_ptr<MTLVertexDescriptor> vertexDescriptor() {
        return std::make_shared<MTLVertexDescriptor>();
    }

    MTLDescriptorArray<MTLVertexAttributeDescriptor, MTLMaxVertexAttributes>& attributes() {
        return attributes_;
    }
    const MTLDescriptorArray<MTLVertexAttributeDescriptor, MTLMaxVertexAttributes>& attributes() const {
        return attributes_;
    }
    MTLDescriptorArray<MTLVertexBufferLayoutDescriptor, MTLMaxVertexBuffers>& layouts() { return layouts_; }
    const MTLDescriptorArray<MTLVertexBufferLayoutDescriptor, MTLMaxVertexBuffers>& layouts() const {
        return layouts_;
    }

private:
    MTLDescriptorArray<MTLVertexAttributeDescriptor, MTLMaxVertexAttributes> attributes_;
    MTLDescriptorArray<MTLVertexBufferLayoutDescriptor, MTLMaxVertexBuffers> layouts_;
};
