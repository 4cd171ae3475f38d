// kqdrawing-demo: shows a synthetic remote desktop through the public API, in a window on the X
// display when there is one and headless otherwise, and tells how fast it went.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoOptions.h"
#include "examples/Support/DemoPNG.h"
#include "examples/Support/DemoStatistics.h"
#include "examples/kqdrawing-demo/DemoServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted = true;
}

// The window shows the remote screen pixel for pixel when it fits; larger screens are scaled down
// into a window that fits a usual display.
NSSize windowSizeFor(int width, int height, double factor) {
    // The usual display is 1440 x 900 points, so at a factor of 2 a screen of up to 2880 x 1800 pixels
    // fits. The nearest whole number of points is the one the window rounds to the screen's pixels
    // whenever there is one (427 points at 1.5 for 640 pixels: the window takes a half pixel down).
    const double fit = std::min({1.0, 1440.0 * factor / width, 900.0 * factor / height});
    return {std::max(1.0, std::round(width * fit / factor)),
            std::max(1.0, std::round(height * fit / factor))};
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = DemoOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "kqdrawing-demo: %s\n%s", error.c_str(), DemoOptions::usage());
        return 1;
    }
    if (options->help) {
        std::fputs(DemoOptions::usage(), stdout);
        return 0;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::shared_ptr<NSWindowX11Backend> backend;
    if (!options->headless) {
        NSWindowX11Backend::Options x11;
        x11.title = "KQDrawing demo";
        backend = NSWindowX11Backend::create(x11);
        if (!backend) {
            std::printf("no X display to open (DISPLAY is unset or unreachable): running headless\n");
        }
    }
    const double factor = options->scale > 0 ? options->scale
                          : backend          ? backend->displayBackingScaleFactor()
                                             : 1.0;

    DemoViewer::Options viewerOptions;
    viewerOptions.windowSize = windowSizeFor(options->width, options->height, factor);
    viewerOptions.backingScaleFactor = factor;
    viewerOptions.backend = backend;
    auto viewer = DemoViewer::create(viewerOptions, error);
    if (!viewer) {
        std::fprintf(stderr, "kqdrawing-demo: %s\n", error.c_str());
        return 1;
    }

    DemoStatistics statistics;
    DemoServer::Options serverOptions;
    serverOptions.width = options->width;
    serverOptions.height = options->height;
    serverOptions.fps = options->fps;
    DemoServer server(*viewer, statistics, serverOptions);

    if (backend) {
        // Without --scale the window follows the display's factor, as it would across monitors.
        backend->attachWindow(viewer->window(), options->scale <= 0);
        std::weak_ptr<NSWindow> window = viewer->window();
        backend->setPointerCallback([&server, window](const NSWindowX11PointerEvent& event) {
            const auto shown = window.lock();
            if (!shown) {
                return;
            }
            const NSSize size = shown->frame().size;
            if (event.kind == NSWindowX11PointerEvent::Kind::Exited || !(size.width > 0 && size.height > 0)) {
                server.setPointer(std::nullopt);
            } else {
                server.setPointer(std::pair{std::clamp(event.location.x / size.width, 0.0, 1.0),
                                            std::clamp(1.0 - event.location.y / size.height, 0.0, 1.0)});
            }
        });
        backend->setKeyCallback([](const NSWindowX11KeyEvent& key) {
            if (key.pressed && (key.keysym == 0xff1b || key.keysym == 'q')) {
                interrupted = true;
            }
        });
    }
    const NSSize points = viewer->window()->frame().size;
    std::printf("kqdrawing-demo: a %dx%d remote screen in a %.0fx%.0f-point window at scale %g, %s\n",
                options->width, options->height, points.width, points.height, factor,
                backend ? (backend->usesSharedMemory() ? "on the X display through shared memory"
                                                       : "on the X display through plain requests")
                        : "headless");
    std::printf("  the remote screen changes resolution every %.0f s; %s\n", serverOptions.resolutionInterval,
                backend ? "move the pointer over the window to steer the cursor, Escape or q quits"
                        : "the cursor wanders by itself");
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const double seconds = options->seconds > 0 ? options->seconds
                           : backend            ? 0
                                                : DemoOptions::kDefaultHeadlessSeconds;
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / options->fps);
    auto nextFrame = start;
    double nextReport = 1;
    bool closed = false;
    server.start();
    while (!interrupted) {
        if (backend && !backend->processEvents()) {
            closed = true;
            break;
        }
        auto now = Clock::now();
        if (now >= nextFrame) {
            if (viewer->displayIfNeeded()) {
                statistics.recordFrame(std::chrono::duration<double>(Clock::now() - now).count());
            }
            nextFrame += std::chrono::duration_cast<Clock::duration>(period);
            now = Clock::now();
            if (nextFrame < now) {
                nextFrame = now; // fell behind: do not try to catch up with a burst
            }
        }
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (seconds > 0 && elapsed >= seconds) {
            break;
        }
        if (elapsed >= nextReport) {
            nextReport += 1;
            std::printf("%s\n", statistics.figures(elapsed).progressLine().c_str());
            std::fflush(stdout);
        }
        // Pointer and window events are handled as they come; frames wait for their time.
        if (backend) {
            backend->waitForEvents(std::chrono::duration<double>(nextFrame - now).count());
        } else {
            std::this_thread::sleep_until(nextFrame);
        }
    }
    server.stop();
    // The last updates the server sent are drawn before the picture is taken.
    viewer->displayIfNeeded();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // The display went away under us: the picture is still ours to write, and the end is plain.
    const bool displayLost = backend && backend->isDisplayLost();
    int status = displayLost ? 1 : 0;
    if (!options->snapshot.empty()) {
        const NSWindowImage image = viewer->window()->windowImage();
        DemoImage snapshot(int(image.width), int(image.height));
        snapshot.pixels = image.bytes;
        if (DemoPNG::write(options->snapshot, snapshot, error)) {
            std::printf("wrote the window image, %llux%llu pixels, to %s\n",
                        static_cast<unsigned long long>(image.width),
                        static_cast<unsigned long long>(image.height), options->snapshot.c_str());
        } else {
            std::fprintf(stderr, "kqdrawing-demo: %s\n", error.c_str());
            status = 1;
        }
    }
    std::printf("%s%s", closed && !displayLost ? "the window was closed; " : "",
                statistics.figures(elapsed).report().c_str());
    if (displayLost) {
        std::fprintf(stderr, "kqdrawing-demo: %s\n", backend->displayLostReason().c_str());
    }
    return status;
}
