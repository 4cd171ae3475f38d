// Frames that redraw only what changed must show exactly what a whole redraw shows. A host drives one
// controller through random sequences of updates, cursor moves and changes, marks, scale-factor changes
// and resizes, marking only what it changed; after every frame its window must equal, byte for byte,
// the window of a new controller that draws the same state once, whole.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowBackend.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Platform/Metal/MTLDevice.h"
#include "Support/KQTestHost.h"
#include "Support/X11TestDisplay.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What both hosts show: the buffer, the cursor and the window's geometry.
struct State {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> cursorPixels;
    std::size_t cursorWidth = 0;
    std::size_t cursorHeight = 0;
    NSRect cursorFrame = CGRectZero; // frame-image pixels, origin bottom-left
    double factor = 1.0;
    double windowWidth = 0; // points
    double windowHeight = 0;

    std::shared_ptr<NSImage> cursor() const {
        return cursorWidth ? KQTestMakeCursor(cursorPixels, cursorWidth, cursorHeight) : nullptr;
    }
};

// A backend that shows nothing but counts what the window hands it: with one, a window copies only
// the changed parts of a frame into its image, and the comparison sees whether they were enough.
class CountingBackend final : public NSWindowBackend {
public:
    void windowImageDidResize(const NSWindowImage&) override {}
    void windowImageDidChange(const NSWindowImage&, NSWindowImageRect changed) override {
        pixels += changed.width * changed.height;
    }
    NSUInteger pixels = 0;
};

// A host as a client writes one: its hosting view fills a window, and it marks what it changed.
struct Host {
    Host(const State& state, const std::shared_ptr<MTLDevice>& device,
         std::shared_ptr<NSWindowBackend> windowBackend = nullptr) {
        MTLSetSystemDefaultDeviceFactoryForTesting([device] { return device; });
        window = NSWindow::create(CGRectMake(0, 0, state.windowWidth, state.windowHeight), state.factor,
                                  std::move(windowBackend));
        hosting = std::make_shared<KQMetalRendererControllerDelegate>(
            CGRectMake(0, 0, state.windowWidth, state.windowHeight));
        window->setContentView(hosting);
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(state.width, state.height));
        rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting, processor, [this] { rendering->setNeedsDisplayInRect(hosting->bounds()); },
            [] { return true; }, [] {}, std::make_shared<KQMetalCursorRendererFactory>());
        MTLSetSystemDefaultDeviceFactoryForTesting({});
    }

    void update(const State& state, CGRect changed) {
        rendering->updateTextureInFrame(changed, state.buffer.data(), CGSizeMake(state.width, state.height),
                                        state.width * 4, 32);
    }
    // The view's coordinates of a rectangle of buffer pixels: the hosting view shows the whole buffer.
    CGRect viewRectForBufferRect(const State& state, CGRect rect) const {
        const NSRect bounds = hosting->bounds();
        const double sx = bounds.size.width / static_cast<double>(state.width);
        const double sy = bounds.size.height / static_cast<double>(state.height);
        return CGRectMake(rect.origin.x * sx, (static_cast<double>(state.height) - CGRectGetMaxY(rect)) * sy,
                          rect.size.width * sx, rect.size.height * sy);
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::shared_ptr<KQMetalRendering> rendering;
};

// The window of a new controller given the state once, drawn once.
NSWindowImage wholeRedraw(const State& state, const std::shared_ptr<MTLDevice>& device) {
    Host fresh(state, device);
    fresh.update(state, CGRectMake(0, 0, state.width, state.height));
    if (auto cursor = state.cursor()) {
        fresh.rendering->updateCursorTextureForImage(cursor, state.cursorFrame);
    }
    fresh.rendering->setNeedsDisplayInRect(fresh.hosting->bounds());
    fresh.window->displayIfNeeded();
    return fresh.window->windowImage();
}

std::string firstDifference(const NSWindowImage& shown, const NSWindowImage& whole) {
    if (shown.width != whole.width || shown.height != whole.height) {
        return "the window is " + std::to_string(shown.width) + " x " + std::to_string(shown.height) +
               ", a whole redraw " + std::to_string(whole.width) + " x " + std::to_string(whole.height);
    }
    std::size_t differing = 0;
    std::string first;
    for (NSUInteger y = 0; y < shown.height; ++y) {
        for (NSUInteger x = 0; x < shown.width; ++x) {
            if (std::memcmp(shown.pixelAt(x, y), whole.pixelAt(x, y), 4) != 0) {
                if (differing++ == 0) {
                    const KQTestPixel a = KQTestPixelAt(shown, x, y);
                    const KQTestPixel b = KQTestPixelAt(whole, x, y);
                    std::ostringstream out;
                    out << "pixel (" << x << ", " << y << ") is B,G,R,A " << int(a[0]) << "," << int(a[1])
                        << "," << int(a[2]) << "," << int(a[3]) << ", a whole redraw gives " << int(b[0])
                        << "," << int(b[1]) << "," << int(b[2]) << "," << int(b[3]);
                    first = out.str();
                }
            }
        }
    }
    return differing == 0 ? std::string() : first + " (" + std::to_string(differing) + " pixels differ)";
}

// Where the X window differs from the window image, colours only, once the display has caught up
// (a present may reach it a little later); empty when it shows the image.
std::string screenDifference(NSWindowX11Backend& screen, const NSWindowImage& image) {
    std::string difference;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        screen.processEvents();
        NSWindowImage shown = screen.grabImage();
        if (shown.width == image.width && shown.height == image.height) {
            for (std::size_t i = 3; i < shown.bytes.size(); i += 4) {
                shown.bytes[i] = image.bytes[i];
            }
        }
        difference = firstDifference(shown, image);
        if (difference.empty()) {
            return difference;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return difference;
}

struct Sequence {
    const char* name;
    double factor; // the window's starting factor: above 1 one sharpen pass, else three passes
    double windowWidth;
    double windowHeight;
    bool withBackend; // the window copies only what changed into its image
};

class DamagedFramesTest : public ::testing::TestWithParam<Sequence> {};

// One seeded run: every step changes something the way a client would, marks only that, draws, and
// compares. A failure names the seed, the step and every step before it.
// With `screen`, the window is on an X display too, and after every frame the X window must show
// what the window image holds.
void runSequence(const Sequence& sequence, unsigned seed, int steps,
                 const std::shared_ptr<NSWindowX11Backend>& screen = nullptr) {
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto device = MTLCreateSystemDefaultDevice();
    ASSERT_NE(device, nullptr);

    State state;
    state.width = 80;
    state.height = 60;
    state.buffer = KQTestMakeBuffer(state.width, state.height, seed);
    state.factor = sequence.factor;
    state.windowWidth = sequence.windowWidth;
    state.windowHeight = sequence.windowHeight;
    auto newCursor = [&] {
        state.cursorWidth = static_cast<std::size_t>(pick(4, 12));
        state.cursorHeight = static_cast<std::size_t>(pick(4, 12));
        state.cursorPixels.resize(state.cursorWidth * state.cursorHeight * 4);
        for (std::size_t i = 0; i < state.cursorPixels.size(); ++i) {
            // Opaque, clear and half-covered texels all blend differently.
            state.cursorPixels[i] = i % 4 == 3 ? static_cast<std::uint8_t>(pick(0, 2) * 127 + pick(0, 1))
                                               : static_cast<std::uint8_t>(pick(0, 255));
        }
    };
    newCursor();
    state.cursorFrame = CGRectMake(pick(0, 70), pick(0, 50), static_cast<double>(state.cursorWidth),
                                   static_cast<double>(state.cursorHeight));

    auto backend = std::make_shared<CountingBackend>();
    Host host(state, device,
              screen ? std::static_pointer_cast<NSWindowBackend>(screen)
                     : (sequence.withBackend ? backend : nullptr));
    ASSERT_NE(host.rendering, nullptr);
    if (screen) {
        screen->attachWindow(host.window);
    }
    host.update(state, CGRectMake(0, 0, state.width, state.height));
    host.rendering->updateCursorTextureForImage(state.cursor(), state.cursorFrame);
    host.rendering->setNeedsDisplayInRect(host.hosting->bounds());
    host.window->displayIfNeeded();

    std::string log;
    for (int step = 0; step < steps; ++step) {
        std::ostringstream what;
        const int kind = pick(0, 99);
        if (kind < 45) {
            // An update of a few rectangles, the most common change, marked rectangle by rectangle.
            const int count = pick(1, 3);
            for (int i = 0; i < count; ++i) {
                const int w = pick(1, 20);
                const int h = pick(1, 16);
                const int x = pick(0, static_cast<int>(state.width) - w);
                const int y = pick(0, static_cast<int>(state.height) - h);
                for (int row = y; row < y + h; ++row) {
                    for (int column = x; column < x + w; ++column) {
                        std::uint8_t* p = &state.buffer[(row * state.width + column) * 4];
                        p[0] = static_cast<std::uint8_t>(pick(0, 255));
                        p[1] = static_cast<std::uint8_t>(pick(0, 255));
                        p[2] = static_cast<std::uint8_t>(pick(0, 255));
                        p[3] = static_cast<std::uint8_t>(pick(0, 255)); // means nothing
                    }
                }
                const CGRect changed = CGRectMake(x, y, w, h);
                host.update(state, changed);
                host.rendering->setNeedsDisplayInRect(host.viewRectForBufferRect(state, changed));
                what << "update " << w << "x" << h << "+" << x << "+" << y << " ";
            }
        } else if (kind < 65) {
            // The cursor moves, marking nothing: its old and new places are the library's to know.
            state.cursorFrame.origin.x = std::clamp(state.cursorFrame.origin.x + pick(-12, 12), -4.0, 76.0);
            state.cursorFrame.origin.y = std::clamp(state.cursorFrame.origin.y + pick(-12, 12), -4.0, 56.0);
            host.rendering->updateCursorTextureForImage(state.cursor(), state.cursorFrame);
            host.rendering->setNeedsDisplayInRect(CGRectMake(0, 0, 1, 1));
            what << "cursor to " << state.cursorFrame.origin.x << "," << state.cursorFrame.origin.y;
        } else if (kind < 73) {
            newCursor();
            state.cursorFrame.size =
                CGSizeMake(static_cast<double>(state.cursorWidth), static_cast<double>(state.cursorHeight));
            host.rendering->updateCursorTextureForImage(state.cursor(), state.cursorFrame);
            host.rendering->setNeedsDisplayInRect(CGRectMake(0, 0, 1, 1));
            what << "new cursor " << state.cursorWidth << "x" << state.cursorHeight;
        } else if (kind < 80) {
            // A mark with no change behind it redraws that part as it was.
            const CGRect mark = CGRectMake(pick(-5, 60), pick(-5, 40), pick(0, 30), pick(0, 30));
            host.rendering->setNeedsDisplayInRect(mark);
            what << "mark " << mark.size.width << "x" << mark.size.height << "+" << mark.origin.x << "+"
                 << mark.origin.y;
        } else if (kind < 84) {
            // Nothing changed, yet the platform draws (an expose, say).
            host.rendering->setNeedsDisplayInRect(CGRectMake(0, 0, 0, 0));
            what << "empty mark";
        } else if (kind < 92) {
            const double factors[] = {0.75, 1.0, 1.5, 2.0};
            state.factor = factors[pick(0, 3)];
            host.window->setBackingScaleFactor(state.factor);
            what << "factor " << state.factor;
        } else {
            state.windowWidth = pick(30, 130);
            state.windowHeight = pick(20, 100);
            host.window->setFrame(CGRectMake(0, 0, state.windowWidth, state.windowHeight));
            // The view follows the hosting view's bounds on the next update, as a client's would.
            host.update(state, CGRectMake(0, 0, 1, 1));
            host.rendering->setNeedsDisplayInRect(host.hosting->bounds());
            what << "window " << state.windowWidth << "x" << state.windowHeight;
        }
        host.window->displayIfNeeded();
        log += "\n  step " + std::to_string(step) + ": " + what.str();
        const std::string difference =
            firstDifference(host.window->windowImage(), wholeRedraw(state, device));
        ASSERT_EQ(difference, "") << "seed " << seed << ", after step " << step << " of " << sequence.name
                                  << ":" << log;
        if (screen) {
            ASSERT_EQ(screenDifference(*screen, host.window->windowImage()), "")
                << "the X window, seed " << seed << ", after step " << step << " of " << sequence.name << ":"
                << log;
        }
    }
}

TEST_P(DamagedFramesTest, EveryFrameEqualsAWholeRedrawOfTheSameState) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        runSequence(GetParam(), seed, 40);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, DamagedFramesTest,
    ::testing::Values(Sequence{"three passes, enlarging", 1.0, 120, 90, false},
                      Sequence{"three passes, reducing", 1.0, 56, 42, false},
                      Sequence{"one sharpen pass, fractional", 1.5, 100, 75, false},
                      Sequence{"one sharpen pass, doubling", 2.0, 80, 60, false},
                      Sequence{"three passes, window taking changes", 1.0, 120, 90, true},
                      Sequence{"one sharpen pass, window taking changes", 1.5, 100, 75, true}),
    [](const ::testing::TestParamInfo<Sequence>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// On screen, on the system's device: random sequences as above, the X window showing after every
// frame what the window image holds, the Vulkan device's frames through a swapchain that is given
// only what changed.
TEST(DamagedFramesOnScreen, RandomFramesShowOnTheXWindowAsTheWindowImageHoldsThem) {
    if (X11TestDisplay::name().empty()) {
        GTEST_SKIP() << "no X display and no Xvfb to start";
    }
    for (const Sequence& sequence : {Sequence{"three passes, on screen", 1.0, 120, 90, false},
                                     Sequence{"one sharpen pass, on screen", 1.5, 100, 75, false}}) {
        SCOPED_TRACE(sequence.name);
        NSWindowX11Backend::Options options;
        options.displayName = X11TestDisplay::name();
        options.title = "KQDrawing damaged frames on screen";
        auto screen = NSWindowX11Backend::create(options);
        ASSERT_TRUE(screen);
        runSequence(sequence, 5, 30, screen);
        if (HasFatalFailure()) {
            return;
        }
        if (MTLCreateSystemDefaultDevice()->name().starts_with("Vulkan")) {
            EXPECT_GT(screen->texturesShown(), 0u) << "no frame went through the swapchain";
        }
    }
}

// On screen: after a small update the X window gets only what changed, through shared memory, and
// shows what the window image holds.
TEST(DamagedFramesOnScreen, AnX11WindowIsSentOnlyTheChangedRectangles) {
    if (X11TestDisplay::name().empty()) {
        GTEST_SKIP() << "no X display and no Xvfb to start";
    }
    NSWindowX11Backend::Options options;
    options.displayName = X11TestDisplay::name();
    options.title = "KQDrawing damaged frames test";
    auto backend = NSWindowX11Backend::create(options);
    ASSERT_TRUE(backend);
    // The software device's frames go to the X window through the image; a Vulkan device's go
    // through a swapchain, whole.
    const auto device = MTLCreateDevice(MTLDeviceKind::Software);
    State state;
    state.width = 160;
    state.height = 120;
    state.buffer = KQTestMakeBuffer(state.width, state.height, 3);
    state.windowWidth = 240;
    state.windowHeight = 180;
    Host host(state, device, backend);
    ASSERT_NE(host.rendering, nullptr);
    backend->attachWindow(host.window);
    host.update(state, CGRectMake(0, 0, state.width, state.height));
    host.rendering->setNeedsDisplayInRect(host.hosting->bounds());
    host.window->displayIfNeeded();
    host.window->windowImage(); // the drawables are free to take turns from here on
    // The frames after the first fill the other drawables; each frame's changes alone reach the X window.
    for (int i = 0; i < 3; ++i) {
        host.rendering->setNeedsDisplayInRect(CGRectMake(0, 0, 1, 1));
        host.window->displayIfNeeded();
    }
    const uint64_t pixelsBefore = backend->pixelsShown();
    const uint64_t putsBefore = backend->imagesShown();

    for (std::size_t y = 50; y < 60; ++y) {
        for (std::size_t x = 70; x < 86; ++x) {
            state.buffer[(y * state.width + x) * 4 + 1] ^= 0x5A;
        }
    }
    const CGRect changed = CGRectMake(70, 50, 16, 10);
    host.update(state, changed);
    host.rendering->setNeedsDisplayInRect(host.viewRectForBufferRect(state, changed));
    host.window->displayIfNeeded();

    const NSWindowImage image = host.window->windowImage();
    EXPECT_EQ(firstDifference(image, wholeRedraw(state, device)), "");
    EXPECT_EQ(backend->imagesShown(), putsBefore + 1);
    // The change, widened by the filters' reach at 1.5x, is a small part of the window.
    EXPECT_GT(backend->pixelsShown(), pixelsBefore);
    EXPECT_LT(backend->pixelsShown() - pixelsBefore, image.width * image.height / 10);
    const NSWindowImage shown = backend->grabImage();
    ASSERT_EQ(shown.width, image.width);
    std::size_t differing = 0;
    for (NSUInteger y = 0; y < image.height; ++y) {
        for (NSUInteger x = 0; x < image.width; ++x) {
            differing += std::memcmp(shown.pixelAt(x, y), image.pixelAt(x, y), 3) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0u);
}

} // namespace
