#include "examples/kqdrawing-vnc/VncSession.h"

#include "KQDrawing/KQDrawingGeometry.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncJpegDecoder.h"
#include "examples/kqdrawing-vnc/VncLayout.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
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
constexpr int kLargestCursorSide = 1024;

// libvncclient reports through two process-wide functions. Its words are kept, not printed, so that
// a failure can be told in one sentence of ours with the library's reason in it.
std::mutex logLock;
std::vector<std::string> logLines; // since the last take, the latest few
std::atomic<bool> echoLog{false};

void keepLogLine(const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::string text(line);
    // One line per report, whatever the server's words held.
    for (char& c : text) {
        c = std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    std::lock_guard lock(logLock);
    if (echoLog) {
        std::fprintf(stderr, "libvncclient: %s\n", text.c_str());
    }
    if (logLines.size() >= 64) {
        logLines.erase(logLines.begin());
    }
    logLines.push_back(text);
}

std::vector<std::string> takeLogLines() {
    std::lock_guard lock(logLock);
    std::vector<std::string> lines;
    lines.swap(logLines);
    return lines;
}

std::string lower(const std::string& text) {
    std::string lowered = text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lowered;
}

bool contains(const std::string& text, const char* words) {
    return lower(text).find(words) != std::string::npos;
}

bool anyContains(const std::vector<std::string>& lines, const char* words) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return contains(line, words); });
}

// libvncclient's last word, without the ones that only say that something failed.
std::string reasonIn(const std::vector<std::string>& lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!contains(*line, "unable to connect") && !contains(*line, "connect to vnc server")) {
            return *line;
        }
    }
    return "";
}

// The sentence for a connection that did not come up, from what libvncclient said while trying and
// how long it tried: it says only that connect failed, and a refusal is what fails at once.
std::string connectFailure(const VncServerAddress& server, const std::vector<std::string>& said,
                           double seconds, unsigned timeoutSeconds, bool hadPassword) {
    const std::string where = server.description();
    const std::string reason = reasonIn(said);
    if (anyContains(said, "getaddrinfo") || anyContains(said, "couldn't convert")) {
        return "cannot find the host '" + server.host + "'" +
               (reason.empty() ? std::string() : " (" + reason + ")");
    }
    if (anyContains(said, "connectclienttotcpaddr") && !anyContains(said, "protocol version")) {
        return seconds + 0.5 < double(timeoutSeconds)
                   ? "cannot connect to " + where +
                         ": the connection was refused (is a VNC server listening there?)"
                   : "cannot connect to " + where + ": no answer in " + std::to_string(timeoutSeconds) + " s";
    }
    if (anyContains(said, "reading password failed") ||
        (!hadPassword && anyContains(said, "authentication fail"))) {
        return "the server at " + where + " wants a password: give --password-file or set KQ_VNC_PASSWORD";
    }
    if (anyContains(said, "authentication fail")) {
        return "the server at " + where + " refused the password";
    }
    if (anyContains(said, "timed out") || anyContains(said, "timeout")) {
        return "the server at " + where + " stopped answering during the handshake";
    }
    if (anyContains(said, "closed connection") || reason.empty()) {
        return "the server at " + where + " closed the connection during the handshake";
    }
    return "the server at " + where + " broke the protocol during the handshake (" + reason + ")";
}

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
    echoLog = options.protocolLog;
    registerAlphaCursor();
    rfbClientLog = keepLogLine;
    rfbClientErr = keepLogLine;
    takeLogLines();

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
        const std::vector<std::string> said = takeLogLines();
        error = !session->refusal_.empty()
                    ? "the server at " + options.server.description() + " " + session->refusal_
                    : connectFailure(options.server, said, seconds, options.timeoutSeconds,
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
    const int width = client->width, height = client->height;
    if (width <= 0 || height <= 0) {
        self->refusal_ = "announced an empty desktop of " + std::to_string(width) + " x " +
                         std::to_string(height) + " pixels";
        return FALSE;
    }
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    if (width > kLargestSide || height > kLargestSide) {
        self->refusal_ = "announced a desktop of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels; this viewer shows at most " + std::to_string(kLargestSide) +
                         " pixels on a side, the largest texture the device makes";
        return FALSE;
    }
    if (bytes > self->options_.frameBudgetBytes) {
        self->refusal_ = "announced a desktop of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels, " + std::to_string(bytes >> 20) +
                         " MiB of frame; this viewer's budget is " +
                         std::to_string(self->options_.frameBudgetBytes >> 20) + " MiB";
        return FALSE;
    }
    try {
        // A new buffer rather than a resized one: the old pixels mean nothing at the new size.
        std::vector<uint8_t> frame(bytes, 0);
        self->frame_.swap(frame);
    } catch (const std::bad_alloc&) {
        self->refusal_ = "announced a desktop of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels, which this machine has no memory for";
        return FALSE;
    }
    client->frameBuffer = self->frame_.data();
    self->width_ = width;
    self->height_ = height;
    self->resized_ = true;
    self->changed_.clear();
    return TRUE;
}

void VncSession::gotFrameBufferUpdate(_rfbClient* client, int x, int y, int w, int h) {
    VncSession* self = from(client);
    const auto began = std::chrono::steady_clock::now();
    // libvncclient checks rectangles against the buffer too; this keeps the promise on our side.
    const int64_t left = std::max<int64_t>(0, x), top = std::max<int64_t>(0, y);
    const int64_t right = std::min<int64_t>(self->width_, int64_t(x) + w);
    const int64_t bottom = std::min<int64_t>(self->height_, int64_t(y) + h);
    if (right - left != w || bottom - top != h) {
        self->warn("the server sent a rectangle " + std::to_string(w) + " x " + std::to_string(h) + " at " +
                   std::to_string(x) + ", " + std::to_string(y) + " that reaches past its " +
                   std::to_string(self->width_) + " x " + std::to_string(self->height_) +
                   " desktop; only the part inside is shown");
    }
    if (right > left && bottom > top) {
        self->changed_.add({int(left), int(top), int(right - left), int(bottom - top)});
        ++self->receivedRects_;
        self->receivedPixels_ += uint64_t(right - left) * uint64_t(bottom - top);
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
        self->cursorImage_.reset();
        return;
    }
    if (width > kLargestCursorSide || height > kLargestCursorSide) {
        self->warn("the server sent a cursor of " + std::to_string(width) + " x " + std::to_string(height) +
                   " pixels; cursors of at most " + std::to_string(kLargestCursorSide) +
                   " on a side are shown");
        self->cursorImage_.reset();
        return;
    }
    // The shape comes in the session's pixel format (B, G, R, unused) with a mask of one byte per
    // pixel; the cursor image is straight-alpha RGBA.
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        const uint8_t* bgrx = client->rcSource + i * 4;
        rgba[i * 4 + 0] = bgrx[2];
        rgba[i * 4 + 1] = bgrx[1];
        rgba[i * 4 + 2] = bgrx[0];
        rgba[i * 4 + 3] = client->rcMask[i] != 0 ? 255 : 0;
    }
    // libvncclient makes new shape buffers for every shape and frees only the last ones at cleanup:
    // the copy above is all that is kept, so these go now and the next shape starts afresh.
    std::free(client->rcSource);
    std::free(client->rcMask);
    client->rcSource = nullptr;
    client->rcMask = nullptr;
    self->takeCursor(std::move(rgba), width, height, xhot, yhot);
}

void VncSession::takeCursor(std::vector<uint8_t> rgba, int width, int height, int hotX, int hotY) {
    cursorImage_ = NSImage::imageWithRGBAPixels(rgba.data(), NSUInteger(width), NSUInteger(height), 0,
                                                CGSizeMake(width, height));
    cursorHotX_ = std::clamp(hotX, 0, width - 1);
    cursorHotY_ = std::clamp(hotY, 0, height - 1);
    cursorWidth_ = width;
    cursorHeight_ = height;
    lastCursorRect_.reset(); // the shape changed: place it anew even where it stands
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
        self->cursorImage_.reset();
        return TRUE;
    }
    uint64_t left = uint64_t(width) * uint64_t(height) * 4;
    if (width > kLargestCursorSide || height > kLargestCursorSide) {
        // Read past in pieces, so that its size costs no memory, and go on without it.
        self->warn("the server sent a cursor of " + std::to_string(width) + " x " + std::to_string(height) +
                   " pixels; cursors of at most " + std::to_string(kLargestCursorSide) +
                   " on a side are shown");
        char skipped[8192];
        while (left > 0) {
            const unsigned piece = unsigned(std::min<uint64_t>(left, sizeof skipped));
            if (!ReadFromRFBServer(client, skipped, piece)) {
                return FALSE;
            }
            left -= piece;
        }
        self->cursorImage_.reset();
        return TRUE;
    }
    std::vector<uint8_t> rgba(left);
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(rgba.data()), unsigned(left))) {
        return FALSE;
    }
    // The image takes straight alpha.
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        for (size_t k = 0; k < 3; ++k) {
            rgba[i + k] = alpha == 0 ? 0 : uint8_t(std::min(255u, (rgba[i + k] * 255u + alpha / 2) / alpha));
        }
    }
    self->takeCursor(std::move(rgba), width, height, rect->r.x, rect->r.y);
    return TRUE;
}

int8_t VncSession::gotJpeg(_rfbClient* client, const uint8_t* jpeg, int length, int x, int y, int w, int h) {
    VncSession* self = from(client);
    std::string error;
    if (!VncJpegDecoder::decode(jpeg, size_t(std::max(length, 0)), self->frame_.data(), self->width_,
                                self->height_, x, y, w, h, error)) {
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
    VncSession* self = from(client);
    self->pointer_ = std::pair{x, y};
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

void VncSession::start(DemoViewer& viewer, VncLayout& layout, VncStatistics& statistics) {
    viewer_ = &viewer;
    layout_ = &layout;
    statistics_ = &statistics;
    resized_ = true; // the first buffer, made during connect, is handed over whole
    thread_ = std::thread([this] { run(); });
}

void VncSession::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        // A read waiting on a slow server ends now rather than at its timeout.
        shutdown(client_->sock, SHUT_RDWR);
        thread_.join();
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
    }
}

void VncSession::sendPointer(int x, int y, uint32_t buttons) {
    if (options_.viewOnly) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Motion without a change of buttons replaces motion not sent yet: the server wants where the
    // pointer is, not every place it passed.
    if (!input_.empty() && !input_.back().key && input_.back().buttons == buttons) {
        input_.back().x = x;
        input_.back().y = y;
        return;
    }
    input_.push_back(Input{false, x, y, buttons, 0, false});
}

void VncSession::sendKey(uint32_t keysym, bool down) {
    if (options_.viewOnly || keysym == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    input_.push_back(Input{true, 0, 0, 0, keysym, down});
}

void VncSession::sendQueuedInput() {
    std::vector<Input> queued;
    {
        std::lock_guard lock(mutex_);
        if (input_.empty()) {
            return;
        }
        queued.swap(input_);
    }
    for (const Input& input : queued) {
        if (input.key) {
            SendKeyEvent(client_, input.keysym, input.down ? TRUE : FALSE);
        } else {
            SendPointerEvent(client_, input.x, input.y, int(input.buttons));
            pointer_ = std::pair{input.x, input.y};
        }
    }
}

void VncSession::uploadWhole() {
    changed_.clear();
    changed_.add(DemoRect{0, 0, width_, height_});
}

void VncSession::run() {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    // The viewer's own work on this thread, its processor time and how long it waited beyond that.
    const auto recordViewerWork = [&](Clock::time_point began, double beganOnThread) {
        const double busy = threadSeconds() - beganOnThread;
        statistics_->recordProtocolTime(0, busy, std::max(0.0, seconds(began, Clock::now()) - busy));
    };
    while (!stopping_) {
        sendQueuedInput();
        const bool relaid = layout_->takeChange() && !resized_;
        // Most turns find nothing to do (the update was shown as it came, the wait timed out):
        // those read no clocks, whose thread-time reads are system calls.
        if (relaid || resized_ || !changed_.empty() || cursorNeedsPlacing()) {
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
        }
        // Data libvncclient has read ahead is a message too, though the socket has nothing new.
        const int ready = client_->buffered > 0 ? 1 : WaitForMessage(client_, 5000);
        if (ready < 0 && stopping_) {
            break;
        }
        if (ready < 0) {
            finish("the connection to " + options_.server.description() + " broke (" +
                   reasonIn(takeLogLines()) + ")");
            break;
        }
        if (ready == 0) {
            continue;
        }
        const auto arrival = Clock::now();
        updateFinished_ = false;
        bool handled = false;
        {
            // libvncclient writes the buffer while it handles the message, and only then.
            std::lock_guard lock(viewer_->bufferLock());
            hookSeconds_ = 0;
            const double locked = threadSeconds();
            handled = HandleRFBServerMessage(client_) != FALSE;
            statistics_->recordProtocolTime(std::max(0.0, threadSeconds() - locked - hookSeconds_),
                                            hookSeconds_, 0);
        }
        if (!handled && stopping_) {
            break; // the socket was shut down to stop: nothing went wrong
        }
        if (!handled) {
            const std::vector<std::string> lines = takeLogLines();
            const std::string said = reasonIn(lines);
            const std::string where = "the server at " + options_.server.description();
            if (!refusal_.empty()) {
                finish(where + " " + refusal_);
            } else if (anyContains(lines, "timeout") || anyContains(lines, "timed out")) {
                finish(where + " stopped in the middle of a message");
            } else if (said.empty() || contains(said, "read") || contains(said, "eof") ||
                       contains(said, "closed")) {
                finish(where + " closed the connection");
            } else {
                finish(where + " broke the protocol (" + said + ")");
            }
            // What arrived before the break is still shown.
            showPendingUpdates(arrival);
            if (options_.messageShown) {
                options_.messageShown(frame_.data(), width_, height_, false);
            }
            break;
        }
        if (updateFinished_ || resized_) {
            const auto began = Clock::now();
            const double beganOnThread = threadSeconds();
            showPendingUpdates(arrival);
            recordViewerWork(began, beganOnThread);
        }
        if (options_.messageShown) {
            options_.messageShown(frame_.data(), width_, height_, true);
        }
    }
    finished_ = true;
}

void VncSession::showPendingUpdates(std::chrono::steady_clock::time_point arrival) {
    KQMetalRendering& renderer = *viewer_->renderer();
    if (resized_) {
        resized_ = false;
        // The processor's notice drops the view and both textures; the next update rebuilds them
        // from the whole buffer at the new size.
        viewer_->processor()->setSize(CGSizeMake(width_, height_));
        layout_->setRemoteSize(width_, height_);
        layout_->takeChange();
        statistics_->figures().recordResolutionChange();
        uploadWhole();
        lastCursorRect_.reset();
    }
    if (changed_.empty()) {
        return;
    }
    const std::vector<DemoRect> rects = changed_.take();
    const CGSize size = CGSizeMake(width_, height_);
    for (const DemoRect& r : rects) {
        renderer.updateTextureInFrame(CGRectMake(r.x, r.y, r.width, r.height), frame_.data(), size,
                                      NSUInteger(width_) * 4, 32);
    }
    for (const DemoRect& r : rects) {
        renderer.setNeedsDisplayInRect(
            viewer_->viewRectForBufferRect(CGRectMake(r.x, r.y, r.width, r.height), size));
    }
    // What the server sent, counted before merging; a frame handed over whole counts as one.
    if (receivedRects_ == 0) {
        receivedRects_ = rects.size();
        receivedPixels_ = uint64_t(rects.front().area());
    }
    statistics_->figures().recordUpdate(receivedRects_, receivedPixels_);
    receivedRects_ = 0;
    receivedPixels_ = 0;
    statistics_->recordUpdateShown(arrival);
    shownFrame_ = true;
}

std::array<int, 4> VncSession::cursorRect() const {
    // The hotspot sits on the pointer; this is the cursor in buffer pixels, for marking and comparing.
    return {pointer_->first - cursorHotX_, pointer_->second - cursorHotY_, cursorWidth_, cursorHeight_};
}

bool VncSession::cursorNeedsPlacing() const {
    if (!cursorImage_ || !pointer_ || width_ <= 0 || height_ <= 0) {
        return drawsCursor_ && !cursorImage_;
    }
    return !lastCursorRect_ || *lastCursorRect_ != cursorRect();
}

void VncSession::placeCursor() {
    if (!cursorImage_ || !pointer_ || width_ <= 0 || height_ <= 0) {
        if (drawsCursor_ && !cursorImage_) {
            // No shape (the server hides its cursor): the drawn one goes.
            viewer_->renderer()->updateCursorTextureForImage(nullptr, CGRectZero);
            if (lastCursorRect_) {
                const auto& r = *lastCursorRect_;
                viewer_->renderer()->setNeedsDisplayInRect(viewer_->viewRectForBufferRect(
                    CGRectMake(r[0], r[1], r[2], r[3]), CGSizeMake(width_, height_)));
            }
            lastCursorRect_.reset();
            drawsCursor_ = false;
        }
        return;
    }
    const std::array<int, 4> rect = cursorRect();
    if (lastCursorRect_ && *lastCursorRect_ == rect) {
        return;
    }
    KQMetalRendering& renderer = *viewer_->renderer();
    const CGSize size = CGSizeMake(width_, height_);
    renderer.updateCursorTextureForImage(
        cursorImage_,
        KQCursorFrameForPointer(CGPointMake(pointer_->first, pointer_->second),
                                CGPointMake(cursorHotX_, cursorHotY_), cursorImage_->size(), size));
    for (const auto& marked : {lastCursorRect_.value_or(rect), rect}) {
        renderer.setNeedsDisplayInRect(
            viewer_->viewRectForBufferRect(CGRectMake(marked[0], marked[1], marked[2], marked[3]), size));
    }
    lastCursorRect_ = rect;
    drawsCursor_ = true;
    statistics_->figures().recordCursorUpdate();
}
