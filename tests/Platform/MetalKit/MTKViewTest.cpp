/*
 * Checks how a view sizes, hands out and presents its drawables, and what the window's image holds
 * afterwards. Each test builds its own Fixture, whose device makes the textures and whose delegate
 * records the draws and the announced sizes. A frame starts from draw() or from the window's
 * display cycle and reaches the delegate's onDraw hook, where a test takes the current drawable,
 * fills it and presents it; other tests take and present a drawable directly. The pixels are then
 * read back through windowImage(). The test, the view and the window can each hold a drawable, and
 * who holds one decides what the pool hands out next, so where references are kept and dropped
 * matters throughout.
 */
#include "Platform/MetalKit/MTKView.h"

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLRenderCommandEncoder.h"
#include "Platform/Metal/MTLRenderPassDescriptor.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/MetalKit/MTKViewDelegate.h"
#include "Platform/MetalKit/MTKViewTestSupport.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace MTKViewTestSupport;

TEST(MTKViewTest, StartsWithThePlatformDefaultsAndKeepsEverySetting) {
    Fixture f;
    auto view = MTKView::create(CGRectMake(0, 0, 100, 50), f.device);
    EXPECT_EQ(view->device(), f.device);
    EXPECT_EQ(view->colorPixelFormat(), NSUInteger(MTLPixelFormatBGRA8Unorm));
    EXPECT_EQ(view->clearColor().alpha, 1.0);
    EXPECT_EQ(view->clearColor().red, 0.0);
    EXPECT_FALSE(view->enableSetNeedsDisplay());
    EXPECT_FALSE(view->paused());
    EXPECT_TRUE(view->framebufferOnly());
    EXPECT_TRUE(view->autoResizeDrawable());
    EXPECT_TRUE(view->opaque());
    EXPECT_EQ(view->delegate(), nullptr);

    // Marking, pausing, framebuffer-only and opacity are flipped from the defaults checked above,
    // so a setter that stored nothing would fail the reads that follow.
    view->setDelegate(f.delegate);
    view->setColorPixelFormat(MTLPixelFormatBGRA8Unorm);
    view->setClearColor(MTLClearColorMake(1.0, 1.0, 1.0, 1.0));
    view->setEnableSetNeedsDisplay(true);
    view->setPaused(true);
    view->setFramebufferOnly(false);
    view->setAutoResizeDrawable(true);
    view->setOpaque(false);

    EXPECT_EQ(view->delegate(), f.delegate);
    EXPECT_FALSE(view->opaque());
    EXPECT_EQ(view->clearColor().green, 1.0);
    EXPECT_TRUE(view->enableSetNeedsDisplay());
    EXPECT_TRUE(view->paused());
    EXPECT_FALSE(view->framebufferOnly());
}

TEST(MTKViewTest, DelegateIsHeldWeakly) {
    Fixture f;
    auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
    std::weak_ptr<TestDelegate> weak = f.delegate;
    view->setDelegate(f.delegate);
    // The fixture held the last strong reference, so the delegate dies here if the view keeps none
    // of its own.
    f.delegate.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(view->delegate(), nullptr);
    // With the delegate gone there is nobody to call, and the draw must still return normally.
    view->draw();
}

TEST(MTKViewTest, AutoResizedDrawableFollowsBoundsWindowAndFactorAnnouncingEachChange) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 400, 300), 2.0);
    auto view = MTKView::create(CGRectMake(0, 0, 100, 50), f.device);
    view->setDelegate(f.delegate);
    // Outside a window the view covers no pixels, so its automatic size is zero although its
    // bounds are 100 x 50.
    EXPECT_TRUE(sameSize(view->drawableSize(), CGSizeZero));

    struct Step {
        const char* name;
        std::function<void()> change;
        CGSize expected;
    };
    // The drawable measures the pixels the view covers: its own bounds are only its coordinates, and
    // an ancestor's are what scale it.
    const Step steps[] = {
        {"joins a window of factor 2", [&] { window->contentView()->addSubview(view); },
         CGSizeMake(200, 100)},
        {"new frame", [&] { view->setFrame(CGRectMake(5, 5, 60, 40)); }, CGSizeMake(120, 80)},
        {"own bounds of another size cover the same pixels",
         [&] { view->setBounds(CGRectMake(0, 0, 30, 20)); }, CGSizeMake(120, 80)},
        {"the content view's bounds halve, so every point of it covers two",
         [&] { window->contentView()->setBounds(CGRectMake(0, 0, 200, 150)); }, CGSizeMake(240, 160)},
        {"the window moves to a display of factor 1", [&] { window->setBackingScaleFactor(1.0); },
         CGSizeMake(120, 80)},
        {"leaves the window", [&] { view->removeFromSuperview(); }, CGSizeZero},
    };
    // The running count and the last size let one loop check both kinds of step. The six steps
    // make five announcements: 200 x 100, 120 x 80, 240 x 160, 120 x 80 and zero, with the change
    // of the view's own bounds adding none between the second and the third.
    std::size_t announcements = 0;
    CGSize previous = CGSizeZero;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_TRUE(sameSize(view->drawableSize(), step.expected))
            << view->drawableSize().width << " x " << view->drawableSize().height;
        // A step that leaves the pixel size as it was must stay silent, so the count may not move
        // and there is no new entry to compare.
        if (sameSize(step.expected, previous)) {
            EXPECT_EQ(f.delegate->announced.size(), announcements);
            continue;
        }
        // Counting up inside the assertion demands exactly one announcement per step; a view that
        // announced once for the frame and again for the drawable would fail here.
        ASSERT_EQ(f.delegate->announced.size(), ++announcements);
        EXPECT_TRUE(sameSize(f.delegate->announced.back(), step.expected));
        // Announced before the change takes effect.
        EXPECT_TRUE(sameSize(f.delegate->sizeWhileAnnounced.back(), previous));
        previous = step.expected;
    }

    // Nothing changes: nothing is announced.
    view->setFrame(view->frame());
    window->contentView()->addSubview(view);
    // Joining takes the size from zero back to 120 x 80 (60 x 40 points, doubled by the content
    // view's bounds) and is announced itself, so the count is taken after it.
    std::size_t afterJoin = f.delegate->announced.size();
    view->setFrame(view->frame());
    EXPECT_EQ(f.delegate->announced.size(), afterJoin);
}

TEST(MTKViewTest, SetDrawableSizeHoldsWithoutAutoResize) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 40, 30), 2.0);
    auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
    view->setDelegate(f.delegate);
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(CGSizeMake(64, 32));
    window->contentView()->addSubview(view);
    view->setFrame(CGRectMake(0, 0, 20, 20));

    EXPECT_TRUE(sameSize(view->drawableSize(), CGSizeMake(64, 32)));
    // The one announcement is that of the size set by hand. Neither joining a window of factor 2
    // nor the new frame adds another, because automatic sizing is off by then.
    ASSERT_EQ(f.delegate->announced.size(), 1u);
    EXPECT_TRUE(sameSize(f.delegate->announced[0], CGSizeMake(64, 32)));

    // Turning it back on takes the automatic size at once.
    view->setAutoResizeDrawable(true);
    // The frame is now 20 x 20 points at factor 2, hence 40 x 40 pixels; the 64 x 32 set by hand
    // is given up without any further change to the view.
    EXPECT_TRUE(sameSize(view->drawableSize(), CGSizeMake(40, 40)));
}

TEST(MTKViewTest, DisplayCycleDrawsAsPausedAndSetNeedsDisplaySay) {
    struct Case {
        const char* name;
        bool paused;
        bool enableSetNeedsDisplay;
        bool marked;
        int drawsInTwoCycles;
    };
    const Case cases[] = {
        {"paused, marking enabled, unmarked", true, true, false, 0},
        {"paused, marking enabled, marked once", true, true, true, 1},
        {"paused, marking disabled: the mark is ignored", true, false, true, 0},
        {"running: every cycle", false, false, false, 2},
        {"running and marked: still once a cycle", false, true, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto window = NSWindow::create(CGRectMake(0, 0, 20, 20));
        auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
        view->setDelegate(f.delegate);
        view->setPaused(c.paused);
        view->setEnableSetNeedsDisplay(c.enableSetNeedsDisplay);
        window->contentView()->addSubview(view);
        if (c.marked) {
            // A rectangle of one point is enough to mark the view; what counts below is whether it
            // draws, not how much of it was marked.
            view->setNeedsDisplayInRect(CGRectMake(0, 0, 1, 1));
        }
        // Two cycles tell a mark that is used up from one that stays. A paused view marked once
        // draws in the first cycle and not in the second, giving 1, while a running view draws in
        // both, marked or not, giving 2.
        window->displayIfNeeded();
        window->displayIfNeeded();
        EXPECT_EQ(f.delegate->draws, c.drawsInTwoCycles);
        // draw() always draws.
        view->draw();
        EXPECT_EQ(f.delegate->draws, c.drawsInTwoCycles + 1);
    }
}

TEST(MTKViewTest, MarkedViewDrawsOnTheThreadRunningTheCycle) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 20, 20));
    auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
    view->setDelegate(f.delegate);
    view->setPaused(true);
    view->setEnableSetNeedsDisplay(true);
    window->contentView()->addSubview(view);
    view->setNeedsDisplayInRect(view->bounds());
    std::thread display([&] { window->displayIfNeeded(); });
    // The id is read before join(), because a joined std::thread no longer stands for a thread and
    // get_id() would answer the empty id.
    std::thread::id displayId = display.get_id();
    display.join();
    // The mark was set on the test's thread, yet the single draw must be recorded on the other
    // one: marking only asks for a frame, and the cycle makes it.
    ASSERT_EQ(f.delegate->drawThreads.size(), 1u);
    EXPECT_EQ(f.delegate->drawThreads[0], displayId);
}

TEST(MTKViewTest, DrawablesComeFromAPoolOfThreeOfTheDrawableSize) {
    Fixture f;
    auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
    view->setDelegate(f.delegate);
    view->setAutoResizeDrawable(false);
    // The fraction is there to be cut off: 5.9 gives textures 5 pixels wide, not 6.
    view->setDrawableSize(CGSizeMake(5.9, 3));

    std::vector<std::shared_ptr<CAMetalDrawable>> held;
    f.delegate->onDraw = [&](MTKView& v) {
        auto drawable = v.currentDrawable();
        // The same drawable for the whole frame.
        EXPECT_EQ(v.currentDrawable(), drawable);
        // Keeping the reference past the end of the frame is what empties the pool. Draws one to
        // three take its three drawables, and the fourth gets null, which is stored as well so
        // that the position in the list still tells the draw.
        held.push_back(drawable);
    };
    for (int i = 0; i < 4; ++i) {
        view->draw();
    }
    ASSERT_EQ(held.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held[i]);
        EXPECT_EQ(held[i]->texture()->width(), 5u);
        EXPECT_EQ(held[i]->texture()->height(), 3u);
        EXPECT_EQ(held[i]->texture()->pixelFormat(), NSUInteger(MTLPixelFormatBGRA8Unorm));
        // A framebuffer-only view asks for render target usage alone; the shader read bit is added
        // further down, once the setting is turned off.
        EXPECT_EQ(held[i]->texture()->usage(), NSUInteger(MTLTextureUsageRenderTarget));
    }
    EXPECT_NE(held[0], held[1]);
    EXPECT_EQ(held[3], nullptr) << "all three are still held";

    // One let go of comes back.
    CAMetalDrawable* released = held[1].get();
    // Assigning the list drops the second drawable and the null entry, leaving one drawable free
    // in the pool. The address taken above is a plain pointer, since a shared one would itself
    // keep the drawable held.
    held = {held[0], held[2]};
    view->draw();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[2].get(), released);

    // A new size or format gives new drawables; shaders may read those that are not framebuffer-only.
    held.clear();
    // The three settings change between frames and the next draw must obey them all: 2 x 7 pixels,
    // RGBA, and readable by shaders.
    view->setFramebufferOnly(false);
    view->setColorPixelFormat(MTLPixelFormatRGBA8Unorm);
    view->setDrawableSize(CGSizeMake(2, 7));
    view->draw();
    ASSERT_TRUE(held.at(0));
    EXPECT_EQ(held[0]->texture()->width(), 2u);
    EXPECT_EQ(held[0]->texture()->pixelFormat(), NSUInteger(MTLPixelFormatRGBA8Unorm));
    EXPECT_EQ(held[0]->texture()->usage(),
              NSUInteger(MTLTextureUsageRenderTarget | MTLTextureUsageShaderRead));
}

TEST(MTKViewTest, ReleasedPoolLeavesHeldDrawablesUsable) {
    Fixture f;
    auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(CGSizeMake(3, 3));
    auto held = view->currentDrawable();
    ASSERT_TRUE(held);

    // The view's own reference is the last one left of this frame's drawable.
    held.reset();
    // No one else refers to the drawable any more, so letting go of it here must also end its life
    // cleanly, without the pool having it to go back to.
    view->releaseDrawables();
    held = view->currentDrawable();
    ASSERT_TRUE(held);
    // This time the test still holds the drawable while the pool goes, and the view is then given
    // a device anew; neither may pull the texture away from the holder.
    view->releaseDrawables();
    view->setDevice(MTLCreateSystemDefaultDevice());

    // Still a texture to fill, though the pool no longer has it; the pool makes new ones.
    fillNumbered(*held->texture());
    std::vector<std::shared_ptr<CAMetalDrawable>> fresh;
    // Filling the list to the maximum shows that the drawable still held from the old pool takes
    // no place in the new one: all three requests succeed beside it.
    for (NSUInteger i = 0; i < MTKView::maximumDrawableCount; ++i) {
        fresh.push_back(view->currentDrawable());
        // Ends the frame. Without it currentDrawable() would answer the same drawable again, as it
        // does for the whole of one frame.
        view->draw();
        ASSERT_TRUE(fresh.back());
        EXPECT_NE(fresh.back(), held);
    }
}

TEST(MTKViewTest, NoDrawableWithoutASizeOrADevice) {
    Fixture f;
    struct Case {
        const char* name;
        CGSize size;
        bool device;
    };
    // Each size has to be refused before it becomes a count of pixels. 0.5 would be cut to zero,
    // NaN compares false with every number and so slips past a plain "less than" test, and 1e300
    // fits no integer type, which makes converting it undefined in C++.
    const Case cases[] = {
        {"0 x 0", CGSizeZero, true},
        {"below one pixel", CGSizeMake(0.5, 10), true},
        {"negative", CGSizeMake(-10, 10), true},
        {"NaN", CGSizeMake(std::nan(""), 10), true},
        {"beyond the device's limit", CGSizeMake(1e300, 10), true},
        {"no device", CGSizeMake(10, 10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = MTKView::create(CGRectMake(0, 0, 10, 10), c.device ? f.device : nullptr);
        // Automatic sizing is turned off first so that the size under test is the one that stands.
        view->setAutoResizeDrawable(false);
        view->setDrawableSize(c.size);
        EXPECT_EQ(view->currentDrawable(), nullptr);
    }
}

// Window 6 x 4 points, the view inside a holder at x 1. A view frame (x, y, w, h) puts the view's
// top-left corner at window point (1 + x, y + h), which is pixel ((1 + x) * factor, (4 - y - h) * factor).
TEST(MTKViewTest, PresentedDrawableIsCompositedAtTheViewsPlace) {
    struct Case {
        const char* name;
        double factor;
        NSUInteger pixelFormat;
        NSRect frame;
    };
    // At factor 2 the frame (0, 1, 3, 2) starts at pixel (2, 2) and is 6 x 4 pixels. The frame (3,
    // 3, 3, 2) at factor 1 starts at (4, -1), so only its second row and its first two columns are
    // seen. The frame (1, -1, 2, 2) at factor 2 starts at (4, 6) and shows two of its four rows.
    const Case cases[] = {
        {"factor 1", 1.0, MTLPixelFormatBGRA8Unorm, CGRectMake(0, 1, 3, 2)},
        {"factor 2", 2.0, MTLPixelFormatBGRA8Unorm, CGRectMake(0, 1, 3, 2)},
        {"RGBA drawable shown in BGRA", 1.0, MTLPixelFormatRGBA8Unorm, CGRectMake(0, 1, 3, 2)},
        {"clipped at the window's right and top", 1.0, MTLPixelFormatBGRA8Unorm, CGRectMake(3, 3, 3, 2)},
        {"clipped at the bottom, factor 2", 2.0, MTLPixelFormatBGRA8Unorm, CGRectMake(1, -1, 2, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto window = NSWindow::create(CGRectMake(0, 0, 6, 4), c.factor);
        auto holder = NSView::create(CGRectMake(1, 0, 5, 4));
        auto view = MTKView::create(c.frame, f.device);
        view->setColorPixelFormat(c.pixelFormat);
        view->setDelegate(f.delegate);
        holder->addSubview(view);
        window->contentView()->addSubview(holder);
        auto queue = f.device->newCommandQueue();
        f.delegate->onDraw = [&](MTKView& v) {
            auto drawable = v.currentDrawable();
            ASSERT_TRUE(drawable);
            fillNumbered(*drawable->texture());
            auto commandBuffer = queue->commandBuffer();
            commandBuffer->presentDrawable(drawable);
            commandBuffer->commit();
        };
        view->draw();

        NSWindowImage image = window->windowImage();
        // The bounds are signed because a clipped view can start above the image: the case at the
        // right and top has top = 4 - 3 - 2 = -1, which an unsigned type would turn into a huge
        // number.
        const auto left = std::int64_t((1 + c.frame.origin.x) * c.factor);
        const auto top = std::int64_t((4 - c.frame.origin.y - c.frame.size.height) * c.factor);
        const auto width = std::int64_t(c.frame.size.width * c.factor);
        const auto height = std::int64_t(c.frame.size.height * c.factor);
        for (std::int64_t y = 0; y < std::int64_t(image.height); ++y) {
            for (std::int64_t x = 0; x < std::int64_t(image.width); ++x) {
                bool inside = x >= left && x < left + width && y >= top && y < top + height;
                // Pixels outside the view are expected to be all zero, alpha included, as nothing
                // else draws into this window.
                Pixel expected{};
                if (inside) {
                    // Numbers count over the whole drawable, clipped parts included. With top -1
                    // and width 3, the image's pixel (4, 0) is number (0 + 1) * 3 + 0 = 3, so a
                    // clip that restarted the count at the visible corner would be caught.
                    auto i = std::uint8_t((y - top) * width + (x - left));
                    expected = {std::uint8_t(i), std::uint8_t(100 + i), std::uint8_t(200 - i), 255};
                    if (c.pixelFormat == MTLPixelFormatRGBA8Unorm) {
                        // The drawable's bytes were numbered in its own order, red first, while
                        // the image has blue first, so the first and third bytes change places on
                        // the way.
                        std::swap(expected[0], expected[2]);
                    }
                }
                ASSERT_EQ(pixelOf(image, NSUInteger(x), NSUInteger(y)), expected)
                    << "pixel " << x << ", " << y;
            }
        }
        EXPECT_EQ(f.device->counters().drawablesPresented, 1u);
    }
}

// The window may show a presented drawable without copying it; the pool then keeps that drawable
// from the next frames until the window has let go, so every image read shows the last present.
TEST(MTKViewTest, ShownDrawableIsNotRenderedOverBeforeTheWindowHasIt) {
    Fixture f;
    if (!f.device->texturesOutliveLoss()) {
        GTEST_SKIP() << "the window copies this device's drawables as they are presented";
    }
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 3), 1.0);
    auto view = MTKView::create(CGRectMake(0, 0, 4, 3), f.device);
    view->setDelegate(f.delegate);
    window->contentView()->addSubview(view);
    auto queue = f.device->newCommandQueue();
    std::uint8_t value = 0;
    // Plain pointers are enough to tell textures apart and keep nothing alive, so recording a
    // frame does not hold its drawable back from the pool.
    std::vector<MTLTexture*> targets;
    f.delegate->onDraw = [&](MTKView& v) {
        auto drawable = v.currentDrawable();
        ASSERT_TRUE(drawable);
        targets.push_back(drawable->texture().get());
        // The alpha bytes get the value too, 4 * 3 pixels of 4 bytes each, so the 255 looked for
        // below can only come from the view being opaque.
        std::vector<std::uint8_t> bytes(4 * 3 * 4, value);
        ASSERT_TRUE(drawable->texture()->replaceRegion(MTLRegionMake2D(0, 0, 4, 3), 0, bytes.data(), 16));
        auto commandBuffer = queue->commandBuffer();
        commandBuffer->presentDrawable(drawable);
        commandBuffer->commit();
    };
    // Every colour byte the value, and every alpha 255: the view is opaque.
    auto shows = [&](std::uint8_t expected) {
        NSWindowImage image = window->windowImage();
        for (std::size_t i = 0; i < image.bytes.size(); ++i) {
            if (image.bytes[i] != (i % 4 == 3 ? 255 : expected)) {
                return false;
            }
        }
        return true;
    };

    // Unread frames take turns between two drawables: the one shown is not handed out.
    for (value = 10; value <= 30; value += 10) {
        view->draw();
    }
    // The first frame's drawable is on show when the second is asked for, so another is handed
    // out; presenting that one frees the first, which the third frame gets. That happens only
    // while nobody reads the image in between.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_NE(targets[1], targets[0]);
    EXPECT_EQ(targets[2], targets[0]);
    EXPECT_TRUE(shows(30));
    // Read, the image has its own copy, and the drawable it showed is free for the next frame.
    value = 40;
    view->draw();
    EXPECT_EQ(targets[3], targets[2]);
    EXPECT_TRUE(shows(40));

    // With every other drawable held, the window copies in the one it shows and that one comes back.
    value = 50;
    view->draw();
    std::vector<std::shared_ptr<CAMetalDrawable>> held;
    // The presenting hook is set aside because the next two frames must take drawables without
    // presenting them; it is put back for the last frame.
    auto present = f.delegate->onDraw;
    f.delegate->onDraw = [&](MTKView& v) {
        held.push_back(v.currentDrawable());
    };
    // These two draws take both drawables that are not on show. Since neither is presented, the
    // window goes on showing the frame of value 50.
    view->draw();
    view->draw();
    ASSERT_EQ(held.size(), 2u);
    ASSERT_TRUE(held[0] && held[1]);
    f.delegate->onDraw = present;
    value = 60;
    view->draw();
    // The frames that only held a drawable recorded no target, so the list has six entries. The
    // sixth equals the fifth: with nothing else free, the drawable on show had to be handed back,
    // after its picture was copied.
    ASSERT_EQ(targets.size(), 5u + 1u);
    EXPECT_EQ(targets[5], targets[4]);
    EXPECT_TRUE(shows(60));
    // One present for each value from 10 to 60; the two holding frames add none.
    EXPECT_EQ(f.device->counters().drawablesPresented, 6u);
}

TEST(MTKViewTest, DrawableOfAnotherSizeIsStretchedOverTheView) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0);
    auto view = MTKView::create(CGRectMake(0, 0, 4, 2), f.device);
    window->contentView()->addSubview(view);
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(CGSizeMake(2, 1));
    auto drawable = view->currentDrawable();
    ASSERT_TRUE(drawable);
    fillNumbered(*drawable->texture());
    drawable->present();

    NSWindowImage image = window->windowImage();
    for (NSUInteger y = 0; y < 2; ++y) {
        for (NSUInteger x = 0; x < 4; ++x) {
            // The two drawable pixels differ by one in each colour, so blending them still gives
            // clear steps: 0, 0.25, 0.75 and 1 across the view round to 0, 0, 1, 1, which is x /
            // 2.
            auto i = std::uint8_t(x / 2);
            EXPECT_EQ(pixelOf(image, x, y), (Pixel{i, std::uint8_t(100 + i), std::uint8_t(200 - i), 255}))
                << x << ", " << y;
        }
    }
}

TEST(MTKViewTest, ADrawableWithoutMemoryForItsCopyLeavesTheLastPictureAndTheWindowSaysWhy) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0);
    auto view = MTKView::create(CGRectMake(0, 0, 4, 2), f.device);
    window->contentView()->addSubview(view);
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(CGSizeMake(2, 1));
    // The same steps run three times: for the first picture, with memory refused, and with memory
    // back. The drawable comes from the pool afresh each time, so a failed present must not keep
    // the next frame from getting one.
    auto present = [&] {
        auto drawable = view->currentDrawable();
        ASSERT_TRUE(drawable);
        fillNumbered(*drawable->texture());
        drawable->present();
    };
    present();
    const NSWindowImage picture = window->windowImage();
    // The view's bottom right pixel comes from the right one of the two drawable pixels, number 1.
    // The 1 x 1 drawable used later can only give number 0 there, so this pixel tells the old
    // picture from a new one.
    ASSERT_EQ(pixelOf(picture, 3, 1), (Pixel{1, 101, 199, 255}));

    // A drawable of another size needs a copy of another size, which the memory does not give.
    view->setDrawableSize(CGSizeMake(1, 1));
    // Failure is in force around this one present: it is set after the new size and lifted again
    // before the image is read.
    NSFailAllocationForTesting(1);
    present();
    NSFailAllocationForTesting(0);
    EXPECT_EQ(window->windowImage().bytes, picture.bytes)
        << "a frame that could not be copied changed the picture";
    // The refusal is counted once and worded with the size of the copy, 1 x 1 pixels of 4 bytes.
    // The present that succeeds below must leave the count at 1.
    EXPECT_EQ(window->refusalCount(), 1u);
    EXPECT_EQ(window->lastRefusalReason(),
              "no memory for a 4-byte copy of the 1x1 drawable; the window keeps its last picture");

    present();
    EXPECT_EQ(pixelOf(window->windowImage(), 3, 1), (Pixel{0, 100, 200, 255})) << "the next frame is shown";
    EXPECT_EQ(window->refusalCount(), 1u);
}

// A drawable's fourth byte is shown as alpha 255 by an opaque view and as it is by one that is not, on
// every road to the window image: shown without a copy, copied at once because the pool no longer has
// the drawable, and stretched from a drawable of another size. Colours are untouched.
TEST(MTKViewTest, AnOpaqueViewIsShownWithAlpha255WhateverItsDrawableHolds) {
    struct Case {
        const char* name;
        bool opaque;
        bool drawableOfAnotherSize;
        bool releasedBeforePresent;
    };
    const Case cases[] = {{"opaque, shown", true, false, false},
                          {"opaque, copied at once", true, false, true},
                          {"opaque, stretched", true, true, false},
                          {"not opaque, shown", false, false, false},
                          {"not opaque, copied at once", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto window = NSWindow::create(CGRectMake(0, 0, 6, 5), 2.0);
        auto view = MTKView::create(CGRectMake(1, 1, 4, 3), f.device);
        window->contentView()->addSubview(view);
        view->setOpaque(c.opaque);
        if (c.drawableOfAnotherSize) {
            view->setAutoResizeDrawable(false);
            // Automatic sizing would give 4 x 3 points at factor 2, so 8 x 6 pixels; 5 x 3 matches
            // that in neither direction and forces the stretched road.
            view->setDrawableSize(CGSizeMake(5, 3));
        }
        auto drawable = view->currentDrawable();
        ASSERT_TRUE(drawable);
        auto& texture = *drawable->texture();
        std::vector<std::uint8_t> bytes(texture.width() * texture.height() * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The alpha byte varies from pixel to pixel: 3 * 37 = 111 for the first, 7 * 37 = 259
            // for the second, kept as 3. A view that is not opaque must show each at its own
            // place. The colours are all 90, which stretching leaves at 90.
            bytes[i] = std::uint8_t(i % 4 == 3 ? i * 37 : 90);
        }
        ASSERT_TRUE(texture.replaceRegion(MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0,
                                          bytes.data(), texture.width() * 4));
        if (c.releasedBeforePresent) {
            // The pool goes before the present, while the local reference keeps the drawable
            // itself alive; this order is what makes the window copy at once.
            view->releaseDrawables();
        }
        drawable->present();

        const NSWindowImage image = window->windowImage();
        // The view covers pixels 2 to 9 across and 2 to 7 down.
        for (NSUInteger y = 2; y < 8; ++y) {
            for (NSUInteger x = 2; x < 10; ++x) {
                const Pixel shown = pixelOf(image, x, y);
                ASSERT_EQ(shown[0], 90) << x << ", " << y;
                ASSERT_EQ(shown[2], 90) << x << ", " << y;
                const std::size_t i = ((y - 2) * 8 + (x - 2)) * 4 + 3;
                // The index assumes a drawable of 8 x 6 pixels, one for each pixel shown. The
                // stretched drawable has only 60 bytes, but its case is opaque and so never reads
                // them; a stretched case that is not opaque would need its own expected values.
                ASSERT_EQ(shown[3], c.opaque ? 255 : bytes[i]) << x << ", " << y;
            }
        }
    }
}

// The whole road on the software device: a pass clears the drawable, the command buffer presents it.
TEST(MTKViewTest, ClearedDrawableShowsItsColourAtTheViewsPlace) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 2.0);
    auto view = MTKView::create(CGRectMake(2, 0, 2, 2), f.device);
    view->setDelegate(f.delegate);
    window->contentView()->addSubview(view);
    auto queue = f.device->newCommandQueue();
    f.delegate->onDraw = [&](MTKView& v) {
        auto drawable = v.currentDrawable();
        ASSERT_TRUE(drawable);
        auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
        pass->colorAttachments()[0].setTexture(drawable->texture());
        pass->colorAttachments()[0].setLoadAction(MTLLoadActionClear);
        pass->colorAttachments()[0].setClearColor(MTLClearColorMake(1.0, 0.0, 0.0, 1.0));
        auto commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        // The pass draws nothing: the clear comes from its load action alone. The encoder has to
        // be ended before the buffer is committed.
        encoder->endEncoding();
        commandBuffer->presentDrawable(drawable);
        commandBuffer->commit();
    };
    view->draw();

    NSWindowImage image = window->windowImage();
    for (NSUInteger y = 0; y < image.height; ++y) {
        for (NSUInteger x = 0; x < image.width; ++x) {
            // The view starts at point 2, which is pixel 4 at factor 2, and fills the window's
            // height, so the column alone decides. Red is the third byte in the image's order.
            Pixel expected = x >= 4 ? Pixel{0, 0, 255, 255} : Pixel{0, 0, 0, 0};
            ASSERT_EQ(pixelOf(image, x, y), expected) << x << ", " << y;
        }
    }
}

TEST(MTKViewTest, ViewWithoutAWindowPresentsNowhere) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0);
    auto view = MTKView::create(CGRectMake(2, 0, 2, 2), f.device);
    // A view outside a window has the automatic size zero and would hand out no drawable, so the
    // size is set by hand.
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(CGSizeMake(2, 2));
    auto drawable = view->currentDrawable();
    ASSERT_TRUE(drawable);
    fillNumbered(*drawable->texture());

    // The same filled drawable is presented twice, before the view has ever joined the window and
    // after it has left. Neither may reach the image, whose bytes must all still be zero.
    drawable->present();
    window->contentView()->addSubview(view);
    view->removeFromSuperview();
    drawable->present();
    auto image = window->windowImage();
    EXPECT_EQ(std::count(image.bytes.begin(), image.bytes.end(), 0), std::ptrdiff_t(image.bytes.size()));
}

// A host thread resizing and marking the view while the display thread draws and presents; for the
// thread sanitizer as much as for the final image.
TEST(MTKViewTest, HostWorkWhileTheDisplayThreadDraws) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 8, 8), 1.0);
    auto view = MTKView::create(CGRectMake(0, 0, 8, 8), f.device);
    // Paused with marking enabled, the view draws only in cycles that follow a mark, so every
    // frame on the display thread answers a request made by the host thread.
    view->setPaused(true);
    view->setEnableSetNeedsDisplay(true);
    view->setDelegate(f.delegate);
    window->contentView()->addSubview(view);
    auto queue = f.device->newCommandQueue();
    f.delegate->onDraw = [&](MTKView& v) {
        if (auto drawable = v.currentDrawable()) {
            // Sizes are taken from the drawable's own texture, not from the view, because the host
            // thread may have resized the view since the drawable was handed out.
            std::vector<std::uint8_t> white(drawable->texture()->width() * drawable->texture()->height() * 4,
                                            255);
            drawable->texture()->replaceRegion(
                MTLRegionMake2D(0, 0, drawable->texture()->width(), drawable->texture()->height()), 0,
                white.data(), drawable->texture()->width() * 4);
            auto commandBuffer = queue->commandBuffer();
            commandBuffer->presentDrawable(drawable);
            commandBuffer->commit();
        }
    };
    std::atomic<bool> done{false};
    std::thread display([&] {
        while (!done) {
            window->displayIfNeeded();
        }
    });
    for (int i = 0; i < 1000; ++i) {
        // The width runs through 4, 5, 6, 7, 8 and round again, so the drawable size keeps
        // changing under the thread that draws.
        view->setFrame(CGRectMake(0, 0, 4 + i % 5, 8));
        view->setNeedsDisplayInRect(view->bounds());
        // Reading the image copies in whatever drawable the window shows, while frames are presented.
        if (i % 10 == 0) {
            NSWindowImage shown = window->windowImage();
            // The window stays 8 pixels wide whatever the view inside it does, so this holds at
            // any moment of the race.
            EXPECT_EQ(shown.width, 8u);
        }
    }
    view->setFrame(CGRectMake(0, 0, 8, 8));
    // The flag has to be set before join(), as the display thread loops until it sees it.
    done = true;
    display.join();
    // The last frame of the race may have had an older width, so one more is marked and drawn with
    // the other thread gone. It covers all 8 x 8 pixels in white, which the count of 255s below
    // relies on.
    view->setNeedsDisplayInRect(view->bounds());
    window->displayIfNeeded();

    NSWindowImage image = window->windowImage();
    EXPECT_EQ(std::count(image.bytes.begin(), image.bytes.end(), 255), std::ptrdiff_t(image.bytes.size()));
}

} // namespace

namespace {

// A drawable's age says which frame it holds: drawables taking turns are two frames old, one that was
// rendered into and not presented, or is new, or of a new size, holds nothing known.
TEST(MTKViewTest, DrawableAgeCountsThePresentsSinceItsFrame) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 4, 3), 1.0);
    auto view = MTKView::create(CGRectMake(0, 0, 4, 3), f.device);
    view->setDelegate(f.delegate);
    window->contentView()->addSubview(view);
    auto queue = f.device->newCommandQueue();
    bool presents = true;
    std::vector<NSUInteger> ages;
    f.delegate->onDraw = [&](MTKView& v) {
        auto drawable = v.currentDrawable();
        ASSERT_TRUE(drawable);
        // The age is read before the frame is presented, so it speaks of what the drawable still
        // holds from earlier.
        ages.push_back(drawable->age());
        auto commandBuffer = queue->commandBuffer();
        if (presents) {
            commandBuffer->presentDrawable(drawable);
        }
        commandBuffer->commit();
    };
    // The window shows the last present without a copy, so two drawables take turns.
    for (int i = 0; i < 4; ++i) {
        view->draw();
    }
    // Read, the image has its copy and the shown drawable is free again; the pool still hands out the
    // one before it first, two frames old.
    window->windowImage();
    view->draw();
    // Drawn into but not presented: what it holds is not known the next time.
    presents = false;
    // The age noted by this draw is still a known one, since it is read first; the missing present
    // shows only in the draw after it.
    view->draw();
    presents = true;
    view->draw();
    // A new size brings new drawables.
    view->setAutoResizeDrawable(false);
    // The view is 4 x 3 pixels until now; 5 x 3 makes the drawables in the pool useless, so the
    // eighth age is that of a new one.
    view->setDrawableSize(CGSizeMake(5, 3));
    view->draw();
    if (f.device->texturesOutliveLoss()) {
        // Two new drawables give 0 and 0, and then each comes back two presents after its own,
        // also after the image was read and in the frame that is not presented. The seventh age is
        // 0 because of that frame, the eighth because of the new size.
        EXPECT_EQ(ages, (std::vector<NSUInteger>{0, 0, 2, 2, 2, 2, 0, 0}));
    } else {
        // The window copies each frame as it comes, so the one drawable comes back a frame old.
        EXPECT_EQ(ages, (std::vector<NSUInteger>{0, 1, 1, 1, 1, 1, 0, 0}));
    }
}

} // namespace
