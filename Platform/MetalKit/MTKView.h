#pragma once
// A view that shows frames rendered with a GPU device: it hands out drawables of its drawable size and
// asks its delegate to draw into them; a presented drawable is composited into the window image over
// the view's place, texture row 0 at the top, filtered to it when the drawable's size differs.
//
// Settings start as the platform's freshly made view has them: BGRA8Unorm colour, opaque black
// clear colour, not paused, set-needs-display off, framebuffer-only, auto-resizing drawable, opaque.
// - Opaque: the window shows the view's pixels with alpha 255, whatever the drawable's fourth byte
//   holds, as the platform composites a layer marked opaque (the default for the layer of a view that
//   shows a GPU's frames); otherwise it takes the drawable's bytes as they are.
// - Drawing: paused with set-needs-display enabled, the view draws only when marked as needing display,
//   in the window's display cycle; not paused, it draws in every display cycle, marked or not (the
//   cycle stands in for a display link); paused without set-needs-display, only draw() draws it.
// - Drawable size: with autoResizeDrawable, the whole pixels the view covers in its window's image
//   (NSWindow::pixelSizeForRect of its bounds in window points, through every bounds-to-frame scaling
//   of the view and its ancestors), so that whoever draws into it draws at the size shown and the
//   window copies it pixel for pixel; 0 x 0 while the view has no window. It is kept up to date as
//   the frame or bounds of the view or an ancestor, the window, its size or its factor change.
//   Every change of the size, automatic or set, is first announced to the delegate with
//   mtkView(view, drawableSizeWillChange).
// - Drawables: currentDrawable answers the frame's drawable, taken from a pool of at most
//   maximumDrawableCount of the current size and format; it is null when the size is below one pixel,
//   there is no device, or every pooled drawable is still held elsewhere. The view lets go of it when a
//   draw ends. A drawable of the view's pixel size is presented without a copy: a window without a
//   backend shows its texture and copies it only when its image is next read or drawn over, and until
//   then the drawable is not handed out, so no later frame renders into it (a texture of a device
//   whose textures do not outlive a loss is copied at once instead, only what changed since the
//   frame before where the window still shows that one); when every other one is
//   held, currentDrawable has the view's window copy it in first. A framebuffer-only drawable is a render
//   target only; otherwise shaders may read it too.
//
// Threads: any operation may be called from any thread; draws of one view never overlap. The delegate
// is called with no lock of the view held, except that drawInMTKView runs inside the lock that keeps
// the view's draws apart (the delegate may still call draw() from there).

#include "Platform/AppKit/NSView.h"
#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CAMetalDrawable;
class MTKViewDelegate;
class MTLDevice;
class MTLTexture;

class KQ_EXPORT MTKView : public NSView {
public:
    static constexpr NSUInteger maximumDrawableCount = 3;

    MTKView(NSRect frame, std::shared_ptr<MTLDevice> device);
    ~MTKView() override;

    // initWithFrame:device:. A null device is allowed: such a view has no drawables until it gets one.
    static std::shared_ptr<MTKView> create(NSRect frame, std::shared_ptr<MTLDevice> device);

    std::shared_ptr<MTLDevice> device() const;
    void setDevice(std::shared_ptr<MTLDevice> device);

    // Held weakly.
    std::shared_ptr<MTKViewDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<MTKViewDelegate>& delegate);

    NSUInteger colorPixelFormat() const;
    void setColorPixelFormat(NSUInteger pixelFormat);
    MTLClearColor clearColor() const;
    void setClearColor(MTLClearColor clearColor);
    bool enableSetNeedsDisplay() const;
    void setEnableSetNeedsDisplay(bool enable);
    bool paused() const;
    void setPaused(bool paused);
    bool framebufferOnly() const;
    void setFramebufferOnly(bool framebufferOnly);
    bool autoResizeDrawable() const;
    void setAutoResizeDrawable(bool autoResize);
    bool opaque() const;
    void setOpaque(bool opaque);

    // In pixels.
    CGSize drawableSize() const;
    void setDrawableSize(CGSize size);

    std::shared_ptr<CAMetalDrawable> currentDrawable();
    // Draws one frame now, on the calling thread: the delegate's drawInMTKView.
    void draw();
    // Empties the pool and gives back the memory kept for presenting; drawables held elsewhere stay
    // usable.
    void releaseDrawables();

    // Marks only while set-needs-display is enabled.
    void setNeedsDisplayInRect(NSRect rect) override;
    bool needsDisplay() const override;
    void drawRect(NSRect dirtyRect) override;
    void viewDidMoveToWindow() override;
    void viewDidChangeBackingProperties() override;
    void viewDidChangePlaceInWindow() override;

private:
    std::shared_ptr<MTKView> sharedMTKView();
    void updateDrawableSize();
    void changeDrawableSize(CGSize size);
    void presentDrawable(const CAMetalDrawable& drawable);
    // currentDrawable's work under the view's locks; `onlyShownLeft` says, when it answers null, that
    // a drawable would be free if a window showing it had copied it in.
    std::shared_ptr<CAMetalDrawable> takeDrawable(bool& onlyShownLeft);

    mutable std::mutex stateLock_;
    std::shared_ptr<MTLDevice> device_;
    std::weak_ptr<MTKViewDelegate> delegate_;
    NSUInteger colorPixelFormat_;
    MTLClearColor clearColor_;
    bool enableSetNeedsDisplay_ = false;
    bool paused_ = false;
    bool framebufferOnly_ = true;
    bool autoResizeDrawable_ = true;
    bool opaque_ = true;
    CGSize drawableSize_ = CGSizeZero;
    // The pooled drawables and which of them are handed out; shared with the handed-out references,
    // whose release returns a drawable to the pool.
    struct DrawablePool;
    std::shared_ptr<DrawablePool> pool_;
    std::shared_ptr<CAMetalDrawable> currentDrawable_;

    // Keeps draws of this view apart; recursive so that a delegate may call draw() from a draw.
    std::recursive_mutex drawLock_;

    // The pixels of the drawable being presented, kept between presents so that a frame costs no
    // allocation.
    std::mutex presentLock_;
    std::vector<std::uint8_t> presentBuffer_;
    // The room of the last present's changed rectangles, handed to the next; guarded by presentLock_.
    std::vector<NSWindowImageRect> changedRoom_;
};
