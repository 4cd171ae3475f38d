#pragma once
// What an example host puts together to show a remote screen: a window (on screen through a
// backend, or headless), a hosting view filling it, an image-buffer processor, the host's buffer
// lock and a renderer controller made through the public factory, with a cursor renderer.
//
// Owned by the host's main thread, which runs the display cycle (or lets one other thread run it at a
// time, as the VNC viewer's protocol thread does). The renderer, the processor and the buffer lock
// may be used from any thread, as the controller allows.

#include "Platform/AppKit/NSGeometry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class DemoImageBufferProcessor;
class KQMetalRendererControllerDelegate;
class KQMetalRendering;
class NSWindow;
class NSWindowBackend;

class DemoViewer {
public:
    struct Options {
        NSSize windowSize{800, 600}; // points
        double backingScaleFactor = 1;
        std::shared_ptr<NSWindowBackend> backend; // null: headless
        bool drawsCursor = true;
    };

    // Null, with the reason in words, when the window cannot hold the size asked for or there is no
    // GPU device.
    static std::unique_ptr<DemoViewer> create(const Options& options, std::string& error);
    ~DemoViewer();

    const std::shared_ptr<KQMetalRendering>& renderer() const { return renderer_; }
    const std::shared_ptr<DemoImageBufferProcessor>& processor() const { return processor_; }
    const std::shared_ptr<NSWindow>& window() const { return window_; }
    const std::shared_ptr<KQMetalRendererControllerDelegate>& hostingView() const { return hostingView_; }
    // The name of the GPU device the hosted view draws with ("Software", "Vulkan llvmpipe ..."), empty
    // while it has none.
    std::string deviceName() const;
    // Held by the lock callback while the controller reads the host's buffer; a host holds it while
    // it writes the buffer.
    std::mutex& bufferLock() { return bufferLock_; }

    // What a display cycle did with the hosted view: nothing was marked; it drew and presented a
    // frame; or it was marked and the library drew nothing (it refused the frame: no texture could be
    // made for the remote screen's size, say).
    enum class Frame { None, Drawn, Refused };
    // Runs the window's display cycle. A redraw the controller asked for (a new backing scale factor)
    // marks the whole view first.
    Frame displayIfNeeded();
    // Lets go of the renderer controller (renderer() answers null after), as a host does when its
    // session ends: the window goes on showing the last frame, and the frame texture and the passes'
    // memory are given back.
    void endSession();
    // The hosted view's whole area, in its own coordinates: what to mark to redraw everything.
    NSRect viewBounds() const;
    // A rectangle of buffer pixels (origin top-left) as hosted-view coordinates (origin bottom-left),
    // widened to whole points.
    NSRect viewRectForBufferRect(NSRect bufferRect, NSSize bufferSize) const;

private:
    DemoViewer() = default;

    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<KQMetalRendererControllerDelegate> hostingView_;
    std::shared_ptr<DemoImageBufferProcessor> processor_;
    std::shared_ptr<KQMetalRendering> renderer_;
    std::mutex bufferLock_;
    // Set by the redraw callback, which may run on any thread and inside the controller.
    std::shared_ptr<std::atomic<bool>> redrawRequested_ = std::make_shared<std::atomic<bool>>(false);
};
