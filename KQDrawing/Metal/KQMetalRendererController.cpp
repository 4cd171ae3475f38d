#include "KQDrawing/Metal/KQMetalRendererController.h"

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSGeometry.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Foundation/NSNumber.h"
#include "Platform/Foundation/NSRecycledMemory.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <new>
#include <typeinfo>
#include <vector>

namespace {

// Plain literals, so that a controller torn down during the program's exit still has them.
constexpr const char kScaleFactorKeyPath[] = "metalView.window.backingScaleFactor";
constexpr const char kSizeKey[] = "size";
constexpr const char kLastErrorKey[] = "lastError";

std::shared_ptr<NSError> refusal(std::string description) {
    return NSError::errorWithDomain(KQDrawingErrorDomain, KQDrawingErrorRefused, std::move(description));
}

// The views of controllers that have gone. Each stays in its hosting view, showing the last frame,
// until a new controller places its own view there; only then is it taken out. Held weakly: a view the
// host let go of meanwhile simply drops out.
class EndedViews {
public:
    void add(const std::shared_ptr<MTKView>& view) {
        std::lock_guard guard(mutex_);
        // A host that never reuses a hosting view would otherwise keep one dead entry per session.
        std::erase_if(views_, [](const std::weak_ptr<MTKView>& weak) { return weak.expired(); });
        views_.push_back(view);
    }
    // The ended views inside this hosting view, no longer listed.
    std::vector<std::shared_ptr<MTKView>> takeFrom(const std::shared_ptr<NSView>& hostingView) {
        std::vector<std::shared_ptr<MTKView>> taken;
        std::lock_guard guard(mutex_);
        std::erase_if(views_, [&](const std::weak_ptr<MTKView>& weak) {
            auto view = weak.lock();
            if (!view) {
                return true;
            }
            if (view->superview() != hostingView) {
                return false;
            }
            taken.push_back(std::move(view));
            return true;
        });
        return taken;
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<MTKView>> views_;
};

// Never destroyed, so that a controller torn down during the program's exit still finds it.
EndedViews& endedViews() {
    static auto* views = new EndedViews();
    return *views;
}

} // namespace

std::shared_ptr<KQMetalRendererController> KQMetalRendererController::create(
    const std::shared_ptr<NSView>& delegate,
    const std::shared_ptr<KQMetalImageBufferProcessing>& imageBufferProcessor,
    std::function<void()> redrawCallback, std::function<bool()> lockBufferCallback,
    std::function<void()> unlockBufferCallback,
    const std::shared_ptr<KQMetalCursorRendererFactory>& cursorRendererFactory) {
    std::shared_ptr<KQMetalRendererController> controller(new KQMetalRendererController());

    // Without a device the half-made controller goes away having kept nothing; its destructor sees no
    // device and so removes no observation either.
    auto device = MTLCreateSystemDefaultDevice();
    if (!device) {
        return nullptr;
    }
    controller->device_ = device;
    controller->delegate_ = delegate;
    controller->redrawCallback_ = std::move(redrawCallback);
    controller->lockBufferCallback_ = std::move(lockBufferCallback);
    controller->unlockBufferCallback_ = std::move(unlockBufferCallback);
    controller->imageBufferProcessor_ = imageBufferProcessor;

    controller->commandQueue_ = device->newCommandQueue();

    // A missing or unloadable library is not examined here: the pipelines made from it find no
    // functions, and that is reported where their states are made.
    std::shared_ptr<MTLLibrary> library;
    if (auto bundle = NSBundle::bundleForClass(typeid(KQMetalRendererController))) {
        if (auto path = bundle->pathForResource("default", "metallib")) {
            library = device->newLibraryWithFile(*path, nullptr);
        }
    }

    auto renderPipelineFactory = KQRenderPipelineFactory::create(device, library);
    auto vertexBufferFactory = KQVertexBufferFactory::create(device);
    if (cursorRendererFactory) {
        controller->cursorRenderer_ = cursorRendererFactory->cursorRendererWithDevice(
            device, vertexBufferFactory, renderPipelineFactory);
    }
    controller->renderer_ = KQMetalRenderer::create(device, vertexBufferFactory, renderPipelineFactory);

    controller->addObserver(controller, kScaleFactorKeyPath,
                            NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld, nullptr);
    if (imageBufferProcessor) {
        imageBufferProcessor->addObserver(controller, kSizeKey, 0, nullptr);
    }
    return controller;
}

KQMetalRendererController::~KQMetalRendererController() {
    // Only a controller that finished construction registered its observations. The hosted view is
    // left where it is: it stays in the hosting view, and its weak link to us now reads null.
    if (device_) {
        if (imageBufferProcessor_) {
            imageBufferProcessor_->removeObserver(this, kSizeKey);
        }
        removeObserver(this, kScaleFactorKeyPath);
    }
    // The view will never draw again: it gives back its drawables, but for one a window still shows
    // without having copied it, and its device. A client that reconnects time after time would
    // otherwise keep a frame's worth of memory for every session it ever had.
    std::shared_ptr<MTKView> view;
    {
        std::lock_guard guard(viewFieldLock_);
        view = metalView_;
    }
    if (view) {
        view->releaseDrawables();
        view->setDevice(nullptr);
        endedViews().add(view);
    }
}

void KQMetalRendererController::setNeedsDisplayInRect(CGRect rect) {
    const auto keepAlive = shared_from_this();
    if (auto view = metalView()) {
        damage_.addViewRect(rect);
        view->setNeedsDisplayInRect(rect);
    }
}

void KQMetalRendererController::updateTextureInFrame(CGRect frame, const void* buffer, CGSize bufferSize,
                                                     NSUInteger bytesPerRow, NSUInteger bitsPerPixel) {
    // The host may let go of its last reference while this runs on another thread, even from inside
    // its own callbacks; the controller, its callbacks among it, lasts until the call returns.
    const auto keepAlive = shared_from_this();
    if (isDeviceLost()) {
        return;
    }
    std::shared_ptr<NSError> failure;
    // Running out of memory anywhere below is a refusal of this update, never the host's exception:
    // the frame texture is either whole or absent, and an absent one is remade from the whole buffer
    // by the next update.
    try {
        initializeMetal();
    } catch (const std::bad_alloc&) {
        noteFailure(refusal("cannot place the view: out of memory"));
        return;
    }
    if (!renderer_) {
        return;
    }
    const bool placed = metalView() != nullptr;
    const NSUInteger refusedBefore = refusalCount();

    // The render lock is taken only once the host has granted its buffer lock, and given back before
    // the host's unlock, so no host callback ever runs while a draw is kept waiting on us.
    // The callbacks capture two words, which a std::function keeps without allocating.
    struct Update {
        CGRect frame;
        bool holdsRenderLock = false;
    } update{frame};
    bool& holdsRenderLock = update.holdsRenderLock;
    auto lock = [this, &update] {
        if (!lockBufferCallback_ || !lockBufferCallback_()) {
            return false;
        }
        renderLock_.lock();
        update.holdsRenderLock = true;
        return true;
    };
    auto unlock = [this, &update] {
        if (update.holdsRenderLock) {
            damage_.addSourceRect(update.frame);
            // A frame of a new size (the first one among them) places the cursor the host handed over
            // earlier, at its last rectangle: servers send their cursor once, often before any pixels.
            if (cursorRenderer_) {
                cursorRenderer_->updateCursorPlacementForTextureSize(renderer_->textureSize());
            }
            update.holdsRenderLock = false;
            renderLock_.unlock();
        }
        if (unlockBufferCallback_) {
            unlockBufferCallback_();
        }
    };
    try {
        renderer_->updateTextureInFrame(frame, buffer, bufferSize, bytesPerRow, bitsPerPixel, lock, unlock);
        failure = refusalSince(refusedBefore, "the update was not taken");
    } catch (const std::bad_alloc&) {
        // A failure between the lock and the unlock still pairs them up.
        if (holdsRenderLock) {
            unlock();
        }
        failure = refusal("the update was not taken: out of memory");
    } catch (...) {
        if (holdsRenderLock) {
            unlock();
        }
        throw;
    }
    if (failure) {
        noteFailure(failure);
    }

    // An image-size change that came in from another thread between placing the view and the copy
    // took the view away; without a new one this update would not show until the next.
    if (placed && !metalView()) {
        initializeMetal();
    }
}

void KQMetalRendererController::updateCursorTextureForImage(const std::shared_ptr<NSImage>& image,
                                                            CGRect cursorFrame) {
    const auto keepAlive = shared_from_this();
    if (!cursorRenderer_ || isDeviceLost()) {
        return;
    }
    std::shared_ptr<NSError> failure;
    {
        std::lock_guard renderGuard(renderLock_);
        const NSUInteger refusedBefore = refusalCount();
        const CGSize textureSize = renderer_ ? renderer_->textureSize() : CGSizeZero;
        damage_.addCursorChange();
        try {
            cursorRenderer_->updateCursorTextureForImage(image, cursorFrame, textureSize);
            failure = refusalSince(refusedBefore, "the cursor was not taken");
            if (!failure && image && !cursorRenderer_->texture()) {
                failure = refusal("the cursor was not taken: its image could not be read as 8-bit RGBA "
                                  "(unreadable, or no memory to read it)");
            }
        } catch (const std::bad_alloc&) {
            // The renderer drops a cursor it could not finish, so none half made is drawn.
            cursorRenderer_->reset();
            failure = refusal("the cursor was not taken: out of memory");
        }
    }
    if (failure) {
        noteFailure(failure);
    }
}

void KQMetalRendererController::drawInMTKView(const std::shared_ptr<MTKView>& view) {
    std::shared_ptr<NSError> failure;
    {
        // Held up to the commit: the software device runs the passes at commit, reading the frame
        // texture that an update may otherwise be writing.
        std::lock_guard renderGuard(renderLock_);
        try {
            failure = drawLocked(view);
        } catch (const std::bad_alloc&) {
            failure = refusal("the frame was not drawn: out of memory");
        }
    }
    if (failure) {
        noteFailure(failure);
    }
}

std::shared_ptr<NSError> KQMetalRendererController::drawLocked(const std::shared_ptr<MTKView>& view) {
    if (damageUnknown_.exchange(false, std::memory_order_acq_rel)) {
        damage_.invalidate();
    }
    if (isDeviceLost() || !renderer_ || !renderer_->hasValidTexture()) {
        return nullptr;
    }
    const CGSize drawableSize = view ? view->drawableSize() : CGSizeZero;
    if (std::fabs(drawableSize.width) < DBL_EPSILON || std::fabs(drawableSize.height) < DBL_EPSILON) {
        return nullptr;
    }
    const NSUInteger refusedBefore = refusalCount();
    // The window shows what the commit presents; what it cannot show for want of memory it says.
    const auto shownIn = view->window();
    const NSUInteger windowRefusedBefore = shownIn ? shownIn->refusalCount() : 0;

    auto commandBuffer = commandQueue_ ? commandQueue_->commandBuffer() : nullptr;
    if (!commandBuffer) {
        return nullptr;
    }
    auto drawable = view->currentDrawable();
    if (!drawable) {
        commandBuffer->commit();
        // Null also while every drawable is still held, which is no failure: only a refused one is.
        return refusalSince(refusedBefore, "the frame was not drawn");
    }

    double backingScaleFactor = 0.0;
    if (auto hostedView = metalView()) {
        if (auto window = hostedView->window()) {
            backingScaleFactor = window->backingScaleFactor();
        }
    }

    auto target = drawable->texture();
    renderer_->prepareRenderPipelineForScaleFactor(backingScaleFactor);
    const NSUInteger width = target ? target->width() : 0;
    const NSUInteger height = target ? target->height() : 0;
    const KQMetalDamageAccumulator::FrameKey key{width, height, renderer_->renderPipeline().get(),
                                                 renderer_->textureGeneration()};
    const KQMetalDamage::Rect cursorRect =
        cursorRenderer_ ? cursorRenderer_->cursorRectForTargetSize(width, height) : KQMetalDamage::Rect{};
    const KQMetalDamageAccumulator::Frame frame = damage_.beginFrame(
        key, view->bounds(), cursorRect, drawable->age(), [&](const KQMetalDamage& source) {
            return renderer_->targetDamageForSourceDamage(source, width, height);
        });

    std::shared_ptr<NSError> failure;
    bool presented = false;
    if (renderer_->drawWithCommandBuffer(commandBuffer, target, backingScaleFactor, frame.source,
                                         frame.drawable)) {
        if (cursorRenderer_) {
            cursorRenderer_->drawWithCommandBuffer(commandBuffer, target, frame.drawable);
        }
        // A pass the device refused (an intermediate it had no memory for, say) leaves the drawable
        // without the whole picture; showing it would replace the last good frame with a worse one.
        failure = refusalSince(refusedBefore, "the frame was not shown");
        if (!failure) {
            // The window takes only what differs from the frame before, where it still shows that.
            if (!frame.frame.isWhole()) {
                // On the stack and into the drawable's own room: a steady frame allocates nothing here.
                std::array<MTLRegion, KQMetalDamage::maximumRects> regions;
                std::size_t count = 0;
                for (const MTLScissorRect& rect : frame.frame.scissorRectsForSize(width, height)) {
                    regions[count++] = MTLRegionMake2D(rect.x, rect.y, rect.width, rect.height);
                }
                if (count == 0) {
                    regions[count++] = MTLRegionMake2D(0, 0, 0, 0); // nothing differs
                }
                drawable->setPresentRegions(std::span<const MTLRegion>(regions.data(), count));
            }
            commandBuffer->presentDrawable(drawable);
            presented = true;
        }
    }
    // A device that runs the passes inside commit has completed the buffer when commit returns; one
    // that submits them to a GPU completes it later, and its handler then says what went wrong.
    struct Outcome {
        std::mutex mutex;
        bool returned = false;
        bool failedInCommit = false;
    };
    auto outcome = std::allocate_shared<Outcome>(NSRecycledAllocator<Outcome>());
    std::weak_ptr<KQMetalRendererController> weak =
        std::static_pointer_cast<KQMetalRendererController>(shared_from_this());
    commandBuffer->addCompletedHandler([weak, outcome](const std::shared_ptr<MTLCommandBuffer>& completed) {
        if (!completed || completed->status() != MTLCommandBufferStatusError) {
            return;
        }
        {
            std::lock_guard guard(outcome->mutex);
            if (!outcome->returned || outcome->failedInCommit) {
                return; // the committing thread says it
            }
        }
        if (auto self = weak.lock()) {
            self->damageUnknown_.store(true, std::memory_order_release);
            if (auto failure = self->failureOfCommandBuffer(*completed)) {
                self->noteFailure(failure);
            }
        }
    });
    commandBuffer->commit();
    // Kept until the next frame's, so that its handler is handed it when it completes later.
    lastCommandBuffer_ = commandBuffer;
    bool failedInCommit = false;
    {
        std::lock_guard guard(outcome->mutex);
        outcome->returned = true;
        failedInCommit = outcome->failedInCommit = commandBuffer->status() == MTLCommandBufferStatusError;
    }
    if (failedInCommit) {
        // What the drawable and the intermediates hold is not known now: the next frame draws all.
        damage_.invalidate();
        return failureOfCommandBuffer(*commandBuffer);
    }
    if (!failure && shownIn && shownIn->refusalCount() != windowRefusedBefore && device_ &&
        device_->isLost()) {
        // The window's copy of the frame found the device lost before the buffer's completion did.
        damage_.invalidate();
        return deviceLost(shownIn->lastRefusalReason());
    }
    if (!failure && shownIn && shownIn->refusalCount() != windowRefusedBefore) {
        failure = refusal("the frame was not shown as drawn: " + shownIn->lastRefusalReason());
        presented = false; // the window may lack part of it: the next frame is whole
    }
    if (presented) {
        damage_.framePresented(frame.frame);
    } else {
        damage_.invalidate();
    }
    return failure;
}

std::shared_ptr<NSError>
KQMetalRendererController::failureOfCommandBuffer(const MTLCommandBuffer& commandBuffer) {
    const auto error = commandBuffer.error();
    const std::string why = error ? error->localizedDescription() : "the command buffer failed";
    if (device_ && device_->isLost()) {
        return deviceLost(why);
    }
    return refusal("the frame was not shown: " + why);
}

std::shared_ptr<NSError> KQMetalRendererController::deviceLost(const std::string& why) {
    bool wasLost = false;
    if (deviceLost_.compare_exchange_strong(wasLost, true, std::memory_order_acq_rel)) {
        return NSError::errorWithDomain(
            KQDrawingErrorDomain, KQDrawingErrorDeviceLost,
            "the GPU device was lost (" + why +
                "): this controller draws nothing more and the window keeps its last picture; "
                "make a new controller to go on");
    }
    return nullptr; // said once already
}

NSUInteger KQMetalRendererController::refusalCount() const {
    return device_ ? device_->counters().refusedCalls : 0;
}

std::shared_ptr<NSError> KQMetalRendererController::refusalSince(NSUInteger before, const char* what) const {
    if (refusalCount() == before) {
        return nullptr;
    }
    return refusal(std::string(what) + ": " + device_->lastRefusalReason());
}

std::shared_ptr<NSError> KQMetalRendererController::lastError() const {
    std::lock_guard guard(errorLock_);
    return lastError_;
}

void KQMetalRendererController::noteFailure(const std::shared_ptr<NSError>& error) {
    {
        std::lock_guard guard(errorLock_);
        // A lost device is the last word: later refusals follow from it.
        if (lastError_ && lastError_->code() == KQDrawingErrorDeviceLost) {
            return;
        }
    }
    willChangeValueForKey(kLastErrorKey);
    {
        std::lock_guard guard(errorLock_);
        lastError_ = error;
    }
    didChangeValueForKey(kLastErrorKey);
}

void KQMetalRendererController::mtkView(const std::shared_ptr<MTKView>& view,
                                        CGSize /*drawableSizeWillChange*/) {
    // The next draw reads the drawable's size itself; all that is needed here is a draw of everything.
    if (view) {
        view->setNeedsDisplayInRect(view->bounds());
    }
}

std::shared_ptr<MTKView> KQMetalRendererController::metalView() const {
    std::lock_guard guard(viewFieldLock_);
    return metalView_;
}

void KQMetalRendererController::setMetalView(std::shared_ptr<MTKView> metalView) {
    willChangeValueForKey("metalView");
    {
        std::lock_guard guard(viewFieldLock_);
        metalView_.swap(metalView);
    }
    didChangeValueForKey("metalView");
    // `metalView` now holds the earlier view, released here, after the notices and outside the lock.
}

std::shared_ptr<MTKView> KQMetalRendererController::createMetalViewWithBounds(CGRect bounds) {
    auto view = MTKView::create(NSIntegralRect(bounds), device_);
    if (!view) {
        return nullptr;
    }
    view->setDelegate(std::static_pointer_cast<KQMetalRendererController>(shared_from_this()));
    view->setColorPixelFormat(MTLPixelFormatBGRA8Unorm);
    view->setClearColor(MTLClearColorMake(1.0, 1.0, 1.0, 1.0));
    view->setEnableSetNeedsDisplay(true);
    view->setPaused(true);
    view->setFramebufferOnly(false);
    view->setAutoResizeDrawable(true);
    return view;
}

void KQMetalRendererController::initializeMetal() {
    std::lock_guard guard(lock_);
    auto view = metalView();
    auto hostingView = delegate();

    if (view && hostingView) {
        auto superview = view->superview();
        if (superview && superview->isEqualTo(hostingView)) {
            // Runs on every frame update: when nothing moved, it only reads and compares.
            const NSRect wantedFrame = NSIntegralRect(hostingView->bounds());
            if (!NSEqualRects(wantedFrame, view->frame())) {
                view->setFrame(wantedFrame);
            }
            return;
        }
    }
    if (!hostingView) {
        return;
    }

    // A view that has left the hosting view is replaced, and the earlier one left as it is.
    setMetalView(createMetalViewWithBounds(hostingView->bounds()));
    if (auto stored = metalView()) {
        hostingView->addSubview(stored);
        // The new session takes the place of the ones that ended here. Their last frame stays in the
        // window until this view draws over it.
        for (const auto& ended : endedViews().takeFrom(hostingView)) {
            ended->removeFromSuperview();
        }
    }
}

void KQMetalRendererController::reinitializeView() {
    std::lock_guard guard(lock_);
    if (auto view = metalView()) {
        view->removeFromSuperview();
        view->setDelegate(nullptr);
    }
    setMetalView(nullptr);

    // The cursor stays: it is placed again in the next frame of whatever size that frame has.
    std::lock_guard renderGuard(renderLock_);
    if (renderer_) {
        renderer_->reset();
    }
}

std::shared_ptr<NSObject> KQMetalRendererController::valueForKey(const std::string& key) const {
    if (key == "metalView") {
        return metalView();
    }
    if (key == kLastErrorKey) {
        return lastError();
    }
    return KQMetalRendering::valueForKey(key);
}

void KQMetalRendererController::observeValueForKeyPath(const std::string& keyPath,
                                                       const std::shared_ptr<NSObject>& /*object*/,
                                                       const NSKeyValueChange& change, void* /*context*/) {
    if (keyPath == kScaleFactorKeyPath) {
        // Redraw when a factor appears or changes; a view leaving its window leaves nothing to redraw.
        const auto& newValue = change.keyValueChangeNew();
        if (!newValue) {
            return;
        }
        auto oldNumber = std::dynamic_pointer_cast<NSNumber>(change.keyValueChangeOld());
        auto newNumber = std::dynamic_pointer_cast<NSNumber>(newValue);
        if (oldNumber && oldNumber->isEqualToNumber(newNumber)) {
            return;
        }
        callRedraw();
    } else if (keyPath == kSizeKey) {
        reinitializeView();
    }
}

void KQMetalRendererController::callRedraw() const {
    if (redrawCallback_) {
        redrawCallback_();
    }
}
