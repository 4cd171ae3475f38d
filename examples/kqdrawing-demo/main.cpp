// kqdrawing-demo: shows a synthetic remote desktop through the public API, in a window on the X
// display when there is one and headless otherwise, and tells how fast it went.

#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Platform/Metal/MTLDevice.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoMemoryBudget.h"
#include "examples/Support/DemoOptions.h"
#include "examples/Support/DemoPNG.h"
#include "examples/Support/DemoStatistics.h"
#include "examples/kqdrawing-demo/DemoServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <new>
#include <thread>

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
    interrupted = true;
}

// No sleep lasts longer than this, so a stop request (a signal, q) ends the run within it.
constexpr std::chrono::milliseconds kLongestSleep{100};

int fail(const std::string& message) {
    std::fprintf(stderr, "kqdrawing-demo: %s\n", message.c_str());
    return 1;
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

int run(const DemoOptions* options) {
    std::string error;
    // The remote screen goes into one texture: a size the device cannot hold would show nothing.
    if (const auto device = MTLCreateSystemDefaultDevice(); !device) {
        return fail("no GPU device is available");
    } else if (const NSUInteger limit = device->maxTextureDimension2D();
               NSUInteger(options->width) > limit || NSUInteger(options->height) > limit) {
        return fail("--size " + std::to_string(options->width) + " x " + std::to_string(options->height) +
                    " is larger than the " + std::to_string(limit) + " pixels a side this device holds");
    }
    // The remote screen, the host's copy of it in the desktop and its texture, and the window's
    // drawables, passes and image; refused up front when the process may not have that much.
    const double someFactor = options->scale > 0 ? options->scale : 2.0; // the display's is not known yet
    const NSSize window = windowSizeFor(options->width, options->height, someFactor);
    const uint64_t screenBytes = uint64_t(options->width) * uint64_t(options->height) * 4;
    const uint64_t windowBytes =
        uint64_t(window.width * someFactor) * uint64_t(window.height * someFactor) * 4;
    if (const std::string refusal =
            DemoMemoryBudget::check(3 * screenBytes + 6 * windowBytes,
                                    "a " + std::to_string(options->width) + " x " +
                                        std::to_string(options->height) + " remote screen and its window");
        !refusal.empty()) {
        return fail(refusal);
    }
    // With the snapshot on standard output, what the demo tells goes to standard error.
    FILE* const say = options->snapshot == "-" ? stderr : stdout;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::shared_ptr<NSWindowX11Backend> backend;
    if (!options->headless) {
        NSWindowX11Backend::Options x11;
        x11.title = "KQDrawing demo";
        backend = NSWindowX11Backend::create(x11);
        if (!backend) {
            std::fprintf(say, "no X display to open (DISPLAY is unset or unreachable): running headless\n");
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
        return fail(error);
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
    std::fprintf(say, "kqdrawing-demo: a %dx%d remote screen in a %.0fx%.0f-point window at scale %g, %s\n",
                 options->width, options->height, points.width, points.height, factor,
                 backend ? (backend->usesSharedMemory() ? "on the X display through shared memory"
                                                        : "on the X display through plain requests")
                         : "headless");
    std::fprintf(say, "  the remote screen changes resolution every %.0f s; %s\n",
                 serverOptions.resolutionInterval,
                 backend ? "move the pointer over the window to steer the cursor, Escape or q quits"
                         : "the cursor wanders by itself");
    std::fflush(say);

    using Clock = std::chrono::steady_clock;
    const double seconds = options->seconds > 0 ? options->seconds
                           : backend            ? 0
                                                : DemoOptions::kDefaultHeadlessSeconds;
    const auto start = Clock::now();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options->fps));
    auto nextFrame = start;
    double nextReport = 1;
    bool closed = false;
    server.start();
    while (!interrupted && server.failure().empty()) {
        if (backend && !backend->processEvents()) {
            closed = true;
            break;
        }
        auto now = Clock::now();
        if (now >= nextFrame) {
            switch (viewer->displayIfNeeded()) {
            case DemoViewer::Frame::Drawn:
                statistics.recordFrame(std::chrono::duration<double>(Clock::now() - now).count());
                break;
            case DemoViewer::Frame::Refused:
                statistics.recordRefusedFrame();
                break;
            case DemoViewer::Frame::None:
                break;
            }
            nextFrame += period;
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
            std::fprintf(say, "%s\n", statistics.figures(elapsed).progressLine().c_str());
            std::fflush(say);
        }
        // Pointer and window events are handled as they come; frames wait for their time, in waits
        // short enough to see a stop request soon.
        const auto wakeAt = std::min(nextFrame, now + kLongestSleep);
        if (backend) {
            backend->waitForEvents(std::chrono::duration<double>(wakeAt - now).count());
        } else {
            std::this_thread::sleep_until(wakeAt);
        }
    }
    server.stop();
    // The last updates the server sent are drawn before the picture is taken.
    viewer->displayIfNeeded();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // The display went away under us: the picture is still ours to write, and the end is plain.
    const bool displayLost = backend && backend->isDisplayLost();
    int status = displayLost ? 1 : 0;
    if (const std::string failure = server.failure(); !failure.empty()) {
        status = fail(failure);
    }
    if (!options->snapshot.empty()) {
        const NSWindowImage image = viewer->window()->windowImage();
        if (DemoPNG::write(options->snapshot, image.bytes.data(), image.width, image.height,
                           image.bytesPerRow, error)) {
            std::fprintf(say, "wrote the window image, %llux%llu pixels, to %s\n",
                         static_cast<unsigned long long>(image.width),
                         static_cast<unsigned long long>(image.height), options->snapshot.c_str());
        } else {
            status = fail(error);
        }
    }
    // Only now: the hosted view takes its device when it is first placed.
    std::fprintf(say, "drawn on the %s device\n", viewer->deviceName().c_str());
    std::fprintf(say, "%s%s", closed && !displayLost ? "the window was closed; " : "",
                 statistics.figures(elapsed).report().c_str());
    if (displayLost) {
        std::fprintf(stderr, "kqdrawing-demo: %s\n", backend->displayLostReason().c_str());
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = DemoOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        return fail(error + " (kqdrawing-demo --help lists the options)");
    }
    if (options->help) {
        std::fputs(DemoOptions::usage(), stdout);
        return 0;
    }
    try {
        return run(&*options);
    } catch (const std::bad_alloc&) {
        return fail("not enough memory for a " + std::to_string(options->width) + " x " +
                    std::to_string(options->height) + " remote screen and its window");
    }
}
