/*
 * Passes a drawable, when presented, to the callback stored at construction.
 */
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <utility>

CAMetalDrawable::CAMetalDrawable(std::shared_ptr<MTLTexture> texture, PresentHandler presentHandler)
    : texture_(std::move(texture)), presentHandler_(std::move(presentHandler)) {}

void CAMetalDrawable::present() {
    // Calling an empty std::function would throw; without a handler, presenting does nothing.
    if (presentHandler_) {
        presentHandler_(*this);
    }
}
