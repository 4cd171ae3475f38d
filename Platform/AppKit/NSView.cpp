#include "Platform/AppKit/NSView.h"

#include "Platform/AppKit/NSWindow.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace {

const std::string kWindowKey = "window";

bool isFiniteRect(NSRect r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

NSRect unionOfRects(NSRect a, NSRect b) {
    double x0 = std::min(a.origin.x, b.origin.x);
    double y0 = std::min(a.origin.y, b.origin.y);
    double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
    double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// The bounds extent after the frame's extent goes from oldFrame to newFrame: an unscaled or unsized
// axis follows the frame, a scaled one keeps its scale. A scale that cannot be told (an extent that
// is not finite) is dropped, so that one bad frame does not stay in the bounds for good.
double resizedBoundsExtent(double bounds, double oldFrame, double newFrame) {
    if (bounds == oldFrame || oldFrame == 0.0 || !std::isfinite(bounds) || !std::isfinite(oldFrame)) {
        return newFrame;
    }
    const double scaled = bounds * (newFrame / oldFrame);
    return std::isfinite(scaled) ? scaled : newFrame;
}

// The map from a view's bounds coordinates to its root's: root = offset + scale * local, per axis.
struct AxisMap {
    double scale = 1.0;
    double offset = 0.0;
};

double boundsScale(double frame, double bounds) {
    double scale = frame / bounds;
    return std::isfinite(scale) && scale != 0.0 ? scale : 1.0;
}

} // namespace

NSView::NSView(NSRect frame)
    : frame_(frame), bounds_(CGRectMake(0.0, 0.0, frame.size.width, frame.size.height)) {}

NSView::~NSView() = default;

std::shared_ptr<NSView> NSView::create(NSRect frame) {
    return std::make_shared<NSView>(frame);
}

std::recursive_mutex& NSView::viewTreeLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::shared_ptr<NSView> NSView::sharedView() {
    return std::static_pointer_cast<NSView>(weak_from_this().lock());
}

NSRect NSView::frame() const {
    std::lock_guard lock(viewTreeLock());
    return frame_;
}

void NSView::setFrame(NSRect frame) {
    {
        std::lock_guard lock(viewTreeLock());
        bounds_.size.width = resizedBoundsExtent(bounds_.size.width, frame_.size.width, frame.size.width);
        bounds_.size.height = resizedBoundsExtent(bounds_.size.height, frame_.size.height, frame.size.height);
        frame_ = frame;
    }
    announcePlaceChange();
}

NSRect NSView::bounds() const {
    std::lock_guard lock(viewTreeLock());
    return bounds_;
}

void NSView::setBounds(NSRect bounds) {
    {
        std::lock_guard lock(viewTreeLock());
        bounds_ = bounds;
    }
    announcePlaceChange();
}

void NSView::announcePlaceChange() {
    // A view no shared_ptr owns has no subviews and no window: it has no place to announce.
    if (!sharedView()) {
        return;
    }
    std::vector<std::shared_ptr<NSView>> tree;
    {
        std::lock_guard lock(viewTreeLock());
        collectTree(tree);
    }
    for (const auto& view : tree) {
        view->viewDidChangePlaceInWindow();
    }
}

std::shared_ptr<NSView> NSView::superview() const {
    std::lock_guard lock(viewTreeLock());
    return superview_.lock();
}

std::vector<std::shared_ptr<NSView>> NSView::subviews() const {
    std::lock_guard lock(viewTreeLock());
    return subviews_;
}

bool NSView::isDescendantOf(const std::shared_ptr<NSView>& view) const {
    if (!view) {
        return false;
    }
    std::lock_guard lock(viewTreeLock());
    for (const NSView* v = this; v; v = v->superview_.lock().get()) {
        if (v == view.get()) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<NSWindow> NSView::window() const {
    std::lock_guard lock(viewTreeLock());
    return window_.lock();
}

void NSView::collectTree(std::vector<std::shared_ptr<NSView>>& views) {
    views.push_back(sharedView());
    for (const auto& subview : subviews_) {
        subview->collectTree(views);
    }
}

void NSView::changeWindowOfTree(const std::shared_ptr<NSView>& root, const std::shared_ptr<NSWindow>& window,
                                const std::function<void()>& mutation) {
    std::vector<std::shared_ptr<NSView>> changing;
    {
        std::lock_guard lock(viewTreeLock());
        std::vector<std::shared_ptr<NSView>> tree;
        root->collectTree(tree);
        for (auto& view : tree) {
            if (view->window_.lock() != window) {
                changing.push_back(std::move(view));
            }
        }
    }
    // Observers read the old window while announcing, so no lock may be held here.
    for (const auto& view : changing) {
        view->willChangeValueForKey(kWindowKey);
    }
    {
        std::lock_guard lock(viewTreeLock());
        mutation();
        // The tree may have changed since it was collected; whatever it holds now gets the window.
        std::vector<std::shared_ptr<NSView>> tree;
        root->collectTree(tree);
        for (const auto& view : tree) {
            view->window_ = window;
        }
    }
    for (const auto& view : changing) {
        view->viewDidMoveToWindow();
    }
    for (auto it = changing.rbegin(); it != changing.rend(); ++it) {
        (*it)->didChangeValueForKey(kWindowKey);
    }
}

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
    auto self = sharedView();
    if (!view || !self || isDescendantOf(view)) {
        return;
    }
    std::shared_ptr<NSWindow> window;
    {
        std::lock_guard lock(viewTreeLock());
        window = window_.lock();
        // A content view of some window leaves it first.
        if (auto earlierWindow = view->window_.lock();
            earlierWindow && !view->superview_.lock() && earlierWindow->contentView_ == view) {
            earlierWindow->contentView_.reset();
        }
    }
    changeWindowOfTree(view, window, [&] {
        // Another thread may have made this view a descendant of the new one meanwhile.
        if (isDescendantOf(view)) {
            return;
        }
        if (auto earlier = view->superview_.lock()) {
            std::erase(earlier->subviews_, view);
        }
        subviews_.push_back(view);
        view->superview_ = self;
    });
    // Within the same window a new superview is a new place, and nothing above announced it.
    view->announcePlaceChange();
}

void NSView::removeFromSuperview() {
    auto self = sharedView();
    if (!self || !superview()) {
        return;
    }
    changeWindowOfTree(self, nullptr, [&] {
        if (auto earlier = superview_.lock()) {
            std::erase(earlier->subviews_, self);
        }
        superview_.reset();
    });
}

NSRect NSView::convertRect(NSRect rect, const std::shared_ptr<NSView>& toView) const {
    std::lock_guard lock(viewTreeLock());
    auto mapToRoot = [](const NSView* view) {
        AxisMap x, y;
        for (; view; view = view->superview_.lock().get()) {
            double sx = boundsScale(view->frame_.size.width, view->bounds_.size.width);
            double sy = boundsScale(view->frame_.size.height, view->bounds_.size.height);
            // Apply this view's map after what is already collected: local -> superview coordinates.
            x.offset = view->frame_.origin.x + (x.offset - view->bounds_.origin.x) * sx;
            x.scale *= sx;
            y.offset = view->frame_.origin.y + (y.offset - view->bounds_.origin.y) * sy;
            y.scale *= sy;
        }
        return std::pair{x, y};
    };
    auto [fromX, fromY] = mapToRoot(this);
    NSRect r = CGRectStandardize(rect);
    double x0 = fromX.offset + r.origin.x * fromX.scale;
    double x1 = fromX.offset + (r.origin.x + r.size.width) * fromX.scale;
    double y0 = fromY.offset + r.origin.y * fromY.scale;
    double y1 = fromY.offset + (r.origin.y + r.size.height) * fromY.scale;
    if (toView) {
        auto [toX, toY] = mapToRoot(toView.get());
        x0 = (x0 - toX.offset) / toX.scale;
        x1 = (x1 - toX.offset) / toX.scale;
        y0 = (y0 - toY.offset) / toY.scale;
        y1 = (y1 - toY.offset) / toY.scale;
    }
    return CGRectStandardize(CGRectMake(x0, y0, x1 - x0, y1 - y0));
}

void NSView::setNeedsDisplayInRect(NSRect rect) {
    if (!isFiniteRect(rect)) {
        return;
    }
    std::lock_guard lock(viewTreeLock());
    NSRect marked = CGRectIntersection(rect, bounds_);
    if (CGRectIsEmpty(marked)) {
        return;
    }
    invalidRect_ = needsDisplay_ ? unionOfRects(invalidRect_, marked) : marked;
    needsDisplay_ = true;
}

void NSView::setNeedsDisplay(bool needsDisplay) {
    std::lock_guard lock(viewTreeLock());
    needsDisplay_ = needsDisplay;
    invalidRect_ = needsDisplay ? CGRectStandardize(bounds_) : NSZeroRect;
}

bool NSView::needsDisplay() const {
    std::lock_guard lock(viewTreeLock());
    return needsDisplay_;
}

NSRect NSView::invalidRect() const {
    std::lock_guard lock(viewTreeLock());
    return invalidRect_;
}

namespace {

// The views a display cycle walks and draws, kept per thread and per depth (a view's drawing may
// display another window's views), so that a steady frame's cycle allocates nothing. Emptied after
// each cycle: the room stays, no view is kept alive.
struct DrawCycleRoom {
    std::vector<std::shared_ptr<NSView>> tree;
    std::vector<std::pair<std::shared_ptr<NSView>, NSRect>> draws;
};

class DrawCycleLevel {
public:
    DrawCycleLevel() {
        if (depth_ == levels_.size()) {
            levels_.push_back(std::make_unique<DrawCycleRoom>());
        }
        room_ = levels_[depth_++].get();
    }
    ~DrawCycleLevel() {
        room_->tree.clear();
        room_->draws.clear();
        --depth_;
    }
    DrawCycleLevel(const DrawCycleLevel&) = delete;
    DrawCycleLevel& operator=(const DrawCycleLevel&) = delete;
    DrawCycleRoom& room() { return *room_; }

private:
    static thread_local std::vector<std::unique_ptr<DrawCycleRoom>> levels_;
    static thread_local std::size_t depth_;
    DrawCycleRoom* room_ = nullptr;
};

thread_local std::vector<std::unique_ptr<DrawCycleRoom>> DrawCycleLevel::levels_;
thread_local std::size_t DrawCycleLevel::depth_ = 0;

} // namespace

void NSView::drawMarked(bool onlyIfNeeded) {
    DrawCycleLevel level;
    auto& draws = level.room().draws;
    {
        std::lock_guard lock(viewTreeLock());
        auto& tree = level.room().tree;
        collectTree(tree);
        for (auto& view : tree) {
            if (onlyIfNeeded && !view->needsDisplay()) {
                continue;
            }
            NSRect dirty =
                view->needsDisplay_ && onlyIfNeeded ? view->invalidRect_ : CGRectStandardize(view->bounds_);
            // Cleared before drawing, so that a mark made while the view draws asks for another cycle.
            view->needsDisplay_ = false;
            view->invalidRect_ = NSZeroRect;
            draws.emplace_back(std::move(view), dirty);
        }
    }
    for (const auto& [view, dirty] : draws) {
        view->drawRect(dirty);
    }
}

void NSView::display() {
    if (sharedView()) {
        drawMarked(false);
    }
}

void NSView::displayIfNeeded() {
    if (sharedView()) {
        drawMarked(true);
    }
}

void NSView::drawRect(NSRect) {}

void NSView::viewDidMoveToWindow() {}

void NSView::viewDidChangeBackingProperties() {}

void NSView::viewDidChangePlaceInWindow() {}

std::shared_ptr<NSObject> NSView::valueForKey(const std::string& key) const {
    if (key == kWindowKey) {
        return window();
    }
    if (key == "superview") {
        return superview();
    }
    return NSObject::valueForKey(key);
}
