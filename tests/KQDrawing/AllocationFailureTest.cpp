// Running out of memory at every allocation a session makes. A session is what a host does in its
// first seconds: the first update, a cursor image, frames at factor 1 (three passes) and 2 (one
// pass), a remote resize and a frame loop. The walk first runs it with nothing failing and counts its
// allocations, then runs it once for each of them with that one failing, and checks each time that
// nothing is thrown at the host, the refusal is reported in words, a step that was refused leaves the
// window's last picture as it was, the session recovers by itself with the next updates, and no
// memory stays held (the device's ledger here, LeakSanitizer in the asan build). The device walks run
// on every device there is.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "Support/KQTestDevices.h"
#include "Support/KQTestFaults.h"
#include "Support/KQTestHost.h"

#include <algorithm>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr NSRect kCursorFrame{{10, 20}, {8, 8}};

std::shared_ptr<MTLDevice> makeDevice(MTLDeviceKind kind, unsigned softwareWorkers = 2) {
    if (kind == MTLDeviceKind::Software) {
        return MTLDeviceSoftware::create(softwareWorkers);
    }
    return MTLCreateDevice(kind);
}

// A host with one window and one controller on a device of its own.
struct Host {
    Host(MTLDeviceKind kind, std::size_t width, std::size_t height,
         const std::function<void(KQTestFaults&)>& setUp, unsigned softwareWorkers = 2)
        : width(width), height(height), buffer(KQTestMakeBuffer(width, height, 1)),
          device(makeDevice(kind, softwareWorkers)), faults(device),
          allocationsBefore(faults.allocationsAttempted()) {
        setUp(faults);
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
        auto image = KQTestMakeCursor(rgba, 8, 8);
        if (!image) {
            refusedToHost.push_back("host: the cursor image could not be made");
        }
        rendering->updateCursorTextureForImage(image, kCursorFrame);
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
    std::shared_ptr<MTLDevice> device;
    KQTestFaults faults;
    NSUInteger allocationsBefore; // those the device made for itself when it was made
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::shared_ptr<KQMetalRendering> rendering;
    std::vector<std::string> refusedToHost; // what the platform refused the host itself, by a null answer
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

// The window's picture, read without the window copying it, so that the walk's own looks at the
// picture are not among the allocations it fails.
NSWindowImage picture(const NSWindow& window) {
    NSWindowImage copy;
    window.readWindowImage([&](const NSWindowImage& image) { copy = image; });
    return copy;
}

bool sameImage(const NSWindowImage& a, const NSWindowImage& b) {
    return a.width == b.width && a.height == b.height && a.bytes == b.bytes;
}

// The same but where the cursor may be drawn (its frame at the window's factor, a pixel around it
// for the filters): a refused update leaves the last good frame, over which a cursor sent in the
// same step still shows.
bool sameImageAwayFromTheCursor(const NSWindowImage& a, const NSWindowImage& b, double factor) {
    if (a.width != b.width || a.height != b.height) {
        return false;
    }
    const auto x0 = std::size_t(std::max(0.0, kCursorFrame.origin.x * factor - 1));
    const auto x1 = std::size_t((kCursorFrame.origin.x + kCursorFrame.size.width) * factor + 1);
    // The image's rows run from the top; the cursor frame's y from the bottom.
    const double top = double(a.height) - (kCursorFrame.origin.y + kCursorFrame.size.height) * factor;
    const auto y0 = std::size_t(std::max(0.0, top - 1));
    const auto y1 = std::size_t(top + kCursorFrame.size.height * factor + 1);
    for (std::size_t y = 0; y < a.height; ++y) {
        for (std::size_t x = 0; x < a.width; ++x) {
            if (x >= x0 && x < x1 && y >= y0 && y < y1) {
                continue;
            }
            const std::size_t at = y * a.bytesPerRow + x * 4;
            if (!std::equal(a.bytes.begin() + at, a.bytes.begin() + at + 4, b.bytes.begin() + at)) {
                return false;
            }
        }
    }
    return true;
}

struct SessionRun {
    NSUInteger allocationsBefore = 0;
    NSUInteger deviceAllocations = 0;
    NSUInteger platformAllocations = 0;
    std::vector<std::string> errors; // every refusal reported, in order
    // Refusals of the window's reads of what was shown, which the device reports to whoever reads.
    std::vector<std::string> readRefusals;
    std::vector<NSWindowImage> pictures; // the window's after each step
    NSWindowImage recovered;
};

// One session, `setUp` arming a failure on its device and `armPlatform` one of the platform
// layer's; every step is checked against the window's picture before it.
SessionRun runSession(MTLDeviceKind kind, const std::function<void(KQTestFaults&)>& setUp,
                      const std::function<void()>& armPlatform = {}) {
    SessionRun run;
    auto host = std::make_unique<Host>(kind, 64, 48, setUp);
    // Counted from where a failure can be armed, so that every count the walk tries is reached.
    const NSUInteger platformBefore = NSAllocationsAnnouncedForTesting();
    if (armPlatform) {
        armPlatform();
    }
    for (const Step& step : sessionSteps()) {
        SCOPED_TRACE(step.name);
        const NSUInteger refusedBefore = host->device->counters().refusedCalls;
        const NSWindowImage before = picture(*host->window);
        if (host->device->counters().refusedCalls != refusedBefore) {
            run.readRefusals.push_back(host->device->lastRefusalReason());
        }
        const auto errorBefore = host->rendering->lastError();
        const NSUInteger windowRefusalsBefore = host->window->refusalCount();
        EXPECT_NO_THROW(step.run(*host));
        run.pictures.push_back(picture(*host->window));
        if (host->window->refusalCount() != windowRefusalsBefore) {
            run.errors.push_back("window: " + host->window->lastRefusalReason());
        }
        const auto error = host->rendering->lastError();
        if (error != errorBefore) {
            run.errors.push_back(error->localizedDescription());
            // A refused update or frame shows nothing new; a refused cursor leaves the frame to show.
            const bool cursorOnly = error->localizedDescription().starts_with("the cursor");
            const bool updateOnly = error->localizedDescription().starts_with("the update was not taken");
            if (!step.resizesWindow && updateOnly) {
                EXPECT_TRUE(sameImageAwayFromTheCursor(before, picture(*host->window),
                                                       host->window->backingScaleFactor()))
                    << "a refused update changed the frame: " << error->localizedDescription();
            } else if (!step.resizesWindow && !cursorOnly) {
                EXPECT_TRUE(sameImage(before, picture(*host->window)))
                    << "a refused step changed the picture: " << error->localizedDescription();
            }
        }
    }
    run.errors.insert(run.errors.end(), host->refusedToHost.begin(), host->refusedToHost.end());
    run.allocationsBefore = host->allocationsBefore;
    run.deviceAllocations = host->faults.allocationsAttempted() - host->allocationsBefore;
    run.platformAllocations = NSAllocationsAnnouncedForTesting() - platformBefore;
    NSFailAllocationForTesting(0);
    EXPECT_NO_THROW(recover(*host));
    run.recovered = picture(*host->window);
    const auto device = host->device;
    const KQTestFaults faults = host->faults;
    host.reset();
    EXPECT_EQ(faults.memoryHeldForTheHost(), 0u) << "textures or buffers outlived their session";
    EXPECT_EQ(device.use_count(), 2) << "something of the session still holds the device";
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

class DeviceAllocationFailure : public KQDeviceTest {};

} // namespace

TEST_P(DeviceAllocationFailure, EveryDeviceAllocationOfASessionFailsInTurnAndTheSessionRecovers) {
    const SessionRun clean = runSession(GetParam(), [](KQTestFaults&) {});
    ASSERT_TRUE(clean.errors.empty()) << clean.errors.front();
    ASSERT_TRUE(clean.readRefusals.empty()) << clean.readRefusals.front();
    ASSERT_GT(clean.deviceAllocations, 10u);
    ASSERT_EQ(clean.recovered.width, 80u);
    for (NSUInteger nth = 1; nth <= clean.deviceAllocations; ++nth) {
        SCOPED_TRACE("device allocation " + std::to_string(nth) + " of " +
                     std::to_string(clean.deviceAllocations));
        const SessionRun failed =
            runSession(GetParam(), [nth](KQTestFaults& faults) { faults.failAllocation(nth); });
        // Numbered from the device's first allocation, which may come before the session's.
        const std::string which = "allocation " + std::to_string(failed.allocationsBefore + nth);
        // A window's read of what was shown is refused to the window, which keeps its last picture;
        // everything else to the controller, which says so to the host.
        std::vector<std::string> said = failed.errors;
        said.insert(said.end(), failed.readRefusals.begin(), failed.readRefusals.end());
        EXPECT_TRUE(mentions(said, "the device is out of memory: ") &&
                    mentions(said, which + " was set to fail"))
            << "the refusal was not reported";
        EXPECT_TRUE(sameImage(failed.recovered, clean.recovered)) << "the session did not recover";
        if (HasFailure()) {
            return; // one allocation's story is enough to read
        }
    }
}

TEST(AllocationFailure, EveryPlatformAllocationOfASessionFailsInTurnAndTheSessionRecovers) {
    const SessionRun clean = runSession(MTLDeviceKind::Software, [](KQTestFaults&) {});
    ASSERT_GT(clean.platformAllocations, 0u);
    NSUInteger silent = 0;
    for (NSUInteger nth = 1; nth <= clean.platformAllocations; ++nth) {
        SCOPED_TRACE("platform allocation " + std::to_string(nth) + " of " +
                     std::to_string(clean.platformAllocations));
        const SessionRun failed = runSession(
            MTLDeviceKind::Software, [](KQTestFaults&) {}, [nth] { NSFailAllocationForTesting(nth); });
        if (failed.errors.empty()) {
            // A failure with a fallback of the same bytes needs no word: the read-back of the
            // cursor's kept texture, which is then blended whole. Every picture is the clean one.
            ++silent;
            ASSERT_EQ(failed.pictures.size(), clean.pictures.size());
            for (std::size_t i = 0; i < clean.pictures.size(); ++i) {
                EXPECT_TRUE(sameImage(failed.pictures[i], clean.pictures[i]))
                    << "a failure reported nowhere changed the picture of step " << i;
            }
        }
        EXPECT_TRUE(sameImage(failed.recovered, clean.recovered)) << "the session did not recover";
        if (HasFailure()) {
            return;
        }
    }
    // The session reads one kept texture back: the cursor's at factor 2, once its filling has run.
    EXPECT_EQ(silent, 1u) << "failures reported nowhere";
}

TEST_P(DeviceAllocationFailure, AFrameAboveTheBudgetIsRefusedInWordsAndShowsOnceTheBudgetAllows) {
    // 4 MiB for the host's textures (the small session takes far less), above what the device holds
    // for its own work: less in all than the large texture asks, so its refusal names the budget.
    NSUInteger budget = 0;
    Host host(GetParam(), 64, 48, [&budget](KQTestFaults& faults) {
        budget = (4 << 20) + faults.workingMemory();
        faults.setMemoryBudget(budget);
    });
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
              "exceed the " +
                  std::to_string(budget >> 20) + " MiB budget" +
                  (GetParam() == MTLDeviceKind::Vulkan ? " (VK_ERROR_OUT_OF_DEVICE_MEMORY)" : ""));
    EXPECT_TRUE(sameImage(good, host.window->windowImage())) << "the last good frame was lost";

    // With room again the next update, however small, brings the whole buffer in.
    host.faults.setMemoryBudget(NSUInteger{1} << 30);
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

INSTANTIATE_TEST_SUITE_P(Devices, DeviceAllocationFailure, testing::ValuesIn(KQTestDeviceKinds()),
                         KQTestDeviceName);

TEST(AllocationFailure, AWindowWithoutMemoryForItsNewSizeIsReportedWithTheFrameAndCatchesUp) {
    Host host(MTLDeviceKind::Software, 64, 48, [](KQTestFaults&) {});
    host.updateAll();
    host.show();
    ASSERT_EQ(host.rendering->lastError(), nullptr);
    const NSWindowImage good = host.window->windowImage();

    // The host's window grows, and the window has no memory for the image, then or at the next frame.
    NSFailAllocationForTesting(1);
    host.window->setFrame(CGRectMake(0, 0, 80, 60));
    NSFailAllocationForTesting(1);
    host.show();
    NSFailAllocationForTesting(0);
    const auto error = host.rendering->lastError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), KQDrawingErrorRefused);
    EXPECT_EQ(
        error->localizedDescription(),
        "the frame was not shown as drawn: the window image could not take its new size of 80x60 pixels: "
        "no memory for its 19200 bytes, so it keeps its 64x48 picture until the memory is there");
    EXPECT_EQ(host.window->windowImage().width, good.width) << "the window image changed size without memory";

    host.show();
    EXPECT_EQ(host.rendering->lastError(), error) << "a frame shown whole is no new refusal";
    Host clean(MTLDeviceKind::Software, 64, 48, [](KQTestFaults&) {});
    clean.updateAll();
    clean.window->setFrame(CGRectMake(0, 0, 80, 60));
    clean.show();
    EXPECT_TRUE(sameImage(host.window->windowImage(), clean.window->windowImage()))
        << "the window did not catch up with the frame";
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
    // 640 x 400 at factor 2 draws a 1280 x 800 drawable in one pass, enough pixels for four workers
    // and enough work (some 0.6 ms) that the workers, woken one by another, join before this thread
    // has taken every band.
    // The shader's scratch (tap tables, combined rows) is kept per thread and grows on a thread's first
    // frame. A first host on one worker grows it on this thread, so that on a new device only the
    // device's own new worker threads still need theirs: the growth made to fail is then one on a
    // worker thread, where a throw used to end the process.
    auto warm = std::make_unique<Host>(
        MTLDeviceKind::Software, 640, 400, [](KQTestFaults&) {}, 1);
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
    for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
        Host host(
            MTLDeviceKind::Software, 640, 400, [](KQTestFaults&) {}, 4);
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
    EXPECT_TRUE(refused) << "no worker thread grew its scratch in a hundred frames";
}
