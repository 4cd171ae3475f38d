#pragma once
// A host as a client writes one, for the benchmarks that go through the public API: a headless window
// whose content view is the hosting view, the host's pixel buffer (a committed screen image), an
// image-buffer processor for its size, and the renderer controller with a cursor renderer. The
// controller runs on a device the host keeps as well, so that benchmarks can read its counters.
//
// Owned by one benchmark and used from the thread that runs it.

#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "bench/KQBenchScreen.h"

#include <memory>

class KQBenchHost {
public:
    // The window's content is `points` large at `backingScaleFactor`, so the drawable is points x
    // factor pixels; the controller draws with the device given, else the system's default. Null when
    // the controller cannot be made.
    static std::unique_ptr<KQBenchHost> create(KQBenchScreen screen, CGSize points, double backingScaleFactor,
                                               std::shared_ptr<MTLDevice> device = nullptr);

    // The whole buffer into the frame texture, as the first update of a session does.
    void updateWholeFrame();
    // One turn of the frame loop: the whole view marked, then the window's display cycle.
    void displayFrame();
    // A rectangle of the buffer (its pixels, row 0 at the top) into the frame texture, as an update of a
    // session does.
    void update(CGRect bufferRect);
    // Marks the view over a rectangle of the buffer, as a client marks what it changed.
    void markBufferRect(CGRect bufferRect);
    // The window's display cycle alone: draws what was marked.
    void displayMarked();

    KQMetalRendering& rendering() const { return *rendering_; }
    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const KQBenchScreen& screen() const { return screen_; }
    const std::shared_ptr<NSWindow>& window() const { return window_; }

    // A 64 x 64 cursor of the host's own drawing: an arrow (shape 0) or a text beam (shape 1), opaque
    // strokes with soft edges over transparency.
    static std::shared_ptr<NSImage> cursorImage(int shape);

private:
    KQBenchHost() = default;

    KQBenchScreen screen_;
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting_;
    std::shared_ptr<KQMetalImageBufferProcessing> processor_;
    std::shared_ptr<KQMetalRendering> rendering_;
};
