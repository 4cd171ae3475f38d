#include "KQDrawing/Metal/KQVertexBufferFactory.h"

#include "Platform/Metal/MTLBuffer.h"
#include "Platform/Metal/MTLDevice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Bottom-left, top-left, bottom-right, top-right: the source's first row (texture v0) runs along the
// top edge.
std::array<KQVertex, 4> quadWithEdges(float x0, float y0, float x1, float y1, float u0 = 0.0f,
                                      float v0 = 0.0f, float u1 = 1.0f, float v1 = 1.0f) {
    return {{
        {{x0, y0}, {u0, v1}},
        {{x0, y1}, {u0, v0}},
        {{x1, y0}, {u1, v1}},
        {{x1, y1}, {u1, v0}},
    }};
}

// Maps an edge to normalised device coordinates. The steps are fixed, double quotient and doubling,
// rounding to single precision, then the subtraction in single precision, because they decide the
// last bits of every corner.
float normalisedEdge(double edge, double extent) {
    const double q = edge / extent;
    const double d = q + q;
    return static_cast<float>(d) - 1.0f;
}

} // namespace

std::shared_ptr<KQVertexBufferFactory> KQVertexBufferFactory::create(std::shared_ptr<MTLDevice> device) {
    return std::make_shared<KQVertexBufferFactory>(std::move(device));
}

std::shared_ptr<MTLBuffer> KQVertexBufferFactory::defaultVertexBuffer() const {
    return bufferWithQuad(quadWithEdges(-1.0f, -1.0f, 1.0f, 1.0f));
}

std::shared_ptr<MTLBuffer> KQVertexBufferFactory::vertexBufferWithInnerFrame(CGRect innerFrame,
                                                                             CGSize completeSize) const {
    return vertexBufferWithInnerFrame(innerFrame, completeSize, CGRectMake(0, 0, 1, 1));
}

std::optional<std::array<KQVertex, 4>> KQVertexBufferFactory::quadFor(CGRect innerFrame, CGSize completeSize,
                                                                      CGRect textureFrame) {
    const double width = completeSize.width;
    const double height = completeSize.height;
    // Only the magnitude counts: a negative complete size mirrors the quad rather than refusing it.
    if (std::fabs(width) < DBL_EPSILON || std::fabs(height) < DBL_EPSILON) {
        return std::nullopt;
    }
    return quadWithEdges(
        normalisedEdge(CGRectGetMinX(innerFrame), width), normalisedEdge(CGRectGetMinY(innerFrame), height),
        normalisedEdge(CGRectGetMaxX(innerFrame), width), normalisedEdge(CGRectGetMaxY(innerFrame), height),
        static_cast<float>(CGRectGetMinX(textureFrame)), static_cast<float>(CGRectGetMinY(textureFrame)),
        static_cast<float>(CGRectGetMaxX(textureFrame)), static_cast<float>(CGRectGetMaxY(textureFrame)));
}

std::shared_ptr<MTLBuffer> KQVertexBufferFactory::vertexBufferWithInnerFrame(CGRect innerFrame,
                                                                             CGSize completeSize,
                                                                             CGRect textureFrame) const {
    const auto quad = quadFor(innerFrame, completeSize, textureFrame);
    return quad ? bufferWithQuad(*quad) : nullptr;
}

std::shared_ptr<MTLBuffer> KQVertexBufferFactory::vertexBufferWithInnerFrame(KeptQuads& kept,
                                                                             CGRect innerFrame,
                                                                             CGSize completeSize,
                                                                             CGRect textureFrame) const {
    const auto quad = quadFor(innerFrame, completeSize, textureFrame);
    if (!quad || !device_) {
        return nullptr;
    }
    for (auto& buffer : kept) {
        // Held by nobody else, so that nothing can take a new hold on it but its caller: no pass
        // can be reading it, nor come to.
        if (buffer && buffer.use_count() == 1 && buffer->length() == sizeof *quad) {
            std::memcpy(buffer->contents(), quad->data(), sizeof *quad);
            return buffer;
        }
    }
    auto made = bufferWithQuad(*quad);
    if (made) {
        // The newest goes first; the oldest, held elsewhere, leaves.
        std::move_backward(kept.begin(), kept.end() - 1, kept.end());
        kept.front() = made;
    }
    return made;
}

std::shared_ptr<MTLBuffer> KQVertexBufferFactory::bufferWithQuad(const std::array<KQVertex, 4>& quad) const {
    if (!device_) {
        return nullptr;
    }
    static_assert(sizeof quad == 64, "a quad is four vertices");
    return device_->newBufferWithBytes(quad.data(), sizeof quad, MTLResourceStorageModeShared);
}
