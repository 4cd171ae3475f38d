/*
 * Forwards the frame and bounds calls to NSView by qualified name, which bypasses virtual dispatch
 * and so cannot recurse.
 */
#include "Platform/KQCoreUI/KQBaseView.h"

KQBaseView::KQBaseView(NSRect frame) : NSView(frame) {}

KQBaseView::~KQBaseView() = default;

NSRect KQBaseView::frame() const {
    return NSView::frame();
}

void KQBaseView::setFrame(NSRect frame) {
    NSView::setFrame(frame);
}

void KQBaseView::setBounds(NSRect bounds) {
    NSView::setBounds(bounds);
}
