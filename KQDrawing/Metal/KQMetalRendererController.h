#pragma once
// The renderer controller: what a host's KQMetalRendering really is. It owns the GPU device, the
// command queue, the frame renderer, the optional cursor renderer and the MetalKit view that it places
// inside the host's hosting view, and it is that view's draw delegate. Made only by
// KQMetalRendererControllerFactory; the host holds it, the view holds it weakly.
//
// Threads and locks. The host may call the KQMetalRendering operations from any thread while the
// display thread draws. Three locks keep them apart, always taken in this order:
//   - the controller's own recursive lock, held by initializeMetal and reinitializeView for their
//     whole run, so that making, placing and resizing the view never interleaves with dropping it;
//   - the render lock, around everything that reads or replaces the renderers' textures and
//     pipelines: a whole draw up to its commit, the copy of an update (taken only once the host's
//     buffer lock has been granted, and released before the host's unlock), a cursor update and the
//     renderers' resets. It is never held while a host callback runs, so a host that holds its
//     buffer lock while it calls in cannot deadlock against an update;
//   - the view-field lock, around the metalView field alone;
//   - the damage accumulator's own lock, around what changed since each drawable's frame, never
//     held while anything else is called.
// The host's buffer lock, when a size change or a redraw callback brings it in, sits after the
// controller's own lock and before the render lock. Key-value notices, and with them the redraw
// callback, arrive on the thread that made the change; the ones caused by initializeMetal or
// reinitializeView arrive with the controller's own lock held.

#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendering.h"
#include "KQDrawing/Metal/KQMetalDamageAccumulator.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/MetalKit/MTKViewDelegate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class KQMetalCursorRenderer;
class KQMetalCursorRendererFactory;
class KQMetalRenderer;
class MTLCommandBuffer;
class MTLCommandQueue;
class MTLDevice;

class KQMetalRendererController final : public KQMetalRendering, public MTKViewDelegate {
public:
    // Null when there is no GPU device; then nothing is kept and nothing is observed.
    static std::shared_ptr<KQMetalRendererController>
    create(const std::shared_ptr<NSView>& delegate,
           const std::shared_ptr<KQMetalImageBufferProcessing>& imageBufferProcessor,
           std::function<void()> redrawCallback, std::function<bool()> lockBufferCallback,
           std::function<void()> unlockBufferCallback,
           const std::shared_ptr<KQMetalCursorRendererFactory>& cursorRendererFactory);
    ~KQMetalRendererController() override;

    // KQMetalRendering.
    void setNeedsDisplayInRect(CGRect rect) override;
    void updateTextureInFrame(CGRect frame, const void* buffer, CGSize bufferSize, NSUInteger bytesPerRow,
                              NSUInteger bitsPerPixel) override;
    void updateCursorTextureForImage(const std::shared_ptr<NSImage>& image, CGRect cursorFrame) override;
    std::shared_ptr<NSError> lastError() const override;
    // Whether the device was lost; from then on the controller draws and copies nothing.
    bool isDeviceLost() const { return deviceLost_.load(std::memory_order_acquire); }

    // MTKViewDelegate: the frame loop, and the drawable's change of size.
    void drawInMTKView(const std::shared_ptr<MTKView>& view) override;
    void mtkView(const std::shared_ptr<MTKView>& view, CGSize drawableSizeWillChange) override;

    const std::function<bool()>& lockBufferCallback() const { return lockBufferCallback_; }
    const std::function<void()>& unlockBufferCallback() const { return unlockBufferCallback_; }
    const std::function<void()>& redrawCallback() const { return redrawCallback_; }
    const std::shared_ptr<KQMetalImageBufferProcessing>& imageBufferProcessor() const {
        return imageBufferProcessor_;
    }
    const std::shared_ptr<KQMetalCursorRenderer>& cursorRenderer() const { return cursorRenderer_; }
    const std::shared_ptr<KQMetalRenderer>& renderer() const { return renderer_; }
    const std::shared_ptr<MTLCommandQueue>& commandQueue() const { return commandQueue_; }
    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    // The hosting view, null once the host has let it go.
    std::shared_ptr<NSView> delegate() const { return delegate_.lock(); }

    // The hosted view; every change goes through the setter, which announces it to observers of
    // "metalView" and of paths through it.
    std::shared_ptr<MTKView> metalView() const;
    void setMetalView(std::shared_ptr<MTKView> metalView);

    // View hosting. Called by the controller itself; public so that tests can drive each step.
    std::shared_ptr<MTKView> createMetalViewWithBounds(CGRect bounds);
    void initializeMetal();
    void reinitializeView();

    // NSObject.
    std::shared_ptr<NSObject> valueForKey(const std::string& key) const override;
    void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<NSObject>& object,
                                const NSKeyValueChange& change, void* context) override;

private:
    KQMetalRendererController() = default;

    void callRedraw() const;
    // A draw up to its commit, under the render lock; answers what kept the frame from showing.
    std::shared_ptr<NSError> drawLocked(const std::shared_ptr<MTKView>& view);
    // The device's refusals since `before`, as an error; null when there were none.
    std::shared_ptr<NSError> refusalSince(NSUInteger before, const char* what) const;
    NSUInteger refusalCount() const;
    // Keeps the error for lastError and announces it; called with no lock of ours held.
    void noteFailure(const std::shared_ptr<NSError>& error);
    // What a completed command buffer that failed says to the host: the loss of the device, once
    // (null after), or the refusal.
    std::shared_ptr<NSError> failureOfCommandBuffer(const MTLCommandBuffer& commandBuffer);
    // The loss of the device, for why, the first time it is said; null after.
    std::shared_ptr<NSError> deviceLost(const std::string& why);

    std::function<bool()> lockBufferCallback_;
    std::function<void()> unlockBufferCallback_;
    std::function<void()> redrawCallback_;
    std::shared_ptr<KQMetalImageBufferProcessing> imageBufferProcessor_;
    std::shared_ptr<KQMetalCursorRenderer> cursorRenderer_;
    std::shared_ptr<KQMetalRenderer> renderer_;
    std::shared_ptr<MTLCommandQueue> commandQueue_;
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTKView> metalView_;
    std::weak_ptr<NSView> delegate_;

    std::recursive_mutex lock_;
    std::mutex renderLock_;
    mutable std::mutex viewFieldLock_;
    mutable std::mutex errorLock_; // around lastError_ alone
    std::shared_ptr<NSError> lastError_;
    std::atomic<bool> deviceLost_{false};
    // Set when a frame's command buffer failed after its commit had returned (a device that
    // submits finds a loss at its fence): what the drawables hold is not known, so the next frame
    // draws all.
    std::atomic<bool> damageUnknown_{false};
    std::shared_ptr<MTLCommandBuffer> lastCommandBuffer_; // the last frame's; under renderLock_
    // What changed since each drawable last held a frame, so that a frame redraws and presents only that.
    KQMetalDamageAccumulator damage_;
};
