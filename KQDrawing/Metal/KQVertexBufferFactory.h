#pragma once
// Makes the GPU buffers that hold the quads every pass draws: the full-target quad, which covers the
// whole target with the whole source, and the inner-frame quad, which puts the whole source (or one
// rectangle of it) into one rectangle of the target.
//
// One factory is made for the device and shared by the renderers. It keeps nothing but the device:
// each call makes a new buffer and hands it to the caller. Immutable, so any thread may call it.

#include "KQDrawing/Metal/KQVertex.h"
#include "Platform/CoreGraphics/CGGeometry.h"

#include <array>
#include <memory>

class MTLBuffer;
class MTLDevice;

class KQVertexBufferFactory {
public:
    // A factory without a device makes no buffers.
    static std::shared_ptr<KQVertexBufferFactory> create(std::shared_ptr<MTLDevice> device);

    const std::shared_ptr<MTLDevice>& device() const { return device_; }

    // The full-target quad, or null when the device makes no buffer.
    std::shared_ptr<MTLBuffer> defaultVertexBuffer() const;

    // The quad for innerFrame, a rectangle in a space of completeSize whose origin is the target's
    // bottom-left corner, y growing upward. Not clamped to that space. Null when either extent of
    // completeSize is below DBL_EPSILON in magnitude, or when the device makes no buffer.
    std::shared_ptr<MTLBuffer> vertexBufferWithInnerFrame(CGRect innerFrame, CGSize completeSize) const;
    // The same quad showing only part of the source: textureFrame in texture coordinates, 0 to 1 across
    // the source, y growing downward from its first row.
    std::shared_ptr<MTLBuffer> vertexBufferWithInnerFrame(CGRect innerFrame, CGSize completeSize,
                                                          CGRect textureFrame) const;

    // Use create; public only so that make_shared can reach it.
    explicit KQVertexBufferFactory(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

private:
    std::shared_ptr<MTLBuffer> bufferWithQuad(const std::array<KQVertex, 4>& quad) const;

    std::shared_ptr<MTLDevice> device_;
};
