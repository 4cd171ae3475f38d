#pragma once
// Fuzz driver for the VNC viewer's whole protocol path: one input is the server's side of a session,
// written into one end of a socket pair; libvncclient reads the other end through the viewer's own
// session (VncSession, VncLayout, VncStatistics, VncDisplay, DemoViewer: the code kqdrawing-vnc runs)
// into the library, in a headless window on the software device, until the stream ends. Frames are
// drawn as the viewer draws them: the protocol thread draws each small update right after handing it
// over, and leaves the larger ones to the driver's thread, which plays the viewer's main thread.
//
// The input starts with a few bytes that choose the handshake, so that mutations spend their time on
// server messages rather than on getting past the protocol version and the security types:
//
//   byte 0      bits 0-1: protocol version 3.3, 3.7, 3.8, 3.8; bit 2: VNC authentication (else
//               none); bit 3: JPEG asked for, at the quality level in byte 1; bits 4-7: the
//               compression level asked for (10 and above: none asked)
//   byte 1      quality level (0-9)
//   bytes 2-3   desktop width and height in ServerInit (0-255 each; 0 is refused)
//   byte 4      bits 0-3: desktop name length (0-15), then the name; bits 4-5: the view, 1:1
//               with the window following the remote screen (0, 3), fit (1) or integer (2) in a
//               window of the first desktop size; bits 6-7: the backing scale factor, 1 (0, 3),
//               1.5 (1) or 2 (2)
//   the rest    server messages, as they go on the wire
//
// What must hold: nothing is read or written outside a buffer and nothing leaks (the sanitizers);
// the stream's end ends the session by itself within a bound, with one plain sentence, and leaves
// no thread and no open descriptor behind; after it, the window shows only pixels the session's
// buffer held after a message: pixel for pixel either what it held after the last message handled
// in full, or what it holds at the end (the rectangles of a broken last message that did arrive
// whole are shown too).
//
// One session per run, on the caller's thread; the device is shared by every run.

#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Metal/MTLDevice.h"
#include "examples/Client/DemoViewer.h"
#include "examples/kqdrawing-vnc/VncDisplay.h"
#include "examples/kqdrawing-vnc/VncLayout.h"
#include "examples/kqdrawing-vnc/VncSession.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"
#include "fuzz/KQFuzzFindings.h"
#include "fuzz/KQFuzzInput.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class KQVncFuzz {
public:
    static KQFuzzFindings run(const uint8_t* data, size_t size) {
        // The software device whatever KQ_DEVICE says (a driver may start threads of its own when it
        // pleases), with one worker: the device's threads, which live as long as it does, are none,
        // so that every thread a run finds at its end is one the run left behind.
        static const std::shared_ptr<MTLDevice> device = [] {
            MTLSetSoftwareDeviceWorkerCount(1);
            std::shared_ptr<MTLDevice> made = MTLCreateDevice(MTLDeviceKind::Software);
            MTLSetSoftwareDeviceWorkerCount(0);
            return made;
        }();
        // A server gone mid-write is an error the session reports, as in the viewer.
        static const bool ignoredPipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)ignoredPipe;
        // A sanitizer's runtime starts a thread of its own when the process makes its first one, and
        // keeps it: made here once, so that the count below sees only the session's.
        static const bool runtimeThreads = [] {
            std::thread([] {}).join();
            return true;
        }();
        (void)runtimeThreads;
        MTLSetSystemDefaultDeviceFactoryForTesting([] { return device; });
        KQFuzzFindings findings;
        const int threadsBefore = entriesIn("/proc/self/task");
        const int descriptorsBefore = entriesIn("/proc/self/fd");
        {
            KQVncFuzz fuzz(data, size, findings);
            fuzz.runSession();
        }
        // A joined thread stays listed in /proc/self/task until the kernel has reaped it, a moment after
        // the join returns, so a count above the one before is given that moment to settle; a count
        // below it is a thread from before that ended meanwhile, not one of the session's.
        int threadsAfter = entriesIn("/proc/self/task");
        for (int wait = 0; threadsAfter > threadsBefore && wait < 200; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            threadsAfter = entriesIn("/proc/self/task");
        }
        const int descriptorsAfter = entriesIn("/proc/self/fd");
        findings.expect(threadsAfter <= threadsBefore,
                        "a thread of the session outlived it: " + std::to_string(threadsBefore) +
                            " before, " + std::to_string(threadsAfter) + " after");
        findings.expect(descriptorsAfter == descriptorsBefore,
                        "a file descriptor of the session outlived it: " + std::to_string(descriptorsBefore) +
                            " before, " + std::to_string(descriptorsAfter) + " after");
        MTLSetSystemDefaultDeviceFactoryForTesting({});
        return findings;
    }

    // The bytes of the handshake the input's first bytes choose, then the rest of the input.
    static std::vector<uint8_t> serverStream(const uint8_t* data, size_t size) {
        KQFuzzInput input(data, size);
        const uint8_t choice = input.byte();
        const uint8_t quality = input.byte();
        (void)quality;
        const uint8_t width = input.byte(), height = input.byte();
        const std::vector<uint8_t> name = input.take(input.byte() % 16);
        const int version = std::min(choice & 3, 2);
        const bool vncAuth = (choice & 4) != 0;

        std::vector<uint8_t> out;
        const auto add32 = [&out](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                out.push_back(uint8_t(v >> shift));
            }
        };
        const char* versions[] = {"RFB 003.003\n", "RFB 003.007\n", "RFB 003.008\n"};
        out.insert(out.end(), versions[version], versions[version] + 12);
        const uint8_t security = vncAuth ? 2 : 1;
        if (version == 0) {
            add32(security);
        } else {
            out.push_back(1);
            out.push_back(security);
        }
        if (vncAuth) {
            out.insert(out.end(), 16, 0x5a); // the challenge: any bytes do
        }
        if (vncAuth || version == 2) {
            add32(0); // security result: OK
        }
        // ServerInit: the size, a 32-bit true-colour format, the name.
        out.insert(out.end(), {0, width, 0, height});
        out.insert(out.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
        add32(uint32_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        const std::vector<uint8_t> rest = input.take(size);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

private:
    // How long the session may take to notice the stream's end; a stall is a finding, not a hang.
    static constexpr auto kEndBound = std::chrono::seconds(10);
    // Small: a fuzzed desktop is at most this many bytes of frame, and the window follows it.
    static constexpr uint64_t kFrameBudget = 256 << 10;
    // Updates from this many pixels on are drawn by the driver's thread, the smaller ones by the
    // protocol thread: both of the viewer's ways to draw meet the fuzzed stream.
    static constexpr uint64_t kMainThreadPixels = 32 * 32;

    KQVncFuzz(const uint8_t* data, size_t size, KQFuzzFindings& findings)
        : data_(data), size_(size), findings_(findings) {}

    // Threads or open descriptors of this process, less the listing's own.
    static int entriesIn(const char* folder) {
        int count = 0;
        if (DIR* entries = opendir(folder)) {
            while (const dirent* entry = readdir(entries)) {
                count += entry->d_name[0] != '.';
            }
            closedir(entries);
        }
        return count;
    }

    static bool plainSentence(const std::string& text) {
        return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
            return std::iscntrl(static_cast<unsigned char>(c)) != 0;
        });
    }

    void runSession() {
        KQFuzzInput choices(data_, size_);
        const uint8_t choice = choices.byte();
        const uint8_t quality = choices.byte();
        choices.byte();
        choices.byte();
        const uint8_t view = choices.byte();
        const std::vector<uint8_t> stream = serverStream(data_, size_);

        int ends[2];
        if (!findings_.expect(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0,
                              "no socket pair")) {
            return;
        }
        server_ = ends[0];
        fcntl(server_, F_SETFL, fcntl(server_, F_GETFL) | O_NONBLOCK);
        // The handshake, and as much more as the socket takes, is there before connect reads it.
        written_ = 0;
        stream_ = &stream;
        pump(0);

        VncSession::Options options;
        options.server.host = "fuzzed-server";
        options.socket = ends[1];
        options.password = "fuzz";
        options.encodings = "tight zrle zywrle zlib hextile copyrect corre rre raw";
        options.compressLevel = (choice >> 4) < 10 ? choice >> 4 : -1;
        options.qualityLevel = (choice & 8) != 0 ? quality % 10 : -1;
        options.timeoutSeconds = 5;
        options.frameBudgetBytes = kFrameBudget;
        // Joined by stop before these are read.
        options.messageShown = [this](const uint8_t* frame, int width, int height, bool whole) {
            if (whole) {
                beforeWhole_ = afterWhole_;
            }
            Buffer& kept = whole ? afterWhole_ : afterBroken_;
            kept.pixels.assign(frame, frame + size_t(width) * size_t(height) * 4);
            kept.width = width;
            kept.height = height;
        };
        std::string error;
        auto session = VncSession::connect(options, error);
        if (!session) {
            if (std::getenv("KQ_FUZZ_TRACE") != nullptr) {
                std::fprintf(stderr, "connect: %s\n", error.c_str());
            }
            findings_.expect(plainSentence(error),
                             "a refused connection says no plain sentence: '" + error + "'");
            close(server_);
            return;
        }

        // The buffer as the handshake left it, what the library is given first.
        afterWhole_ = {std::vector<uint8_t>(size_t(session->width()) * size_t(session->height()) * 4, 0),
                       session->width(), session->height()};

        DemoViewer::Options viewerOptions;
        viewerOptions.windowSize = NSSize{double(session->width()), double(session->height())};
        static constexpr double kFactors[] = {1, 1.5, 2, 1};
        viewerOptions.backingScaleFactor = kFactors[(view >> 6) & 3];
        auto viewer = DemoViewer::create(viewerOptions, error);
        if (!findings_.expect(viewer != nullptr, "no viewer: " + error)) {
            session.reset();
            close(server_);
            return;
        }
        VncStatistics statistics;
        // 1:1 with the window following the remote screen: at factor 1 the window image is the
        // frame, pixel for pixel, whatever size the server changes to. Fit and integer keep the
        // window and scale the picture into it.
        static constexpr VncViewMode kModes[] = {VncViewMode::OneToOne, VncViewMode::Fit,
                                                 VncViewMode::Integer, VncViewMode::OneToOne};
        const VncViewMode mode = kModes[(view >> 4) & 3];
        VncLayout layout(*viewer, mode, mode == VncViewMode::OneToOne ? NSSize{4096, 4096} : NSZeroSize);
        // Every update drawn as it comes; one of more than 32 x 32 pixels by this thread.
        VncDisplay display(*viewer, statistics,
                           {.framesPerSecond = 0, .mainThreadFramePixels = kMainThreadPixels});
        session->start(*viewer, layout, statistics, &display);

        const auto deadline = std::chrono::steady_clock::now() + kEndBound;
        while (!session->finished() && std::chrono::steady_clock::now() < deadline) {
            pump(1);
            if (display.takeLeftFrame()) {
                display.show();
            }
        }
        const bool ended = session->finished();
        findings_.expect(ended, "the session went on after the stream ended");
        session->stop();
        if (ended) {
            findings_.expect(plainSentence(session->failure()),
                             "the session ended without a plain sentence: '" + session->failure() + "'");
        }
        const bool trace = std::getenv("KQ_FUZZ_TRACE") != nullptr;
        if (trace) {
            std::fprintf(stderr, "session: %d x %d, %s a frame, %s the cursor; ended: %s\n", session->width(),
                         session->height(), session->hasShownFrame() ? "showed" : "did not show",
                         session->drawsCursor() ? "draws" : "does not draw", session->failure().c_str());
        }
        for (const std::string& warning : session->takeWarnings()) {
            findings_.expect(plainSentence(warning), "a refusal is no plain sentence: '" + warning + "'");
            if (trace) {
                std::fprintf(stderr, "refused: %s\n", warning.c_str());
            }
        }
        viewer->displayIfNeeded();
        if (session->hasShownFrame() && mode == VncViewMode::OneToOne &&
            viewerOptions.backingScaleFactor == 1) {
            expectOnlyBufferPixelsShow(*viewer);
        }
        session.reset();
        close(server_);
    }

    // With the cursor gone, the window (the frame one for one) shows each pixel as the buffer held
    // it after the last message handled in full, or as it holds it now (the rectangles of a broken
    // last message that arrived whole are shown; what it wrote of the rest is not).
    void expectOnlyBufferPixelsShow(DemoViewer& viewer) {
        viewer.renderer()->updateCursorTextureForImage(nullptr, CGRectZero);
        viewer.renderer()->setNeedsDisplayInRect(viewer.viewBounds());
        if (viewer.displayIfNeeded() != DemoViewer::Frame::Drawn) {
            return; // refused (no texture for the size): the last good frame stays, as it must
        }
        const Buffer& last = afterBroken_.width > 0 ? afterBroken_ : afterWhole_;
        const bool wholeToo =
            &last != &afterWhole_ && afterWhole_.width == last.width && afterWhole_.height == last.height;
        const NSWindowImage image = viewer.window()->windowImage();
        if (image.width != NSUInteger(last.width) || image.height != NSUInteger(last.height)) {
            return; // larger than the window may grow: scaled, so not one for one
        }
        for (int y = 0; y < last.height; ++y) {
            for (int x = 0; x < last.width; ++x) {
                const uint8_t* shown = image.pixelAt(NSUInteger(x), NSUInteger(y));
                const size_t at = (size_t(y) * size_t(last.width) + size_t(x)) * 4;
                // libvncclient fills an RRE, CoRRE or Hextile sub-rectangle wherever the server puts it
                // inside the buffer, also outside the rectangle it then reports; a pixel only so
                // written is not reported, and the window keeps what it showed there before.
                const bool heldBefore = beforeWhole_.width == last.width &&
                                        beforeWhole_.height == last.height &&
                                        std::memcmp(shown, &beforeWhole_.pixels[at], 3) == 0;
                if (std::memcmp(shown, &last.pixels[at], 3) == 0 ||
                    (wholeToo && std::memcmp(shown, &afterWhole_.pixels[at], 3) == 0) || heldBefore) {
                    continue;
                }
                std::ostringstream what;
                what << "the window shows at (" << x << ", " << y << ") of the " << last.width << " x "
                     << last.height << " frame B, G, R = " << int(shown[0]) << ", " << int(shown[1]) << ", "
                     << int(shown[2]) << ", which the buffer held after no message (it holds "
                     << int(last.pixels[at]) << ", " << int(last.pixels[at + 1]) << ", "
                     << int(last.pixels[at + 2]) << ")";
                findings_.expect(false, what.str());
                return;
            }
        }
        if (std::getenv("KQ_FUZZ_TRACE") != nullptr) {
            std::fprintf(stderr, "the window shows only buffer pixels, %d x %d of them\n", last.width,
                         last.height);
        }
    }

    // Writes what the socket takes of the stream, shuts the server's side down once all of it is
    // written, and reads away what the client sends, so that it never waits on a full socket.
    void pump(int waitMilliseconds) {
        pollfd ready{server_, short(POLLIN | (written_ < stream_->size() ? POLLOUT : 0)), 0};
        if (waitMilliseconds > 0 && poll(&ready, 1, waitMilliseconds) <= 0) {
            return;
        }
        char sink[4096];
        while (read(server_, sink, sizeof sink) > 0) {
        }
        while (written_ < stream_->size()) {
            const ssize_t n = write(server_, stream_->data() + written_, stream_->size() - written_);
            if (n <= 0) {
                break;
            }
            written_ += size_t(n);
        }
        if (written_ == stream_->size() && !shutDown_) {
            shutdown(server_, SHUT_WR);
            shutDown_ = true;
        }
    }

    struct Buffer {
        std::vector<uint8_t> pixels;
        int width = 0;
        int height = 0;
    };

    const uint8_t* data_;
    size_t size_;
    Buffer afterWhole_;
    Buffer beforeWhole_; // as afterWhole_ was before the last message handled in full
    Buffer afterBroken_;
    KQFuzzFindings& findings_;
    int server_ = -1;
    const std::vector<uint8_t>* stream_ = nullptr;
    size_t written_ = 0;
    bool shutDown_ = false;
};
