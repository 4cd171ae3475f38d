#pragma once
// A window: the root of one view tree, its backing scale factor, its display cycle and the image of
// what it shows.
//
// The window holds its content view; views hold their window weakly. Its content area is its frame's
// size in points, with y growing upward from the bottom-left corner; the content view always fills it.
// The window image is that size times the backing scale factor in pixels (rounded to the nearest
// whole pixel, a half pixel down), BGRA, row 0 at the top, so a point (x, y) of the window lands on
// pixel (x * factor, (height - y) * factor). It starts all zero, and is cleared whenever its size
// changes. A rectangle's edges round as the image's size does, so a rectangle covers the whole pixels
// between its rounded edges. Drawables presented by views in the window are composited into it at
// their view's place; one that covers its place pixel for pixel may be shown without a copy, and is
// copied in when the image is next read or drawn over.
//
// Key-value observation: "backingScaleFactor" is announced with each change; valueForKey answers it
// as an NSNumber.
//
// Threads: any operation may be called from any thread. The display cycle draws on the thread that
// runs it; the image has a lock of its own, so hosts and tests may read it while others draw. A large
// composite is split into bands of rows that a pool of the window's own threads copies at once, with
// the image locked throughout; the pool starts with the first such composite.

#include "Platform/AppKit/NSGeometry.h"
#include "Platform/AppKit/NSWindowBackend.h"
#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MTLTexture;
class NSView;
class NSWorkerPool;

class KQ_EXPORT NSWindow : public NSObject {
public:
    // The largest window image side, in pixels; a larger window or factor leaves the image empty.
    static constexpr NSUInteger maximumImageDimension = 16384;

    NSWindow(NSRect contentRect, CGFloat backingScaleFactor, std::shared_ptr<NSWindowBackend> backend);
    ~NSWindow() override;

    // A headless window of that content rectangle with a new, empty content view. A factor that is
    // not finite and above zero counts as 1.0.
    static std::shared_ptr<NSWindow> create(NSRect contentRect, CGFloat backingScaleFactor = 1.0,
                                            std::shared_ptr<NSWindowBackend> backend = nullptr);

    // The origin stands for the window's place on its screen and plays no part in drawing.
    NSRect frame() const;
    // Resizes the content view and the image to the new size (negative and NaN extents count as zero).
    void setFrame(NSRect frame);

    std::shared_ptr<NSView> contentView() const;
    // The view takes the whole content area, leaving its earlier superview; the earlier content view
    // leaves the window. Null leaves the window without content.
    void setContentView(const std::shared_ptr<NSView>& view);

    // Pixels per point.
    CGFloat backingScaleFactor() const;
    // Stands for the window moving to a display of another factor: the image is resized and every
    // view in the window hears of it. A factor that is not finite and above zero is ignored.
    void setBackingScaleFactor(CGFloat factor);

    // The display cycle: every view of the window marked as needing display draws, on this thread.
    void displayIfNeeded();
    // Draws every view of the window, marked or not.
    void display();

    // A copy of the window image as it is now; an empty image, refused, when the memory for the
    // copy cannot be had.
    NSWindowImage windowImage() const;
    // Lets `read` see the window image as it is now, without a copy, with the image locked against
    // writers: it must not call the window.
    void readWindowImage(const std::function<void(const NSWindowImage& image)>& read) const;
    // A rectangle in window points as window-image pixels, clipped to the image; edges round to the
    // nearest pixel, a half pixel down.
    NSWindowImageRect imageRectForRect(NSRect rect) const;
    // The pixel size of a rectangle in window points, unclipped: what a source must measure to be
    // composited over it pixel for pixel. 0 x 0 for a rectangle that is not finite.
    NSSize pixelSizeForRect(NSRect rect) const;
    // The window's rounding of a distance in points from its left or top edge to whole pixels.
    static double pixelsForPoints(CGFloat points, CGFloat factor);

    // Composites BGRA pixels (row 0 at the top) over the window's rectangle, replacing what was there,
    // clipped to the image. A source of another pixel size than the rectangle's is filtered to it,
    // each axis on its own (box where it shrinks, bilinear where it grows); none of its pixels is
    // dropped. Nothing happens for null bytes, an empty source, a bytesPerRow shorter than a row, or a
    // source or rectangle above 2^31 pixels on a side.
    void compositeImage(const void* bytes, NSUInteger width, NSUInteger height, NSUInteger bytesPerRow,
                        NSRect rect);

    // Copies a region of a source into the image: (sourceX, sourceY) is the region's top-left pixel in
    // the source, and its rows go to target, bytesPerRow apart. Answers whether it copied.
    using PixelCopier = std::function<bool(NSUInteger sourceX, NSUInteger sourceY, NSUInteger width,
                                           NSUInteger height, void* target, NSUInteger bytesPerRow)>;
    // Composites like compositeImage, for a source that copies itself straight into the image: when the
    // rectangle's pixel size is exactly the source's, the copier is asked for the visible part and the
    // answer is true (also when nothing of it is visible). Otherwise nothing is copied and the answer is
    // false, so that the caller can fall back to compositeImage. The copier runs with the image locked,
    // and for a large region it is asked for bands of its rows at once, from several threads: it must
    // answer each request on its own, touching nothing but the rows it is asked for.
    bool compositeUnscaled(NSUInteger width, NSUInteger height, NSRect rect, const PixelCopier& copy);
    // Like compositeUnscaled, for a source whose pixels stay as they are until the window lets go of
    // `keep`: a window without a backend copies them only when its image is next read, composited
    // over or shown over by another source, so a frame that nothing reads costs no copy. The window
    // holds the copier and `keep` until then, and lets go of `keep` with no lock of its own held. A
    // window with a backend copies at once, as compositeUnscaled does.
    // With a texture of the whole image's size, a backend that shows textures itself
    // (NSWindowBackend::windowShowsTexture) shows it without the copy, as a window without a backend
    // does.
    bool showUnscaled(NSUInteger width, NSUInteger height, NSRect rect, PixelCopier copy,
                      std::shared_ptr<void> keep, const std::shared_ptr<MTLTexture>& texture = nullptr);
    // A frame of a sequence a source presents: `source` names the source and `sequence` counts its
    // presents, and `changed` (source pixels; empty for all of it) is where the frame differs from the
    // one before. When the window still shows that one frame at the same place, nothing else having
    // been composited or resized since, a window with a backend copies only the changed rectangles
    // and tells its backend of each; otherwise, and without a backend, it shows the frame as
    // showUnscaled does.
    // With copyAtOnce the source's pixels may be gone by the time the image is read (a texture of a
    // GPU device that can be lost): the window copies what changed into its image now, as a window
    // with a backend does, and a backend that shows the texture itself is not told of the copy.
    struct Presentation {
        const void* source = nullptr;
        NSUInteger sequence = 0;
        std::vector<NSWindowImageRect> changed;
        bool copyAtOnce = false;
    };
    bool showUnscaled(NSUInteger width, NSUInteger height, NSRect rect, PixelCopier copy,
                      std::shared_ptr<void> keep, const std::shared_ptr<MTLTexture>& texture,
                      const Presentation& presentation);
    // Copies whatever is shown without a copy into the image and lets go of its keep, so that its
    // source may change.
    void copyInShownPixels();

    // Why the window last failed to show what it was given, in words; empty while nothing failed.
    // The count grows with every refusal, so that a caller can tell whether its own call met one.
    std::string lastRefusalReason() const;
    NSUInteger refusalCount() const;
    // For a view of the window that could not show its frame: the window keeps the reason with its own.
    void noteRefusal(std::string reason) const;

    std::shared_ptr<NSObject> valueForKey(const std::string& key) const override;

private:
    friend class NSView;

    std::shared_ptr<NSWindow> sharedWindow();
    // Makes a cleared image for the current size and factor; the caller holds imageLock_ and lets go
    // of what was shown without a copy (`released`) after its locks. False when the memory for it
    // cannot be had, and the image stays as it was.
    bool resizeImageLocked(std::shared_ptr<void>& released);
    // Makes a cleared image of the wanted size; false, keeping the image there is (with what was
    // shown copied in), when the memory cannot be had.
    bool remakeImageLocked(std::shared_ptr<void>& released) const;
    // Tell the backend of a new image size or new pixels, and keep what it could not show; imageLock_ held.
    void backendDidResizeLocked() const;
    void backendDidChangeLocked(NSWindowImageRect changed) const;
    // Tries again for an image that was left at an earlier size for want of memory.
    void catchUpImageLocked(std::shared_ptr<void>& released);
    // The factor and height that place points in the image, read under the view tree's lock. Read it
    // before taking imageLock_: the tree's lock always comes first, so a present on the display
    // thread cannot deadlock with a resize or a factor change on another.
    struct Geometry {
        CGFloat factor = 1.0;
        CGFloat heightInPoints = 0.0;
    };
    Geometry geometry() const;
    // Where a window rectangle lands in the image: its unclipped pixel origin and size, and the part
    // inside the image. False when it has no whole pixel or none of it is inside. The caller holds
    // imageLock_ (and not the view tree's lock).
    struct Placement {
        double originX = 0.0;
        double originY = 0.0;
        double width = 0.0;
        double height = 0.0;
        NSWindowImageRect visible;
    };
    bool placeLocked(NSRect rect, const Geometry& geometry, Placement& placement) const;
    // Runs band(firstRow, rowCount) over bands of rows covering rows 0 .. rows - 1, each once: on the
    // window's pool when there are enough pixels to repay waking it, on this thread otherwise. The
    // caller holds imageLock_, which is what keeps the pool to one run at a time.
    // band learns which worker runs it (0 .. bandWorkersLocked() - 1), to index scratch memory by.
    void forEachBandLocked(
        NSUInteger rows, NSUInteger rowPixels,
        const std::function<void(NSUInteger firstRow, NSUInteger rowCount, unsigned worker)>& band) const;
    // The workers forEachBandLocked will run bands of that size on, starting the pool if it is due.
    unsigned bandWorkersLocked(NSUInteger rows, NSUInteger rowPixels) const;
    // Copies the visible part of a source into the image over bands; answers whether any band copied.
    bool copyUnscaledLocked(const PixelCopier& copy, NSUInteger sourceX, NSUInteger sourceY,
                            const NSWindowImageRect& visible) const;
    // Copies a source shown without a copy into the image, so that the image holds every pixel the
    // window shows; `released` takes its keep, to be let go of after imageLock_.
    void settleShownLocked(std::shared_ptr<void>& released) const;

    std::shared_ptr<NSWindowBackend> backend_;
    // Guarded by the view tree's lock.
    NSRect frame_;
    CGFloat backingScaleFactor_;
    std::shared_ptr<NSView> contentView_;

    // A source shown over part of the image and not copied into it yet.
    struct Shown {
        PixelCopier copy;
        std::shared_ptr<void> keep;
        NSUInteger sourceX = 0;
        NSUInteger sourceY = 0;
        NSWindowImageRect visible;
    };

    // Guarded by imageLock_. Reading the image settles what is shown into it, so even a const read
    // writes the image's bytes.
    mutable std::mutex imageLock_;
    mutable NSWindowImage image_;
    NSUInteger wantedWidth_ = 0; // the image's size for the frame and factor, which image_ may lag
    NSUInteger wantedHeight_ = 0;
    // Held in place rather than on the heap: a source is shown at every frame.
    mutable std::optional<Shown> shown_;
    // The keep of a texture a backend shows itself, of a source the image has a copy of: held so
    // that the backend can show the texture again as it was.
    std::shared_ptr<void> backendKeep_;
    // The presentation whose frame the window shows last, where and from which part of its source;
    // no source once anything else changed the image.
    struct LastPresentation {
        const void* source = nullptr;
        NSUInteger sequence = 0;
        NSUInteger sourceX = 0;
        NSUInteger sourceY = 0;
        NSWindowImageRect visible;
    };
    mutable LastPresentation lastPresentation_;
    mutable std::unique_ptr<NSWorkerPool> compositePool_; // made on first use

    mutable std::mutex refusalLock_; // around the two below alone; may be taken under imageLock_
    mutable std::string lastRefusalReason_;
    mutable NSUInteger refusalCount_ = 0;
};
