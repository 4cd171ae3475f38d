#include "Platform/MetalKit/MTKView.h"

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/MetalKit/MTKViewDelegate.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <algorithm>
#include <utility>

namespace {

// Above this a drawable extent could not be converted to whole pixels; devices refuse far less.
constexpr double kLargestConvertibleExtent = 9.0e15;

} // namespace

MTKView::MTKView(NSRect frame, std::shared_ptr<MTLDevice> device)
    : NSView(frame), device_(std::move(device)), colorPixelFormat_(MTLPixelFormatBGRA8Unorm),
      clearColor_(MTLClearColorMake(0.0, 0.0, 0.0, 1.0)) {}

MTKView::~MTKView() = default;

std::shared_ptr<MTKView> MTKView::create(NSRect frame, std::shared_ptr<MTLDevice> device) {
    return std::make_shared<MTKView>(frame, std::move(device));
}

std::shared_ptr<MTKView> MTKView::sharedMTKView() {
    return std::static_pointer_cast<MTKView>(weak_from_this().lock());
}

std::shared_ptr<MTLDevice> MTKView::device() const {
    std::lock_guard lock(stateLock_);
    return device_;
}

void MTKView::setDevice(std::shared_ptr<MTLDevice> device) {
    std::lock_guard lock(stateLock_);
    if (device_ != device) {
        device_ = std::move(device);
        pool_.clear();
        currentDrawable_.reset();
    }
}

std::shared_ptr<MTKViewDelegate> MTKView::delegate() const {
    std::lock_guard lock(stateLock_);
    return delegate_.lock();
}

void MTKView::setDelegate(const std::shared_ptr<MTKViewDelegate>& delegate) {
    std::lock_guard lock(stateLock_);
    delegate_ = delegate;
}

NSUInteger MTKView::colorPixelFormat() const {
    std::lock_guard lock(stateLock_);
    return colorPixelFormat_;
}

void MTKView::setColorPixelFormat(NSUInteger pixelFormat) {
    std::lock_guard lock(stateLock_);
    colorPixelFormat_ = pixelFormat;
}

MTLClearColor MTKView::clearColor() const {
    std::lock_guard lock(stateLock_);
    return clearColor_;
}

void MTKView::setClearColor(MTLClearColor clearColor) {
    std::lock_guard lock(stateLock_);
    clearColor_ = clearColor;
}

bool MTKView::enableSetNeedsDisplay() const {
    std::lock_guard lock(stateLock_);
    return enableSetNeedsDisplay_;
}

void MTKView::setEnableSetNeedsDisplay(bool enable) {
    std::lock_guard lock(stateLock_);
    enableSetNeedsDisplay_ = enable;
}

bool MTKView::paused() const {
    std::lock_guard lock(stateLock_);
    return paused_;
}

void MTKView::setPaused(bool paused) {
    std::lock_guard lock(stateLock_);
    paused_ = paused;
}

bool MTKView::framebufferOnly() const {
    std::lock_guard lock(stateLock_);
    return framebufferOnly_;
}

void MTKView::setFramebufferOnly(bool framebufferOnly) {
    std::lock_guard lock(stateLock_);
    framebufferOnly_ = framebufferOnly;
}

bool MTKView::autoResizeDrawable() const {
    std::lock_guard lock(stateLock_);
    return autoResizeDrawable_;
}

void MTKView::setAutoResizeDrawable(bool autoResize) {
    {
        std::lock_guard lock(stateLock_);
        autoResizeDrawable_ = autoResize;
    }
    updateDrawableSize();
}

CGSize MTKView::drawableSize() const {
    std::lock_guard lock(stateLock_);
    return drawableSize_;
}

void MTKView::setDrawableSize(CGSize size) {
    changeDrawableSize(size);
}

void MTKView::changeDrawableSize(CGSize size) {
    std::shared_ptr<MTKViewDelegate> delegate;
    {
        std::lock_guard lock(stateLock_);
        if (CGSizeEqualToSize(drawableSize_, size)) {
            return;
        }
        delegate = delegate_.lock();
    }
    // Announced before the size changes, without the lock, so that the delegate may call back.
    if (auto self = sharedMTKView(); delegate && self) {
        delegate->mtkView(self, size);
    }
    std::lock_guard lock(stateLock_);
    drawableSize_ = size;
    currentDrawable_.reset();
}

void MTKView::updateDrawableSize() {
    if (!autoResizeDrawable()) {
        return;
    }
    NSRect viewBounds = bounds();
    CGSize size = CGSizeZero;
    if (auto viewWindow = window()) {
        CGFloat factor = viewWindow->backingScaleFactor();
        size = CGSizeMake(viewBounds.size.width * factor, viewBounds.size.height * factor);
    }
    changeDrawableSize(size);
}

std::shared_ptr<CAMetalDrawable> MTKView::currentDrawable() {
    std::lock_guard lock(stateLock_);
    if (currentDrawable_) {
        return currentDrawable_;
    }
    double width = drawableSize_.width;
    double height = drawableSize_.height;
    if (!device_ || !(width >= 1.0) || !(height >= 1.0) || !(width < kLargestConvertibleExtent) ||
        !(height < kLargestConvertibleExtent)) {
        return nullptr;
    }
    auto pixelWidth = NSUInteger(width);
    auto pixelHeight = NSUInteger(height);
    NSUInteger usage = NSUInteger(MTLTextureUsageRenderTarget) |
                       (framebufferOnly_ ? 0 : NSUInteger(MTLTextureUsageShaderRead));
    // Drawables of an earlier size or format are no longer handed out; holders keep theirs.
    std::erase_if(pool_, [&](const std::shared_ptr<CAMetalDrawable>& drawable) {
        const auto& texture = drawable->texture();
        return texture->width() != pixelWidth || texture->height() != pixelHeight ||
               texture->pixelFormat() != colorPixelFormat_ || texture->usage() != usage;
    });
    // The pool's own reference is the only one of a drawable nobody renders into or presents.
    for (const auto& drawable : pool_) {
        if (drawable.use_count() == 1) {
            currentDrawable_ = drawable;
            return drawable;
        }
    }
    if (pool_.size() >= maximumDrawableCount) {
        return nullptr;
    }
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(colorPixelFormat_, pixelWidth,
                                                                               pixelHeight, false);
    descriptor->setUsage(usage);
    auto texture = device_->newTextureWithDescriptor(descriptor);
    if (!texture) {
        return nullptr;
    }
    std::weak_ptr<MTKView> weakSelf = sharedMTKView();
    auto drawable =
        std::make_shared<CAMetalDrawable>(std::move(texture), [weakSelf](const CAMetalDrawable& shown) {
            if (auto view = weakSelf.lock()) {
                view->presentDrawable(shown);
            }
        });
    pool_.push_back(drawable);
    currentDrawable_ = drawable;
    return drawable;
}

void MTKView::presentDrawable(const CAMetalDrawable& drawable) {
    auto viewWindow = window();
    const auto& texture = drawable.texture();
    if (!viewWindow || !texture) {
        return;
    }
    NSUInteger format = texture->pixelFormat();
    if (format != MTLPixelFormatBGRA8Unorm && format != MTLPixelFormatRGBA8Unorm) {
        return;
    }
    NSUInteger width = texture->width();
    NSUInteger height = texture->height();
    NSRect place = convertRect(bounds(), nullptr);
    // The usual case, a drawable of the view's pixel size, goes straight from the texture to the image.
    if (format == MTLPixelFormatBGRA8Unorm &&
        viewWindow->compositeUnscaled(width, height, place,
                                      [&](NSUInteger x, NSUInteger y, NSUInteger w, NSUInteger h,
                                          void* target, NSUInteger bytesPerRow) {
                                          return texture->getBytes(target, bytesPerRow,
                                                                   MTLRegionMake2D(x, y, w, h), 0);
                                      })) {
        return;
    }
    std::lock_guard lock(presentLock_);
    auto& pixels = presentBuffer_;
    pixels.resize(width * height * 4);
    if (!texture->getBytes(pixels.data(), width * 4, MTLRegionMake2D(0, 0, width, height), 0)) {
        return;
    }
    if (format == MTLPixelFormatRGBA8Unorm) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            std::swap(pixels[i], pixels[i + 2]);
        }
    }
    viewWindow->compositeImage(pixels.data(), width, height, width * 4, place);
}

void MTKView::draw() {
    auto self = sharedMTKView();
    if (!self) {
        return;
    }
    std::lock_guard drawGuard(drawLock_);
    if (auto drawer = delegate()) {
        drawer->drawInMTKView(self);
    }
    std::lock_guard lock(stateLock_);
    currentDrawable_.reset();
}

void MTKView::releaseDrawables() {
    std::lock_guard lock(stateLock_);
    pool_.clear();
    currentDrawable_.reset();
}

void MTKView::setFrame(NSRect frame) {
    NSView::setFrame(frame);
    updateDrawableSize();
}

void MTKView::setBounds(NSRect bounds) {
    NSView::setBounds(bounds);
    updateDrawableSize();
}

void MTKView::setNeedsDisplayInRect(NSRect rect) {
    if (enableSetNeedsDisplay()) {
        NSView::setNeedsDisplayInRect(rect);
    }
}

bool MTKView::needsDisplay() const {
    return NSView::needsDisplay() || !paused();
}

void MTKView::drawRect(NSRect) {
    draw();
}

void MTKView::viewDidMoveToWindow() {
    updateDrawableSize();
}

void MTKView::viewDidChangeBackingProperties() {
    updateDrawableSize();
}
