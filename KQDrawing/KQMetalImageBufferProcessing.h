#pragma once
// The host's image-buffer processor, the object that owns the pixel buffer the remote screen is
// decoded into. A renderer controller observes its key "size": each change of the buffer's size makes
// the controller drop its view and textures and rebuild them from the next frame update.
//
// Implementations announce every change of the size to observers, bracketing it with
// willChangeValueForKey("size") and didChangeValueForKey("size"), on the thread that makes the change.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

class KQ_EXPORT KQMetalImageBufferProcessing : public NSObject {
public:
    // The buffer's size in pixels.
    virtual CGSize size() const = 0;
};
