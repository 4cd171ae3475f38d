#pragma once
// The host's hosting view: the view inside which a renderer controller places the view it draws
// into, sized to the hosting view's bounds. The controller holds it weakly, so the host decides how
// long it lives; once it is gone, frame updates still reach the frame image but nothing is shown.
//
// A host makes its hosting view from this class, or from a subclass of its own, and puts it into a
// window's view tree. The controller asks only its bounds, adds its own view to it and asks whether
// its view is still a subview of it.

#include "Platform/AppKit/NSView.h"

class KQMetalRendererControllerDelegate : public NSView {
public:
    using NSView::NSView;
};
