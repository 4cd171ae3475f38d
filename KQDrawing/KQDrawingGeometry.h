#pragma once
// The coordinate conversions every host needs between its buffer and the library. A host's buffer
// rectangles (update rectangles, the pointer, a cursor's hotspot) count pixels from the buffer's
// top-left corner; views count from their bottom-left corner, and cursor frames count frame-image
// pixels from the image's bottom-left corner. Pure functions; any thread may call them.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

// The rectangle to mark, with KQMetalRendering::setNeedsDisplayInRect, for a changed rectangle of a
// buffer of `bufferSize` pixels, when the hosted view is `viewSize` (the size of the hosting view's
// bounds): scaled to the view, turned upside down and widened outward to whole units so that no
// partly covered pixel is left out. With a KQDrawingView as the hosting view the sizes are equal and
// this is a plain flip. The zero rectangle (which marks nothing) when either size is not positive or
// any value is not finite.
KQ_EXPORT CGRect KQViewRectForBufferRect(CGRect bufferRect, CGSize bufferSize, CGSize viewSize);

// The cursor frame to hand KQMetalRendering::updateCursorTextureForImage for a cursor image of
// `imageSize` buffer pixels whose hotspot, `hotspot` pixels right of and below the image's top-left
// corner, sits on the pointer at `pointer` in a buffer `bufferSize` pixels large. The same rectangle,
// as buffer pixels from the top-left, is at (pointer - hotspot, imageSize): mark it before and after
// a move.
KQ_EXPORT CGRect KQCursorFrameForPointer(CGPoint pointer, CGPoint hotspot, CGSize imageSize,
                                         CGSize bufferSize);
