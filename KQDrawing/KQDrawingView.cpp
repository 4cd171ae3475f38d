#include "KQDrawing/KQDrawingView.h"

#include <cfloat>
#include <cmath>

KQDrawingView::~KQDrawingView() = default;

void KQDrawingView::setFrame(NSRect frame) {
    KQBaseView::setFrame(frame);
    updateBounds();
}

void KQDrawingView::updateBounds() {
    NSRect currentFrame = frame();
    // A NaN extent is not below the threshold, so it does not stop the update.
    if (std::fabs(currentFrame.size.width) < DBL_EPSILON ||
        std::fabs(currentFrame.size.height) < DBL_EPSILON) {
        return;
    }
    CGSize size = imageBufferSize();
    if (std::isnan(size.height) || std::isnan(size.width) || !(size.width > 0.0) || !(size.height > 0.0)) {
        return;
    }
    // The base's own setBounds: a subclass's replacement is not meant to run here.
    KQBaseView::setBounds(CGRectMake(NSZeroPoint.x, NSZeroPoint.y, size.width, size.height));
}
