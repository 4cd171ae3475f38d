#include "Platform/AppKit/NSWindow.h"

#include "Platform/AppKit/NSView.h"
#include "Platform/AppKit/NSWindowImageFilter.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Foundation/NSNumber.h"
#include "Platform/Foundation/NSWorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kBackingScaleFactorKey = "backingScaleFactor";

// A composite is copied in bands of this many rows; a band of a wide image is a few hundred
// kilobytes, enough to keep a thread streaming, and a frame has enough of them to balance the threads.
constexpr NSUInteger kCompositeBandRows = 16;
// Below this many pixels waking the pool costs more than the copy it would share.
constexpr NSUInteger kParallelCompositePixels = 256 * 1024;
// The pool's threads at most: a copy is bound by memory, which a few more threads than this no
// longer speed up.
constexpr unsigned kMaxCompositeThreads = 16;

bool isUsableFactor(CGFloat factor) {
    return std::isfinite(factor) && factor > 0.0;
}

// The image's whole pixels for an extent in points; 0 for anything unusable.
NSUInteger pixelExtent(CGFloat points, CGFloat factor) {
    double pixels = NSWindow::pixelsForPoints(points, factor);
    if (!(pixels >= 1.0) || pixels > double(NSWindow::maximumImageDimension)) {
        return 0;
    }
    return NSUInteger(pixels);
}

NSRect contentRectOfSize(NSSize size) {
    return CGRectMake(0.0, 0.0, size.width, size.height);
}

// A NaN extent counts as zero like a negative one: kept, it would spread into every view's bounds.
NSRect sanitizedFrame(NSRect frame) {
    frame.size.width = frame.size.width > 0.0 ? frame.size.width : 0.0;
    frame.size.height = frame.size.height > 0.0 ? frame.size.height : 0.0;
    return frame;
}

// A window-point rectangle's pixel edges, unclipped, x0 <= x1 and y0 <= y1 with y counted from the top.
struct PixelEdges {
    double x0, y0, x1, y1;
};

PixelEdges pixelEdges(NSRect rect, CGFloat factor, CGFloat heightInPoints) {
    NSRect r = CGRectStandardize(rect);
    return PixelEdges{NSWindow::pixelsForPoints(r.origin.x, factor),
                      NSWindow::pixelsForPoints(heightInPoints - (r.origin.y + r.size.height), factor),
                      NSWindow::pixelsForPoints(r.origin.x + r.size.width, factor),
                      NSWindow::pixelsForPoints(heightInPoints - r.origin.y, factor)};
}

} // namespace

NSWindow::NSWindow(NSRect contentRect, CGFloat backingScaleFactor, std::shared_ptr<NSWindowBackend> backend)
    : backend_(std::move(backend)), frame_(sanitizedFrame(contentRect)),
      backingScaleFactor_(isUsableFactor(backingScaleFactor) ? backingScaleFactor : 1.0) {
    std::shared_ptr<void> released;
    std::lock_guard lock(imageLock_);
    resizeImageLocked(released);
}

NSWindow::~NSWindow() = default;

std::shared_ptr<NSWindow> NSWindow::create(NSRect contentRect, CGFloat backingScaleFactor,
                                           std::shared_ptr<NSWindowBackend> backend) {
    auto window = std::make_shared<NSWindow>(contentRect, backingScaleFactor, std::move(backend));
    window->setContentView(NSView::create(contentRectOfSize(window->frame().size)));
    if (window->backend_) {
        std::lock_guard lock(window->imageLock_);
        window->backendDidResizeLocked();
    }
    return window;
}

std::shared_ptr<NSWindow> NSWindow::sharedWindow() {
    return std::static_pointer_cast<NSWindow>(weak_from_this().lock());
}

bool NSWindow::resizeImageLocked(std::shared_ptr<void>& released) {
    NSUInteger width = pixelExtent(frame_.size.width, backingScaleFactor_);
    NSUInteger height = pixelExtent(frame_.size.height, backingScaleFactor_);
    if (width == 0 || height == 0) {
        width = height = 0;
    }
    wantedWidth_ = width;
    wantedHeight_ = height;
    return remakeImageLocked(released);
}

bool NSWindow::remakeImageLocked(std::shared_ptr<void>& released) const {
    // Without the memory for the new size the window keeps its image, and with it its last picture:
    // every composite is clipped to the image there is, and the next one tries again.
    std::vector<std::uint8_t> bytes;
    try {
        NSWillAllocate(wantedWidth_ * 4 * wantedHeight_);
        bytes.assign(wantedWidth_ * 4 * wantedHeight_, 0);
    } catch (const std::bad_alloc&) {
        settleShownLocked(released);
        try {
            noteRefusal("the window image could not take its new size of " + std::to_string(wantedWidth_) +
                        "x" + std::to_string(wantedHeight_) + " pixels: no memory for its " +
                        std::to_string(wantedWidth_ * 4 * wantedHeight_) + " bytes, so it keeps its " +
                        std::to_string(image_.width) + "x" + std::to_string(image_.height) +
                        " picture until the memory is there");
        } catch (const std::bad_alloc&) {
            noteRefusal({}); // counted, though not even the words could be had
        }
        return false;
    }
    lastPresentation_ = LastPresentation{};
    // What was shown is cleared with the rest of the image; it need not be copied first.
    if (shown_) {
        released = std::move(shown_->keep);
        shown_.reset();
    }
    image_.width = wantedWidth_;
    image_.height = wantedHeight_;
    image_.bytesPerRow = wantedWidth_ * 4;
    image_.bytes = std::move(bytes);
    return true;
}

void NSWindow::catchUpImageLocked(std::shared_ptr<void>& released) {
    if ((image_.width != wantedWidth_ || image_.height != wantedHeight_) && remakeImageLocked(released) &&
        backend_) {
        backendDidResizeLocked();
    }
}

void NSWindow::backendDidResizeLocked() const {
    if (backend_) {
        backend_->windowImageDidResize(image_);
        if (std::string failure = backend_->takeFailure(); !failure.empty()) {
            noteRefusal(std::move(failure));
        }
    }
}

void NSWindow::backendDidChangeLocked(NSWindowImageRect changed) const {
    if (backend_) {
        backend_->windowImageDidChange(image_, changed);
        if (std::string failure = backend_->takeFailure(); !failure.empty()) {
            noteRefusal(std::move(failure));
        }
    }
}

void NSWindow::noteRefusal(std::string reason) const {
    std::lock_guard lock(refusalLock_);
    lastRefusalReason_ = std::move(reason);
    ++refusalCount_;
}

std::string NSWindow::lastRefusalReason() const {
    std::lock_guard lock(refusalLock_);
    return lastRefusalReason_;
}

NSUInteger NSWindow::refusalCount() const {
    std::lock_guard lock(refusalLock_);
    return refusalCount_;
}

NSRect NSWindow::frame() const {
    std::lock_guard lock(NSView::viewTreeLock());
    return frame_;
}

void NSWindow::setFrame(NSRect frame) {
    std::shared_ptr<NSView> content;
    NSSize size;
    {
        std::shared_ptr<void> released;
        std::lock_guard treeLock(NSView::viewTreeLock());
        frame_ = sanitizedFrame(frame);
        size = frame_.size;
        content = contentView_;
        std::lock_guard lock(imageLock_);
        // A backend hears of a size only once the image has it: without the memory, it keeps
        // showing the picture the image keeps.
        if (resizeImageLocked(released)) {
            backendDidResizeLocked();
        }
    }
    if (content) {
        content->setFrame(contentRectOfSize(size));
    }
}

std::shared_ptr<NSView> NSWindow::contentView() const {
    std::lock_guard lock(NSView::viewTreeLock());
    return contentView_;
}

void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
    auto self = sharedWindow();
    if (!self) {
        return;
    }
    std::shared_ptr<NSView> earlier = contentView();
    if (earlier == view) {
        return;
    }
    if (earlier) {
        NSView::changeWindowOfTree(earlier, nullptr, [&] {
            if (contentView_ == earlier) {
                contentView_.reset();
            }
        });
    }
    if (!view) {
        return;
    }
    view->removeFromSuperview();
    {
        std::lock_guard lock(NSView::viewTreeLock());
        if (auto other = view->window_.lock(); other && other != self && other->contentView_ == view) {
            other->contentView_.reset();
        }
    }
    NSView::changeWindowOfTree(view, self, [&] { contentView_ = view; });
    view->setFrame(contentRectOfSize(frame().size));
}

CGFloat NSWindow::backingScaleFactor() const {
    std::lock_guard lock(NSView::viewTreeLock());
    return backingScaleFactor_;
}

void NSWindow::setBackingScaleFactor(CGFloat factor) {
    if (!isUsableFactor(factor) || factor == backingScaleFactor()) {
        return;
    }
    willChangeValueForKey(kBackingScaleFactorKey);
    std::vector<std::shared_ptr<NSView>> tree;
    {
        std::shared_ptr<void> released;
        std::lock_guard treeLock(NSView::viewTreeLock());
        backingScaleFactor_ = factor;
        if (contentView_) {
            contentView_->collectTree(tree);
        }
        std::lock_guard lock(imageLock_);
        // A backend hears of a size only once the image has it: without the memory, it keeps
        // showing the picture the image keeps.
        if (resizeImageLocked(released)) {
            backendDidResizeLocked();
        }
    }
    // Views learn of the factor before observers do, so that what observers ask of them is current.
    for (const auto& view : tree) {
        view->viewDidChangeBackingProperties();
    }
    didChangeValueForKey(kBackingScaleFactorKey);
}

void NSWindow::displayIfNeeded() {
    if (auto content = contentView()) {
        content->displayIfNeeded();
    }
}

void NSWindow::display() {
    if (auto content = contentView()) {
        content->display();
    }
}

void NSWindow::copyInShownPixels() {
    std::shared_ptr<void> released;
    std::shared_ptr<void> shownByBackend;
    std::lock_guard lock(imageLock_);
    settleShownLocked(released);
    if (backendKeep_) {
        // The image holds what the backend shows; from now on the backend shows the image.
        shownByBackend = std::move(backendKeep_);
        backendDidChangeLocked({0, 0, image_.width, image_.height});
    }
}

NSWindowImage NSWindow::windowImage() const {
    std::shared_ptr<void> released;
    std::lock_guard lock(imageLock_);
    settleShownLocked(released);
    try {
        NSWillAllocate(image_.bytes.size());
        return image_;
    } catch (const std::bad_alloc&) {
        try {
            noteRefusal("the window image could not be copied: no memory for its " +
                        std::to_string(image_.bytes.size()) + " bytes");
        } catch (const std::bad_alloc&) {
            noteRefusal({});
        }
        return {};
    }
}

void NSWindow::readWindowImage(const std::function<void(const NSWindowImage& image)>& read) const {
    std::shared_ptr<void> released;
    std::lock_guard lock(imageLock_);
    settleShownLocked(released);
    read(image_);
}

NSWindowImageRect NSWindow::imageRectForRect(NSRect rect) const {
    const Geometry current = geometry();
    std::lock_guard lock(imageLock_);
    PixelEdges edges = pixelEdges(rect, current.factor, current.heightInPoints);
    auto clip = [](double v, NSUInteger limit) {
        return NSUInteger(std::clamp(v, 0.0, double(limit)));
    };
    if (!(edges.x0 < edges.x1) || !(edges.y0 < edges.y1)) {
        return {};
    }
    NSUInteger x0 = clip(edges.x0, image_.width);
    NSUInteger x1 = clip(edges.x1, image_.width);
    NSUInteger y0 = clip(edges.y0, image_.height);
    NSUInteger y1 = clip(edges.y1, image_.height);
    if (x0 >= x1 || y0 >= y1) {
        return {};
    }
    return NSWindowImageRect{x0, y0, x1 - x0, y1 - y0};
}

double NSWindow::pixelsForPoints(CGFloat points, CGFloat factor) {
    // The nearest whole pixel, a half pixel going down: 640.5 is 640, so that a whole number of
    // points at a factor of 1.5 can still come out at the pixel size of a screen that is not a
    // multiple of 3.
    return std::ceil(points * factor - 0.5);
}

NSSize NSWindow::pixelSizeForRect(NSRect rect) const {
    const Geometry current = geometry();
    PixelEdges edges = pixelEdges(rect, current.factor, current.heightInPoints);
    const double width = edges.x1 - edges.x0;
    const double height = edges.y1 - edges.y0;
    if (!std::isfinite(width) || !std::isfinite(height)) {
        return CGSizeZero;
    }
    return CGSizeMake(width, height);
}

NSWindow::Geometry NSWindow::geometry() const {
    std::lock_guard lock(NSView::viewTreeLock());
    return Geometry{backingScaleFactor_, frame_.size.height};
}

bool NSWindow::placeLocked(NSRect rect, const Geometry& geometry, Placement& placement) const {
    // A resize between reading the geometry and taking imageLock_ only misplaces this one image; the
    // clamps below keep every pixel inside the image that is there now.
    PixelEdges edges = pixelEdges(rect, geometry.factor, geometry.heightInPoints);
    placement.originX = edges.x0;
    placement.originY = edges.y0;
    placement.width = edges.x1 - edges.x0;
    placement.height = edges.y1 - edges.y0;
    if (!(placement.width >= 1.0) || !(placement.height >= 1.0) || !std::isfinite(placement.width) ||
        !std::isfinite(placement.height)) {
        return false;
    }
    double left = std::clamp(edges.x0, 0.0, double(image_.width));
    double right = std::clamp(edges.x1, 0.0, double(image_.width));
    double top = std::clamp(edges.y0, 0.0, double(image_.height));
    double bottom = std::clamp(edges.y1, 0.0, double(image_.height));
    if (!(left < right) || !(top < bottom)) {
        return false;
    }
    placement.visible = NSWindowImageRect{NSUInteger(left), NSUInteger(top), NSUInteger(right - left),
                                          NSUInteger(bottom - top)};
    return true;
}

void NSWindow::compositeImage(const void* bytes, NSUInteger width, NSUInteger height, NSUInteger bytesPerRow,
                              NSRect rect) {
    if (!bytes || width == 0 || height == 0 || bytesPerRow / 4 < width) {
        return;
    }
    const Geometry current = geometry();
    std::shared_ptr<void> released;
    std::lock_guard lock(imageLock_);
    catchUpImageLocked(released);
    Placement placement;
    if (!placeLocked(rect, current, placement)) {
        return;
    }
    const NSWindowImageRect& visible = placement.visible;
    lastPresentation_ = LastPresentation{};
    // Extents this large have nothing sensible to show in an image of at most 16384 pixels a side.
    const double largest = double(NSWindowImageFilter::maximumExtent);
    if (placement.width > largest || placement.height > largest ||
        width > NSWindowImageFilter::maximumExtent || height > NSWindowImageFilter::maximumExtent) {
        return;
    }
    // The filter's tables grow with the source's extents, and each thread filtering needs rows of
    // its own: without the memory for them the source is refused, and the picture stays.
    std::optional<NSWindowImageFilter> planned;
    std::vector<std::uint32_t> scratch;
    NSUInteger scratchValues = 0;
    try {
        planned.emplace(width, height, NSUInteger(placement.width), NSUInteger(placement.height),
                        NSUInteger(double(visible.x) - placement.originX),
                        NSUInteger(double(visible.y) - placement.originY), visible.width, visible.height);
        scratchValues = planned->scratchValues();
        const NSUInteger values = bandWorkersLocked(visible.height, visible.width) * scratchValues;
        NSWillAllocate(values * sizeof(std::uint32_t));
        scratch.resize(values);
    } catch (const std::bad_alloc&) {
        try {
            noteRefusal("a " + std::to_string(width) + "x" + std::to_string(height) +
                        " picture could not be filtered to " + std::to_string(NSUInteger(placement.width)) +
                        "x" + std::to_string(NSUInteger(placement.height)) +
                        " window pixels: no memory for the filter, so the window keeps its picture");
        } catch (const std::bad_alloc&) {
            noteRefusal({});
        }
        return;
    }
    const NSWindowImageFilter& filter = *planned;
    settleShownLocked(released);
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    std::uint8_t* target = image_.bytes.data() + visible.y * image_.bytesPerRow + visible.x * 4;
    forEachBandLocked(
        visible.height, visible.width, [&](NSUInteger firstRow, NSUInteger rowCount, unsigned worker) {
            filter.filterRows(source, bytesPerRow, firstRow, rowCount, target + firstRow * image_.bytesPerRow,
                              image_.bytesPerRow, scratch.data() + worker * scratchValues);
        });
    if (backend_) {
        backendDidChangeLocked(visible);
    }
}

bool NSWindow::compositeUnscaled(NSUInteger width, NSUInteger height, NSRect rect, const PixelCopier& copy) {
    if (width == 0 || height == 0 || !copy) {
        return false;
    }
    const Geometry current = geometry();
    std::shared_ptr<void> released;
    std::lock_guard lock(imageLock_);
    catchUpImageLocked(released);
    Placement placement;
    if (!placeLocked(rect, current, placement)) {
        // Nothing of it would show, scaled or not.
        return true;
    }
    if (placement.width != double(width) || placement.height != double(height)) {
        return false;
    }
    settleShownLocked(released);
    lastPresentation_ = LastPresentation{};
    const NSWindowImageRect& visible = placement.visible;
    auto sourceX = NSUInteger(double(visible.x) - placement.originX);
    auto sourceY = NSUInteger(double(visible.y) - placement.originY);
    if (copyUnscaledLocked(copy, sourceX, sourceY, visible) && backend_) {
        backendDidChangeLocked(visible);
    }
    return true;
}

bool NSWindow::showUnscaled(NSUInteger width, NSUInteger height, NSRect rect, PixelCopier copy,
                            std::shared_ptr<void> keep, const std::shared_ptr<MTLTexture>& texture) {
    return showUnscaled(width, height, rect, std::move(copy), std::move(keep), texture, Presentation{});
}

bool NSWindow::showUnscaled(NSUInteger width, NSUInteger height, NSRect rect, PixelCopier copy,
                            std::shared_ptr<void> keep, const std::shared_ptr<MTLTexture>& texture,
                            const Presentation& presentation) {
    if (width == 0 || height == 0 || !copy) {
        return false;
    }
    const Geometry current = geometry();
    // Declared before the lock, so that what is let go of goes after it.
    std::shared_ptr<void> released;
    std::shared_ptr<void> shownBefore; // what the backend showed of a source before
    std::lock_guard lock(imageLock_);
    catchUpImageLocked(released);
    Placement placement;
    if (!placeLocked(rect, current, placement)) {
        // Not shown: the next frame of this source cannot build on it.
        lastPresentation_ = LastPresentation{};
        return true;
    }
    if (placement.width != double(width) || placement.height != double(height)) {
        return false;
    }
    const NSWindowImageRect& visible = placement.visible;
    auto sourceX = NSUInteger(double(visible.x) - placement.originX);
    auto sourceY = NSUInteger(double(visible.y) - placement.originY);
    const LastPresentation earlier = lastPresentation_;
    lastPresentation_ =
        LastPresentation{presentation.source, presentation.sequence, sourceX, sourceY, visible};
    if (!presentation.source) {
        lastPresentation_ = LastPresentation{};
    }
    const bool wholeImage = visible.x == 0 && visible.y == 0 && visible.width == image_.width &&
                            visible.height == image_.height && width == image_.width &&
                            height == image_.height;
    // This frame differs from the one shown last only where it says: the same source's frame before,
    // at the same place, with nothing composited or resized in between.
    const bool follows =
        presentation.source && !presentation.changed.empty() && earlier.source == presentation.source &&
        earlier.sequence + 1 == presentation.sequence && earlier.sourceX == sourceX &&
        earlier.sourceY == sourceY && earlier.visible.x == visible.x && earlier.visible.y == visible.y &&
        earlier.visible.width == visible.width && earlier.visible.height == visible.height;
    const bool shownByBackend =
        backend_ && texture && wholeImage &&
        backend_->windowShowsTexture(texture, follows ? &presentation.changed : nullptr);
    const bool tellBackend = backend_ && !shownByBackend;
    shownBefore = std::move(backendKeep_);
    if (tellBackend || presentation.copyAtOnce) {
        // A backend shows the image's bytes, so they must be there now; so must a source's that
        // may not last.
        settleShownLocked(released);
        if (shownByBackend) {
            // The backend may show the texture again (an expose): it stays as it is until then.
            backendKeep_ = std::move(keep);
        }
        if (!follows) {
            if (copyUnscaledLocked(copy, sourceX, sourceY, visible)) {
                if (tellBackend) {
                    backendDidChangeLocked(visible);
                }
            } else {
                lastPresentation_ = LastPresentation{};
            }
            return true;
        }
        // The image holds the frame before this one: only what changed is copied, and only that
        // reaches the backend.
        for (const NSWindowImageRect& changed : presentation.changed) {
            const NSUInteger x0 = std::max(changed.x, sourceX);
            const NSUInteger y0 = std::max(changed.y, sourceY);
            const NSUInteger x1 =
                std::min(changed.x + std::min(changed.width, width), sourceX + visible.width);
            const NSUInteger y1 =
                std::min(changed.y + std::min(changed.height, height), sourceY + visible.height);
            if (x0 >= x1 || y0 >= y1) {
                continue;
            }
            const NSWindowImageRect part{visible.x + (x0 - sourceX), visible.y + (y0 - sourceY), x1 - x0,
                                         y1 - y0};
            if (copyUnscaledLocked(copy, x0, y0, part)) {
                if (tellBackend) {
                    backendDidChangeLocked(part);
                }
            } else {
                lastPresentation_ = LastPresentation{};
            }
        }
        return true;
    }
    if (shown_) {
        const NSWindowImageRect& shownBefore = shown_->visible;
        bool covered = visible.x <= shownBefore.x && visible.y <= shownBefore.y &&
                       shownBefore.x + shownBefore.width <= visible.x + visible.width &&
                       shownBefore.y + shownBefore.height <= visible.y + visible.height;
        if (covered) {
            // Nothing of the earlier source would show: it is let go of without a copy.
            released = std::move(shown_->keep);
            shown_.reset();
        } else {
            settleShownLocked(released);
        }
    }
    shown_.emplace(Shown{std::move(copy), std::move(keep), sourceX, sourceY, visible});
    return true;
}

bool NSWindow::copyUnscaledLocked(const PixelCopier& copy, NSUInteger sourceX, NSUInteger sourceY,
                                  const NSWindowImageRect& visible) const {
    std::uint8_t* target = image_.bytes.data() + visible.y * image_.bytesPerRow + visible.x * 4;
    // Bands that could not be copied leave their rows as they were; the copy counts if any band
    // reached the image.
    std::atomic<bool> copied{false};
    forEachBandLocked(visible.height, visible.width, [&](NSUInteger firstRow, NSUInteger rowCount, unsigned) {
        if (copy(sourceX, sourceY + firstRow, visible.width, rowCount, target + firstRow * image_.bytesPerRow,
                 image_.bytesPerRow)) {
            copied.store(true, std::memory_order_relaxed);
        }
    });
    return copied.load(std::memory_order_relaxed);
}

void NSWindow::settleShownLocked(std::shared_ptr<void>& released) const {
    if (!shown_) {
        return;
    }
    Shown shown = std::move(*shown_);
    shown_.reset();
    if (copyUnscaledLocked(shown.copy, shown.sourceX, shown.sourceY, shown.visible) && backend_) {
        // A backend that showed the source itself has the image's bytes again.
        backendDidChangeLocked(shown.visible);
    }
    released = std::move(shown.keep);
}

unsigned NSWindow::bandWorkersLocked(NSUInteger rows, NSUInteger rowPixels) const {
    const NSUInteger bands = (rows + kCompositeBandRows - 1) / kCompositeBandRows;
    if (bands < 2 || rows * rowPixels < kParallelCompositePixels) {
        return 1;
    }
    if (!compositePool_) {
        unsigned threads = std::clamp(NSWorkerPool::defaultWorkerCount(), 1u, kMaxCompositeThreads);
        try {
            compositePool_ = std::make_unique<NSWorkerPool>(threads);
        } catch (const std::bad_alloc&) {
            // The bands give the same bytes on this thread alone; the next composite tries again.
            return 1;
        }
    }
    return compositePool_->workerCount();
}

void NSWindow::forEachBandLocked(
    NSUInteger rows, NSUInteger rowPixels,
    const std::function<void(NSUInteger firstRow, NSUInteger rowCount, unsigned worker)>& band) const {
    if (bandWorkersLocked(rows, rowPixels) < 2) {
        band(0, rows, 0);
        return;
    }
    const NSUInteger bands = (rows + kCompositeBandRows - 1) / kCompositeBandRows;
    try {
        compositePool_->run(bands, [&](std::size_t task, unsigned worker) {
            const NSUInteger firstRow = NSUInteger(task) * kCompositeBandRows;
            band(firstRow, std::min(kCompositeBandRows, rows - firstRow), worker);
        });
    } catch (const std::bad_alloc&) {
        // The pool could not set the run up, before any band started: this thread does them all.
        band(0, rows, 0);
    }
}

std::shared_ptr<NSObject> NSWindow::valueForKey(const std::string& key) const {
    if (key == kBackingScaleFactorKey) {
        return NSNumber::numberWithDouble(backingScaleFactor());
    }
    if (key == "contentView") {
        return contentView();
    }
    return NSObject::valueForKey(key);
}
