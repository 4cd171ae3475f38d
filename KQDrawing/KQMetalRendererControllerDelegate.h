#pragma once
// The host's hosting view: the view inside which a renderer controller places the view it draws
// into, sized to the hosting view's bounds. The controller holds it weakly, so the host decides how
// long it lives; once it is gone, frame updates still reach the frame image but nothing is shown.
//
// Any view of the host's can host (a KQDrawingView, whose bounds are the image's pixel grid, or a view
// class of the host's own): the controller asks only its bounds, adds its own view to it and asks
// whether its view is still a subview of it. This class is the plain hosting view, for hosts that
// need no view class of their own. Held and threaded as any view.

#include "Platform/AppKit/NSView.h"
#include "Platform/Foundation/NSObjCRuntime.h"

class KQ_EXPORT KQMetalRendererControllerDelegate : public NSView {
public:
    using NSView::NSView;
};
