#pragma once
// What a host sees of a renderer controller: the three ways it feeds the library. A host obtains one
// from KQMetalRendererControllerFactory and holds it by shared pointer; the library keeps no other
// strong reference to it, so letting go of the last one tears the controller down.
//
// Threads: the three operations may be called from any thread, also while the display thread draws
// the hosted view; a draw never sees an update half done. Teardown is the host's to order: let go of
// the last reference only once no call of these operations is still running on another thread.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObject.h"

#include <memory>

class NSImage;

class KQMetalRendering : public NSObject {
public:
    // Asks the hosted view to draw the rectangle (in its own coordinates) soon. Before the first frame
    // update there is no view, and nothing happens.
    virtual void setNeedsDisplayInRect(CGRect rect) = 0;

    // Copies the changed rectangle `frame` (buffer pixels, row 0 at `buffer`) of the host's pixel
    // buffer into the frame image, between the lock and unlock callbacks. A buffer of a new size is
    // taken over whole. Pixels are 4-byte BGRA; `bytesPerRow` is the distance between two rows. The
    // view is not marked: call setNeedsDisplayInRect to show the result.
    virtual void updateTextureInFrame(CGRect frame, const void* buffer, CGSize bufferSize,
                                      NSUInteger bytesPerRow, NSUInteger bitsPerPixel) = 0;

    // Takes over the cursor image, stretched over `cursorFrame` in frame-image pixels with the origin at
    // the image's bottom-left corner. A null image removes the cursor.
    virtual void updateCursorTextureForImage(const std::shared_ptr<NSImage>& image, CGRect cursorFrame) = 0;
};
