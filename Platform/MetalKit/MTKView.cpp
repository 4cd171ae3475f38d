#include "Platform/MetalKit/MTKView.h"

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Foundation/NSRecycledMemory.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "Platform/MetalKit/MTKViewDelegate.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Above this a drawable extent could not be converted to whole pixels; devices refuse far less.
constexpr double kLargestConvertibleExtent = 9.0e15;

// Alpha 255 over width x height pixels, rows bytesPerRow apart: what an opaque layer shows. It runs
// on rows just copied, while they are still in cache, where its stores are what it costs: 32 bytes a
// store where the processor has AVX2, 16 elsewhere.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void makeOpaqueWide(void* pixels, NSUInteger width, NSUInteger height,
                                                    NSUInteger bytesPerRow) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (NSUInteger y = 0; y < height; ++y) {
        auto* row = static_cast<std::uint8_t*>(pixels) + y * bytesPerRow;
        NSUInteger x = 0;
        for (; x + 8 <= width; x += 8) {
            auto* p = reinterpret_cast<__m256i*>(row + 4 * x);
            _mm256_storeu_si256(p, _mm256_or_si256(_mm256_loadu_si256(p), alpha));
        }
        for (; x < width; ++x) {
            row[4 * x + 3] = 0xFF;
        }
    }
    _mm256_zeroupper();
}

bool hasWideStores() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool kWideStores = hasWideStores();
#endif

void makeOpaque(void* pixels, NSUInteger width, NSUInteger height, NSUInteger bytesPerRow) {
#if defined(__x86_64__)
    if (kWideStores) {
        makeOpaqueWide(pixels, width, height, bytesPerRow);
        return;
    }
#endif
    for (NSUInteger y = 0; y < height; ++y) {
        auto* row = static_cast<std::uint8_t*>(pixels) + y * bytesPerRow;
        NSUInteger x = 0;
#if defined(__SSE2__)
        const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        for (; x + 4 <= width; x += 4) {
            auto* p = reinterpret_cast<__m128i*>(row + 4 * x);
            _mm_storeu_si128(p, _mm_or_si128(_mm_loadu_si128(p), alpha));
        }
#endif
        for (; x < width; ++x) {
            row[4 * x + 3] = 0xFF;
        }
    }
}

} // namespace

struct MTKView::DrawablePool {
    // What a window copies a presented drawable's pixels from, one for each drawable, made with it:
    // the copier handed to the window is then a single pointer, which std::function holds without
    // an allocation. A window that shows the drawable keeps it alive through its keep.
    struct CopySource {
        std::shared_ptr<MTLTexture> texture;
        bool opaque = false;
        // Set by a copy the device refused, for a window copying at once to say so.
        std::atomic<bool> refused{false};
    };

    struct Slot {
        std::shared_ptr<CAMetalDrawable> drawable;
        std::shared_ptr<CopySource> source;
        bool handedOut = false;
        // The pool's present count when the drawable was last presented; 0 while what it holds was
        // never presented.
        NSUInteger presentedAt = 0;
        // Windows showing the drawable's pixels without having copied them: until they let go it is
        // not handed out again, so that nothing renders over what they show.
        unsigned shown = 0;

        bool isFree() const { return !handedOut && shown == 0; }
    };

    // The reference a renderer gets: when its last copy goes, the drawable is free again. Release
    // goes through the pool's lock, so whoever takes the drawable next sees everything done with it.
    static std::shared_ptr<CAMetalDrawable> handOut(const std::shared_ptr<DrawablePool>& pool, Slot& slot) {
        slot.handedOut = true;
        slot.drawable->setAge(slot.presentedAt == 0 ? 0 : pool->presents - slot.presentedAt + 1);
        slot.drawable->clearPresentRegions();
        // Whatever it holds now is about to be drawn over; until it is presented again, nothing is known.
        slot.presentedAt = 0;
        CAMetalDrawable* raw = slot.drawable.get();
        // The reference's own record comes from recycled memory: a drawable is handed out every frame.
        return std::shared_ptr<CAMetalDrawable>(
            raw,
            [pool, owner = slot.drawable](CAMetalDrawable*) {
                std::lock_guard lock(pool->mutex);
                for (auto& s : pool->slots) {
                    if (s.drawable == owner) {
                        s.handedOut = false;
                    }
                }
            },
            NSRecycledAllocator<char>());
    }

    // A keep for a window showing the drawable: while it lasts the drawable stays out of the pool.
    // Null when the pool no longer has the drawable (a resize, a new device or a release of the
    // drawables took it out): nothing could then keep it from being rendered into, so the caller
    // copies it at once.
    static std::shared_ptr<void> show(const std::shared_ptr<DrawablePool>& pool,
                                      const CAMetalDrawable& drawable, std::shared_ptr<CopySource>& source) {
        std::lock_guard lock(pool->mutex);
        for (auto& slot : pool->slots) {
            if (slot.drawable.get() != &drawable) {
                continue;
            }
            ++slot.shown;
            source = slot.source;
            return std::shared_ptr<void>(
                slot.drawable.get(),
                [pool, owner = slot.drawable, kept = slot.source](void*) {
                    std::lock_guard lock(pool->mutex);
                    for (auto& s : pool->slots) {
                        if (s.drawable == owner && s.shown > 0) {
                            --s.shown;
                        }
                    }
                },
                NSRecycledAllocator<char>());
        }
        return nullptr;
    }

    // A drawable was presented: it now holds the newest frame. Answers the present's number.
    static NSUInteger presented(const std::shared_ptr<DrawablePool>& pool, const CAMetalDrawable& drawable) {
        std::lock_guard lock(pool->mutex);
        ++pool->presents;
        for (auto& slot : pool->slots) {
            if (slot.drawable.get() == &drawable) {
                slot.presentedAt = pool->presents;
            }
        }
        return pool->presents;
    }

    std::mutex mutex;
    std::vector<Slot> slots;
    NSUInteger presents = 0;
};

MTKView::MTKView(NSRect frame, std::shared_ptr<MTLDevice> device)
    : NSView(frame), device_(std::move(device)), colorPixelFormat_(MTLPixelFormatBGRA8Unorm),
      clearColor_(MTLClearColorMake(0.0, 0.0, 0.0, 1.0)), pool_(std::make_shared<DrawablePool>()) {}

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
    // Let go of after the locks: the last reference to a drawable takes the pool's lock.
    std::shared_ptr<CAMetalDrawable> released;
    std::lock_guard lock(stateLock_);
    if (device_ != device) {
        device_ = std::move(device);
        released = std::move(currentDrawable_);
        std::lock_guard poolLock(pool_->mutex);
        pool_->slots.clear();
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

bool MTKView::opaque() const {
    std::lock_guard lock(stateLock_);
    return opaque_;
}

void MTKView::setOpaque(bool opaque) {
    std::lock_guard lock(stateLock_);
    opaque_ = opaque;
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
    std::shared_ptr<CAMetalDrawable> released;
    std::lock_guard lock(stateLock_);
    drawableSize_ = size;
    released = std::move(currentDrawable_);
}

void MTKView::updateDrawableSize() {
    if (!autoResizeDrawable()) {
        return;
    }
    CGSize size = CGSizeZero;
    if (auto viewWindow = window()) {
        // Measured where it is shown, as the window places it: a view whose bounds an ancestor scales
        // gets a drawable of the pixels it covers, not of its own coordinates, and a view whose size
        // in pixels lands on a half pixel gets the whole pixels the window gives it.
        size = viewWindow->pixelSizeForRect(convertRect(bounds(), nullptr));
    }
    changeDrawableSize(size);
}

std::shared_ptr<CAMetalDrawable> MTKView::currentDrawable() {
    bool onlyShownLeft = false;
    if (auto drawable = takeDrawable(onlyShownLeft)) {
        return drawable;
    }
    if (!onlyShownLeft) {
        return nullptr;
    }
    // The window lets go of what it shows once it has its own copy. It is asked with none of the
    // view's locks held, so that no order between those and the window's arises.
    if (auto viewWindow = window()) {
        viewWindow->copyInShownPixels();
    }
    return takeDrawable(onlyShownLeft);
}

std::shared_ptr<CAMetalDrawable> MTKView::takeDrawable(bool& onlyShownLeft) {
    onlyShownLeft = false;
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
    std::lock_guard poolLock(pool_->mutex);
    auto& slots = pool_->slots;
    // Drawables of an earlier size or format are no longer handed out; holders keep theirs.
    std::erase_if(slots, [&](const DrawablePool::Slot& slot) {
        const auto& texture = slot.drawable->texture();
        return texture->width() != pixelWidth || texture->height() != pixelHeight ||
               texture->pixelFormat() != colorPixelFormat_ || texture->usage() != usage;
    });
    for (auto& slot : slots) {
        if (slot.isFree()) {
            currentDrawable_ = DrawablePool::handOut(pool_, slot);
            return currentDrawable_;
        }
    }
    if (slots.size() >= maximumDrawableCount) {
        onlyShownLeft = std::any_of(slots.begin(), slots.end(), [](const DrawablePool::Slot& slot) {
            return !slot.handedOut && slot.shown > 0;
        });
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
    auto source = std::make_shared<DrawablePool::CopySource>();
    source->texture = drawable->texture();
    slots.push_back(DrawablePool::Slot{std::move(drawable), std::move(source)});
    currentDrawable_ = DrawablePool::handOut(pool_, slots.back());
    return currentDrawable_;
}

void MTKView::presentDrawable(const CAMetalDrawable& drawable) {
    const NSUInteger sequence = DrawablePool::presented(pool_, drawable);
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
    const bool shownOpaque = opaque();
    // The usual case, a drawable of the view's pixel size, goes straight from the texture to the image;
    // while the pool still has the drawable, the window may show it without copying it, and the pool
    // keeps it from the next frames until the window lets go.
    if (format == MTLPixelFormatBGRA8Unorm) {
        std::shared_ptr<DrawablePool::CopySource> kept;
        auto keep = DrawablePool::show(pool_, drawable, kept);
        // A drawable the pool no longer has is composited at once, so its source may live here.
        DrawablePool::CopySource local;
        DrawablePool::CopySource* source = kept ? kept.get() : &local;
        if (!kept) {
            local.texture = texture;
        }
        source->opaque = shownOpaque;
        source->refused.store(false, std::memory_order_relaxed);
        auto copier = [source](NSUInteger x, NSUInteger y, NSUInteger w, NSUInteger h, void* target,
                               NSUInteger bytesPerRow) {
            if (!source->texture->getBytes(target, bytesPerRow, MTLRegionMake2D(x, y, w, h), 0)) {
                source->refused.store(true, std::memory_order_relaxed);
                return false;
            }
            if (source->opaque) {
                makeOpaque(target, w, h, bytesPerRow);
            }
            return true;
        };
        // Where this frame differs from the one presented before, for a window that still shows that;
        // in the room the last present used.
        NSWindow::Presentation presentation{this, sequence, {}, false};
        {
            std::lock_guard lock(presentLock_);
            presentation.changed = std::move(changedRoom_);
        }
        presentation.changed.clear();
        // A texture a lost device would take with it is copied while the device still runs, so
        // that the window keeps the last frame shown whatever happens next.
        presentation.copyAtOnce = texture->device() && !texture->device()->texturesOutliveLoss();
        for (const MTLRegion& region : drawable.presentRegions()) {
            if (region.origin.x >= width || region.origin.y >= height) {
                continue;
            }
            presentation.changed.push_back(NSWindowImageRect{
                region.origin.x, region.origin.y, std::min(region.size.width, width - region.origin.x),
                std::min(region.size.height, height - region.origin.y)});
        }
        if (!drawable.presentRegions().empty() && presentation.changed.empty()) {
            // Nothing differs: an empty rectangle still says so, where no rectangles would mean all.
            presentation.changed.push_back(NSWindowImageRect{});
        }
        bool shown = false;
        if (keep) {
            shown = viewWindow->showUnscaled(width, height, place, copier, std::move(keep), texture,
                                             presentation);
        } else {
            shown = viewWindow->compositeUnscaled(width, height, place, copier);
        }
        {
            std::lock_guard lock(presentLock_);
            changedRoom_ = std::move(presentation.changed);
        }
        const bool refused = source->refused.load(std::memory_order_relaxed);
        if (refused) {
            // What the window read of the frame is all the frame it got: whoever presented hears why.
            try {
                viewWindow->noteRefusal("the frame could not be copied into the window: " +
                                        texture->device()->lastRefusalReason() +
                                        "; the window keeps what it could not copy as it was");
            } catch (const std::bad_alloc&) {
                viewWindow->noteRefusal({});
            }
        }
        if (shown) {
            return;
        }
    }
    std::lock_guard lock(presentLock_);
    auto& pixels = presentBuffer_;
    try {
        if (pixels.size() != width * height * 4) {
            NSWillAllocate(width * height * 4);
        }
        pixels.resize(width * height * 4);
    } catch (const std::bad_alloc&) {
        // This frame is not shown; the window keeps the last one, and the next frame tries again.
        std::vector<std::uint8_t>().swap(pixels);
        try {
            viewWindow->noteRefusal("no memory for a " + std::to_string(width * height * 4) +
                                    "-byte copy of the " + std::to_string(width) + "x" +
                                    std::to_string(height) + " drawable; the window keeps its last picture");
        } catch (const std::bad_alloc&) {
            viewWindow->noteRefusal({});
        }
        return;
    }
    if (!texture->getBytes(pixels.data(), width * 4, MTLRegionMake2D(0, 0, width, height), 0)) {
        return;
    }
    if (format == MTLPixelFormatRGBA8Unorm) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            std::swap(pixels[i], pixels[i + 2]);
        }
    }
    if (shownOpaque) {
        makeOpaque(pixels.data(), width, height, width * 4);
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
    std::shared_ptr<CAMetalDrawable> released;
    std::lock_guard lock(stateLock_);
    released = std::move(currentDrawable_);
}

void MTKView::releaseDrawables() {
    {
        std::lock_guard lock(presentLock_);
        std::vector<std::uint8_t>().swap(presentBuffer_);
    }
    std::shared_ptr<CAMetalDrawable> released;
    std::lock_guard lock(stateLock_);
    released = std::move(currentDrawable_);
    std::lock_guard poolLock(pool_->mutex);
    pool_->slots.clear();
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

void MTKView::viewDidChangePlaceInWindow() {
    updateDrawableSize();
}
