/*
 * Forwards to the renderer's own create, which asks for its pipelines during this call.
 */
#include "KQDrawing/KQMetalCursorRendererFactory.h"

#include "KQDrawing/Metal/KQMetalCursorRenderer.h"

KQMetalCursorRendererFactory::~KQMetalCursorRendererFactory() = default;

std::shared_ptr<KQMetalCursorRenderer> KQMetalCursorRendererFactory::cursorRendererWithDevice(
    const std::shared_ptr<MTLDevice>& device,
    const std::shared_ptr<KQVertexBufferFactory>& vertexBufferFactory,
    const std::shared_ptr<KQRenderPipelineFactory>& renderPipelineFactory) const {
    // A null pipeline factory still yields a renderer, which draws nothing until a pipeline is
    // set.
    return KQMetalCursorRenderer::create(device, vertexBufferFactory, renderPipelineFactory);
}
