/*
 * Plain settings that a caller fills in before asking for a pipeline: the setters store what they
 * are given and check nothing. The pipeline descriptor shares its functions and vertex layout by
 * pointer and keeps its colour attachments as a member of its own. MTLRenderPipelineState reads it
 * once, in its constructor, taking copies of attachment 0 and the layout, so a later change to the
 * descriptor does not reach a state already made.
 */
#pragma once
// The settings of a render pipeline state to be compiled: the two functions, the vertex layout and
// how colour attachment 0 is written. A value the caller owns; not thread-safe.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLFunction.h"
#include "Platform/Metal/MTLVertexDescriptor.h"

#include <memory>

// Operations and factors are held as plain NSUInteger, so the type does not stop a value outside
// the matching enum from being stored.
class KQ_EXPORT MTLRenderPipelineColorAttachmentDescriptor {
public:
    NSUInteger pixelFormat() const { return pixelFormat_; }
    void setPixelFormat(NSUInteger pixelFormat) { pixelFormat_ = pixelFormat; }
    bool isBlendingEnabled() const { return blendingEnabled_; }
    void setBlendingEnabled(bool enabled) { blendingEnabled_ = enabled; }
    NSUInteger rgbBlendOperation() const { return rgbBlendOperation_; }
    void setRgbBlendOperation(NSUInteger operation) { rgbBlendOperation_ = operation; }
    NSUInteger alphaBlendOperation() const { return alphaBlendOperation_; }
    void setAlphaBlendOperation(NSUInteger operation) { alphaBlendOperation_ = operation; }
    NSUInteger sourceRGBBlendFactor() const { return sourceRGBBlendFactor_; }
    void setSourceRGBBlendFactor(NSUInteger factor) { sourceRGBBlendFactor_ = factor; }
    NSUInteger sourceAlphaBlendFactor() const { return sourceAlphaBlendFactor_; }
    void setSourceAlphaBlendFactor(NSUInteger factor) { sourceAlphaBlendFactor_ = factor; }
    NSUInteger destinationRGBBlendFactor() const { return destinationRGBBlendFactor_; }
    void setDestinationRGBBlendFactor(NSUInteger factor) { destinationRGBBlendFactor_ = factor; }
    NSUInteger destinationAlphaBlendFactor() const { return destinationAlphaBlendFactor_; }
    void setDestinationAlphaBlendFactor(NSUInteger factor) { destinationAlphaBlendFactor_ = factor; }

private:
    // Starts invalid, so an attachment nobody touched counts as having no format, which is what
    // the seven attachments after the first must keep.
    NSUInteger pixelFormat_ = MTLPixelFormatInvalid;
    bool blendingEnabled_ = false;
    NSUInteger rgbBlendOperation_ = MTLBlendOperationAdd;
    NSUInteger alphaBlendOperation_ = MTLBlendOperationAdd;
    // With the Add operation these defaults give source * 1 + destination * 0, so turning blending
    // on alone still writes the source unchanged. Ordinary transparency needs SourceAlpha and
    // OneMinusSourceAlpha: a source of 0.8 with alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5.
    NSUInteger sourceRGBBlendFactor_ = MTLBlendFactorOne;
    NSUInteger sourceAlphaBlendFactor_ = MTLBlendFactorOne;
    NSUInteger destinationRGBBlendFactor_ = MTLBlendFactorZero;
    NSUInteger destinationAlphaBlendFactor_ = MTLBlendFactorZero;
};

// Only attachment 0 is drawn; a pipeline that gives any other attachment a pixel format is refused.
constexpr NSUInteger MTLMaxColorAttachments = 8;

class KQ_EXPORT MTLRenderPipelineDescriptor {
public:
    MTLRenderPipelineDescriptor() = default;
    static std::shared_ptr<MTLRenderPipelineDescriptor> create() {
        return std::make_shared<MTLRenderPipelineDescriptor>();
    }

    const std::shared_ptr<MTLFunction>& vertexFunction() const { return vertexFunction_; }
    void setVertexFunction(std::shared_ptr<MTLFunction> function) { vertexFunction_ = std::move(function); }
    const std::shared_ptr<MTLFunction>& fragmentFunction() const { return fragmentFunction_; }
    void setFragmentFunction(std::shared_ptr<MTLFunction> function) {
        fragmentFunction_ = std::move(function);
    }
    // Null means the vertex function fetches no attributes.
    const std::shared_ptr<MTLVertexDescriptor>& vertexDescriptor() const { return vertexDescriptor_; }
    // Keeps the caller's object, not a copy: edits made to the layout afterwards still count until
    // a pipeline state is made from this descriptor.
    void setVertexDescriptor(std::shared_ptr<MTLVertexDescriptor> descriptor) {
        vertexDescriptor_ = std::move(descriptor);
    }

    // The attachments are changed in place through this reference, which is valid only while the
    // descriptor lives.
    MTLDescriptorArray<MTLRenderPipelineColorAttachmentDescriptor, MTLMaxColorAttachments>&
    colorAttachments() {
        return colorAttachments_;
    }
    const MTLDescriptorArray<MTLRenderPipelineColorAttachmentDescriptor, MTLMaxColorAttachments>&
    colorAttachments() const {
        return colorAttachments_;
    }

private:
    std::shared_ptr<MTLFunction> vertexFunction_;
    std::shared_ptr<MTLFunction> fragmentFunction_;
    // Copying a descriptor copies these pointers, so both copies then see the same layout object.
    std::shared_ptr<MTLVertexDescriptor> vertexDescriptor_;
    MTLDescriptorArray<MTLRenderPipelineColorAttachmentDescriptor, MTLMaxColorAttachments> colorAttachments_;
};
