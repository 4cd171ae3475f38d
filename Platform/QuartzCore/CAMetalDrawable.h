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
#include "Platform/Metal/MTLTypes.h"

#include <functional>
#include <memory>
#include <span>
#include <vector>

class MTLTexture;

class KQ_EXPORT CAMetalDrawable : public MTLDrawable {
public:
    using PresentHandler = std::function<void(const CAMetalDrawable&)>;

    CAMetalDrawable(std::shared_ptr<MTLTexture> texture, PresentHandler presentHandler);

    // The render target, of the view's drawable size and colour pixel format.
    const std::shared_ptr<MTLTexture>& texture() const { return texture_; }

    void present() override;

    // How many frames ago its view presented what the texture holds: 1 when it holds the frame
    // presented last, n when it holds the one presented n presents ago, 0 when that is not known (a new
    // drawable, or one rendered into and then not presented). Whoever renders can then redraw only what
    // changed over the frames it missed. Set by the view as it hands the drawable out.
    NSUInteger age() const { return age_; }
    void setAge(NSUInteger age) { age_ = age; }

    // The parts of the texture, in its pixels, that differ from the frame the view presented before
    // this one; none (the default, reset at every hand-out) stands for all of it, and one region of no
    // pixels for none of it. A window that still shows the view's last frame then takes only those
    // parts.
    const std::vector<MTLRegion>& presentRegions() const { return presentRegions_; }
    void setPresentRegions(std::vector<MTLRegion> regions) { presentRegions_ = std::move(regions); }
    // The same, copied into the room the drawable kept from its earlier frames.
    void setPresentRegions(std::span<const MTLRegion> regions) {
        presentRegions_.assign(regions.begin(), regions.end());
    }
    // Back to none, all of the texture; the room stays.
    void clearPresentRegions() { presentRegions_.clear(); }

private:
    std::shared_ptr<MTLTexture> texture_;
    NSUInteger age_ = 0;
    std::vector<MTLRegion> presentRegions_;
    PresentHandler presentHandler_;
};
