// Running out of memory at every allocation a session makes. A session is what a host does in its
// first seconds: the first update, a cursor image, frames at factor 1 (three passes) and 2 (one
// pass), a remote resize and a frame loop. The walk first runs it with nothing failing and counts its
// allocations, then runs it once for each of them with that one failing, and checks each time that
// nothing is thrown at the host, the refusal is reported in words, a step that was refused leaves the
// window's last picture as it was, the session recovers by itself with the next updates, and no
// memory stays held (the device's ledger here, LeakSanitizer in the asan build).

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "Support/KQTestHost.h"

#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr NSRect kCursorFrame{{10, 20}, {8, 8}};

// A host with one window and one controller on a software device of its own.
struct Host {
    Host(std::size_t width, std::size_t height, const std::function<void(MTLDeviceSoftware&)>& setUp,
         unsigned workers = 2)
        : width(width), height(height), buffer(KQTestMakeBuffer(width, height, 1)) {
        device = MTLDeviceSoftware::create(workers);
        setUp(*device);
        MTLSetSystemDefaultDeviceFactoryForTesting([device = device] { return device; });
        const NSRect frame = CGRectMake(0, 0, double(width), double(height));
        window = NSWindow::create(frame, 1.0);
        hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        window->setContentView(hosting);
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(double(width), double(height)));
        rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting, processor, [this] { rendering->setNeedsDisplayInRect(hosting->bounds()); },
            [this] {
                bufferLock.lock();
                return true;
            },
            [this] { bufferLock.unlock(); }, std::make_shared<KQMetalCursorRendererFactory>());
        MTLSetSystemDefaultDeviceFactoryForTesting({});
    }

    void updateAll() {
        rendering->updateTextureInFrame(CGRectMake(0, 0, double(width), double(height)), buffer.data(),
                                        CGSizeMake(double(width), double(height)), width * 4, 32);
    }
    void show() {
        rendering->setNeedsDisplayInRect(hosting->bounds());
        window->displayIfNeeded();
    }
    void sendCursor(unsigned seed) {
        std::vector<std::uint8_t> rgba(8 * 8 * 4);
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            rgba[i] = static_cast<std::uint8_t>(i * 3 + seed * 17);
        }
        rendering->updateCursorTextureForImage(KQTestMakeCursor(rgba, 8, 8), kCursorFrame);
    }
    // The remote screen changes size: the host's buffer, its notice and its window follow.
    void resize(std::size_t w, std::size_t h, unsigned seed) {
        {
            std::lock_guard guard(bufferLock);
            width = w;
            height = h;
            buffer = KQTestMakeBuffer(w, h, seed);
        }
        processor->setSize(CGSizeMake(double(w), double(h)));
        window->setFrame(CGRectMake(0, 0, double(w), double(h)));
    }
    void repaint(unsigned seed) {
        std::lock_guard guard(bufferLock);
        buffer = KQTestMakeBuffer(width, height, seed);
    }

    std::size_t width;
    std::size_t height;
    std::vector<std::uint8_t> buffer;
    std::mutex bufferLock;
    std::shared_ptr<MTLDeviceSoftware> device;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::shared_ptr<KQMetalRendering> rendering;
};

// Each step shows at most one frame, so that a refused one must leave the picture before it.
struct Step {
    const char* name;
    // Whether the step resizes the window, whose image then starts anew whatever the library does.
    bool resizesWindow;
    std::function<void(Host&)> run;
};

const std::vector<Step>& sessionSteps() {
    static const std::vector<Step> steps{
        {"the first update", false,
         [](Host& h) {
             h.updateAll();
             h.show();
         }},
        {"a cursor image", false,
         [](Host& h) {
             h.sendCursor(1);
             h.show();
         }},
        {"a remote resize", true,
         [](Host& h) {
             h.resize(80, 60, 2);
             h.updateAll();
             h.sendCursor(2);
             h.show();
         }},
        {"a change to factor 2", true,
         [](Host& h) {
             h.window->setBackingScaleFactor(2.0);
             h.show();
         }},
        {"a frame at factor 2", false,
         [](Host& h) {
             h.repaint(3);
             h.updateAll();
             h.show();
         }},
        {"another frame at factor 2", false,
         [](Host& h) {
             h.repaint(4);
             h.updateAll();
             h.show();
         }},
        {"a change back to factor 1", true,
         [](Host& h) {
             h.window->setBackingScaleFactor(1.0);
             h.show();
         }},
        {"a frame at factor 1 with a new cursor", false,
         [](Host& h) {
             h.repaint(5);
             h.updateAll();
             h.sendCursor(5);
             h.show();
         }},
        {"another frame at factor 1", false,
         [](Host& h) {
             h.repaint(6);
             h.updateAll();
             h.show();
         }},
    };
    return steps;
}

// What a host does once memory is there again: its next frame update, cursor and draw.
void recover(Host& h) {
    h.repaint(9);
    h.updateAll();
    h.sendCursor(9);
    h.show();
}

bool sameImage(const NSWindowImage& a, const NSWindowImage& b) {
    return a.width == b.width && a.height == b.height && a.bytes == b.bytes;
}

struct SessionRun {
    NSUInteger deviceAllocations = 0;
    NSUInteger platformAllocations = 0;
    std::vector<std::string> errors; // every refusal reported, in order
    NSWindowImage recovered;
};

// One session, `setUp` arming a failure on its device and `armPlatform` one of the platform
// layer's; every step is checked against the window's picture before it.
SessionRun runSession(const std::function<void(MTLDeviceSoftware&)>& setUp,
                      const std::function<void()>& armPlatform = {}) {
    SessionRun run;
    const NSUInteger platformBefore = NSAllocationsAnnouncedForTesting();
    auto host = std::make_unique<Host>(64, 48, setUp);
    if (armPlatform) {
        armPlatform();
    }
    for (const Step& step : sessionSteps()) {
        SCOPED_TRACE(step.name);
        const NSWindowImage before = host->window->windowImage();
        const auto errorBefore = host->rendering->lastError();
        EXPECT_NO_THROW(step.run(*host));
        const auto error = host->rendering->lastError();
        if (error != errorBefore) {
            run.errors.push_back(error->localizedDescription());
            // A refused update or frame shows nothing new; a refused cursor leaves the frame to show.
            const bool cursorOnly = error->localizedDescription().starts_with("the cursor");
            if (!step.resizesWindow && !cursorOnly) {
                EXPECT_TRUE(sameImage(before, host->window->windowImage()))
                    << "a refused step changed the picture: " << error->localizedDescription();
            }
        }
    }
    run.deviceAllocations = host->device->allocationsAttempted();
    run.platformAllocations = NSAllocationsAnnouncedForTesting() - platformBefore;
    NSFailAllocationForTesting(0);
    EXPECT_NO_THROW(recover(*host));
    run.recovered = host->window->windowImage();
    const std::weak_ptr<MTLDeviceSoftware> weakDevice = host->device;
    const auto device = host->device;
    host.reset();
    EXPECT_EQ(device->memoryInUse(), 0u) << "textures or buffers outlived their session";
    EXPECT_EQ(device.use_count(), 1) << "something of the session still holds the device";
    return run;
}

bool mentions(const std::vector<std::string>& errors, const std::string& words) {
    for (const auto& e : errors) {
        if (e.find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(AllocationFailure, EveryDeviceAllocationOfASessionFailsInTurnAndTheSessionRecovers) {
    const SessionRun clean = runSession([](MTLDeviceSoftware&) {});
    ASSERT_TRUE(clean.errors.empty()) << clean.errors.front();
    ASSERT_GT(clean.deviceAllocations, 10u);
    ASSERT_EQ(clean.recovered.width, 80u);
    for (NSUInteger nth = 1; nth <= clean.deviceAllocations; ++nth) {
        const std::string which = "allocation " + std::to_string(nth);
        SCOPED_TRACE("device " + which + " of " + std::to_string(clean.deviceAllocations));
        const SessionRun failed =
            runSession([nth](MTLDeviceSoftware& device) { device.failAllocationForTesting(nth); });
        EXPECT_TRUE(mentions(failed.errors, "the device is out of memory: ") &&
                    mentions(failed.errors, which + " was set to fail"))
            << "the refusal was not reported";
        EXPECT_TRUE(sameImage(failed.recovered, clean.recovered)) << "the session did not recover";
        if (HasFailure()) {
            return; // one allocation's story is enough to read
        }
    }
}

TEST(AllocationFailure, EveryPlatformAllocationOfASessionFailsInTurnAndTheSessionRecovers) {
    const SessionRun clean = runSession([](MTLDeviceSoftware&) {});
    ASSERT_GT(clean.platformAllocations, 0u);
    for (NSUInteger nth = 1; nth <= clean.platformAllocations; ++nth) {
        SCOPED_TRACE("platform allocation " + std::to_string(nth) + " of " +
                     std::to_string(clean.platformAllocations));
        const SessionRun failed =
            runSession([](MTLDeviceSoftware&) {}, [nth] { NSFailAllocationForTesting(nth); });
        EXPECT_TRUE(sameImage(failed.recovered, clean.recovered)) << "the session did not recover";
        if (HasFailure()) {
            return;
        }
    }
}

TEST(AllocationFailure, AFrameAboveTheBudgetIsRefusedInWordsAndShowsOnceTheBudgetAllows) {
    Host host(64, 48, [](MTLDeviceSoftware& device) { device.setMemoryBudget(16 << 20); });
    host.updateAll();
    host.show();
    ASSERT_EQ(host.rendering->lastError(), nullptr);
    const NSWindowImage good = host.window->windowImage();

    // A remote screen of 3840 x 2160 whose window the host has not resized yet.
    {
        std::lock_guard guard(host.bufferLock);
        host.width = 3840;
        host.height = 2160;
        host.buffer = KQTestMakeBuffer(3840, 2160, 7);
    }
    host.processor->setSize(CGSizeMake(3840, 2160));
    host.updateAll();
    host.show();
    const auto error = host.rendering->lastError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), KQDrawingErrorDomain);
    EXPECT_EQ(error->code(), KQDrawingErrorRefused);
    EXPECT_EQ(error->localizedDescription(),
              "the update was not taken: the device is out of memory: 33177600 bytes for a 3840x2160 texture "
              "exceed the 16 MiB budget");
    EXPECT_TRUE(sameImage(good, host.window->windowImage())) << "the last good frame was lost";

    // With room again the next update, however small, brings the whole buffer in.
    host.device->setMemoryBudget(256 << 20);
    host.window->setFrame(CGRectMake(0, 0, 3840, 2160));
    host.rendering->updateTextureInFrame(CGRectMake(0, 0, 1, 1), host.buffer.data(), CGSizeMake(3840, 2160),
                                         3840 * 4, 32);
    host.show();
    const NSWindowImage shown = host.window->windowImage();
    ASSERT_EQ(shown.width, 3840u);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{3839, 2159}, std::pair{1920, 1080}}) {
        EXPECT_EQ(KQTestPixelAt(shown, x, y), KQTestPixelAt(host.buffer, 3840, x, y)) << x << ", " << y;
    }
}

namespace {

// The shader library's switch for its scratch memory, found by name in the copy the devices loaded.
struct ShaderScratchSwitch {
    void (*fail)(uint64_t nth) = nullptr;
    uint64_t (*announced)() = nullptr;
};

ShaderScratchSwitch shaderScratchSwitch() {
    ShaderScratchSwitch s;
    const std::string path = std::string(KQ_BUILD_DIR) + "/lib/KQDrawing.resources/default.metallib";
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        s.fail = reinterpret_cast<void (*)(uint64_t)>(dlsym(handle, "kq_shader_fail_allocation_for_testing"));
        s.announced = reinterpret_cast<uint64_t (*)()>(dlsym(handle, "kq_shader_allocations_for_testing"));
    }
    return s;
}

} // namespace

TEST(AllocationFailure, AShaderShortOfScratchOnAWorkerThreadFailsTheFrameInWordsAndTheNextFrameDraws) {
    // 256 x 160 at factor 2 draws a 512 x 320 drawable in one pass, enough pixels for four workers.
    // The shader's scratch (tap tables, combined rows) is kept per thread and grows on a thread's first
    // frame. A first host on one worker grows it on this thread, so that on a new device only the
    // device's own new worker threads still need theirs: the growth made to fail is then one on a
    // worker thread, where a throw used to end the process.
    auto warm = std::make_unique<Host>(
        256, 160, [](MTLDeviceSoftware&) {}, 1);
    warm->window->setBackingScaleFactor(2.0);
    warm->updateAll();
    warm->show();
    ASSERT_EQ(warm->rendering->lastError(), nullptr);
    const NSWindowImage clean = warm->window->windowImage();
    warm.reset();

    const ShaderScratchSwitch scratch = shaderScratchSwitch();
    ASSERT_TRUE(scratch.fail && scratch.announced) << "the shader library has no test switch";
    bool refused = false;
    // A worker woken late may find every band taken by this thread; a new device tries again.
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        Host host(
            256, 160, [](MTLDeviceSoftware&) {}, 4);
        host.window->setBackingScaleFactor(2.0);
        host.updateAll();
        const NSWindowImage before = host.window->windowImage();
        const NSUInteger presentedBefore = host.device->counters().drawablesPresented;
        const uint64_t announcedBefore = scratch.announced();
        scratch.fail(1);
        EXPECT_NO_THROW(host.show());
        scratch.fail(0);
        if (scratch.announced() == announcedBefore) {
            continue;
        }
        refused = true;
        const auto error = host.rendering->lastError();
        ASSERT_NE(error, nullptr) << "the failed frame was not reported";
        EXPECT_EQ(error->code(), KQDrawingErrorRefused);
        EXPECT_EQ(error->localizedDescription(),
                  "the frame was not shown: the command buffer did not run: the device is out of memory");
        EXPECT_EQ(host.device->lastRefusalReason(),
                  "cannot run the command buffer: the device is out of memory");
        EXPECT_EQ(host.device->counters().drawablesPresented, presentedBefore)
            << "half a frame was presented";
        EXPECT_TRUE(sameImage(before, host.window->windowImage())) << "the picture before the frame was lost";

        // Memory is there again: the next frame draws what the host on one worker drew.
        host.show();
        EXPECT_TRUE(sameImage(clean, host.window->windowImage())) << "the next frame did not draw";
    }
    EXPECT_TRUE(refused) << "no worker thread grew its scratch in five frames";
}
