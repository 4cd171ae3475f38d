#pragma once
// What an MTKView asks of the object that draws its frames. The view holds its delegate weakly and
// calls it on the thread that displays the view (drawInMTKView) or that changed its size
// (drawableSizeWillChange), with no lock of the view held.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>

class MTKView;

class KQ_EXPORT MTKViewDelegate {
public:
    virtual ~MTKViewDelegate() = default;

    // mtkView:drawableSizeWillChange: the view's drawable is about to take the new size, in pixels.
    virtual void mtkView(const std::shared_ptr<MTKView>& view, CGSize drawableSizeWillChange) = 0;
    // Draw one frame into the view's current drawable.
    virtual void drawInMTKView(const std::shared_ptr<MTKView>& view) = 0;
};
