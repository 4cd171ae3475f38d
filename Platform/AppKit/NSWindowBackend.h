#pragma once
// Where a window's pixels go besides its own image: an on-screen backend shows them. A window without
// a backend is headless, and its image is all there is.
//
// Owned by the window it serves (shared, so a backend may outlive it). Its calls come on whichever
// thread changed the image, with the image locked against other writers: a backend copies what it
// needs and returns, and never calls back into the window from inside a call.

#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>
#include <string>
#include <vector>

class MTLTexture;

class KQ_EXPORT NSWindowBackend {
public:
    virtual ~NSWindowBackend() = default;

    // The image has a new size (a new window size or backing scale factor) and is all zero.
    virtual void windowImageDidResize(const NSWindowImage& image) = 0;
    // The pixels inside the rectangle have changed.
    virtual void windowImageDidChange(const NSWindowImage& image, NSWindowImageRect changed) = 0;
    // A texture of the image's size to be shown over all of it straight from its GPU device, without
    // a copy through the image; answers whether it was shown. A backend that cannot (most cannot)
    // answers false and the window copies the pixels into its image as usual. Until its image is next
    // read or drawn over, the window then holds the texture unchanged, and the image's bytes are not
    // the ones shown: windowImageDidChange says when they are again. `changed` (image pixels) is
    // where the texture differs from the one the backend showed last this way, when the window
    // knows it does: null when it may differ anywhere.
    virtual bool windowShowsTexture(const std::shared_ptr<MTLTexture>& texture,
                                    const std::vector<NSWindowImageRect>* changed) {
        (void)texture;
        (void)changed;
        return false;
    }
    // What the last call could not show, in words, handed over once: the window asks after each
    // call and keeps it for its host (NSWindow::lastRefusalReason). Empty when it showed everything.
    virtual std::string takeFailure() { return {}; }
};
