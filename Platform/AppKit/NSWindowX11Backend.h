#pragma once
// Shows a window's image on an X11 display: one top-level X window, sized to the image in pixels,
// that the image is copied into through MIT-SHM where the display shares memory with us and with
// plain put-image requests where it does not. The window follows the X window's size (the user
// resizing it resizes the NSWindow, and so its content view), exposed parts are redrawn from the
// backend's own copy of the image, and key and pointer events go to the host's callbacks.
//
// The host makes one per window, before the window: the backend tells which backing scale factor
// the display asks for, the host makes the NSWindow with it and then attaches the window. Without
// a display create answers null and the host keeps a headless window.
//
// Threads: the NSWindowBackend calls come on whichever thread changed the image; processEvents and
// waitForEvents belong to one host thread (its event or display loop), which is also where the
// callbacks and the window resizes run. Everything else may be called from any thread.

#include "Platform/AppKit/NSWindowBackend.h"
#include "Platform/AppKit/NSWindowX11Events.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NSWindow;
class NSWindowX11Connection;

class KQ_EXPORT NSWindowX11Backend : public NSWindowBackend {
public:
    struct Options {
        // The display to open; empty takes $DISPLAY.
        std::string displayName;
        std::string title = "KQDrawing";
        // Off forces plain put-image requests, as for a display on another machine.
        bool allowSharedMemory = true;
    };

    // Connects to the display. Null when none can be opened, or when its screen does not take
    // 32-bit pixels in B, G, R byte order (every usual 24-bit TrueColor display does).
    static std::shared_ptr<NSWindowX11Backend> create(const Options& options);
    static std::shared_ptr<NSWindowX11Backend> create() { return create(Options{}); }
    ~NSWindowX11Backend() override;

    // The factor the display asks for: its Xft.dpi resource over 96, to the nearest quarter; 1.0
    // when the display sets none.
    CGFloat displayBackingScaleFactor() const;
    // The same rule applied to the text of an X resource database ("Xft.dpi:\t144\n..."); 1.0
    // when it holds no usable Xft.dpi.
    static CGFloat backingScaleFactorForResources(const std::string& resources);

    // Puts the window on screen at its image's size and returns once it is mapped (or after a
    // second, for a display that never says so). The window must have been made with this backend;
    // call it on the thread that will run processEvents. With followsDisplayFactor the window takes
    // the display's factor whenever its Xft.dpi changes, as when it moves to another monitor; a host
    // that chose a factor of its own leaves it off.
    void attachWindow(const std::shared_ptr<NSWindow>& window, bool followsDisplayFactor = false);

    // Handles everything the display has sent: a new X window size resizes the NSWindow, a new
    // display factor is taken over when asked for, exposed parts are redrawn, key and pointer
    // events reach the callbacks. Never call it from inside a
    // window operation. Answers false once the window has been closed by the user or the display
    // has gone.
    bool processEvents();
    // Sleeps until the display sends something or the time has passed.
    void waitForEvents(double seconds);
    // The same, also woken when `alsoWakeOn` is readable (a host's own notices from its other
    // threads); an infinite time has no limit.
    void waitForEvents(double seconds, int alsoWakeOn);
    bool isClosed() const { return closed_; }

    // The display is lost once the connection to it fails in any way xcb reports (the server went
    // away, or xcb gave up on the connection): every call here then stops talking to it, the window
    // counts as closed, and the NSWindow's own image, with the last picture drawn, stays as it was.
    // Noticed by whichever call meets the failure first, at the latest by the next processEvents.
    bool isDisplayLost() const { return displayLost_; }
    // In plain words, "the X display closed" when the server went away; empty while it answers.
    std::string displayLostReason() const;
    // Runs once, from processEvents on its thread, when the display has been lost, with the reason.
    void setDisplayLostCallback(std::function<void(const std::string&)> callback);

    void setKeyCallback(std::function<void(const NSWindowX11KeyEvent&)> callback);
    void setPointerCallback(std::function<void(const NSWindowX11PointerEvent&)> callback);
    // Runs after the X window's size made the NSWindow take a new size, with that size in points.
    void setResizeCallback(std::function<void(NSSize)> callback);

    uint32_t windowID() const;
    bool usesSharedMemory() const;
    // How many copies to the display have been made (image changes and exposures).
    uint64_t imagesShown() const { return imagesShown_; }
    // How many pixels those copies carried.
    uint64_t pixelsShown() const { return pixelsShown_; }
    // What the display shows in the window now, read back from it (BGRA, alpha 255).
    NSWindowImage grabImage() const;

    void windowImageDidResize(const NSWindowImage& image) override;
    void windowImageDidChange(const NSWindowImage& image, NSWindowImageRect changed) override;
    // A texture of a Vulkan device goes to the X window through a swapchain on it, never through
    // the image; any other texture, or one the swapchain cannot show, is left to the image. Where
    // the X window still shows the texture shown before, only what changed goes to it.
    bool windowShowsTexture(const std::shared_ptr<MTLTexture>& texture,
                            const std::vector<NSWindowImageRect>* changed) override;
    // How many frames went to the display through a swapchain.
    uint64_t texturesShown() const { return texturesShown_; }
    // What the last image change could not send to the display for want of memory (its buffer for
    // a new size, the pixels of a plain request); what is missing is sent with the next change.
    std::string takeFailure() override;

private:
    explicit NSWindowX11Backend(std::unique_ptr<NSWindowX11Connection> connection);
    // Copies the rectangle of the backend's image to the X window, with whatever an earlier copy
    // could not send; mutex_ held.
    void showLocked(NSWindowImageRect rect);
    // A buffer for the image's size, made again if it could not be had before, and filled with the
    // whole image when it is new; false, with failure_ saying why, while the memory cannot be had.
    bool ensureBufferLocked(const NSWindowImage& image);
    void bufferFailedLocked(); // says in failure_ that the buffer for the image's size could not be had
    void handleEvent(void* event, std::vector<NSWindowX11KeyEvent>& keys,
                     std::vector<NSWindowX11PointerEvent>& pointers);
    // The one way every connection failure goes: answers whether the display is lost, recording the
    // reason the first time the connection is seen to have failed.
    bool checkConnection();

    std::atomic<bool> displayLost_{false};
    bool displayLostAnnounced_ = false; // owned by the event thread
    mutable std::mutex lostLock_;
    std::string displayLostReason_;
    std::function<void(const std::string&)> displayLostCallback_; // under callbackLock_

    std::unique_ptr<NSWindowX11Connection> connection_;
    // The last texture a swapchain showed, shown again when the window is exposed, until the image
    // changes; and the swapchain, made for the first Vulkan texture. Guarded by mutex_.
    std::shared_ptr<MTLTexture> shownTexture_;
    std::shared_ptr<void> swapchain_;
    std::shared_ptr<void> swapchainDevice_; // the device it was made for, or refused by
    std::atomic<uint64_t> texturesShown_{0};
    std::weak_ptr<NSWindow> window_;
    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> imagesShown_{0};
    std::atomic<uint64_t> pixelsShown_{0};

    std::mutex callbackLock_;
    std::function<void(const NSWindowX11KeyEvent&)> keyCallback_;
    std::function<void(const NSWindowX11PointerEvent&)> pointerCallback_;
    std::function<void(NSSize)> resizeCallback_;

    std::atomic<bool> mapped_{false};
    // Owned by the event thread: the X window's size as last reported, and what is still to do.
    NSUInteger configuredWidth_ = 0;
    NSUInteger configuredHeight_ = 0;
    bool resizePending_ = false;
    bool followsDisplayFactor_ = false;
    bool resourcesChanged_ = false;
    NSWindowImageRect exposed_{};

    mutable std::mutex mutex_; // the image copy and the X window's size
    NSUInteger width_ = 0;
    NSUInteger height_ = 0;
    std::string failure_;      // what the last image change could not show; under mutex_
    NSWindowImageRect unsent_; // what a copy to the display left out, sent with the next; under mutex_
};
