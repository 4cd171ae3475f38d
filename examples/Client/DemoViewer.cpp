/*
 * Assembles a window, hosting view, size processor and renderer controller, then runs display
 * cycles and judges their outcome. create() ties the controller to the viewer through callbacks:
 * one raises a shared redraw flag, the other two lock and unlock the buffer mutex.
 * displayIfNeeded() consumes that flag, marks the view and compares device counters taken before
 * and after the window draws.
 */
#include "examples/Client/DemoViewer.h"

#include "KQDrawing/KQDrawingGeometry.h"
#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSView.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/MetalKit/MTKView.h"
#include "examples/Client/DemoImageBufferProcessor.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

std::unique_ptr<DemoViewer> DemoViewer::create(const Options& options, std::string& error) {
    const double limit = double(NSWindow::maximumImageDimension);
    const double pixelsWide = std::round(options.windowSize.width * options.backingScaleFactor);
    const double pixelsHigh = std::round(options.windowSize.height * options.backingScaleFactor);
    // The limit applies to rounded pixels, not points: 800 points at scale 1.5 count as 1200, and
    // 0.3 points at scale 1 round to 0 and are refused.
    if (!(pixelsWide >= 1 && pixelsHigh >= 1 && pixelsWide <= limit && pixelsHigh <= limit)) {
        char scaleText[32];
        std::snprintf(scaleText, sizeof scaleText, "%g", options.backingScaleFactor);
        error = "a window of " + std::to_string(int(options.windowSize.width)) + " x " +
                std::to_string(int(options.windowSize.height)) + " points at scale " + scaleText +
                " would be " + std::to_string(long(pixelsWide)) + " x " + std::to_string(long(pixelsHigh)) +
                " pixels; windows hold 1 to " + std::to_string(long(limit)) + " pixels on a side";
        return nullptr;
    }
    std::unique_ptr<DemoViewer> viewer(new DemoViewer());
    viewer->window_ =
        NSWindow::create({{0, 0}, options.windowSize}, options.backingScaleFactor, options.backend);
    viewer->hostingView_ =
        std::make_shared<KQMetalRendererControllerDelegate>(NSRect{{0, 0}, options.windowSize});
    viewer->window_->setContentView(viewer->hostingView_);
    viewer->processor_ = std::make_shared<DemoImageBufferProcessor>();

    // The lock callbacks hold this bare pointer, so they must not run once the viewer is gone. The
    // redraw callback shares ownership of its flag instead and needs no viewer.
    DemoViewer* self = viewer.get();
    auto redrawRequested = viewer->redrawRequested_;
    const auto factory = std::make_shared<KQMetalRendererControllerFactory>();
    viewer->renderer_ = factory->metalRendererWithDelegate(
        viewer->hostingView_, viewer->processor_, [redrawRequested] { *redrawRequested = true; },
        [self] {
            // Stays locked on return; the unlock callback must follow on the same thread, as
            // std::mutex requires.
            self->bufferLock_.lock();
            return true;
        },
        [self] { self->bufferLock_.unlock(); },
        options.drawsCursor ? std::make_shared<KQMetalCursorRendererFactory>() : nullptr);
    if (!viewer->renderer_) {
        error = "no GPU device is available";
        return nullptr;
    }
    return viewer;
}

// Members are destroyed in reverse order, so without this reset bufferLock_ would go before the
// renderer_ pointer whose callbacks lock it.
DemoViewer::~DemoViewer() {
    // The controller goes first: its view stays in the hosting view but is drawn no more.
    renderer_.reset();
}

void DemoViewer::endSession() {
    renderer_.reset();
}

std::string DemoViewer::deviceName() const {
    for (const auto& view : hostingView_->subviews()) {
        if (auto metalView = std::dynamic_pointer_cast<MTKView>(view); metalView && metalView->device()) {
            return metalView->device()->name();
        }
    }
    return {};
}

NSRect DemoViewer::viewBounds() const {
    return hostingView_->bounds();
}

NSRect DemoViewer::viewRectForBufferRect(NSRect bufferRect, NSSize bufferSize) const {
    return KQViewRectForBufferRect(bufferRect, bufferSize, viewBounds().size);
}

DemoViewer::Frame DemoViewer::displayIfNeeded() {
    // Reading and clearing in one step keeps a request that arrives during the cycle for the next
    // call. After endSession() the flag is still cleared, but nothing is marked.
    if (redrawRequested_->exchange(false) && renderer_) {
        renderer_->setNeedsDisplayInRect(viewBounds());
    }
    // The protocol answers nothing, so what the controller's device did tells whether the library
    // drew: a frame is drawn when a drawable was presented, passes ran into it and the device refused
    // no call on the way. A texture the device could not make (too large, or no memory for it) leaves
    // a picture with holes, or a drawable presented with nothing drawn in it.
    bool marked = false;
    // Counters are taken before the window draws, because only their change across this cycle
    // tells what it did.
    std::vector<std::pair<std::shared_ptr<MTLDevice>, MTLDeviceCounters>> devices;
    for (const auto& view : hostingView_->subviews()) {
        if (!view->needsDisplay()) {
            continue;
        }
        marked = true;
        if (const auto metalView = std::dynamic_pointer_cast<MTKView>(view);
            metalView && metalView->device()) {
            devices.emplace_back(metalView->device(), metalView->device()->counters());
        }
    }
    window_->displayIfNeeded();
    if (!marked) {
        return Frame::None;
    }
    bool presented = false, ran = false, refused = false;
    // Changes are pooled over the devices, and one refused call outweighs the rest: one drawable
    // presented, three passes run and one call refused gives Refused. A marked view without a
    // device adds no entry, so alone it also gives Refused.
    for (const auto& [device, before] : devices) {
        const MTLDeviceCounters after = device->counters();
        presented = presented || after.drawablesPresented != before.drawablesPresented;
        ran = ran || after.passesExecuted != before.passesExecuted;
        refused = refused || after.refusedCalls != before.refusedCalls;
    }
    return presented && ran && !refused ? Frame::Drawn : Frame::Refused;
}
