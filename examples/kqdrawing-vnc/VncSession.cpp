#include "examples/kqdrawing-vnc/VncSession.h"

#include "KQDrawing/KQMetalRendering.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncClientLog.h"
#include "examples/kqdrawing-vnc/VncDisplay.h"
#include "examples/kqdrawing-vnc/VncJpegDecoder.h"
#include "examples/kqdrawing-vnc/VncLayout.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The hooks find their session through this tag.
int kSessionTag;

// Cursor With Alpha: the hotspot in the rectangle's origin, then the encoding of its pixels (only
// Raw is read), then width x height pixels of R, G, B, A with the colour multiplied by alpha.
constexpr int kAlphaCursorEncoding = -314;
int alphaCursorEncodings[] = {kAlphaCursorEncoding, 0};

// The calling thread's processor time: what the protocol thread's work costs, without its waits for
// the server's next bytes or for the frame texture while the display thread draws from it.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

VncSession::VncSession(const Options& options) : options_(options) {}

VncSession* VncSession::from(_rfbClient* client) {
    return static_cast<VncSession*>(rfbClientGetClientData(client, &kSessionTag));
}

std::unique_ptr<VncSession> VncSession::connect(const Options& options, std::string& error) {
    registerAlphaCursor();
    VncClientLog::install(options.protocolLog);

    std::unique_ptr<VncSession> session(new VncSession(options));
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr) {
        if (options.socket >= 0) {
            close(options.socket);
        }
        error = "out of memory before connecting";
        return nullptr;
    }
    // 32-bit little-endian pixels with red in the third byte: B, G, R, unused, as the frame texture
    // takes them without a conversion.
    client->format.bitsPerPixel = 32;
    client->format.depth = 24;
    client->format.trueColour = TRUE;
    client->format.redMax = 255;
    client->format.greenMax = 255;
    client->format.blueMax = 255;
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->format.bigEndian = FALSE;

    client->appData.encodingsString = session->options_.encodings.c_str();
    client->appData.compressLevel = options.compressLevel;
    client->appData.qualityLevel = options.qualityLevel;
    client->appData.enableJPEG = options.qualityLevel >= 0 ? TRUE : FALSE;
    client->appData.useRemoteCursor = TRUE;
    client->appData.viewOnly = options.viewOnly ? TRUE : FALSE;
    client->canHandleNewFBSize = TRUE;
    client->connectTimeout = options.timeoutSeconds;
    client->readTimeout = options.timeoutSeconds;

    client->MallocFrameBuffer = mallocFrameBuffer;
    client->GotFrameBufferUpdate = gotFrameBufferUpdate;
    client->FinishedFrameBufferUpdate = finishedFrameBufferUpdate;
    client->GotCursorShape = gotCursorShape;
    client->HandleCursorPos = handleCursorPos;
    client->GetPassword = getPassword;
    client->GotJpeg = gotJpeg;
    rfbClientSetClientData(client, &kSessionTag, session.get());

    std::free(client->serverHost);
    client->serverHost = strdup(options.server.host.c_str());
    client->serverPort = options.server.port;
    if (options.socket >= 0) {
        // As an accepted connection is taken: libvncclient then speaks over the socket it has and
        // closes it at cleanup. Non-blocking, as its own connections are, so that its read timeout
        // holds.
        fcntl(options.socket, F_SETFL, fcntl(options.socket, F_GETFL) | O_NONBLOCK);
        client->sock = options.socket;
        client->listenSpecified = TRUE;
    }

    // On failure the client is cleaned up by libvncclient itself; the buffer stays ours.
    const auto began = std::chrono::steady_clock::now();
    if (!rfbInitClient(client, nullptr, nullptr)) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::vector<std::string> said = VncClientLog::take();
        error = !session->refusal_.empty()
                    ? "the server at " + options.server.description() + " " + session->refusal_
                    : VncClientLog::connectFailure(options.server, said, seconds, options.timeoutSeconds,
                                                   options.password.has_value());
        return nullptr;
    }
    session->client_ = client;
    session->desktopName_ = client->desktopName != nullptr ? client->desktopName : "";
    return session;
}

VncSession::~VncSession() {
    stop();
    if (client_ != nullptr) {
        client_->frameBuffer = nullptr; // ours, not libvncclient's to free
        rfbClientCleanup(client_);
    }
}

int8_t VncSession::mallocFrameBuffer(_rfbClient* client) {
    VncSession* self = from(client);
    if (!self->frame_.resize(client->width, client->height, self->options_.frameBudgetBytes,
                             self->refusal_)) {
        return FALSE;
    }
    client->frameBuffer = self->frame_.data();
    self->resized_ = true;
    self->changed_.clear();
    return TRUE;
}

void VncSession::gotFrameBufferUpdate(_rfbClient* client, int x, int y, int w, int h) {
    VncSession* self = from(client);
    const auto began = std::chrono::steady_clock::now();
    // libvncclient checks rectangles against the buffer too; this keeps the promise on our side.
    bool reachesPast = false;
    const DemoRect inside = self->frame_.clip(x, y, w, h, reachesPast);
    if (reachesPast) {
        self->warn(self->frame_.reachingPast(x, y, w, h));
    }
    if (!inside.isEmpty()) {
        self->changed_.add(inside);
        ++self->receivedRects_;
        self->receivedPixels_ += uint64_t(inside.area());
    }
    self->hookSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void VncSession::finishedFrameBufferUpdate(_rfbClient* client) {
    from(client)->updateFinished_ = true;
}

void VncSession::gotCursorShape(_rfbClient* client, int xhot, int yhot, int width, int height,
                                int bytesPerPixel) {
    VncSession* self = from(client);
    if (width <= 0 || height <= 0 || bytesPerPixel != 4 || client->rcSource == nullptr ||
        client->rcMask == nullptr) {
        self->cursor_.hide();
        return;
    }
    if (width > VncRemoteCursor::kLargestSide || height > VncRemoteCursor::kLargestSide) {
        self->warn(VncRemoteCursor::tooLarge(width, height));
        self->cursor_.hide();
        return;
    }
    std::vector<uint8_t> rgba =
        VncRemoteCursor::rgbaFromShape(client->rcSource, client->rcMask, width, height);
    // libvncclient makes new shape buffers for every shape and frees only the last ones at cleanup:
    // the copy above is all that is kept, so these go now and the next shape starts afresh.
    std::free(client->rcSource);
    std::free(client->rcMask);
    client->rcSource = nullptr;
    client->rcMask = nullptr;
    self->cursor_.take(std::move(rgba), width, height, xhot, yhot);
}

void VncSession::registerAlphaCursor() {
    static rfbClientProtocolExtension extension = [] {
        rfbClientProtocolExtension e{};
        e.encodings = alphaCursorEncodings;
        e.handleEncoding = [](rfbClient* client, rfbFramebufferUpdateRectHeader* rect) -> rfbBool {
            return handleAlphaCursor(client, rect);
        };
        return e;
    }();
    static std::once_flag registered;
    std::call_once(registered, [] { rfbClientRegisterExtension(&extension); });
}

int8_t VncSession::handleAlphaCursor(_rfbClient* client, void* header) {
    const auto* rect = static_cast<rfbFramebufferUpdateRectHeader*>(header);
    if (int32_t(rect->encoding) != kAlphaCursorEncoding) {
        return FALSE;
    }
    VncSession* self = from(client);
    uint32_t encoding = 0;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&encoding), 4)) {
        return FALSE;
    }
    encoding = rfbClientSwap32IfLE(encoding);
    if (encoding != rfbEncodingRaw) {
        self->refusal_ = "sent a cursor with alpha in encoding " + std::to_string(int32_t(encoding)) +
                         ", where only Raw is defined";
        return FALSE;
    }
    const int width = rect->r.w, height = rect->r.h;
    if (width == 0 || height == 0) {
        self->cursor_.hide();
        return TRUE;
    }
    uint64_t left = uint64_t(width) * uint64_t(height) * 4;
    if (width > VncRemoteCursor::kLargestSide || height > VncRemoteCursor::kLargestSide) {
        // Read past in pieces, so that its size costs no memory, and go on without it.
        self->warn(VncRemoteCursor::tooLarge(width, height));
        char skipped[8192];
        while (left > 0) {
            const unsigned piece = unsigned(std::min<uint64_t>(left, sizeof skipped));
            if (!ReadFromRFBServer(client, skipped, piece)) {
                return FALSE;
            }
            left -= piece;
        }
        self->cursor_.hide();
        return TRUE;
    }
    std::vector<uint8_t> rgba(left);
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(rgba.data()), unsigned(left))) {
        return FALSE;
    }
    // The image takes straight alpha.
    VncRemoteCursor::unpremultiply(rgba);
    self->cursor_.take(std::move(rgba), width, height, rect->r.x, rect->r.y);
    return TRUE;
}

int8_t VncSession::gotJpeg(_rfbClient* client, const uint8_t* jpeg, int length, int x, int y, int w, int h) {
    VncSession* self = from(client);
    std::string error;
    if (!VncJpegDecoder::decode(jpeg, size_t(std::max(length, 0)), self->frame_.data(), self->frame_.width(),
                                self->frame_.height(), x, y, w, h, error)) {
        self->warn(error);
    }
    // libvncclient 0.9.14 hands over its copy of the JPEG and forgets it when the hook has handled
    // it, so it is freed here; of other versions nothing is assumed, and a leak beats a double free.
    if (std::string_view(LIBVNCSERVER_VERSION) == "0.9.14") {
        std::free(const_cast<uint8_t*>(jpeg));
    }
    // Handled either way: libvncclient's own decoder is not to see the rectangle.
    return TRUE;
}

int8_t VncSession::handleCursorPos(_rfbClient* client, int x, int y) {
    from(client)->cursor_.setPointer(x, y);
    return TRUE;
}

char* VncSession::getPassword(_rfbClient* client) {
    VncSession* self = from(client);
    // libvncclient frees what this answers, but not an empty one it refuses: none is answered null.
    if (!self->options_.password || self->options_.password->empty()) {
        return nullptr;
    }
    return strdup(self->options_.password->c_str());
}

void VncSession::start(DemoViewer& viewer, VncLayout& layout, VncStatistics& statistics,
                       VncDisplay* display) {
    viewer_ = &viewer;
    layout_ = &layout;
    statistics_ = &statistics;
    display_ = display;
    resized_ = true; // the first buffer, made during connect, is handed over whole
    layout.setChangeNotice([this] { protocolWakeup_.notify(); });
    thread_ = std::thread([this] { run(); });
}

void VncSession::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        // A read waiting on a slow server ends now rather than at its timeout.
        shutdown(client_->sock, SHUT_RDWR);
        protocolWakeup_.notify();
        thread_.join();
        layout_->setChangeNotice({});
    }
    finished_ = true;
}

std::string VncSession::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::vector<std::string> VncSession::takeWarnings() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(warnings_);
    return taken;
}

void VncSession::finish(const std::string& failure) {
    {
        std::lock_guard lock(mutex_);
        if (failure_.empty()) {
            failure_ = failure;
        }
    }
    finished_ = true;
}

void VncSession::warn(const std::string& warning) {
    if (statistics_ != nullptr) {
        statistics_->recordRefusal();
    }
    std::lock_guard lock(mutex_);
    // Said once: a hostile server may repeat itself without end.
    if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end() && warnings_.size() < 16) {
        warnings_.push_back(warning);
        if (display_ != nullptr) {
            display_->wakeMainThread(); // which says it
        }
    }
}

void VncSession::sendPointer(int x, int y, uint32_t buttons) {
    if (!options_.viewOnly) {
        input_.pushPointer(x, y, buttons);
        protocolWakeup_.notify();
    }
}

void VncSession::sendKey(uint32_t keysym, bool down) {
    if (!options_.viewOnly && keysym != 0) {
        input_.pushKey(keysym, down);
        protocolWakeup_.notify();
    }
}

void VncSession::sendQueuedInput() {
    for (const VncInputQueue::Input& input : input_.take()) {
        if (input.key) {
            SendKeyEvent(client_, input.keysym, input.down ? TRUE : FALSE);
        } else {
            SendPointerEvent(client_, input.x, input.y, int(input.buttons));
            cursor_.setPointer(input.x, input.y);
        }
    }
}

void VncSession::uploadWhole() {
    changed_.clear();
    changed_.add(DemoRect{0, 0, frame_.width(), frame_.height()});
}

void VncSession::run() {
    using Clock = std::chrono::steady_clock;
    // The viewer's own work on this thread since `began` (`beganOnThread` on the thread's processor
    // clock): its processor time, and how long it waited beyond that.
    const auto recordViewerWork = [&](Clock::time_point began, double beganOnThread) {
        const double busy = threadSeconds() - beganOnThread;
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        statistics_->recordProtocolTime(0, busy, std::max(0.0, elapsed - busy));
    };
    // A small frame is drawn here, where the pixels just handed over are still in this core's
    // caches, rather than by waking another thread to draw them. A large one, or any while more of
    // the server's data is already read, goes to the main thread, so that decoding goes on
    // meanwhile.
    const auto show = [this] {
        if (display_ != nullptr) {
            display_->showOrLeaveToMainThread(handedOverPixels_, client_->buffered > 0);
            handedOverPixels_ = 0;
        }
    };
    while (!stopping_) {
        ++protocolTurns_;
        sendQueuedInput();
        const bool relaid = layout_->takeChange() && !resized_;
        // Most turns find nothing to do (the update was shown as it came, the wait timed out):
        // those read no clocks, whose thread-time reads are system calls.
        if (relaid || resized_ || !changed_.empty() ||
            cursor_.needsPlacing(frame_.width(), frame_.height())) {
            const auto began = Clock::now();
            const double beganOnThread = threadSeconds();
            if (relaid) {
                uploadWhole();
            }
            if (resized_ || !changed_.empty()) {
                showPendingUpdates(began);
            }
            placeCursor();
            recordViewerWork(began, beganOnThread);
            show();
        }
        // Data libvncclient has read ahead is a message too, though the socket has nothing new.
        // Otherwise the thread sleeps until the server sends something or a notice comes (input,
        // a new layout, the stop), with no time limit: a server that has nothing to say is idle,
        // not stalled (the read timeout bounds a message once it has started).
        if (client_->buffered == 0 && !protocolWakeup_.wait(std::nullopt, client_->sock)) {
            continue;
        }
        if (stopping_) {
            break;
        }
        const auto arrival = Clock::now();
        updateFinished_ = false;
        bool handled = false;
        double handledOnThread = 0;
        {
            // libvncclient writes the buffer while it handles the message, and only then.
            std::lock_guard lock(viewer_->bufferLock());
            hookSeconds_ = 0;
            const double locked = threadSeconds();
            handled = HandleRFBServerMessage(client_) != FALSE;
            // Where decoding ends the viewer's own work begins: one clock read serves both.
            handledOnThread = threadSeconds();
            statistics_->recordProtocolTime(std::max(0.0, handledOnThread - locked - hookSeconds_),
                                            hookSeconds_, 0);
        }
        if (!handled && stopping_) {
            break; // the socket was shut down to stop: nothing went wrong
        }
        if (!handled) {
            const std::vector<std::string> lines = VncClientLog::take();
            finish("the server at " + options_.server.description() + " " +
                   (!refusal_.empty() ? refusal_ : VncClientLog::messageFailure(lines)));
            // What arrived before the break is still shown.
            showPendingUpdates(arrival);
            if (options_.messageShown) {
                options_.messageShown(frame_.data(), frame_.width(), frame_.height(), false);
            }
            break;
        }
        if (updateFinished_ || resized_) {
            const auto began = Clock::now();
            showPendingUpdates(arrival);
            recordViewerWork(began, handledOnThread);
            show();
        }
        if (options_.messageShown) {
            options_.messageShown(frame_.data(), frame_.width(), frame_.height(), true);
        }
    }
    finished_ = true;
    if (display_ != nullptr) {
        display_->wakeMainThread(); // the session has ended: the main thread ends it too
    }
}

void VncSession::showPendingUpdates(std::chrono::steady_clock::time_point arrival) {
    KQMetalRendering& renderer = *viewer_->renderer();
    const int width = frame_.width(), height = frame_.height();
    if (resized_) {
        resized_ = false;
        // The processor's notice drops the view and both textures; the next update rebuilds them
        // from the whole buffer at the new size.
        viewer_->processor()->setSize(CGSizeMake(width, height));
        layout_->setRemoteSize(width, height);
        layout_->takeChange();
        statistics_->figures().recordResolutionChange();
        uploadWhole();
        cursor_.forgetPlacement();
    }
    if (changed_.empty()) {
        return;
    }
    changed_.take(handedOver_);
    const std::vector<DemoRect>& rects = handedOver_;
    const CGSize size = CGSizeMake(width, height);
    for (const DemoRect& r : rects) {
        handedOverPixels_ += uint64_t(r.area());
        renderer.updateTextureInFrame(CGRectMake(r.x, r.y, r.width, r.height), frame_.data(), size,
                                      NSUInteger(width) * 4, 32);
    }
    // What the server sent, counted before merging; a frame handed over whole counts as one.
    if (receivedRects_ == 0) {
        receivedRects_ = rects.size();
        receivedPixels_ = uint64_t(rects.front().area());
    }
    statistics_->figures().recordUpdate(receivedRects_, receivedPixels_);
    receivedRects_ = 0;
    receivedPixels_ = 0;
    {
        // A frame the other thread draws sees the marks and the update's arrival both or neither:
        // else it could draw the marks and leave the arrival to a frame with nothing left to draw.
        std::unique_lock<std::mutex> held;
        if (display_ != nullptr) {
            held = display_->holdFrames();
        }
        for (const DemoRect& r : rects) {
            renderer.setNeedsDisplayInRect(
                viewer_->viewRectForBufferRect(CGRectMake(r.x, r.y, r.width, r.height), size));
        }
        statistics_->recordUpdateShown(arrival);
    }
    shownFrame_ = true;
}

void VncSession::placeCursor() {
    if (cursor_.place(*viewer_, frame_.width(), frame_.height())) {
        statistics_->figures().recordCursorUpdate();
    }
}
