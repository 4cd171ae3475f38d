#pragma once
// Makes the cursor overlay's renderer. A host that wants the cursor drawn hands an instance to the
// renderer controller factory, which asks it once for the controller's cursor renderer; without one
// no cursor is drawn. Subclasses may make renderers their own way.
//
// Keeps nothing: each call makes a new renderer that belongs to the caller. Any thread may call it.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>

class KQMetalCursorRenderer;
class KQRenderPipelineFactory;
class KQVertexBufferFactory;
class MTLDevice;

class KQ_EXPORT KQMetalCursorRendererFactory {
public:
    virtual ~KQMetalCursorRendererFactory();

    // A new cursor renderer on the device, drawing with quads from the vertex buffer factory and the
    // blended pipeline the pipeline factory makes for it.
    virtual std::shared_ptr<KQMetalCursorRenderer>
    cursorRendererWithDevice(const std::shared_ptr<MTLDevice>& device,
                             const std::shared_ptr<KQVertexBufferFactory>& vertexBufferFactory,
                             const std::shared_ptr<KQRenderPipelineFactory>& renderPipelineFactory) const;
};
