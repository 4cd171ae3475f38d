#pragma once
// What a host sees of a renderer controller: the three ways it feeds the library. A host obtains one
// from KQMetalRendererControllerFactory and holds it by shared pointer; the library keeps no other
// strong reference to it, so letting go of the last one tears the controller down.
//
// Threads: the three operations may be called from any thread, also while the display thread draws
// the hosted view; a draw never sees an update half done.
//
// Teardown. A call that has begun keeps the controller alive until it returns, and so do a draw on the
// display thread and a size or scale-factor notice being delivered. The host may therefore let go of
// its last reference on one thread while another is still inside a call, even while that one waits in
// the lock callback, and a callback may itself let go of it: the controller then goes away on the
// thread of the last such call, as that call returns, after its unlock. Once it has gone, none of its
// callbacks runs again, and it keeps no copy of them. Its view stays in the hosting view, showing the
// last frame, and keeps no memory beyond what the window still shows; the next controller given the
// same hosting view takes that view out when it places its own, so a host that reconnects time after
// time keeps at most one ended session's picture. What stays the host's to order:
//   - a call must begin on a live controller: a thread whose pointer another thread may let go of at
//     the same moment holds its own shared_ptr for the call, or knows the release comes later;
//   - what the callbacks refer to must outlive the controller, which may be destroyed on any of those
//     threads, the display thread among them.

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <memory>

class NSError;
class NSImage;

// The errors lastError reports, in the domain KQDrawingErrorDomain.
inline constexpr char KQDrawingErrorDomain[] = "KQDrawingErrorDomain";
enum KQDrawingErrorCode : NSInteger {
    // A texture, drawable or pipeline could not be made (out of memory, above a device limit) or a
    // copy was refused: that update, cursor or frame is not shown, the window keeps the last
    // picture, and the next update or draw tries again by itself.
    KQDrawingErrorRefused = 1,
    // The GPU device was lost: this controller draws nothing more and the window keeps its last
    // picture. A host that wants to go on makes a new controller, which takes a new device.
    KQDrawingErrorDeviceLost = 2,
};

class KQ_EXPORT KQMetalRendering : public NSObject {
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
    // the image's bottom-left corner. A null image removes the cursor. The image and its rectangle are
    // kept until the next call: one handed over before the first frame update shows with the first
    // frame, and a frame of a new size shows it again at the same rectangle, so it need not be sent
    // again after the remote screen changes size.
    virtual void updateCursorTextureForImage(const std::shared_ptr<NSImage>& image, CGRect cursorFrame) = 0;

    // What last kept an update, a cursor or a frame from showing, its description naming the rule
    // broken in words ("... the device is out of memory: 33177600 bytes for a 3840x2160 texture
    // exceed the 16 MiB budget"); null while nothing has. A lost device is said once and then
    // stays. Observable under the key "lastError"; the notice comes on the thread that met the
    // failure, with no lock of the controller held.
    virtual std::shared_ptr<NSError> lastError() const = 0;
};
