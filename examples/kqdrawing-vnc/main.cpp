// kqdrawing-vnc: a VNC viewer on libvncclient that shows the remote screen, with its cursor, through
// the library's public API, in a window on the X display when there is one and headless otherwise.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoPNG.h"
#include "examples/kqdrawing-vnc/VncDisplay.h"
#include "examples/kqdrawing-vnc/VncLayout.h"
#include "examples/kqdrawing-vnc/VncLocalPointer.h"
#include "examples/kqdrawing-vnc/VncMainLoop.h"
#include "examples/kqdrawing-vnc/VncOptions.h"
#include "examples/kqdrawing-vnc/VncSession.h"
#include "examples/kqdrawing-vnc/VncStatistics.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> interrupted{false};
std::atomic<VncMainLoop*> runningLoop{nullptr}; // lock-free, so a signal handler may read it

void onSignal(int) {
    interrupted = true;
    if (VncMainLoop* loop = runningLoop.load()) {
        loop->interrupt();
    }
}

// The largest window the viewer opens by itself, in pixels; a larger remote screen is scaled into it.
constexpr double kLargestWindowPixelsWide = 2560;
constexpr double kLargestWindowPixelsHigh = 1600;

bool writeSnapshot(const NSWindow& window, const std::string& path, std::string& error) {
    const NSWindowImage image = window.windowImage();
    DemoImage snapshot(int(image.width), int(image.height));
    snapshot.pixels = image.bytes;
    // The frame is opaque whatever the fourth byte of a remote pixel held.
    for (size_t i = 3; i < snapshot.pixels.size(); i += 4) {
        snapshot.pixels[i] = 255;
    }
    return DemoPNG::write(path, snapshot, error);
}

uint32_t buttonBit(uint32_t button) {
    return button >= 1 && button <= 5 ? 1u << (button - 1) : 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = VncOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "kqdrawing-vnc: %s\n%s", error.c_str(), VncOptions::usage());
        return 1;
    }
    if (options->help) {
        std::fputs(VncOptions::usage(), stdout);
        return 0;
    }
    VncSession::Options sessionOptions;
    sessionOptions.server = options->server;
    if (!VncReadPassword(options->passwordFile, sessionOptions.password, error)) {
        std::fprintf(stderr, "kqdrawing-vnc: %s\n", error.c_str());
        return 1;
    }
    sessionOptions.encodings = options->encodings;
    sessionOptions.compressLevel = options->compressLevel;
    sessionOptions.qualityLevel = options->qualityLevel;
    sessionOptions.viewOnly = options->viewOnly;
    sessionOptions.protocolLog = options->protocolLog;
    sessionOptions.timeoutSeconds = options->timeoutSeconds;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN); // a server gone mid-write is an error to report, not a way to die

    auto session = VncSession::connect(sessionOptions, error);
    if (!session) {
        std::fprintf(stderr, "kqdrawing-vnc: %s\n", error.c_str());
        return 1;
    }

    std::shared_ptr<NSWindowX11Backend> backend;
    if (!options->headless) {
        NSWindowX11Backend::Options x11;
        x11.title = "kqdrawing-vnc: " +
                    (session->desktopName().empty() ? options->server.description() : session->desktopName());
        backend = NSWindowX11Backend::create(x11);
        if (!backend) {
            std::printf("no X display to open (DISPLAY is unset or unreachable): running headless\n");
        }
    }
    const double factor = options->scale > 0 ? options->scale
                          : backend          ? backend->displayBackingScaleFactor()
                                             : 1.0;
    const NSSize largest{std::floor(kLargestWindowPixelsWide / factor),
                         std::floor(kLargestWindowPixelsHigh / factor)};
    const bool windowAsked = options->window.width > 0;

    DemoViewer::Options viewerOptions;
    viewerOptions.windowSize =
        windowAsked ? options->window
                    : VncViewTransform::defaultWindowSize(session->width(), session->height(), largest);
    viewerOptions.backingScaleFactor = factor;
    viewerOptions.backend = backend;
    auto viewer = DemoViewer::create(viewerOptions, error);
    if (!viewer) {
        std::fprintf(stderr, "kqdrawing-vnc: %s\n", error.c_str());
        return 1;
    }
    VncStatistics statistics;
    // In 1:1 the window follows the remote screen unless the user chose its size.
    VncLayout layout(*viewer, options->view, windowAsked ? NSZeroSize : largest);

    if (backend) {
        backend->attachWindow(viewer->window(), options->scale <= 0);
        backend->setResizeCallback([&layout](NSSize size) { layout.windowDidResize(size); });
        auto buttons = std::make_shared<uint32_t>(0);
        backend->setPointerCallback([&layout, &session, buttons](const NSWindowX11PointerEvent& event) {
            if (event.kind == NSWindowX11PointerEvent::Kind::Pressed) {
                *buttons |= buttonBit(event.button);
            } else if (event.kind == NSWindowX11PointerEvent::Kind::Released) {
                *buttons &= ~buttonBit(event.button);
            }
            const auto pixel = layout.transform().remotePixelForWindowPoint(event.location);
            if (pixel) {
                session->sendPointer(pixel->x, pixel->y, *buttons);
            }
            // The wheel's buttons come as a press and a release at once; a press over the bars
            // is nothing the server hears of.
        });
        backend->setKeyCallback(
            [&session](const NSWindowX11KeyEvent& key) { session->sendKey(key.keysym, key.pressed); });
    }
    // Over the window the remote cursor stands for the pointer; the local one is hidden while it does.
    std::unique_ptr<VncLocalPointer> localPointer =
        backend ? VncLocalPointer::create(backend->windowID()) : nullptr;
    // The protocol thread draws each small update as it hands it over; this thread draws the large
    // ones, for the window and what came faster than the frame rate.
    VncDisplay::Options displayOptions;
    displayOptions.framesPerSecond = options->fps;
    displayOptions.wakesMainThreadAfterFrames = backend != nullptr;
    VncDisplay display(*viewer, statistics, displayOptions);
    session->start(*viewer, layout, statistics, &display);

    const NSSize points = viewer->window()->frame().size;
    std::printf(
        "kqdrawing-vnc: %s, a %dx%d desktop \"%s\", in a %.0fx%.0f-point window at scale %g (%s), %s\n",
        options->server.description().c_str(), session->width(), session->height(),
        session->desktopName().c_str(), points.width, points.height, factor, VncViewModeName(options->view),
        backend ? "on the X display" : "headless");
    std::fflush(stdout);

    const double seconds = options->seconds > 0 ? options->seconds
                           : backend            ? 0
                                                : VncOptions::kDefaultHeadlessSeconds;
    VncMainLoop loop({*session, display, statistics, backend.get(), localPointer.get()}, seconds);
    runningLoop = &loop;
    const VncMainLoop::End end = interrupted ? VncMainLoop::End::Interrupted : loop.run();
    runningLoop = nullptr;
    const bool closed = end == VncMainLoop::End::WindowClosed;
    const bool ended = session->finished();
    session->stop();
    for (const std::string& warning : session->takeWarnings()) {
        std::fprintf(stderr, "kqdrawing-vnc: refused: %s\n", warning.c_str());
    }
    // What arrived last is drawn before the picture is taken.
    display.show();
    const double elapsed = loop.elapsedSeconds();

    // The display went away under the window: the picture is still ours to write, the server has
    // been let go above, and the end is one plain line.
    const bool displayLost = backend && backend->isDisplayLost();
    int status = displayLost ? 1 : 0;
    const std::string failure = session->failure();
    if (!options->snapshot.empty() && (failure.empty() || session->hasShownFrame())) {
        if (writeSnapshot(*viewer->window(), options->snapshot, error)) {
            std::printf("wrote the window image to %s\n", options->snapshot.c_str());
        } else {
            std::fprintf(stderr, "kqdrawing-vnc: %s\n", error.c_str());
            status = 1;
        }
    }
    std::printf("%s%s", closed && !displayLost ? "the window was closed; " : "",
                statistics.report(elapsed).c_str());
    if (displayLost) {
        std::fprintf(stderr, "kqdrawing-vnc: %s\n", backend->displayLostReason().c_str());
    } else if (ended) {
        std::fprintf(stderr, "kqdrawing-vnc: %s\n",
                     failure.empty()
                         ? ("the server at " + options->server.description() + " ended the session").c_str()
                         : failure.c_str());
        status = 1;
    }
    return status;
}
