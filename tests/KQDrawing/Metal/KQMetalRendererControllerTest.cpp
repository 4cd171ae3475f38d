#include "KQDrawing/Metal/KQMetalRendererController.h"

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSNumber.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/MetalKit/MTKView.h"
#include "Support/KQTestHost.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

constexpr double kWidth = 64;
constexpr double kHeight = 48;
constexpr NSRect kHostingFrame{{0, 0}, {kWidth, kHeight}};

void expectRect(NSRect actual, NSRect expected) {
    EXPECT_EQ(actual.origin.x, expected.origin.x);
    EXPECT_EQ(actual.origin.y, expected.origin.y);
    EXPECT_EQ(actual.size.width, expected.size.width);
    EXPECT_EQ(actual.size.height, expected.size.height);
}

// A hosting view whose bounds can be made to fail once, to see the controller's lock survive it.
class ThrowingHostingView final : public KQMetalRendererControllerDelegate {
public:
    using KQMetalRendererControllerDelegate::KQMetalRendererControllerDelegate;
    NSRect bounds() const override {
        if (throwOnce.exchange(false)) {
            throw std::runtime_error("bounds unavailable");
        }
        return KQMetalRendererControllerDelegate::bounds();
    }
    mutable std::atomic<bool> throwOnce{false};
};

class KQMetalRendererControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = NSWindow::create(kHostingFrame, 1.0);
        hosting = std::make_shared<ThrowingHostingView>(kHostingFrame);
        window->contentView()->addSubview(hosting);
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(kWidth, kHeight));
        pixels = KQTestMakeBuffer(kWidth, kHeight, 1);
        cursorPixels.assign(8 * 8 * 4, 0xFF);
        cursor = KQTestMakeCursor(cursorPixels, 8, 8);
    }
    void TearDown() override { MTLSetSystemDefaultDeviceFactoryForTesting({}); }

    std::shared_ptr<KQMetalRendererController> makeController(bool withCursorFactory = true) {
        return KQMetalRendererController::create(
            hosting, processor, [this] { ++redraws; },
            [this] {
                ++locks;
                return true;
            },
            [this] { ++unlocks; },
            withCursorFactory ? std::make_shared<KQMetalCursorRendererFactory>() : nullptr);
    }
    void update(KQMetalRendererController& controller) {
        controller.updateTextureInFrame(CGRectMake(0, 0, kWidth, kHeight), pixels.data(),
                                        CGSizeMake(kWidth, kHeight), kWidth * 4, 32);
    }
    static MTLDeviceCounters counters(const KQMetalRendererController& controller) {
        return controller.device()->counters();
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ThrowingHostingView> hosting;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> cursorPixels;
    std::shared_ptr<NSImage> cursor;
    std::atomic<int> redraws{0};
    std::atomic<int> locks{0};
    std::atomic<int> unlocks{0};
};

TEST_F(KQMetalRendererControllerTest, WithoutADeviceTheFactoryAnswersNullAndNothingIsObserved) {
    MTLSetSystemDefaultDeviceFactoryForTesting([] { return std::shared_ptr<MTLDevice>(); });
    auto factory = std::make_shared<KQMetalRendererControllerFactory>();
    auto rendering = factory->metalRendererWithDelegate(
        hosting, processor, [this] { ++redraws; }, [] { return true; }, [] {},
        std::make_shared<KQMetalCursorRendererFactory>());
    EXPECT_EQ(rendering, nullptr);

    // Nothing kept the processor, and nothing hears of its size or of the window's factor.
    EXPECT_EQ(processor.use_count(), 1);
    processor->setSize(CGSizeMake(10, 10));
    window->setBackingScaleFactor(2.0);
    EXPECT_EQ(redraws, 0);
    EXPECT_TRUE(hosting->subviews().empty());
}

TEST_F(KQMetalRendererControllerTest, ConstructionMakesEverythingButTheView) {
    for (bool withCursorFactory : {true, false}) {
        SCOPED_TRACE(withCursorFactory ? "with a cursor renderer factory" : "without one");
        auto controller = makeController(withCursorFactory);
        ASSERT_NE(controller, nullptr);
        EXPECT_NE(controller->device(), nullptr);
        EXPECT_NE(controller->commandQueue(), nullptr);
        EXPECT_NE(controller->renderer(), nullptr);
        EXPECT_EQ(controller->cursorRenderer() != nullptr, withCursorFactory);
        EXPECT_EQ(controller->imageBufferProcessor(), processor);
        EXPECT_EQ(controller->delegate(), hosting);
        EXPECT_EQ(controller->metalView(), nullptr);
        EXPECT_FALSE(controller->renderer()->hasValidTexture());
        EXPECT_TRUE(hosting->subviews().empty());
        EXPECT_EQ(counters(*controller).commandBuffersMade, 0u);
    }
}

TEST_F(KQMetalRendererControllerTest, TheFactoryAnswersAControllerThatDrawsIntoTheHostingView) {
    auto factory = std::make_shared<KQMetalRendererControllerFactory>();
    auto rendering = factory->metalRendererWithDelegate(
        hosting, processor, {}, [] { return true; }, {}, nullptr);
    auto controller = std::dynamic_pointer_cast<KQMetalRendererController>(rendering);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->cursorRenderer(), nullptr);
    update(*controller);
    ASSERT_EQ(hosting->subviews().size(), 1u);
    EXPECT_EQ(hosting->subviews()[0], controller->metalView());
}

TEST_F(KQMetalRendererControllerTest, TheFirstUpdateMakesAViewThatDrawsOnlyWhenMarked) {
    auto controller = makeController();
    update(*controller);

    auto view = controller->metalView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->superview(), hosting);
    EXPECT_EQ(view->delegate().get(), static_cast<MTKViewDelegate*>(controller.get()));
    EXPECT_EQ(view->device(), controller->device());
    EXPECT_EQ(view->colorPixelFormat(), MTLPixelFormatBGRA8Unorm);
    const MTLClearColor clear = view->clearColor();
    EXPECT_EQ(clear.red, 1.0);
    EXPECT_EQ(clear.green, 1.0);
    EXPECT_EQ(clear.blue, 1.0);
    EXPECT_EQ(clear.alpha, 1.0);
    EXPECT_TRUE(view->enableSetNeedsDisplay());
    EXPECT_TRUE(view->paused());
    EXPECT_FALSE(view->framebufferOnly());
    EXPECT_TRUE(view->autoResizeDrawable());
    expectRect(view->frame(), kHostingFrame);

    // The update went through the host's lock. Joining the window gave the view a drawable size,
    // which asks for one draw of the whole view; the update itself marks nothing.
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);
    EXPECT_TRUE(controller->renderer()->hasValidTexture());
    window->displayIfNeeded();
    EXPECT_EQ(counters(*controller).commandBuffersCommitted, 1u);
    update(*controller);
    window->displayIfNeeded();
    EXPECT_EQ(counters(*controller).commandBuffersCommitted, 1u);
}

TEST_F(KQMetalRendererControllerTest, TheViewsFrameIsTheHostingViewsIntegralBounds) {
    struct Case {
        NSRect bounds;
        NSRect frame;
    };
    const Case cases[] = {
        {{{0.5, 0.5}, {100.2, 50.7}}, {{0, 0}, {101, 52}}},
        {{{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},
        {{{-2.5, 3.25}, {4, 4}}, {{-3, 3}, {5, 5}}},
        {{{5, 5}, {0, 50}}, NSZeroRect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bounds.origin.x << ", " << c.bounds.origin.y << ", "
                                        << c.bounds.size.width << ", " << c.bounds.size.height);
        hosting->setBounds(c.bounds);
        auto controller = makeController();
        update(*controller);
        ASSERT_NE(controller->metalView(), nullptr);
        expectRect(controller->metalView()->frame(), c.frame);
        controller->metalView()->removeFromSuperview();
    }
}

TEST_F(KQMetalRendererControllerTest, LaterUpdatesKeepTheViewAndBringItsFrameToTheBounds) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();

    update(*controller);
    EXPECT_EQ(controller->metalView(), view);
    EXPECT_EQ(hosting->subviews().size(), 1u);
    expectRect(view->frame(), kHostingFrame);

    // Whoever moved the view, the next update puts it back over the hosting view's bounds.
    view->setFrame(CGRectMake(3, 4, 5, 6));
    update(*controller);
    expectRect(view->frame(), kHostingFrame);

    hosting->setFrame(CGRectMake(0, 0, 32.5, 24));
    update(*controller);
    EXPECT_EQ(controller->metalView(), view);
    expectRect(view->frame(), CGRectMake(0, 0, 33, 24));
}

TEST_F(KQMetalRendererControllerTest, AViewTheHostTookAwayIsReplacedAndLeftAsItIs) {
    auto elsewhere = NSView::create(kHostingFrame);
    window->contentView()->addSubview(elsewhere);
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<MTKView>&)> takeAway;
        std::shared_ptr<NSView> superviewAfter;
    };
    const Case cases[] = {
        {"removed", [](const std::shared_ptr<MTKView>& v) { v->removeFromSuperview(); }, nullptr},
        {"moved", [&](const std::shared_ptr<MTKView>& v) { elsewhere->addSubview(v); }, elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = makeController();
        update(*controller);
        auto earlier = controller->metalView();
        c.takeAway(earlier);

        update(*controller);
        auto replacement = controller->metalView();
        ASSERT_NE(replacement, nullptr);
        EXPECT_NE(replacement, earlier);
        EXPECT_EQ(replacement->superview(), hosting);
        EXPECT_EQ(earlier->superview(), c.superviewAfter);
        EXPECT_EQ(earlier->delegate().get(), static_cast<MTKViewDelegate*>(controller.get()));
        replacement->removeFromSuperview();
    }
}

TEST_F(KQMetalRendererControllerTest, WithoutAHostingViewUpdatesReachTheTextureOnly) {
    auto controller = makeController();
    hosting->removeFromSuperview();
    hosting.reset();
    EXPECT_EQ(controller->delegate(), nullptr);

    update(*controller);
    EXPECT_EQ(controller->metalView(), nullptr);
    EXPECT_TRUE(controller->renderer()->hasValidTexture());
    controller->setNeedsDisplayInRect(kHostingFrame);
    EXPECT_EQ(counters(*controller).commandBuffersMade, 0u);
}

TEST_F(KQMetalRendererControllerTest, SetNeedsDisplayInRectMarksTheViewOnceThereIsOne) {
    auto controller = makeController();
    controller->setNeedsDisplayInRect(kHostingFrame);
    EXPECT_EQ(controller->metalView(), nullptr);
    EXPECT_TRUE(hosting->subviews().empty());

    update(*controller);
    window->displayIfNeeded();
    ASSERT_FALSE(controller->metalView()->needsDisplay());
    const MTLDeviceCounters before = counters(*controller);
    controller->setNeedsDisplayInRect(CGRectMake(4, 5, 6, 7));
    EXPECT_TRUE(controller->metalView()->needsDisplay());
    expectRect(controller->metalView()->invalidRect(), CGRectMake(4, 5, 6, 7));

    window->displayIfNeeded();
    EXPECT_EQ(counters(*controller).commandBuffersCommitted - before.commandBuffersCommitted, 1u);
    EXPECT_EQ(counters(*controller).drawablesPresented - before.drawablesPresented, 1u);
}

// One draw straight into a view, with the device's counts before and after it.
struct DrawCase {
    const char* name;
    bool makeTexture;
    bool dropQuad; // the frame renderer then answers false
    bool useDevice;
    CGSize drawableSize;
    NSUInteger commandBuffers;
    NSUInteger presented;
    NSUInteger passes;
};

class KQMetalRendererControllerDrawTest : public KQMetalRendererControllerTest,
                                          public ::testing::WithParamInterface<DrawCase> {};

TEST_P(KQMetalRendererControllerDrawTest, CommitsEachCommandBufferOnceAndPresentsOnlyADrawnFrame) {
    const DrawCase& c = GetParam();
    auto controller = makeController();
    if (c.makeTexture) {
        update(*controller);
        controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
        if (c.dropQuad) {
            controller->renderer()->texture()->setVertexBuffer(nullptr);
        }
    }
    auto view = MTKView::create(kHostingFrame, c.useDevice ? controller->device() : nullptr);
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(c.drawableSize);

    const MTLDeviceCounters before = counters(*controller);
    controller->drawInMTKView(view);
    const MTLDeviceCounters after = counters(*controller);
    EXPECT_EQ(after.commandBuffersMade - before.commandBuffersMade, c.commandBuffers);
    EXPECT_EQ(after.commandBuffersCommitted - before.commandBuffersCommitted, c.commandBuffers);
    EXPECT_EQ(after.drawablesPresented - before.drawablesPresented, c.presented);
    EXPECT_EQ(after.passesExecuted - before.passesExecuted, c.passes);
    EXPECT_EQ(after.refusedCalls, before.refusedCalls);
}

// At factor 1.0 the frame takes three passes; the cursor adds one.
INSTANTIATE_TEST_SUITE_P(
    FrameLoop, KQMetalRendererControllerDrawTest,
    ::testing::Values(DrawCase{"no frame texture", false, false, true, {kWidth, kHeight}, 0, 0, 0},
                      DrawCase{"zero drawable width", true, false, true, {0, kHeight}, 0, 0, 0},
                      DrawCase{"zero drawable height", true, false, true, {kWidth, 0}, 0, 0, 0},
                      DrawCase{"drawable width below epsilon", true, false, true, {1e-17, kHeight}, 0, 0, 0},
                      DrawCase{"no current drawable", true, false, false, {kWidth, kHeight}, 1, 0, 0},
                      DrawCase{"frame renderer answers false", true, true, true, {kWidth, kHeight}, 1, 0, 0},
                      DrawCase{"frame and cursor drawn", true, false, true, {kWidth, kHeight}, 1, 1, 4}),
    [](const ::testing::TestParamInfo<DrawCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST_F(KQMetalRendererControllerTest, TheScaleFactorComesFromTheViewsWindow) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();

    window->setBackingScaleFactor(2.0);
    controller->drawInMTKView(view);
    EXPECT_EQ(controller->renderer()->backingScaleFactor(), 2.0);

    // Without a window the factor is 0.0; the view is given a drawable size of its own to get that far.
    view->removeFromSuperview();
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(CGSizeMake(kWidth, kHeight));
    const MTLDeviceCounters before = counters(*controller);
    controller->drawInMTKView(view);
    EXPECT_EQ(controller->renderer()->backingScaleFactor(), 0.0);
    EXPECT_EQ(counters(*controller).drawablesPresented - before.drawablesPresented, 1u);
}

TEST_F(KQMetalRendererControllerTest, ACursorUpdateHandsTheFrameTexturesSize) {
    auto controller = makeController();
    auto cursorRenderer = controller->cursorRenderer();

    // Before any frame texture the size is 0 x 0: the cursor is loaded but has no quad to draw with.
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    ASSERT_NE(cursorRenderer->cursorTexture(), nullptr);
    EXPECT_EQ(cursorRenderer->cursorTexture()->vertexBuffer(), nullptr);

    update(*controller);
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    EXPECT_NE(cursorRenderer->cursorTexture()->vertexBuffer(), nullptr);
}

TEST_F(KQMetalRendererControllerTest, WithoutACursorRendererFramesAreDrawnWithoutACursor) {
    auto controller = makeController(false);
    update(*controller);
    const MTLDeviceCounters before = counters(*controller);
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    EXPECT_EQ(counters(*controller).texturesMade, before.texturesMade);

    controller->setNeedsDisplayInRect(kHostingFrame);
    window->displayIfNeeded();
    const MTLDeviceCounters after = counters(*controller);
    EXPECT_EQ(after.drawablesPresented - before.drawablesPresented, 1u);
    EXPECT_EQ(after.passesExecuted - before.passesExecuted, 3u);
}

TEST_F(KQMetalRendererControllerTest, ASizeNoticeDropsTheViewAndBothTexturesEvenForTheSameSize) {
    auto controller = makeController();
    update(*controller);
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    auto earlier = controller->metalView();

    processor->setSize(CGSizeMake(kWidth, kHeight));
    EXPECT_EQ(controller->metalView(), nullptr);
    EXPECT_EQ(earlier->superview(), nullptr);
    EXPECT_EQ(earlier->delegate(), nullptr);
    EXPECT_TRUE(hosting->subviews().empty());
    EXPECT_FALSE(controller->renderer()->hasValidTexture());
    EXPECT_EQ(controller->cursorRenderer()->cursorTexture(), nullptr);
    EXPECT_EQ(controller->cursorRenderer()->lastCursorImage(), nullptr);

    // The next update rebuilds both from the whole buffer, at the buffer's new size.
    const std::vector<std::uint8_t> smaller = KQTestMakeBuffer(20, 10, 2);
    controller->updateTextureInFrame(CGRectMake(0, 0, 1, 1), smaller.data(), CGSizeMake(20, 10), 20 * 4, 32);
    ASSERT_NE(controller->metalView(), nullptr);
    EXPECT_NE(controller->metalView(), earlier);
    EXPECT_EQ(controller->metalView()->superview(), hosting);
    EXPECT_EQ(controller->renderer()->textureSize().width, 20);
    EXPECT_EQ(controller->renderer()->textureSize().height, 10);
}

TEST_F(KQMetalRendererControllerTest, TheRedrawCallbackRunsWhenAFactorAppearsOrChanges) {
    struct Case {
        const char* name;
        std::shared_ptr<NSObject> oldValue;
        std::shared_ptr<NSObject> newValue;
        int redraws;
    };
    const Case cases[] = {
        {"absent to 2.0", nullptr, NSNumber::numberWithDouble(2.0), 1},
        {"1.0 to 2.0", NSNumber::numberWithDouble(1.0), NSNumber::numberWithDouble(2.0), 1},
        {"2.0 to 2.0", NSNumber::numberWithDouble(2.0), NSNumber::numberWithDouble(2.0), 0},
        {"2.0 to absent", NSNumber::numberWithDouble(2.0), nullptr, 0},
        {"absent to absent", nullptr, nullptr, 0},
    };
    auto controller = makeController();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redraws = 0;
        controller->observeValueForKeyPath("metalView.window.backingScaleFactor", controller,
                                           NSKeyValueChange(c.oldValue, c.newValue), nullptr);
        EXPECT_EQ(redraws, c.redraws);
    }
}

TEST_F(KQMetalRendererControllerTest, ScaleFactorNoticesFollowTheViewThroughItsWindows) {
    window->setBackingScaleFactor(2.0);
    auto controller = makeController();

    // The new view joins the window: absent to 2.0.
    update(*controller);
    EXPECT_EQ(redraws, 1);

    // The window moves to a display of another factor: 2.0 to 1.0.
    window->setBackingScaleFactor(1.0);
    EXPECT_EQ(redraws, 2);

    // The hosting view moves to another window of the same factor: 1.0 to 1.0.
    auto other = NSWindow::create(kHostingFrame, 1.0);
    other->contentView()->addSubview(hosting);
    EXPECT_EQ(redraws, 2);

    // It leaves every window: 1.0 to absent.
    hosting->removeFromSuperview();
    EXPECT_EQ(redraws, 2);
}

TEST_F(KQMetalRendererControllerTest, ADrawableSizeChangeMarksTheWholeView) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();
    window->displayIfNeeded();
    ASSERT_FALSE(view->needsDisplay());

    controller->mtkView(view, CGSizeMake(1, 1));
    EXPECT_TRUE(view->needsDisplay());
    expectRect(view->invalidRect(), view->bounds());

    // A real change of size arrives the same way.
    window->displayIfNeeded();
    hosting->setFrame(CGRectMake(0, 0, 40, 30));
    update(*controller);
    EXPECT_TRUE(view->needsDisplay());
    expectRect(view->invalidRect(), CGRectMake(0, 0, 40, 30));
}

TEST_F(KQMetalRendererControllerTest, NoticesForOtherKeyPathsChangeNothing) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();
    redraws = 0;
    for (const char* keyPath : {"frame", "metalView.window", "sizes", ""}) {
        SCOPED_TRACE(keyPath);
        controller->observeValueForKeyPath(
            keyPath, processor, NSKeyValueChange(nullptr, NSNumber::numberWithDouble(2.0)), nullptr);
        EXPECT_EQ(controller->metalView(), view);
        EXPECT_TRUE(controller->renderer()->hasValidTexture());
        EXPECT_EQ(redraws, 0);
    }
}

TEST_F(KQMetalRendererControllerTest, MissingCallbacks) {
    // A missing lock refuses the read; missing unlock and redraw callbacks do nothing.
    struct Case {
        const char* name;
        bool lock;
        bool unlock;
        bool redraw;
        bool textureMade;
    };
    const Case cases[] = {
        {"no lock callback", false, true, true, false},
        {"no unlock callback", true, false, true, true},
        {"no redraw callback", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlocks = 0;
        auto controller = KQMetalRendererController::create(
            hosting, processor, c.redraw ? std::function<void()>([this] { ++redraws; }) : nullptr,
            c.lock ? std::function<bool()>([] { return true; }) : nullptr,
            c.unlock ? std::function<void()>([this] { ++unlocks; }) : nullptr, nullptr);
        update(*controller);
        EXPECT_EQ(controller->renderer()->hasValidTexture(), c.textureMade);
        EXPECT_EQ(unlocks, c.lock && c.unlock ? 1 : 0);
        window->setBackingScaleFactor(window->backingScaleFactor() + 1.0);
        controller->metalView()->removeFromSuperview();
    }
}

TEST_F(KQMetalRendererControllerTest, TheControllersLockIsGivenBackWhenViewWorkFails) {
    auto controller = makeController();
    hosting->throwOnce = true;
    EXPECT_THROW(update(*controller), std::runtime_error);

    // Another thread can take the lock at once.
    auto other = std::async(std::launch::async, [&] { controller->reinitializeView(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    other.get();
    update(*controller);
    EXPECT_NE(controller->metalView(), nullptr);
}

TEST_F(KQMetalRendererControllerTest, TheRedrawCallbackMayCallBackIntoTheController) {
    window->setBackingScaleFactor(2.0);
    std::shared_ptr<KQMetalRendererController> controller;
    controller = KQMetalRendererController::create(
        hosting, processor,
        [&] {
            ++redraws;
            // Runs inside the first update, with the controller's lock held on this thread.
            controller->setNeedsDisplayInRect(kHostingFrame);
            update(*controller);
        },
        [] { return true; }, [] {}, nullptr);
    update(*controller);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(hosting->subviews().size(), 1u);
    ASSERT_NE(controller->metalView(), nullptr);
    EXPECT_TRUE(controller->metalView()->needsDisplay());
}

TEST_F(KQMetalRendererControllerTest, TeardownLeavesTheViewInTheHostingViewAndStopsListening) {
    auto controller = makeController();
    update(*controller);
    std::weak_ptr<KQMetalRendererController> weak = controller;
    auto view = controller->metalView();
    const int redrawsBefore = redraws;
    controller.reset();
    EXPECT_TRUE(weak.expired());

    EXPECT_EQ(view->superview(), hosting);
    EXPECT_EQ(view->delegate(), nullptr);
    window->setBackingScaleFactor(2.0);
    processor->setSize(CGSizeMake(1, 1));
    view->setNeedsDisplayInRect(kHostingFrame);
    window->displayIfNeeded();
    EXPECT_EQ(redraws, redrawsBefore);
    EXPECT_EQ(view->superview(), hosting);
}

} // namespace
