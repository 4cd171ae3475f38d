#pragma once
// One of a view's drawables: a texture to render a frame into, shown in the window when presented.
//
// Made and pooled by MTKView; whoever renders into it holds it for the frame, and a command buffer
// holds it until it has presented it. Presenting runs the handler its view gave it, on the presenting
// thread; every present shows the texture's contents at that moment. A window may keep showing the
// texture itself rather than a copy, so its texture is not written again once it is presented: the
// view hands out another drawable for the next frame.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLDrawable.h"

#include <functional>
#include <memory>

class MTLTexture;

class KQ_EXPORT CAMetalDrawable : public MTLDrawable {
public:
    using PresentHandler = std::function<void(const CAMetalDrawable&)>;

    CAMetalDrawable(std::shared_ptr<MTLTexture> texture, PresentHandler presentHandler);

    // The render target, of the view's drawable size and colour pixel format.
    const std::shared_ptr<MTLTexture>& texture() const { return texture_; }

    void present() override;

private:
    std::shared_ptr<MTLTexture> texture_;
    PresentHandler presentHandler_;
};
