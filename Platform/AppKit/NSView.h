#pragma once
// A rectangle of a window's content, and the tree such rectangles form.
//
// Views are held by std::shared_ptr: a superview holds its subviews and a window holds its content
// view, while the links upward (superview, window) are weak. A view that no shared_ptr owns takes no
// subviews and draws in no display cycle. Geometry is unflipped: a frame is in the
// superview's coordinates with y growing upward from the bottom-left corner, and the bounds are the
// view's own coordinate system laid over the frame's area (scaled when their size differs from the
// frame's). The content view's coordinates are the window's, in points.
//
// Key-value observation: "window" is announced on every view whose window changes, whether the view
// itself or one of its ancestors joins or leaves a window; valueForKey("window") answers it.
//
// Threads: any operation may be called from any thread. One lock guards every view tree of the
// process. It is never held while a view draws, while a hook below runs or while notices are
// delivered, so drawing code, hooks and observers may call back into any view or window.

#include "Platform/AppKit/NSGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class NSWindow;

class KQ_EXPORT NSView : public NSObject {
public:
    explicit NSView(NSRect frame = NSZeroRect);
    ~NSView() override;

    // initWithFrame:
    static std::shared_ptr<NSView> create(NSRect frame);

    virtual NSRect frame() const;
    // Moves and sizes the view. The bounds keep their origin; along each axis they keep their scale to
    // the frame, or take the frame's new extent when the old one was zero or they matched it, or when
    // either was not finite (so that a NaN frame once set does not stay in the bounds).
    virtual void setFrame(NSRect frame);
    virtual NSRect bounds() const;
    virtual void setBounds(NSRect bounds);

    std::shared_ptr<NSView> superview() const;
    std::vector<std::shared_ptr<NSView>> subviews() const;
    // Appends the view on top of the others, taking it out of its earlier superview first. Adding a
    // view to itself or to one of its own descendants does nothing.
    void addSubview(const std::shared_ptr<NSView>& view);
    void removeFromSuperview();
    bool isDescendantOf(const std::shared_ptr<NSView>& view) const;
    // The window that shows the view through its ancestors, or null.
    std::shared_ptr<NSWindow> window() const;

    // A rectangle of this view's bounds coordinates in another view's, or in the coordinates of the
    // root of this view's tree when toView is null (the window's, in points, for a view in a window).
    NSRect convertRect(NSRect rect, const std::shared_ptr<NSView>& toView) const;

    // Marks the part of the rectangle inside the bounds as needing display; a rectangle that misses the
    // bounds, is empty or is not finite marks nothing. The marks add up until the view draws.
    virtual void setNeedsDisplayInRect(NSRect rect);
    // True marks the whole bounds; false clears the mark.
    void setNeedsDisplay(bool needsDisplay);
    // The display cycle asks this with the tree lock held: an override reads only its own state.
    virtual bool needsDisplay() const;
    // The union of the rectangles marked since the view last drew, the zero rectangle when unmarked.
    NSRect invalidRect() const;

    // Draws this view and its subviews now, on the calling thread, and clears their marks.
    void display();
    // Draws, on the calling thread, each view of this subtree that needs display, parents before
    // children, each with its own marked rectangle.
    void displayIfNeeded();

    // A subclass draws here. The base draws nothing.
    virtual void drawRect(NSRect dirtyRect);

    // Called after the view's window has changed, and after its window's backing scale factor has.
    virtual void viewDidMoveToWindow();
    virtual void viewDidChangeBackingProperties();
    // Called after the view's place in its window may have changed: its own frame or bounds, or those
    // of an ancestor, were set, or it was added to a superview.
    virtual void viewDidChangePlaceInWindow();

    std::shared_ptr<NSObject> valueForKey(const std::string& key) const override;

protected:
    // The lock of every view tree. Recursive, so that a subclass may hold it across calls to its base.
    static std::recursive_mutex& viewTreeLock();

private:
    friend class NSWindow;

    std::shared_ptr<NSView> sharedView();
    // Collects this view and its descendants, parents first; the caller holds the tree lock.
    void collectTree(std::vector<std::shared_ptr<NSView>>& views);
    // Runs a change of the tree under the tree lock that moves the root's tree into the window (or out
    // of every window when null), announcing "window" on each view whose window changes around it and
    // running their hooks after it.
    static void changeWindowOfTree(const std::shared_ptr<NSView>& root,
                                   const std::shared_ptr<NSWindow>& window,
                                   const std::function<void()>& mutation);
    void drawMarked(bool onlyIfNeeded);
    // Runs viewDidChangePlaceInWindow on this view and its descendants, with no lock held.
    void announcePlaceChange();

    NSRect frame_;
    NSRect bounds_;
    std::weak_ptr<NSView> superview_;
    std::vector<std::shared_ptr<NSView>> subviews_;
    std::weak_ptr<NSWindow> window_;
    bool needsDisplay_ = false;
    NSRect invalidRect_ = NSZeroRect;
};
