// A host whose threads overlap the library's: frame and cursor updates from two threads while the
// display thread draws and the remote screen changes size, and a controller let go of while one of
// them is still inside a call. Written against the public headers only, as a client would.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLRecordedPass.h"
#include "Support/KQTestHookedDevice.h"
#include "Support/KQTestHost.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

constexpr std::size_t kWindowWidth = 64;
constexpr std::size_t kWindowHeight = 48;
constexpr auto kStressTime = std::chrono::milliseconds(1500);

// Counts of every host callback, kept by the test so that they outlive the controller.
struct CallbackLog {
    std::atomic<int> locks{0};
    std::atomic<int> unlocks{0};
    std::atomic<int> redraws{0};
    int total() const { return locks + unlocks + redraws; }
};

// A window with a hosting view filling it, the processor that announces the remote size, and the GPU
// device whose counters tell whether anything was drawn.
struct Scene {
    Scene() {
        device = MTLCreateSystemDefaultDevice();
        MTLSetSystemDefaultDeviceFactoryForTesting([device = device] { return device; });
        const NSRect frame = CGRectMake(0, 0, kWindowWidth, kWindowHeight);
        window = NSWindow::create(frame, 1.0);
        hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        window->setContentView(hosting);
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWindowWidth, kWindowHeight));
    }
    ~Scene() { MTLSetSystemDefaultDeviceFactoryForTesting({}); }

    std::shared_ptr<MTLDevice> device;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
};

// The host's pixel buffer and its size, all behind the host's own buffer lock.
struct HostBuffer {
    std::mutex lock;
    std::size_t width = kWindowWidth;
    std::size_t height = kWindowHeight;
    std::vector<std::uint8_t> pixels = KQTestMakeBuffer(kWindowWidth, kWindowHeight, 1);
};

void updateAll(KQMetalRendering& rendering, HostBuffer& buffer) {
    // Only the thread that reallocates the buffer calls this, so the pointer and size stay valid.
    rendering.updateTextureInFrame(
        CGRectMake(0, 0, static_cast<double>(buffer.width), static_cast<double>(buffer.height)),
        buffer.pixels.data(),
        CGSizeMake(static_cast<double>(buffer.width), static_cast<double>(buffer.height)), buffer.width * 4,
        32);
}

void expectWindowShowsBuffer(const NSWindowImage& image, const HostBuffer& buffer) {
    ASSERT_EQ(image.width, buffer.width);
    ASSERT_EQ(image.height, buffer.height);
    int mismatches = 0;
    for (std::size_t y = 0; y < image.height && mismatches < 10; ++y) {
        for (std::size_t x = 0; x < image.width && mismatches < 10; ++x) {
            const KQTestPixel expected = KQTestPixelAt(buffer.pixels, buffer.width, x, y);
            const KQTestPixel shown = KQTestPixelAt(image, x, y);
            if (shown != expected) {
                ADD_FAILURE() << "window pixel (" << x << ", " << y << ") shows " << int(shown[0]) << ","
                              << int(shown[1]) << "," << int(shown[2]) << "," << int(shown[3])
                              << ", the buffer holds " << int(expected[0]) << "," << int(expected[1]) << ","
                              << int(expected[2]) << "," << int(expected[3]);
                ++mismatches;
            }
        }
    }
}

TEST(Threads, FrameAndCursorThreadsRunWhileTheDisplayDrawsAndTheRemoteSizeChanges) {
    Scene scene;
    HostBuffer buffer;
    CallbackLog log;
    std::shared_ptr<KQMetalRendering> rendering;
    rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
        scene.hosting, scene.processor,
        [&] {
            ++log.redraws;
            rendering->setNeedsDisplayInRect(scene.hosting->bounds());
        },
        [&] {
            buffer.lock.lock();
            ++log.locks;
            return true;
        },
        [&] {
            ++log.unlocks;
            buffer.lock.unlock();
        },
        std::make_shared<KQMetalCursorRendererFactory>());
    ASSERT_NE(rendering, nullptr);
    updateAll(*rendering, buffer);

    const auto cursorA = KQTestMakeCursor(std::vector<std::uint8_t>(8 * 8 * 4, 0xC0), 8, 8);
    const auto cursorB = KQTestMakeCursor(std::vector<std::uint8_t>(16 * 4 * 4, 0x40), 16, 4);
    const auto deadline = std::chrono::steady_clock::now() + kStressTime;
    std::atomic<bool> hostDone{false};
    std::atomic<int> sizeChanges{0};

    std::thread display([&] {
        while (!hostDone) {
            scene.window->displayIfNeeded();
            std::this_thread::yield();
        }
    });

    // The network thread: rewrites bands of the buffer and reports them; now and then the remote
    // screen takes another size, and the buffer is reallocated and announced under the buffer lock.
    std::thread frames([&] {
        for (unsigned i = 2; std::chrono::steady_clock::now() < deadline; ++i) {
            if (i % 25 == 0) {
                std::lock_guard guard(buffer.lock);
                const bool small = buffer.width == kWindowWidth;
                buffer.width = small ? 40 : kWindowWidth;
                buffer.height = small ? 30 : kWindowHeight;
                buffer.pixels = KQTestMakeBuffer(buffer.width, buffer.height, i);
                scene.processor->setSize(
                    CGSizeMake(static_cast<double>(buffer.width), static_cast<double>(buffer.height)));
                ++sizeChanges;
            }
            std::size_t top;
            std::size_t rows;
            {
                std::lock_guard guard(buffer.lock);
                top = (i * 7) % buffer.height;
                rows = 1 + i % (buffer.height - top);
                const auto next = KQTestMakeBuffer(buffer.width, buffer.height, i);
                std::copy_n(&next[top * buffer.width * 4], rows * buffer.width * 4,
                            &buffer.pixels[top * buffer.width * 4]);
            }
            rendering->updateTextureInFrame(
                CGRectMake(0, static_cast<double>(top), static_cast<double>(buffer.width),
                           static_cast<double>(rows)),
                buffer.pixels.data(),
                CGSizeMake(static_cast<double>(buffer.width), static_cast<double>(buffer.height)),
                buffer.width * 4, 32);
            rendering->setNeedsDisplayInRect(scene.hosting->bounds());
        }
    });

    // The cursor thread: new shapes and places, and a decoder restart that announces the same size.
    std::thread cursors([&] {
        for (unsigned i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            rendering->updateCursorTextureForImage(i % 5 == 4 ? nullptr
                                                   : i % 2    ? cursorA
                                                              : cursorB,
                                                   CGRectMake(i % kWindowWidth, i % kWindowHeight, 8, 8));
            if (i % 60 == 0) {
                std::lock_guard guard(buffer.lock);
                scene.processor->setSize(
                    CGSizeMake(static_cast<double>(buffer.width), static_cast<double>(buffer.height)));
            }
            rendering->setNeedsDisplayInRect(CGRectMake(0, 0, kWindowWidth, 16));
        }
        rendering->updateCursorTextureForImage(nullptr, CGRectZero);
    });

    cursors.join();
    frames.join();
    hostDone = true;
    display.join();
    EXPECT_GT(sizeChanges, 0);
    EXPECT_GT(scene.device->counters().commandBuffersCommitted, 2u);
    EXPECT_EQ(log.locks, log.unlocks);

    // The remote screen settles at the window's size, and one full update then shows exactly.
    {
        std::lock_guard guard(buffer.lock);
        buffer.width = kWindowWidth;
        buffer.height = kWindowHeight;
        buffer.pixels = KQTestMakeBuffer(kWindowWidth, kWindowHeight, 99);
        scene.processor->setSize(CGSizeMake(kWindowWidth, kWindowHeight));
    }
    updateAll(*rendering, buffer);
    rendering->setNeedsDisplayInRect(scene.hosting->bounds());
    scene.window->displayIfNeeded();
    expectWindowShowsBuffer(scene.window->windowImage(), buffer);
}

// What a host thread does while a draw's passes are about to read the textures it would write.
struct OverlapCase {
    const char* name;
    std::function<void(KQMetalRendering&, HostBuffer&)> write;
};

void PrintTo(const OverlapCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadsOverlap : public ::testing::TestWithParam<OverlapCase> {};

// Whatever a host thread does, no texture a draw reads changes between the draw's commit and the end
// of its passes. The device stops each commit before its passes run and gives the host thread time to
// get in: an update that is not kept out writes then, every time, and the bytes the passes were about
// to read are seen to change. (The thread sanitizer sees the same race, but only where it runs.)
TEST_P(ThreadsOverlap, NoUpdateWritesATextureWhileADrawReadsIt) {
    auto device = KQTestHookedDevice::create();
    MTLSetSystemDefaultDeviceFactoryForTesting([device] { return device; });
    const NSRect frame = CGRectMake(0, 0, kWindowWidth, kWindowHeight);
    auto window = NSWindow::create(frame, 1.0);
    auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
    window->setContentView(hosting);
    HostBuffer buffer;
    auto rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
        hosting, std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWindowWidth, kWindowHeight)), [] {},
        [&] {
            buffer.lock.lock();
            return true;
        },
        [&] { buffer.lock.unlock(); }, std::make_shared<KQMetalCursorRendererFactory>());
    ASSERT_NE(rendering, nullptr);
    MTLSetSystemDefaultDeviceFactoryForTesting({});
    updateAll(*rendering, buffer);
    rendering->updateCursorTextureForImage(KQTestMakeCursor(std::vector<std::uint8_t>(8 * 8 * 4, 0x40), 8, 8),
                                           CGRectMake(8, 8, 8, 8));
    rendering->setNeedsDisplayInRect(hosting->bounds());
    window->displayIfNeeded();

    int commits = 0;
    std::vector<std::string> changed;
    std::thread writer;
    device->setExecutionHook([&](const std::vector<MTLRecordedPass>& passes) {
        ++commits;
        std::vector<std::pair<std::shared_ptr<MTLTexture>, std::vector<std::uint8_t>>> read;
        for (const auto& pass : passes) {
            for (const auto& draw : pass.draws) {
                for (const auto& texture : draw.fragmentTextures) {
                    if (texture) {
                        std::vector<std::uint8_t> bytes(texture->width() * texture->height() * 4);
                        texture->getBytes(bytes.data(), texture->width() * 4,
                                          MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0);
                        read.emplace_back(texture, std::move(bytes));
                    }
                }
            }
        }
        auto done = std::make_shared<std::promise<void>>();
        auto returned = done->get_future();
        writer = std::thread([&, done] {
            GetParam().write(*rendering, buffer);
            done->set_value();
        });
        returned.wait_for(std::chrono::milliseconds(250));
        for (const auto& [texture, bytes] : read) {
            std::vector<std::uint8_t> now(bytes.size());
            texture->getBytes(now.data(), texture->width() * 4,
                              MTLRegionMake2D(0, 0, texture->width(), texture->height()), 0);
            if (now != bytes) {
                changed.push_back(std::to_string(texture->width()) + " x " +
                                  std::to_string(texture->height()));
            }
        }
    });
    rendering->setNeedsDisplayInRect(hosting->bounds());
    window->displayIfNeeded();
    device->setExecutionHook({});
    ASSERT_EQ(commits, 1);
    writer.join();
    EXPECT_TRUE(changed.empty()) << "a texture of " << changed.front() << " was written while a pass read it";
}

const OverlapCase kOverlapCases[] = {
    {"CursorOfTheSameSize",
     [](KQMetalRendering& rendering, HostBuffer&) {
         rendering.updateCursorTextureForImage(
             KQTestMakeCursor(std::vector<std::uint8_t>(8 * 8 * 4, 0xC0), 8, 8), CGRectMake(8, 8, 8, 8));
     }},
    {"FrameRectangle",
     [](KQMetalRendering& rendering, HostBuffer& buffer) {
         {
             std::lock_guard guard(buffer.lock);
             buffer.pixels = KQTestMakeBuffer(kWindowWidth, kWindowHeight, 7);
         }
         updateAll(rendering, buffer);
     }},
};

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsOverlap, ::testing::ValuesIn(kOverlapCases),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.name; });

// Where the other thread is when the destroying thread lets go of the last reference.
enum class Moment { InGrantedLock, InRefusedLock, InUnlock, InRedraw };

struct TeardownCase {
    const char* name;
    Moment moment;
    // Whether that thread stays put until the reference is gone, or runs on at once and races it.
    bool waitsForRelease;
};

// Lets the destroying thread know the other one is inside a callback, and holds that one there.
class Gate {
public:
    void arrive(bool waitForRelease) {
        std::unique_lock guard(mutex_);
        inside_ = true;
        changed_.notify_all();
        if (waitForRelease) {
            changed_.wait(guard, [this] { return released_; });
        }
    }
    void waitUntilInside() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [this] { return inside_; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
};

class ThreadsTeardown : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(ThreadsTeardown, TheLastReferenceGoesWhileAnotherThreadIsInsideACall) {
    const TeardownCase& param = GetParam();
    Scene scene;
    HostBuffer buffer;
    CallbackLog log;
    std::atomic<int> grants{0};
    std::atomic<bool> armed{false};
    Gate gate;
    // Captured by every callback: once the controller is gone, no copy of a callback may be left.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> callbacksAlive = token;

    auto atMoment = [&](Moment moment) {
        if (param.moment == moment && armed.exchange(false)) {
            gate.arrive(param.waitsForRelease);
        }
    };
    std::shared_ptr<KQMetalRendering> rendering =
        std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            scene.hosting, scene.processor,
            [&, token] {
                ++log.redraws;
                atMoment(Moment::InRedraw);
            },
            [&, token] {
                ++log.locks;
                atMoment(Moment::InGrantedLock);
                if (param.moment == Moment::InRefusedLock && armed.exchange(false)) {
                    gate.arrive(param.waitsForRelease);
                    return false;
                }
                buffer.lock.lock();
                ++grants;
                return true;
            },
            [&, token] {
                ++log.unlocks;
                atMoment(Moment::InUnlock);
                buffer.lock.unlock();
            },
            std::make_shared<KQMetalCursorRendererFactory>());
    ASSERT_NE(rendering, nullptr);
    token.reset();
    updateAll(*rendering, buffer);
    rendering->setNeedsDisplayInRect(scene.hosting->bounds());
    scene.window->displayIfNeeded();

    // The other thread calls through a plain pointer: the destroying thread's reference is the last.
    KQMetalRendering* const raw = rendering.get();
    const std::weak_ptr<KQMetalRendering> controller = rendering;
    armed = true;
    std::thread other([&, raw] {
        if (param.moment == Moment::InRedraw) {
            scene.window->setBackingScaleFactor(2.0);
        } else {
            updateAll(*raw, buffer);
        }
    });
    gate.waitUntilInside();
    rendering.reset();
    if (param.waitsForRelease) {
        // The call under way keeps the controller until it returns.
        EXPECT_FALSE(controller.expired());
    }
    gate.release();
    other.join();

    // Gone by the time the call returned, with everything it held.
    EXPECT_TRUE(controller.expired());
    EXPECT_TRUE(callbacksAlive.expired());
    EXPECT_EQ(grants, log.unlocks);

    // Whatever happens around the hosting view now, nothing calls the host back.
    const int callbacksBefore = log.total();
    scene.processor->setSize(CGSizeMake(40, 30));
    scene.window->setBackingScaleFactor(param.moment == Moment::InRedraw ? 1.0 : 3.0);
    scene.window->setFrame(CGRectMake(0, 0, 50, 40));
    scene.window->display();
    EXPECT_EQ(log.total(), callbacksBefore);
}

const TeardownCase kTeardownCases[] = {
    {"BlockedInTheGrantedLock", Moment::InGrantedLock, true},
    {"RacingOnFromTheGrantedLock", Moment::InGrantedLock, false},
    {"BlockedInTheRefusedLock", Moment::InRefusedLock, true},
    {"BlockedInTheUnlock", Moment::InUnlock, true},
    {"RacingOnFromTheUnlock", Moment::InUnlock, false},
    {"BlockedInTheRedrawOfAScaleChange", Moment::InRedraw, true},
};

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsTeardown, ::testing::ValuesIn(kTeardownCases),
                         [](const ::testing::TestParamInfo<TeardownCase>& info) { return info.param.name; });

} // namespace
