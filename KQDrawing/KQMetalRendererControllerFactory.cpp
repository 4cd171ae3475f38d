/*
 * Passes the host's view, processor and callbacks to the controller's create and returns the
 * result as the KQMetalRendering interface.
 */
#include "KQDrawing/KQMetalRendererControllerFactory.h"

#include "KQDrawing/Metal/KQMetalRendererController.h"

std::shared_ptr<KQMetalRendering> KQMetalRendererControllerFactory::metalRendererWithDelegate(
    const std::shared_ptr<NSView>& delegate,
    const std::shared_ptr<KQMetalImageBufferProcessing>& imageBufferProcessor,
    std::function<void()> redrawCallback, std::function<bool()> lockBufferCallback,
    std::function<void()> unlockBufferCallback,
    const std::shared_ptr<KQMetalCursorRendererFactory>& cursorRendererFactory) const {
    // The callbacks arrive by value and are moved on, so their captures are not copied again here.
    return KQMetalRendererController::create(delegate, imageBufferProcessor, std::move(redrawCallback),
                                             std::move(lockBufferCallback), std::move(unlockBufferCallback),
                                             cursorRendererFactory);
}
