#pragma once
// One connection to a VNC server through libvncclient, shown through the library's public API the
// way any host shows a remote screen.
//
// libvncclient decodes every update straight into the session's pixel buffer (32-bit BGRX, depth
// 24, the byte order the frame texture takes as it is). The protocol thread writes that buffer
// only while it holds the viewer's buffer lock, the same lock the renderer's lock callback takes,
// and hands each changed rectangle to updateTextureInFrame straight from the buffer, with no copy
// of its own. A new desktop size gets a new buffer, handed over whole after the image-buffer
// processor has announced the size. The server's cursor shape becomes an NSImage placed with its
// hotspot on the pointer.
//
// Nothing from the server is trusted: a desktop beyond the device's largest texture or the memory
// budget, rectangles that reach past the buffer and cursors larger than the budget are refused with
// a message; the session then goes on without them or ends, and the last good frame stays.
//
// The session ties its parts to libvncclient's hooks and to its protocol thread: the buffer
// (VncFrameBuffer), the rectangles one update changed (VncChangedRects), the cursor
// (VncRemoteCursor), the user's input on its way (VncInputQueue) and libvncclient's own words
// (VncClientLog), from which its failures are told.
//
// Owned by whoever connects it (the viewer's main, the fuzz driver, the benchmark). Threads: connect
// runs on the caller's thread; after start, the session's own protocol thread is the only one that
// touches the libvncclient client. Input, stop and the queries may be called from any thread; input
// is queued and sent by the protocol thread.

#include "examples/kqdrawing-vnc/VncChangedRects.h"
#include "examples/kqdrawing-vnc/VncFrameBuffer.h"
#include "examples/kqdrawing-vnc/VncInputQueue.h"
#include "examples/kqdrawing-vnc/VncOptions.h"
#include "examples/kqdrawing-vnc/VncRemoteCursor.h"
#include "examples/kqdrawing-vnc/VncWakeup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class DemoViewer;
class VncDisplay;
class VncLayout;
class VncStatistics;
struct _rfbClient;

class VncSession {
public:
    struct Options {
        VncServerAddress server;
        std::optional<std::string> password;
        std::string encodings = "tight zrle hextile copyrect raw";
        int compressLevel = -1;
        int qualityLevel = -1;
        bool viewOnly = false;
        // Echo what libvncclient says to standard error, for finding out why a server misbehaves.
        bool protocolLog = false;
        // How long the server may leave a connection attempt or a started message unanswered.
        unsigned timeoutSeconds = 10;
        // The largest desktop taken, in bytes of 32-bit pixels (and its sides by the device's limit).
        uint64_t frameBudgetBytes = uint64_t(256) << 20;
        // A stream socket already connected to the server, spoken over instead of connecting to
        // `server` (which then only names it in messages). The session owns it from connect on,
        // whatever connect answers.
        int socket = -1;
        // Called on the protocol thread once each server message's changes are handed to the
        // library, with the buffer they were taken from; `whole` is false for the last message of a
        // session that broke in it. For checks of what the library was given.
        std::function<void(const uint8_t* frame, int width, int height, bool whole)> messageShown;
    };
    static constexpr int kLargestSide = VncFrameBuffer::kLargestSide;

    // Connects and authenticates; the server's desktop size is then known. Null, with one plain
    // sentence in `error`, when that fails.
    static std::unique_ptr<VncSession> connect(const Options& options, std::string& error);
    ~VncSession();

    int width() const { return frame_.width(); }
    int height() const { return frame_.height(); }
    const std::string& desktopName() const { return desktopName_; }

    // Shows the remote screen in the viewer from now on, on the protocol thread. With a display, the
    // protocol thread also draws each small update through it as soon as it has handed it over and
    // leaves the others to the display's main thread, which it wakes for them, for its warnings and
    // for the session's end; without one, whoever runs the viewer's display cycle draws them. The
    // protocol thread sleeps until the server sends something, input is queued, the layout changes
    // or the session stops. The viewer, the layout, the statistics and the display must outlive the
    // session or its stop.
    void start(DemoViewer& viewer, VncLayout& layout, VncStatistics& statistics,
               VncDisplay* display = nullptr);
    // Ends the protocol thread and closes the connection; idempotent.
    void stop();
    // True once the connection has ended, by the server, by an error or by stop.
    bool finished() const { return finished_; }
    // Why the server's side ended, in one sentence; empty while it goes on or after a plain stop.
    std::string failure() const;
    // Refusals of what the server sent that the session survived, each said once.
    std::vector<std::string> takeWarnings();
    bool hasShownFrame() const { return shownFrame_; }
    // True while the session draws the remote cursor over the picture.
    bool drawsCursor() const { return cursor_.drawn(); }
    // How many times the protocol thread has gone round its loop (woken, mostly), for tests that
    // check it sleeps while nothing happens.
    uint64_t protocolTurns() const { return protocolTurns_; }

    // Input in remote pixels. Buttons: bit 0 left, 1 middle, 2 right, 3 and 4 the wheel up and
    // down. Dropped in view-only sessions. The local pointer also moves the drawn cursor.
    void sendPointer(int x, int y, uint32_t buttons);
    void sendKey(uint32_t keysym, bool down);

private:
    explicit VncSession(const Options& options);
    void run();
    void finish(const std::string& failure);
    void warn(const std::string& warning);
    void sendQueuedInput();
    void showPendingUpdates(std::chrono::steady_clock::time_point arrival);
    void uploadWhole();
    void placeCursor();

    // libvncclient's hooks, on whichever thread runs the client.
    static int8_t mallocFrameBuffer(_rfbClient* client);
    static void gotFrameBufferUpdate(_rfbClient* client, int x, int y, int w, int h);
    static void finishedFrameBufferUpdate(_rfbClient* client);
    static void gotCursorShape(_rfbClient* client, int xhot, int yhot, int width, int height,
                               int bytesPerPixel);
    static int8_t handleCursorPos(_rfbClient* client, int x, int y);
    // Tight's JPEG rectangles, decoded by VncJpegDecoder rather than by libvncclient.
    static int8_t gotJpeg(_rfbClient* client, const uint8_t* jpeg, int length, int x, int y, int w, int h);
    static char* getPassword(_rfbClient* client);
    // The cursor-with-alpha pseudo-encoding, which libvncclient does not know, read through its
    // protocol extension hook.
    static int8_t handleAlphaCursor(_rfbClient* client, void* rect);
    static void registerAlphaCursor();
    static VncSession* from(_rfbClient* client);

    Options options_;
    _rfbClient* client_ = nullptr;
    VncFrameBuffer frame_;
    std::string desktopName_;
    std::string refusal_; // why a hook said no, for the failure that follows

    DemoViewer* viewer_ = nullptr;
    VncLayout* layout_ = nullptr;
    VncStatistics* statistics_ = nullptr;
    VncDisplay* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> shownFrame_{false};
    std::atomic<uint64_t> protocolTurns_{0};
    VncWakeup protocolWakeup_; // input queued, the layout changed, the session stops

    // Filled by the hooks while a message is handled, merged and shown after it (protocol thread
    // only).
    VncChangedRects changed_;
    std::vector<DemoRect> handedOver_; // the merged ones, kept for its room
    uint64_t receivedRects_ = 0;
    uint64_t receivedPixels_ = 0;
    uint64_t handedOverPixels_ = 0; // by the last showPendingUpdates: how large its frame is
    bool resized_ = false;
    bool updateFinished_ = false;
    // The part of a message's handling spent in the hooks, which is the viewer's and not decoding.
    double hookSeconds_ = 0;

    VncRemoteCursor cursor_;
    VncInputQueue input_;

    mutable std::mutex mutex_; // the two below
    std::string failure_;
    std::vector<std::string> warnings_;
};
