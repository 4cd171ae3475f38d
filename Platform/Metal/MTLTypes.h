#pragma once
// The plain values of the GPU layer: option sets, actions, formats and the region and colour records.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLPixelFormat.h"

enum MTLTextureUsage : NSUInteger {
    MTLTextureUsageUnknown = 0,
    MTLTextureUsageShaderRead = 1,
    MTLTextureUsageShaderWrite = 2,
    MTLTextureUsageRenderTarget = 4,
};

enum MTLLoadAction : NSUInteger {
    MTLLoadActionDontCare = 0,
    MTLLoadActionLoad = 1,
    MTLLoadActionClear = 2,
};

enum MTLStoreAction : NSUInteger {
    MTLStoreActionDontCare = 0,
    MTLStoreActionStore = 1,
};

enum MTLPrimitiveType : NSUInteger {
    MTLPrimitiveTypePoint = 0,
    MTLPrimitiveTypeLine = 1,
    MTLPrimitiveTypeLineStrip = 2,
    MTLPrimitiveTypeTriangle = 3,
    MTLPrimitiveTypeTriangleStrip = 4,
};

enum MTLVertexFormat : NSUInteger {
    MTLVertexFormatInvalid = 0,
    MTLVertexFormatFloat = 28,
    MTLVertexFormatFloat2 = 29,
    MTLVertexFormatFloat3 = 30,
    MTLVertexFormatFloat4 = 31,
};

// Bytes one attribute of the format occupies in a vertex buffer, 0 for an unknown format.
constexpr NSUInteger MTLVertexFormatSize(NSUInteger format) {
    return format >= MTLVertexFormatFloat && format <= MTLVertexFormatFloat4
               ? 4 * (format - MTLVertexFormatFloat + 1)
               : 0;
}

enum MTLVertexStepFunction : NSUInteger {
    MTLVertexStepFunctionConstant = 0,
    MTLVertexStepFunctionPerVertex = 1,
    MTLVertexStepFunctionPerInstance = 2,
};

enum MTLBlendOperation : NSUInteger {
    MTLBlendOperationAdd = 0,
    MTLBlendOperationSubtract = 1,
    MTLBlendOperationReverseSubtract = 2,
    MTLBlendOperationMin = 3,
    MTLBlendOperationMax = 4,
};

enum MTLBlendFactor : NSUInteger {
    MTLBlendFactorZero = 0,
    MTLBlendFactorOne = 1,
    MTLBlendFactorSourceColor = 2,
    MTLBlendFactorOneMinusSourceColor = 3,
    MTLBlendFactorSourceAlpha = 4,
    MTLBlendFactorOneMinusSourceAlpha = 5,
    MTLBlendFactorDestinationColor = 6,
    MTLBlendFactorOneMinusDestinationColor = 7,
    MTLBlendFactorDestinationAlpha = 8,
    MTLBlendFactorOneMinusDestinationAlpha = 9,
    MTLBlendFactorSourceAlphaSaturated = 10,
};

// Storage mode in bits 4..7, CPU cache mode in bits 0..3; 0 is shared storage with the default cache
// mode, memory that CPU and GPU both see.
enum MTLResourceOptions : NSUInteger {
    MTLResourceCPUCacheModeDefaultCache = 0,
    MTLResourceCPUCacheModeWriteCombined = 1,
    MTLResourceStorageModeShared = 0,
};

enum MTLFunctionType : NSUInteger {
    MTLFunctionTypeVertex = 1,
    MTLFunctionTypeFragment = 2,
};

enum MTLCommandBufferStatus : NSUInteger {
    MTLCommandBufferStatusNotEnqueued = 0,
    MTLCommandBufferStatusEnqueued = 1,
    MTLCommandBufferStatusCommitted = 2,
    MTLCommandBufferStatusScheduled = 3,
    MTLCommandBufferStatusCompleted = 4,
    MTLCommandBufferStatusError = 5,
};

struct KQ_EXPORT MTLOrigin {
    NSUInteger x = 0;
    NSUInteger y = 0;
    NSUInteger z = 0;
};

struct KQ_EXPORT MTLSize {
    NSUInteger width = 0;
    NSUInteger height = 0;
    NSUInteger depth = 0;
};

// A box of texels; every region of a 2D texture has z 0 and depth 1.
struct KQ_EXPORT MTLRegion {
    MTLOrigin origin;
    MTLSize size;
};

constexpr MTLRegion MTLRegionMake2D(NSUInteger x, NSUInteger y, NSUInteger width, NSUInteger height) {
    return MTLRegion{{x, y, 0}, {width, height, 1}};
}

// The pixels of a render target that a draw may write, in target pixels from the top-left corner.
struct KQ_EXPORT MTLScissorRect {
    NSUInteger x = 0;
    NSUInteger y = 0;
    NSUInteger width = 0;
    NSUInteger height = 0;
};

struct KQ_EXPORT MTLClearColor {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 0.0;
};

constexpr MTLClearColor MTLClearColorMake(double red, double green, double blue, double alpha) {
    return MTLClearColor{red, green, blue, alpha};
}
