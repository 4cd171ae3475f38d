// The hosted view's life (made, placed, resized, replaced, dropped) and the two observations.

#include "KQDrawing/KQDrawingView.h"
#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "KQDrawing/Metal/KQMetalRendererController.h"
#include "KQDrawing/Metal/KQMetalRendererControllerFixture.h"
#include "Platform/Foundation/NSNumber.h"
#include "Platform/MetalKit/MTKView.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <utility>

namespace {

using namespace KQControllerTesting;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class KQMetalRendererControllerHostingTest : public KQMetalRendererControllerFixture {};

class ImageGridView final : public KQDrawingView {
public:
    using KQDrawingView::KQDrawingView;
    // Reports a fixed pixel grid, so the test needs no image behind the view.
    CGSize imageBufferSize() const override { return CGSizeMake(kWidth, kHeight); }
};

// The drawing view is 32 x 24 in its window, but its image has 64 x 48 pixels. A subview's frame
// is measured in its superview's bounds, so covering the whole view means a frame of 64 x 48, not
// 32 x 24.
TEST_F(KQMetalRendererControllerHostingTest, ADrawingViewHostsWithTheImagesPixelGridAsItsBounds) {
    auto drawingView = std::make_shared<ImageGridView>();
    drawingView->setFrame(CGRectMake(0, 0, 32, 24));
    window->contentView()->addSubview(drawingView);
    auto controller = KQMetalRendererController::create(
        drawingView, processor, {}, [] { return true; }, {}, nullptr);
    update(*controller);
    ASSERT_NE(controller->metalView(), nullptr);
    EXPECT_EQ(controller->metalView()->superview(), drawingView);
    // The view covers the drawing view, measured in image pixels.
    expectRect(controller->metalView()->frame(), kHostingFrame);
}

TEST_F(KQMetalRendererControllerHostingTest, TheViewsFrameIsTheHostingViewsIntegralBounds) {
    struct Case {
        NSRect bounds;
        NSRect frame;
    };
    // Integral bounds round the near edges down and the far edges up. In the first case the far
    // edges 100.7 and 51.2 become 101 and 52. In the third, x runs from -2.5 to 1.5 and widens to
    // -3 and 2, which makes a width of 5. An empty rectangle loses its origin as well and becomes
    // the zero rectangle.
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
        // The hosting view is shared by all cases, so each takes its Metal view out again before
        // the next controller adds one.
        controller->metalView()->removeFromSuperview();
    }
}

TEST_F(KQMetalRendererControllerHostingTest, LaterUpdatesKeepTheViewAndBringItsFrameToTheBounds) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();

    update(*controller);
    // The same view and a single subview together show that an update neither replaces the view
    // nor adds a second one.
    EXPECT_EQ(controller->metalView(), view);
    EXPECT_EQ(hosting->subviews().size(), 1u);
    expectRect(view->frame(), kHostingFrame);

    // Whoever moved the view, the next update puts it back over the hosting view's bounds.
    view->setFrame(CGRectMake(3, 4, 5, 6));
    update(*controller);
    expectRect(view->frame(), kHostingFrame);

    // A width of 32.5 must be rounded up to 33 on later updates too, not just when the view is
    // first placed.
    hosting->setFrame(CGRectMake(0, 0, 32.5, 24));
    update(*controller);
    EXPECT_EQ(controller->metalView(), view);
    expectRect(view->frame(), CGRectMake(0, 0, 33, 24));
}

// The controller notices on its next update that its view is no longer in the hosting view, and
// makes a new one. It doesn't pull the old view back, whether that has no superview or a new one.
TEST_F(KQMetalRendererControllerHostingTest, AViewTheHostTookAwayIsReplacedAndLeftAsItIs) {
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
        // The old view keeps the controller as its delegate, unlike a view dropped after a size
        // notice, whose delegate is cleared. The cast gives both sides of the comparison the same
        // pointer type.
        EXPECT_EQ(earlier->delegate().get(), static_cast<MTKViewDelegate*>(controller.get()));
        replacement->removeFromSuperview();
    }
}

TEST_F(KQMetalRendererControllerHostingTest, ASizeNoticeDropsTheViewAndTheFrameEvenForTheSameSize) {
    auto controller = makeController();
    update(*controller);
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    // Holding the old view here lets its superview and delegate still be examined once the
    // controller has let go of it.
    auto earlier = controller->metalView();

    // Sets the size it already has: the notice itself, not a difference in the numbers, is what
    // drops the view and the frame.
    processor->setSize(CGSizeMake(kWidth, kHeight));
    EXPECT_EQ(controller->metalView(), nullptr);
    EXPECT_EQ(earlier->superview(), nullptr);
    EXPECT_EQ(earlier->delegate(), nullptr);
    EXPECT_TRUE(hosting->subviews().empty());
    EXPECT_FALSE(controller->renderer()->hasValidTexture());
    // The cursor is kept, to be placed again in the next frame.
    EXPECT_NE(controller->cursorRenderer()->cursorTexture(), nullptr);
    EXPECT_EQ(controller->cursorRenderer()->lastCursorImage(), cursor);

    // The next update rebuilds both from the whole buffer, at the buffer's new size.
    const std::vector<std::uint8_t> smaller = KQTestMakeBuffer(20, 10, 2);
    // The changed rectangle is a single pixel, yet the texture must come out as 20 x 10: with no
    // earlier frame to patch, the whole buffer has to be taken.
    controller->updateTextureInFrame(CGRectMake(0, 0, 1, 1), smaller.data(), CGSizeMake(20, 10), 20 * 4, 32);
    ASSERT_NE(controller->metalView(), nullptr);
    EXPECT_NE(controller->metalView(), earlier);
    EXPECT_EQ(controller->metalView()->superview(), hosting);
    EXPECT_EQ(controller->renderer()->textureSize().width, 20);
    EXPECT_EQ(controller->renderer()->textureSize().height, 10);
    // No new cursor call is made; the update alone places the kept cursor against the new texture
    // size.
    EXPECT_EQ(controller->cursorRenderer()->placedTextureSize().width, 20);
    EXPECT_EQ(controller->cursorRenderer()->placedTextureSize().height, 10);
}

TEST_F(KQMetalRendererControllerHostingTest, AnUpdateStillShowsWhenASizeNoticeLandsBeforeItsCopy) {
    // The host's lock is where another thread's size change can slip in: after the view was placed,
    // before the frame is copied.
    bool changeSize = false;
    auto controller = KQMetalRendererController::create(
        hosting, processor, {},
        [&] {
            // The exchange disarms the change before making it, so it happens in one update only,
            // the second, when a view and a frame already exist.
            if (std::exchange(changeSize, false)) {
                processor->setSize(CGSizeMake(kWidth, kHeight));
            }
            return true;
        },
        {}, nullptr);
    update(*controller);
    window->displayIfNeeded();

    changeSize = true;
    update(*controller);
    ASSERT_NE(controller->metalView(), nullptr);
    EXPECT_EQ(controller->metalView()->superview(), hosting);
    EXPECT_TRUE(controller->renderer()->hasValidTexture());
    // The first display has already presented a drawable, so only the difference across the second
    // one counts.
    const MTLDeviceCounters before = counters(*controller);
    window->displayIfNeeded();
    EXPECT_EQ(counters(*controller).drawablesPresented - before.drawablesPresented, 1u);
}

// The rule is that the new factor must be present and differ from the old one. Losing the factor,
// or receiving the same one again, asks for no redraw.
TEST_F(KQMetalRendererControllerHostingTest, TheRedrawCallbackRunsWhenAFactorAppearsOrChanges) {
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
        // Calls the observer directly, before any update has been made, so the old and new values
        // alone decide the outcome.
        controller->observeValueForKeyPath("metalView.window.backingScaleFactor", controller,
                                           NSKeyValueChange(c.oldValue, c.newValue), nullptr);
        EXPECT_EQ(redraws, c.redraws);
    }
}

// Drives the same rule through real observation instead of handmade notices. The count is never
// reset, so each expectation is a running total.
TEST_F(KQMetalRendererControllerHostingTest, ScaleFactorNoticesFollowTheViewThroughItsWindows) {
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
    // Adding the view to the other window moves it in one step. Had the move been reported as
    // leaving and then joining, absent to 1.0 would have run the callback and made the count 3.
    other->contentView()->addSubview(hosting);
    EXPECT_EQ(redraws, 2);

    // It leaves every window: 1.0 to absent.
    hosting->removeFromSuperview();
    EXPECT_EQ(redraws, 2);
}

TEST_F(KQMetalRendererControllerHostingTest, ADrawableSizeChangeMarksTheWholeView) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();
    // Displaying clears the mark left by the first update, so the next expectation can only be met
    // by the size callback.
    window->displayIfNeeded();
    ASSERT_FALSE(view->needsDisplay());

    // The size passed matches nothing in the view; the whole bounds are marked whatever it says.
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

TEST_F(KQMetalRendererControllerHostingTest, NoticesForOtherKeyPathsChangeNothing) {
    auto controller = makeController();
    update(*controller);
    auto view = controller->metalView();
    // The first update put the view into a window, a change from absent to 1.0 that has already
    // run the callback once.
    redraws = 0;
    // Includes the observed path cut short and the empty string, so neither a prefix nor a blank
    // path may count as a match. The change would cause a redraw on the real path.
    for (const char* keyPath : {"frame", "metalView.window", "sizes", ""}) {
        SCOPED_TRACE(keyPath);
        controller->observeValueForKeyPath(
            keyPath, processor, NSKeyValueChange(nullptr, NSNumber::numberWithDouble(2.0)), nullptr);
        EXPECT_EQ(controller->metalView(), view);
        EXPECT_TRUE(controller->renderer()->hasValidTexture());
        EXPECT_EQ(redraws, 0);
    }
}

TEST_F(KQMetalRendererControllerHostingTest, TheControllersLockIsGivenBackWhenViewWorkFails) {
    auto controller = makeController();
    // Armed after the controller is made, so the failure falls inside the update, while the view
    // is being placed.
    hosting->throwOnce = true;
    EXPECT_THROW(update(*controller), std::runtime_error);

    // Another thread can take the lock at once.
    auto other = std::async(std::launch::async, [&] { controller->reinitializeView(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Would rethrow here whatever the other thread's call had thrown.
    other.get();
    update(*controller);
    EXPECT_NE(controller->metalView(), nullptr);
}

TEST_F(KQMetalRendererControllerHostingTest, TheRedrawCallbackMayCallBackIntoTheController) {
    // Set before the first update, so that the view joining the window is a change from absent to
    // 2.0 and runs the callback.
    window->setBackingScaleFactor(2.0);
    // Declared apart from its creation because the callback captures it by reference and uses it
    // only later, during an update, when it has been assigned.
    std::shared_ptr<KQMetalRendererController> controller;
    controller = KQMetalRendererController::create(
        hosting, processor,
        [&] {
            ++redraws;
            // Runs inside the first update, with the controller's lock held on this thread.
            controller->setNeedsDisplayInRect(kHostingFrame);
            // This inner update finds the view already in place at the same factor, so it causes
            // no further redraw and the recursion ends there.
            update(*controller);
        },
        [] { return true; }, [] {}, nullptr);
    update(*controller);
    // One call and one subview show that the nested update neither ran the callback again nor
    // placed a second view.
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(hosting->subviews().size(), 1u);
    ASSERT_NE(controller->metalView(), nullptr);
    // The mark set from inside the callback must outlast the rest of the outer update.
    EXPECT_TRUE(controller->metalView()->needsDisplay());
}

} // namespace
