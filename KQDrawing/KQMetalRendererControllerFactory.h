#pragma once
// The host's entry into the library: makes renderer controllers. A host makes a factory with
// std::make_shared and keeps it or not; it holds no state, and any thread may use it.

#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <functional>
#include <memory>

class KQMetalCursorRendererFactory;

class KQ_EXPORT KQMetalRendererControllerFactory : public NSObject {
public:
    // A controller that shows the host's frames inside `delegate`, the hosting view: any view, such as
    // a KQMetalRendererControllerDelegate or a KQDrawingView (held weakly; may be null, then nothing
    // is shown). `imageBufferProcessor` (may be null) is observed for changes of
    // its "size". `lockBufferCallback` is called before every read of the host's pixel buffer and
    // answers whether it may be read; `unlockBufferCallback` follows every lock that answered true.
    // `redrawCallback` asks the host to redraw, when the window's backing scale factor has changed;
    // it may run on any thread that causes that change, also inside a call of the controller, so it
    // should do no more than ask for the redraw (setNeedsDisplayInRect, or a note to do so). A
    // missing lock callback refuses every read; missing unlock and redraw callbacks do nothing. With a
    // `cursorRendererFactory` the controller draws a cursor over the frame, otherwise none.
    //
    // Answers null when there is no GPU device.
    std::shared_ptr<KQMetalRendering> metalRendererWithDelegate(
        const std::shared_ptr<NSView>& delegate,
        const std::shared_ptr<KQMetalImageBufferProcessing>& imageBufferProcessor,
        std::function<void()> redrawCallback, std::function<bool()> lockBufferCallback,
        std::function<void()> unlockBufferCallback,
        const std::shared_ptr<KQMetalCursorRendererFactory>& cursorRendererFactory) const;
};
