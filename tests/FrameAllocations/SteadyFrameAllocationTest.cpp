// Steady frames through the public API, counted at the allocator: once the first frames have made
// the pipelines, the intermediates, the drawables and the recording room, a frame of the same sizes
// (a small update, a few typed glyphs, a moved cursor) makes nothing new. This program replaces the
// global operator new so that it can count; it holds nothing else, so that no other test runs
// with the replacement.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "Support/KQTestHost.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* counted(std::size_t bytes, std::size_t alignment = 0) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* block = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        if (posix_memalign(&block, alignment, bytes == 0 ? 1 : bytes) != 0) {
            block = nullptr;
        }
    } else {
        block = std::malloc(bytes == 0 ? 1 : bytes);
    }
    return block;
}

void* countedOrThrow(std::size_t bytes, std::size_t alignment = 0) {
    if (void* block = counted(bytes, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}

} // namespace

// Every form of the global operator new and delete, so that no allocation escapes the count and
// each is let go of by the allocator that made it (the sanitizers check that they pair).
void* operator new(std::size_t bytes) {
    return countedOrThrow(bytes);
}
void* operator new[](std::size_t bytes) {
    return countedOrThrow(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return counted(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    return counted(bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return countedOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return countedOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted(bytes, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace {

enum class Change { SmallUpdate, Typing, CursorMove, WholeFrame };

struct Case {
    const char* name;
    double factor;
    Change change;
    // The device's workers: a whole frame is shared among them, its chain cut into strips and seams.
    unsigned workers;
    // What a steady frame still allocates: the completion hand-off (the controller's completed
    // handler, the buffer's record of its handlers given to the device, and the device's wrapper of
    // that), as std::function keeps any callable that holds a shared pointer on the heap. The device's
    // run of the passes, its band plans and the workers allocate nothing.
    std::size_t mostPerFrame;
};

// A buffer of 320 x 180 shown at 1.5 (three passes) and at 2 (one pass), with a 32 x 32 cursor.
constexpr std::size_t kWidth = 320;
constexpr std::size_t kHeight = 180;

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SteadyFrameAllocation : public testing::TestWithParam<Case> {};

TEST_P(SteadyFrameAllocation, AllocatesAFixedFewPerFrameAfterWarmUpAndMakesNoBufferOrTexture) {
    const Case c = GetParam();
    std::vector<std::uint8_t> buffer = KQTestMakeBuffer(kWidth, kHeight, 1);
    auto device = MTLDeviceSoftware::create(c.workers);
    MTLSetSystemDefaultDeviceFactoryForTesting([device] { return device; });
    // Points chosen so that the drawable is 480 x 270 at factor 1 and 640 x 360 at factor 2.
    const double points = c.factor == 1.0 ? 1.5 : 1.0;
    const NSRect frame = CGRectMake(0, 0, kWidth * points, kHeight * points);
    auto window = NSWindow::create(frame, c.factor);
    auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
    window->setContentView(hosting);
    auto processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWidth, kHeight));
    std::shared_ptr<KQMetalRendering> rendering;
    rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
        hosting, processor, [&] { rendering->setNeedsDisplayInRect(hosting->bounds()); }, [] { return true; },
        [] {}, std::make_shared<KQMetalCursorRendererFactory>());
    MTLSetSystemDefaultDeviceFactoryForTesting({});
    ASSERT_NE(rendering, nullptr);

    const CGSize bufferSize = CGSizeMake(kWidth, kHeight);
    rendering->updateTextureInFrame(CGRectMake(0, 0, kWidth, kHeight), buffer.data(), bufferSize, kWidth * 4,
                                    32);
    std::vector<std::uint8_t> rgba(32 * 32 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<std::uint8_t>((i % 4 == 3) ? ((i / 4) % 3 == 0 ? 0 : 200) : i * 7);
    }
    const auto cursor = KQTestMakeCursor(rgba, 32, 32);
    CGRect cursorFrame = CGRectMake(100, 60, 32, 32);
    rendering->updateCursorTextureForImage(cursor, cursorFrame);

    std::vector<CGRect> rects;
    if (c.change == Change::SmallUpdate) {
        rects.push_back(CGRectMake(144, 81, 32, 18));
    } else if (c.change == Change::Typing) {
        for (int i = 0; i < 10; ++i) {
            rects.push_back(CGRectMake(40 + 8 * i, 100, 8, 16));
        }
    } else if (c.change == Change::WholeFrame) {
        rects.push_back(CGRectMake(0, 0, kWidth, kHeight));
    }
    double step = 10;
    unsigned seed = 2;
    const double sx = frame.size.width / kWidth;
    const double sy = frame.size.height / kHeight;
    auto mark = [&](CGRect r) {
        rendering->setNeedsDisplayInRect(CGRectMake(r.origin.x * sx, (kHeight - CGRectGetMaxY(r)) * sy,
                                                    r.size.width * sx, r.size.height * sy));
    };
    // New pixels for the updates, made before the frame so that only the library's allocations count.
    auto nextPixels = [&] {
        if (!rects.empty()) {
            buffer = KQTestMakeBuffer(kWidth, kHeight, ++seed);
        }
    };
    auto steadyFrame = [&] {
        for (const CGRect& r : rects) {
            rendering->updateTextureInFrame(r, buffer.data(), bufferSize, kWidth * 4, 32);
            mark(r);
        }
        if (c.change == Change::CursorMove) {
            const CGRect from = cursorFrame;
            cursorFrame.origin.x += step;
            step = -step;
            rendering->updateCursorTextureForImage(cursor, cursorFrame);
            mark(CGRectMake(from.origin.x, kHeight - CGRectGetMaxY(from), 32, 32));
            mark(CGRectMake(cursorFrame.origin.x, kHeight - CGRectGetMaxY(cursorFrame), 32, 32));
        }
        window->displayIfNeeded();
    };
    // The first frames make the pipelines, intermediates and drawables, and the room frames record
    // into; a few more reach every drawable of the pool and every kept quad.
    rendering->setNeedsDisplayInRect(hosting->bounds());
    window->displayIfNeeded();
    for (int i = 0; i < 8; ++i) {
        nextPixels();
        steadyFrame();
    }
    ASSERT_EQ(rendering->lastError(), nullptr);

    const MTLDeviceCounters before = device->counters();
    const NSUInteger bandedBefore = device->passesRunInBands();
    std::vector<std::size_t> perFrame;
    for (int i = 0; i < 12; ++i) {
        nextPixels();
        allocations.store(0);
        counting.store(true);
        steadyFrame();
        counting.store(false);
        perFrame.push_back(allocations.load());
    }
    const MTLDeviceCounters after = device->counters();
    // The counted frames took the paths that used to allocate: the three passes run as a chain cut
    // into bands, and a whole frame shared among the workers.
    if (c.factor == 1.0) {
        EXPECT_GT(device->passesRunInBands(), bandedBefore) << "the three passes did not run in bands";
    }
    if (c.workers > 1) {
        EXPECT_GT(device->workersOfLastCommandBuffer(), 1u) << "the frame was not shared among the workers";
    }
    EXPECT_EQ(rendering->lastError(), nullptr);
    EXPECT_EQ(after.drawablesPresented - before.drawablesPresented, perFrame.size())
        << "a frame was not shown";
    EXPECT_EQ(after.buffersMade, before.buffersMade) << "a steady frame made a GPU buffer";
    EXPECT_EQ(after.texturesMade, before.texturesMade) << "a steady frame made a texture";
    if (c.workers == 1) {
        for (std::size_t i = 1; i < perFrame.size(); ++i) {
            EXPECT_EQ(perFrame[i], perFrame[0]) << "frame " << i << " allocated differently from the first";
        }
        EXPECT_LE(perFrame[0], c.mostPerFrame) << "an allocation per frame came back";
    } else {
        // Which worker shades which rows is up to the scheduler, so a thread may meet a kind of row for
        // the first time in any frame and grow its tables once; an allocation every frame shows in
        // the typical frame.
        std::vector<std::size_t> sorted = perFrame;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LE(sorted[sorted.size() / 2], c.mostPerFrame) << "an allocation per frame came back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SteadyFrameAllocation,
    testing::Values(Case{"SmallUpdateThreePasses", 1.0, Change::SmallUpdate, 1, 3},
                    Case{"TypingThreePasses", 1.0, Change::Typing, 1, 3},
                    Case{"CursorMoveThreePasses", 1.0, Change::CursorMove, 1, 3},
                    Case{"SmallUpdateOnePass", 2.0, Change::SmallUpdate, 1, 3},
                    Case{"TypingOnePass", 2.0, Change::Typing, 1, 3},
                    Case{"CursorMoveOnePass", 2.0, Change::CursorMove, 1, 3},
                    Case{"WholeFrameThreePassesOnFourWorkers", 1.0, Change::WholeFrame, 4, 3},
                    Case{"WholeFrameOnePassOnFourWorkers", 2.0, Change::WholeFrame, 4, 3}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
