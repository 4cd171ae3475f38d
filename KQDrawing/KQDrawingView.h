#pragma once
// A view whose own coordinate system is the pixel grid of the host's image buffer: whenever its frame
// changes, its bounds become (0, 0, image buffer width, image buffer height), at any frame size.
//
// Abstract: the host derives from it and answers imageBufferSize. Held and threaded as any view.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/KQCoreUI/KQBaseView.h"

class KQ_EXPORT KQDrawingView : public KQBaseView {
public:
    using KQBaseView::KQBaseView;
    ~KQDrawingView() override;

    // Moves and sizes the view, then brings the bounds in line through updateBounds.
    void setFrame(NSRect frame) override;
    // Sets the bounds to the image buffer's size at origin zero, unless the frame is degenerate (either
    // extent below DBL_EPSILON in magnitude) or the size is not positive in both extents (NaN is not).
    virtual void updateBounds();

    // The image buffer's size in pixels, or a size that is not positive while there is none. Asked at
    // every setFrame and updateBounds.
    virtual CGSize imageBufferSize() const = 0;
};
