// A host as a client writes one: public headers only, a hosting view in a window, a pixel buffer and a
// cursor, and what ends up in the window's image.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Support/KQTestHost.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

constexpr std::size_t kWidth = 64;
constexpr std::size_t kHeight = 48;
// The cursor in frame-image pixels, origin at the image's bottom-left corner.
constexpr NSRect kCursorFrame{{10, 20}, {8, 8}};
constexpr std::size_t kCursorSide = 8;

// The host: its buffer behind its own lock, its hosting view filling a window, and the controller.
struct Host {
    explicit Host(std::size_t width, std::size_t height, double factor = 1.0)
        : width(width), height(height), buffer(KQTestMakeBuffer(width, height, 1)) {
        device = MTLCreateSystemDefaultDevice();
        MTLSetSystemDefaultDeviceFactoryForTesting([device = device] { return device; });
        const NSRect frame = CGRectMake(0, 0, static_cast<double>(width), static_cast<double>(height));
        window = NSWindow::create(frame, factor);
        hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        window->setContentView(hosting);
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(width, height));
        rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting, processor,
            [this] {
                // What a host does when asked to redraw: mark the whole view.
                ++redraws;
                rendering->setNeedsDisplayInRect(hosting->bounds());
            },
            [this] {
                bufferLock.lock();
                return true;
            },
            [this] { bufferLock.unlock(); }, std::make_shared<KQMetalCursorRendererFactory>());
    }
    ~Host() { MTLSetSystemDefaultDeviceFactoryForTesting({}); }

    void update(CGRect changed) {
        rendering->updateTextureInFrame(changed, buffer.data(),
                                        CGSizeMake(static_cast<double>(width), static_cast<double>(height)),
                                        width * 4, 32);
    }
    void updateAll() { update(CGRectMake(0, 0, static_cast<double>(width), static_cast<double>(height))); }
    void show() {
        rendering->setNeedsDisplayInRect(hosting->bounds());
        window->displayIfNeeded();
    }

    std::size_t width;
    std::size_t height;
    std::vector<std::uint8_t> buffer;
    std::mutex bufferLock;
    std::shared_ptr<MTLDevice> device;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::shared_ptr<KQMetalRendering> rendering;
    std::atomic<int> redraws{0};
};

// Rows 0-3 opaque colours, rows 4-5 fully transparent, rows 6-7 half transparent; R, G, B, A.
std::vector<std::uint8_t> cursorPixels() {
    std::vector<std::uint8_t> rgba(kCursorSide * kCursorSide * 4);
    for (std::size_t y = 0; y < kCursorSide; ++y) {
        for (std::size_t x = 0; x < kCursorSide; ++x) {
            std::uint8_t* p = &rgba[(y * kCursorSide + x) * 4];
            p[0] = static_cast<std::uint8_t>(200 + x);
            p[1] = static_cast<std::uint8_t>(30 * y);
            p[2] = static_cast<std::uint8_t>(40 + 20 * x);
            p[3] = y < 4 ? 255 : y < 6 ? 0 : 128;
        }
    }
    return rgba;
}

bool insideCursor(std::size_t x, std::size_t yFromTop, std::size_t height) {
    const auto top = static_cast<std::size_t>(height - kCursorFrame.origin.y - kCursorFrame.size.height);
    const auto left = static_cast<std::size_t>(kCursorFrame.origin.x);
    return x >= left && x < left + kCursorSide && yFromTop >= top && yFromTop < top + kCursorSide;
}

// Every window pixel shows buffer pixel (x / scale, y / scale), except under the cursor, where the
// cursor's pixel is blended over it.
void expectFrameWithCursor(const NSWindowImage& image, const Host& host, std::size_t scale, bool withCursor) {
    ASSERT_EQ(image.width, host.width * scale);
    ASSERT_EQ(image.height, host.height * scale);
    const std::vector<std::uint8_t> cursor = cursorPixels();
    const auto cursorTop =
        static_cast<std::size_t>(host.height - kCursorFrame.origin.y - kCursorFrame.size.height);
    const auto cursorLeft = static_cast<std::size_t>(kCursorFrame.origin.x);
    int mismatches = 0;
    for (std::size_t y = 0; y < image.height && mismatches < 10; ++y) {
        for (std::size_t x = 0; x < image.width && mismatches < 10; ++x) {
            const std::size_t bx = x / scale;
            const std::size_t by = y / scale;
            const KQTestPixel frame = KQTestPixelAt(host.buffer, host.width, bx, by);
            const KQTestPixel shown = KQTestPixelAt(image, x, y);
            KQTestPixel expected = frame;
            int tolerance = 0;
            if (withCursor && insideCursor(bx, by, host.height)) {
                const std::uint8_t* c = &cursor[((by - cursorTop) * kCursorSide + (bx - cursorLeft)) * 4];
                const double alpha = c[3] / 255.0;
                const std::uint8_t bgr[3] = {c[2], c[1], c[0]};
                for (int i = 0; i < 3; ++i) {
                    expected[i] = static_cast<std::uint8_t>(bgr[i] * alpha + frame[i] * (1 - alpha) + 0.5);
                }
                // Straight alpha blended in unorm arithmetic may round the half-covered pixels either way.
                // The window shows the view opaque, so alpha stays the frame's 255 under the cursor too.
                if (c[3] != 0 && c[3] != 255) {
                    tolerance = 1;
                }
            }
            for (int i = 0; i < 4; ++i) {
                if (std::abs(shown[i] - expected[i]) > tolerance) {
                    ADD_FAILURE() << "window pixel (" << x << ", " << y << ") channel " << i << ": "
                                  << int(shown[i]) << ", expected " << int(expected[i]);
                    ++mismatches;
                    break;
                }
            }
        }
    }
}

TEST(EndToEnd, TheWindowShowsTheFrameOneToOneWithTheCursorBlendedAtItsPlace) {
    Host host(kWidth, kHeight);
    ASSERT_NE(host.rendering, nullptr);
    host.updateAll();
    host.rendering->updateCursorTextureForImage(KQTestMakeCursor(cursorPixels(), kCursorSide, kCursorSide),
                                                kCursorFrame);
    host.show();
    expectFrameWithCursor(host.window->windowImage(), host, 1, true);

    // A changed rectangle shows after the next redraw request, and nothing else moves.
    const std::vector<std::uint8_t> next = KQTestMakeBuffer(kWidth, kHeight, 7);
    for (std::size_t y = 30; y < 40; ++y) {
        std::copy_n(&next[(y * kWidth + 40) * 4], 16 * 4, &host.buffer[(y * kWidth + 40) * 4]);
    }
    host.update(CGRectMake(40, 30, 16, 10));
    host.show();
    expectFrameWithCursor(host.window->windowImage(), host, 1, true);
}

// Real servers leave anything in a pixel's fourth byte. Through either pipeline, at 1:1 and at integer
// and fractional ratios, the window shows the colours the same buffer shows with 255 there, and is
// opaque everywhere, under the half-transparent rows of the cursor too.
TEST(EndToEnd, TheFramesFourthByteNeverShowsInTheWindow) {
    struct Case {
        const char* what;
        double factor;
        double windowWidth, windowHeight; // in points; the buffer is kWidth x kHeight
    };
    const Case cases[] = {
        {"three passes, 1:1", 1.0, kWidth, kHeight}, {"three passes, 1.5x", 1.0, 96, 72},
        {"three passes, 0.75x", 1.0, 48, 36},        {"three passes, 2x", 1.0, 128, 96},
        {"one pass, 1.5x", 1.5, kWidth, kHeight},    {"one pass, 2x", 2.0, kWidth, kHeight}};
    const auto cursor = KQTestMakeCursor(cursorPixels(), kCursorSide, kCursorSide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSWindowImage images[2];
        for (int run = 0; run < 2; ++run) {
            Host host(kWidth, kHeight, c.factor);
            ASSERT_NE(host.rendering, nullptr);
            host.window->setFrame(CGRectMake(0, 0, c.windowWidth, c.windowHeight));
            if (run == 1) {
                for (std::size_t i = 3; i < host.buffer.size(); i += 4) {
                    host.buffer[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
                }
            }
            host.updateAll();
            host.rendering->updateCursorTextureForImage(cursor, kCursorFrame);
            host.show();
            images[run] = host.window->windowImage();
        }
        ASSERT_EQ(images[1].width, static_cast<NSUInteger>(c.windowWidth * c.factor));
        ASSERT_EQ(images[1].height, static_cast<NSUInteger>(c.windowHeight * c.factor));
        ASSERT_EQ(images[1].bytes.size(), images[0].bytes.size());
        std::size_t differentColour = 0;
        std::size_t notOpaque = 0;
        for (std::size_t i = 0; i < images[1].bytes.size(); i += 4) {
            differentColour += std::memcmp(&images[1].bytes[i], &images[0].bytes[i], 3) != 0 ? 1 : 0;
            notOpaque += images[1].bytes[i + 3] != 255 || images[0].bytes[i + 3] != 255 ? 1 : 0;
        }
        EXPECT_EQ(differentColour, 0u);
        EXPECT_EQ(notOpaque, 0u);
    }
}

TEST(EndToEnd, AScaleFactorOfTwoRedrawsThroughOnePass) {
    Host host(kWidth, kHeight);
    host.updateAll();
    host.rendering->updateCursorTextureForImage(KQTestMakeCursor(cursorPixels(), kCursorSide, kCursorSide),
                                                kCursorFrame);
    host.show();
    // The view's joining the window was the first factor the controller saw.
    ASSERT_EQ(host.redraws, 1);

    host.window->setBackingScaleFactor(2.0);
    EXPECT_EQ(host.redraws, 2);
    const MTLDeviceCounters before = host.device->counters();
    host.window->displayIfNeeded();
    const MTLDeviceCounters after = host.device->counters();
    // One sharpen pass for the frame, one for the cursor, and one that resamples the cursor for its
    // new size into the texture the cursor's pass then blends 1:1.
    EXPECT_EQ(after.passesExecuted - before.passesExecuted, 3u);
    EXPECT_EQ(after.commandBuffersCommitted - before.commandBuffersCommitted, 1u);
    expectFrameWithCursor(host.window->windowImage(), host, 2, true);
}

TEST(EndToEnd, ASizeNoticeRebuildsTheViewAndTheNextUpdateShowsTheNewSize) {
    Host host(kWidth, kHeight);
    host.updateAll();
    host.rendering->updateCursorTextureForImage(KQTestMakeCursor(cursorPixels(), kCursorSide, kCursorSide),
                                                kCursorFrame);
    host.show();
    ASSERT_EQ(host.hosting->subviews().size(), 1u);

    // The remote screen changes size: the host resizes its buffer and its window, then updates.
    host.width = 40;
    host.height = 30;
    {
        std::lock_guard guard(host.bufferLock);
        host.buffer = KQTestMakeBuffer(host.width, host.height, 5);
    }
    host.processor->setSize(CGSizeMake(40, 30));
    EXPECT_TRUE(host.hosting->subviews().empty());
    host.window->setFrame(CGRectMake(0, 0, 40, 30));

    host.update(CGRectMake(0, 0, 1, 1));
    host.show();
    ASSERT_EQ(host.hosting->subviews().size(), 1u);
    // The cursor stays at its rectangle, now counted in the new image, without being sent again.
    expectFrameWithCursor(host.window->windowImage(), host, 1, true);
}

// Servers send the cursor shape before any pixels; a pointer that never moves must still show it.
TEST(EndToEnd, ACursorHandedOverBeforeTheFirstFrameShowsWithIt) {
    Host host(kWidth, kHeight);
    host.rendering->updateCursorTextureForImage(KQTestMakeCursor(cursorPixels(), kCursorSide, kCursorSide),
                                                kCursorFrame);
    host.updateAll();
    host.show();
    expectFrameWithCursor(host.window->windowImage(), host, 1, true);

    // A null image takes it away, and a frame of another size does not bring it back.
    host.rendering->updateCursorTextureForImage(nullptr, kCursorFrame);
    host.processor->setSize(CGSizeMake(kWidth, kHeight));
    host.updateAll();
    host.show();
    expectFrameWithCursor(host.window->windowImage(), host, 1, false);
}

TEST(EndToEnd, AHostThreadFeedsTheControllerWhileTheDisplayThreadDraws) {
    Host host(kWidth, kHeight);
    host.updateAll();
    host.show();
    const auto cursorA = KQTestMakeCursor(cursorPixels(), kCursorSide, kCursorSide);
    const auto cursorB = KQTestMakeCursor(std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16);

    std::atomic<bool> hostDone{false};
    std::thread display([&] {
        while (!hostDone) {
            host.window->displayIfNeeded();
            std::this_thread::yield();
        }
    });
    std::thread feeder([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (unsigned i = 2; std::chrono::steady_clock::now() < deadline; ++i) {
            // Rewrite one band of rows of the buffer, then report just that band.
            const std::size_t top = (i * 7) % kHeight;
            const std::size_t rows = 1 + i % (kHeight - top);
            const std::vector<std::uint8_t> next = KQTestMakeBuffer(kWidth, kHeight, i);
            {
                std::lock_guard guard(host.bufferLock);
                std::copy_n(&next[top * kWidth * 4], rows * kWidth * 4, &host.buffer[top * kWidth * 4]);
            }
            host.update(CGRectMake(0, static_cast<double>(top), kWidth, static_cast<double>(rows)));
            if (i % 3 == 0) {
                host.rendering->updateCursorTextureForImage(i % 2 ? cursorA : cursorB,
                                                            CGRectMake(i % kWidth, i % kHeight, 8, 8));
            }
            if (i % 40 == 0) {
                host.processor->setSize(CGSizeMake(kWidth, kHeight));
            }
            host.rendering->setNeedsDisplayInRect(CGRectMake(0, static_cast<double>(top), kWidth, 8));
        }
        host.rendering->updateCursorTextureForImage(nullptr, kCursorFrame);
        host.update(CGRectMake(0, 0, kWidth, kHeight));
        host.rendering->setNeedsDisplayInRect(host.hosting->bounds());
        hostDone = true;
    });
    feeder.join();
    display.join();
    // The display thread drew while the host was busy, not only once at the end.
    EXPECT_GT(host.device->counters().commandBuffersCommitted, 2u);

    host.window->displayIfNeeded();
    expectFrameWithCursor(host.window->windowImage(), host, 1, false);
}

} // namespace
