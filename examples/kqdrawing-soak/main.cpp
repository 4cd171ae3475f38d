// kqdrawing-soak: the demo's remote screen and host, headless, for a long time. One host thread plays
// the remote computer (partial updates, a resolution change every few seconds), a second sends
// cursor images as fast as a busy server would, and the main thread draws. Every second the
// process's resident memory, descriptors and threads are sampled; after the first minute they may
// not grow (memory by more than 5 %). Every few seconds both host threads stop between two of
// their steps and the picture shown must equal a full redraw of the same buffer by a fresh
// controller. The first broken rule ends the soak with exit code 1 and says which it was.

#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoArgumentReader.h"
#include "examples/Support/DemoCursorShapes.h"
#include "examples/Support/DemoStatistics.h"
#include "examples/kqdrawing-demo/DemoServer.h"
#include "examples/kqdrawing-soak/SoakMonitor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handler and read by the main loop, so that an interrupted soak still joins its
// threads, writes its samples and prints its summary.
std::atomic<bool> interrupted{false};

// Only stores a flag, because very little else may be done inside a signal handler. The main loop
// looks at it once per pass, so a check under way is finished first.
void onSignal(int) {
    interrupted = true;
}

// The remote screen is measured in whole pixels, the window in points. kUsage repeats most of
// these defaults in words, so the two have to be changed together.
struct Options {
    double seconds = 600;
    int width = 3840;
    int height = 2160;
    double windowWidth = 1920;
    double windowHeight = 1080;
    double scale = 1;
    double resolutionInterval = 3;
    double fps = 20;
    double checkInterval = 5;
    std::string samples;
};

const char kUsage[] =
    "usage: kqdrawing-soak [--seconds N] [--size WxH] [--window WxH] [--scale F] [--resolution-every S]\n"
    "                      [--fps N] [--check-every S] [--samples FILE.csv]\n"
    "Runs the demo's remote screen headless (default 600 s, 3840x2160 in a 1920x1080-point window at\n"
    "scale 1, a resolution change every 3 s, a check against a full redraw every 5 s) and fails\n"
    "when memory, descriptors or threads grow after the first minute.\n";

// Reads two numbers with an x between them: for "1920x1080" the first strtod stops at the x, and
// the second must use up the rest, so "1920x1080p" is turned down. Width and height may have been
// written even when the answer is false.
bool parseSize(const char* text, double& width, double& height) {
    char* end = nullptr;
    width = std::strtod(text, &end);
    if (end == text || (*end != 'x' && *end != 'X')) {
        return false;
    }
    const char* second = end + 1;
    height = std::strtod(second, &end);
    // A NaN, which strtod accepts as a word, fails here as well, since every comparison with it is
    // false.
    return end != second && *end == '\0' && width >= 1 && height >= 1 && width <= 16384 && height <= 16384;
}

// Fills the options from name and value pairs and stops at the first bad one with the reason in
// error. Options read before it stay changed, which does no harm as main() then exits. An option
// given twice keeps its last value.
bool parse(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    DemoArgumentReader in(arguments, error, {.missingValue = "wants a value"});
    while (in.next()) {
        const std::string& name = in.argument();
        std::string text;
        if (!in.value(text)) {
            return false;
        }
        const char* value = text.c_str();
        char* end = nullptr;
        auto number = [&](double low, double high, double& into) {
            into = std::strtod(value, &end);
            // The range is tested as "not inside" rather than "below or above", so that a NaN is
            // refused too. The whole text must be a number: "10s" stops at the s and fails.
            if (end == value || *end != '\0' || !(into >= low && into <= high)) {
                error = name + " wants a number from " + std::to_string(low) + " to " + std::to_string(high);
                return false;
            }
            return true;
        };
        double w = 0;
        double h = 0;
        if (name == "--seconds") {
            if (!number(1, 7 * 86400, options.seconds)) {
                return false;
            }
        } else if (name == "--size" || name == "--window") {
            if (!parseSize(value, w, h)) {
                error = name + " wants WIDTHxHEIGHT, each 1 to 16384";
                return false;
            }
            // A fraction is cut off for the remote screen, so 1280.5 becomes 1280, while the
            // window keeps it.
            if (name == "--size") {
                options.width = int(w);
                options.height = int(h);
            } else {
                options.windowWidth = w;
                options.windowHeight = h;
            }
        } else if (name == "--scale") {
            if (!number(0.25, 4, options.scale)) {
                return false;
            }
        } else if (name == "--resolution-every") {
            if (!number(0.1, 3600, options.resolutionInterval)) {
                return false;
            }
        } else if (name == "--fps") {
            if (!number(1, 240, options.fps)) {
                return false;
            }
        } else if (name == "--check-every") {
            if (!number(0.5, 3600, options.checkInterval)) {
                return false;
            }
        } else if (name == "--samples") {
            options.samples = text;
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    return true;
}

// Where the host threads stop between two of their steps while the main thread looks.
class Pause {
public:
    // A host thread calls it between steps: it waits there while a pause is asked for.
    void checkpoint() {
        std::unique_lock lock(mutex_);
        if (!asked_) {
            return;
        }
        // Counted under the mutex and then announced, because stop() waits on the same condition
        // variable for this number. Taking the mutex also makes what this thread wrote before
        // stopping visible to the main thread.
        ++stopped_;
        changed_.notify_all();
        // The other host thread's arrival wakes this one too, so the condition is tested again
        // each time. If a new stop() comes before a released thread has got the mutex back, it
        // finds asked_ true and stays, and the count still holds.
        changed_.wait(lock, [this] { return !asked_; });
        --stopped_;
    }
    // Answers once `threads` host threads are stopped (or the deadline has passed).
    bool stop(int threads) {
        std::unique_lock lock(mutex_);
        asked_ = true;
        // The number must match the threads that call checkpoint() exactly. When the time runs out
        // the answer is false but the pause is still asked for, so the caller owes a resume() in
        // either case.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_ == threads; });
    }
    void resume() {
        std::lock_guard lock(mutex_);
        asked_ = false;
        // Wakes all waiters, since both host threads may be standing in checkpoint() at once.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    int stopped_ = 0;
};

// Sends the demo's cursor shapes, at two UI scales, along a path over the current frame.
void sendCursors(DemoViewer& viewer, Pause& pause, const std::atomic<bool>& running) {
    // Three shapes at two scales make six images, built once before the loop so that the steps
    // themselves only hand them over.
    std::vector<std::shared_ptr<NSImage>> cursors;
    for (const DemoCursorShape shape :
         {DemoCursorShape::Arrow, DemoCursorShape::TextBeam, DemoCursorShape::Hand}) {
        for (const int scale : {1, 2}) {
            const DemoCursorImage pixels = DemoCursorShapes::make(shape, scale);
            cursors.push_back(NSImage::imageWithRGBAPixels(pixels.rgba.data(), NSUInteger(pixels.pixelsWide),
                                                           NSUInteger(pixels.pixelsHigh), 0,
                                                           CGSizeMake(pixels.pixelsWide, pixels.pixelsHigh)));
        }
    }
    for (uint64_t step = 0; running; ++step) {
        // Stands before the step's first call on the viewer, so a stopped thread never leaves a
        // cursor update half done.
        pause.checkpoint();
        const CGSize frame = viewer.processor()->size();
        // Each image is kept for seven steps: steps 0 to 6 send the first, 7 to 13 the second, and
        // step 42 starts over with the first.
        const auto& cursor = cursors[(step / 7) % cursors.size()];
        const double t = double(step) * 0.013;
        // The factor runs from 0.05 to 0.95, so on a frame 3840 wide x stays between 192 and 3648.
        // The size is read afresh in each step because the resolution changes meanwhile.
        const double x = (0.5 + 0.45 * std::sin(t * 3.0)) * frame.width;
        const double y = (0.5 + 0.45 * std::sin(t * 2.0 + 1.0)) * frame.height;
        viewer.renderer()->updateCursorTextureForImage(
            cursor, CGRectMake(std::round(x), std::round(y), cursor->size().width, cursor->size().height));
        viewer.renderer()->setNeedsDisplayInRect(viewer.viewBounds());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Shows the buffer as a fresh controller sees it: one full update, no cursor, one draw.
NSWindowImage fullRedraw(DemoViewer& reference, const DemoImage& image) {
    // The same reference viewer serves every check, so it takes on the buffer's current size
    // before the pixels are sent. The host threads must be stopped during the call, as it reads
    // the buffer they draw into.
    reference.processor()->setSize(CGSizeMake(image.width, image.height));
    reference.renderer()->updateTextureInFrame(CGRectMake(0, 0, image.width, image.height),
                                               image.pixels.data(), CGSizeMake(image.width, image.height),
                                               image.bytesPerRow(), 32);
    reference.renderer()->setNeedsDisplayInRect(reference.viewBounds());
    reference.displayIfNeeded();
    return reference.window()->windowImage();
}

// Empty when the images are equal; otherwise how they differ.
std::string difference(const NSWindowImage& shown, const NSWindowImage& redrawn) {
    // Sizes are compared first, because the loops below use the bounds of one image to read from
    // both.
    if (shown.width != redrawn.width || shown.height != redrawn.height) {
        return "the window image is " + std::to_string(shown.width) + "x" + std::to_string(shown.height) +
               ", a full redraw's " + std::to_string(redrawn.width) + "x" + std::to_string(redrawn.height);
    }
    uint64_t differing = 0;
    NSUInteger firstX = 0;
    NSUInteger firstY = 0;
    for (NSUInteger y = 0; y < shown.height; ++y) {
        for (NSUInteger x = 0; x < shown.width; ++x) {
            // The counter is only touched when the four bytes differ, so this one condition counts
            // each differing pixel and is true just for the first, in row order from y = 0.
            if (std::memcmp(shown.pixelAt(x, y), redrawn.pixelAt(x, y), 4) != 0 && differing++ == 0) {
                firstX = x;
                firstY = y;
            }
        }
    }
    if (differing == 0) {
        return {};
    }
    return std::to_string(differing) +
           " pixels differ from a full redraw of the same buffer, the first at (" + std::to_string(firstX) +
           ", " + std::to_string(firstY) + ")";
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parse(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "kqdrawing-soak: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    DemoViewer::Options viewerOptions;
    viewerOptions.windowSize = {options.windowWidth, options.windowHeight};
    viewerOptions.backingScaleFactor = options.scale;
    auto viewer = DemoViewer::create(viewerOptions, error);
    // Same window size and scale as the viewer, so the two window images can be compared pixel by
    // pixel. The cursor is left out because the check takes it off the viewer as well.
    DemoViewer::Options referenceOptions = viewerOptions;
    referenceOptions.drawsCursor = false;
    // Tried only when the viewer exists, so that error still tells about the first failure.
    auto reference = viewer ? DemoViewer::create(referenceOptions, error) : nullptr;
    if (!viewer || !reference) {
        std::fprintf(stderr, "kqdrawing-soak: %s\n", error.c_str());
        return 1;
    }

    DemoStatistics statistics;
    DemoServer::Options serverOptions;
    serverOptions.width = options.width;
    serverOptions.height = options.height;
    serverOptions.resolutionInterval = options.resolutionInterval;
    DemoServer server(*viewer, statistics, serverOptions);

    std::printf("kqdrawing-soak: a %dx%d remote screen in a %.0fx%.0f-point window at scale %g for %.0f s; "
                "a resolution change every %g s, cursors from a second host thread, a full-redraw check "
                "every %g s\n",
                options.width, options.height, options.windowWidth, options.windowHeight, options.scale,
                options.seconds, options.resolutionInterval, options.checkInterval);
    std::fflush(stdout);

    // Both threads hold references to these locals. There must be no return between starting the
    // threads and joining them: destroying a std::thread that is still joinable ends the program.
    Pause pause;
    std::atomic<bool> running{true};
    const auto start = Clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // The remote computer: the demo server's steps, driven here so that they can stop between two.
    std::thread remote([&] {
        const auto period = std::chrono::duration<double>(1.0 / 30.0);
        auto next = Clock::now();
        while (running) {
            pause.checkpoint();
            server.tick(elapsed());
            next += std::chrono::duration_cast<Clock::duration>(period);
            // After a delay the schedule starts again from now. Without this, a pause of half a
            // second would be followed by about 15 steps with no sleep between them, at 30 steps a
            // second.
            next = std::max(next, Clock::now());
            std::this_thread::sleep_until(next);
        }
    });
    std::thread cursors([&] { sendCursors(*viewer, pause, running); });

    SoakMonitor monitor;
    std::string failure;
    uint64_t frames = 0;
    uint64_t checks = 0;
    double nextSample = 1;
    double nextCheck = options.checkInterval;
    const auto period = std::chrono::duration<double>(1.0 / options.fps);
    auto nextFrame = Clock::now();
    while (!interrupted && failure.empty() && elapsed() < options.seconds) {
        // Passes with nothing new to draw are not counted, so the frame count can fall behind
        // --fps.
        if (viewer->displayIfNeeded() == DemoViewer::Frame::Drawn) {
            ++frames;
        }
        const double now = elapsed();
        if (now >= nextSample) {
            // Moves on from the planned time, not from now, so lateness does not add up: a sample
            // taken at 5.04 s is followed by one due at 6 s. After a stall, the samples missed are
            // taken in the next passes.
            nextSample += 1;
            failure = monitor.sample(now, frames);
            // A sample at 30.04 s is cut to 30 and prints a progress line; those at 31 to 59 s
            // print none.
            if (int(now) % 30 == 0) {
                const SoakMonitor::Sample& s = monitor.samples().back();
                std::printf(
                    "%4.0f s: %.1f MiB resident, %u descriptors, %u threads, %llu frames, %llu checks\n", now,
                    double(s.residentBytes) / 1048576.0, s.fileDescriptors, s.threads,
                    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(checks));
                std::fflush(stdout);
            }
        }
        if (failure.empty() && now >= nextCheck) {
            // Counted from now, unlike the samples, so checks that were missed are not made up
            // for.
            nextCheck = now + options.checkInterval;
            // Two threads call checkpoint(): the remote computer and the cursor sender. Until
            // resume(), the main thread alone works on the viewer and the buffer.
            if (!pause.stop(2)) {
                failure = "the host threads did not stop for a check within 10 s";
                pause.resume();
                break;
            }
            // The cursor goes for the comparison; the next one the host thread sends brings it back.
            viewer->renderer()->updateCursorTextureForImage(nullptr, CGRectZero);
            viewer->renderer()->setNeedsDisplayInRect(viewer->viewBounds());
            // Draws whatever the host threads had sent before they stopped, along with the
            // cursor's removal, so that the image taken next matches the buffer. This draw is not
            // added to frames.
            viewer->displayIfNeeded();
            const NSWindowImage shown = viewer->window()->windowImage();
            bool lit = false;
            // Looks for one pixel with some colour, leaving out the fourth byte of each. The
            // comparison below could not notice a blank window if the reference came out blank
            // too.
            for (std::size_t i = 0; i < shown.bytes.size() && !lit; i += 4) {
                lit = shown.bytes[i] | shown.bytes[i + 1] | shown.bytes[i + 2];
            }
            if (!lit) {
                failure = "the window shows nothing";
                pause.resume();
                break;
            }
            // Has to come before resume(), since the remote thread's next step may change the
            // buffer while it is being read.
            const std::string differs = difference(shown, fullRedraw(*reference, server.desktop().image()));
            if (!differs.empty()) {
                char at[32];
                std::snprintf(at, sizeof at, "at %.0f s ", now);
                failure = at + differs;
            }
            // Counts a comparison that found a difference too, but not a check that was broken off
            // above.
            ++checks;
            pause.resume();
        }
        nextFrame += std::chrono::duration_cast<Clock::duration>(period);
        // As in the remote thread, a late frame, for instance after a long check, is not followed
        // by a burst to catch up.
        nextFrame = std::max(nextFrame, Clock::now());
        std::this_thread::sleep_until(nextFrame);
    }
    running = false;
    // A thread held in checkpoint() cannot look at running, so join() would wait for ever if a
    // pause were still asked for. Once let go, it finishes its step and then leaves its loop.
    pause.resume();
    remote.join();
    cursors.join();

    // Written after a broken rule or an interruption as well, so the curve that led up to it is
    // kept.
    if (!options.samples.empty()) {
        std::ofstream(options.samples) << monitor.csv();
    }
    const SoakMonitor::Sample& base = monitor.baseline();
    const SoakMonitor::Sample& peak = monitor.peak();
    std::printf("kqdrawing-soak: %.0f s, %llu frames, %llu resolution changes, %llu full-redraw checks; ",
                elapsed(), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(statistics.figures(elapsed()).resolutionChanges),
                static_cast<unsigned long long>(checks));
    // The baseline gets its time only from the sample that ends the warm-up, so 0 means that the
    // growth rule never applied.
    if (base.seconds == 0) {
        std::printf("too short for the growth rule, which starts after the first minute\n");
    } else {
        std::printf(
            "the first minute's most: %.1f MiB resident, %u descriptors, %u threads; the most since: %.1f "
            "MiB, %u, %u\n",
            double(base.residentBytes) / 1048576.0, base.fileDescriptors, base.threads,
            double(peak.residentBytes) / 1048576.0, peak.fileDescriptors, peak.threads);
    }
    // Comes before the interruption, so a broken rule is still named when a signal arrived as
    // well.
    if (!failure.empty()) {
        std::fprintf(stderr, "kqdrawing-soak: %s\n", failure.c_str());
        return 1;
    }
    if (interrupted) {
        std::fprintf(stderr, "kqdrawing-soak: interrupted\n");
        return 1;
    }
    return 0;
}
