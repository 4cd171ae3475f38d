#pragma once
// Makes the GPU buffers that hold the quads every pass draws: the full-target quad, which covers the
// whole target with the whole source, and the inner-frame quad, which puts the whole source (or one
// rectangle of it) into one rectangle of the target.
//
// One factory is made for the device and shared by the renderers. It keeps nothing but the device:
// each call makes a new buffer and hands it to the caller, or rewrites one of the caller's kept
// buffers that nothing reads any more. Immutable, so any thread may call it.

#include "KQDrawing/Metal/KQVertex.h"
#include "Platform/CoreGraphics/CGGeometry.h"

#include <array>
#include <memory>
#include <optional>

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

    // Quads a caller keeps so that a quad that moves at every frame (the cursor's) is rewritten in
    // place rather than made anew; a few, for the frames a device may still have in flight.
    using KeptQuads = std::array<std::shared_ptr<MTLBuffer>, 3>;
    // The same quad as the overload without `kept`, written into a kept buffer that only `kept`
    // holds: no recorded draw holds it (a command buffer keeps its draws' buffers until its passes
    // have run, so that none is rewritten while a pass may still read it) and no texture holds it.
    // When every kept buffer is held, a new one takes the place of the oldest, which its holders keep.
    // Null as the overload answers null.
    std::shared_ptr<MTLBuffer> vertexBufferWithInnerFrame(KeptQuads& kept, CGRect innerFrame,
                                                          CGSize completeSize, CGRect textureFrame) const;

    // Use create; public only so that make_shared can reach it.
    explicit KQVertexBufferFactory(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

private:
    std::shared_ptr<MTLBuffer> bufferWithQuad(const std::array<KQVertex, 4>& quad) const;
    // The quad of innerFrame over textureFrame; none for a degenerate complete size.
    static std::optional<std::array<KQVertex, 4>> quadFor(CGRect innerFrame, CGSize completeSize,
                                                          CGRect textureFrame);

    std::shared_ptr<MTLDevice> device_;
};
