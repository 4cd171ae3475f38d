/*
 * Exercises the view tree of NSView: links between views, geometry, dirty marks, window notices
 * and the display cycle. Two helpers collect what the tests check. One observer stores the notices
 * it receives, and one view subclass logs its draws under a lock, because some tests draw on a
 * second thread. Most tests build a small tree, change it and read the state back; the window
 * tests hang that tree under a window's content view first. The last test runs tree changes and
 * drawing at the same time, so it depends on which thread touches which helper.
 */
#include "Platform/AppKit/NSView.h"

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/NSNumber.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The four checks are non-fatal, so a wrong rectangle reports each differing component at once.
// EXPECT_DOUBLE_EQ tolerates a few units in the last place, which scaled geometry needs, but a NaN
// component fails even against NaN.
void expectRect(NSRect actual, NSRect expected) {
    EXPECT_DOUBLE_EQ(actual.origin.x, expected.origin.x);
    EXPECT_DOUBLE_EQ(actual.origin.y, expected.origin.y);
    EXPECT_DOUBLE_EQ(actual.size.width, expected.size.width);
    EXPECT_DOUBLE_EQ(actual.size.height, expected.size.height);
}

// Records every notice it gets, with the values it was handed.
class Recorder : public NSObject {
public:
    // The shared pointers keep the window or number named in a notice alive for as long as the
    // recorder lives, so a test can still compare them after the tree has changed.
    struct Notice {
        std::string keyPath;
        std::shared_ptr<NSObject> object;
        std::shared_ptr<NSObject> oldValue;
        std::shared_ptr<NSObject> newValue;
    };

    // Appends without a lock, so notices for one recorder must arrive on one thread at a time, and
    // a test may read them only when no other thread can still send any.
    void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<NSObject>& object,
                                const NSKeyValueChange& change, void*) override {
        notices.push_back(Notice{keyPath, object, change.keyValueChangeOld(), change.keyValueChangeNew()});
    }

    std::vector<Notice> notices;
};

constexpr NSUInteger kOldAndNew = NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld;

// Counts its draws and remembers the rectangles and threads they came with.
class DrawingView : public NSView {
public:
    using NSView::NSView;

    // Runs on whatever thread drives the display cycle. The lock is held to the end, including the
    // call to setNeedsDisplay, so that call must not lead back into drawRect of this same view:
    // std::mutex is not recursive.
    void drawRect(NSRect dirtyRect) override {
        std::lock_guard lock(mutex);
        dirtyRects.push_back(dirtyRect);
        threads.push_back(std::this_thread::get_id());
        if (order) {
            // Several views may share this vector while each locks only its own mutex. It
            // therefore relies on those views being drawn one after another on a single thread.
            order->push_back(this);
        }
        if (markAgainWhileDrawing) {
            // Cleared before marking, so exactly one draw makes an extra mark; otherwise each
            // cycle would leave the view dirty again.
            markAgainWhileDrawing = false;
            setNeedsDisplay(true);
        }
    }

    std::mutex mutex;
    std::vector<NSRect> dirtyRects;
    std::vector<std::thread::id> threads;
    // Not owned; the vector must outlive the drawing. Null means that this view logs no order.
    std::vector<const NSView*>* order = nullptr;
    bool markAgainWhileDrawing = false;
};

TEST(NSViewTest, TreeLinksFollowAddRemoveAndMove) {
    auto first = NSView::create(CGRectMake(0, 0, 100, 100));
    auto second = NSView::create(CGRectMake(0, 0, 100, 100));
    auto child = NSView::create(CGRectMake(10, 10, 20, 20));
    auto grandchild = NSView::create(CGRectMake(1, 1, 2, 2));

    first->addSubview(child);
    // The grandchild is linked after its parent is already in the tree, so isDescendantOf has to
    // walk two superview links, grandchild to child to first.
    child->addSubview(grandchild);
    EXPECT_EQ(child->superview(), first);
    ASSERT_EQ(first->subviews().size(), 1u);
    EXPECT_TRUE(grandchild->isDescendantOf(first));
    EXPECT_TRUE(first->superview() == nullptr);

    // Adding to another superview moves the view; it is in one place only.
    second->addSubview(child);
    EXPECT_EQ(child->superview(), second);
    EXPECT_TRUE(first->subviews().empty());
    EXPECT_TRUE(grandchild->isDescendantOf(second));

    child->removeFromSuperview();
    EXPECT_EQ(child->superview(), nullptr);
    EXPECT_TRUE(second->subviews().empty());
    child->removeFromSuperview(); // without a superview: nothing
    // Taking the child out cuts only the link above it; its own subtree stays attached and moves
    // with it.
    EXPECT_EQ(grandchild->superview(), child);
}

TEST(NSViewTest, RefusesCyclesAndNull) {
    auto parent = NSView::create(CGRectMake(0, 0, 10, 10));
    auto child = NSView::create(CGRectMake(0, 0, 10, 10));
    parent->addSubview(child);

    // Three refusals in turn: a view under itself, an ancestor under its own descendant, and null.
    // Accepting either of the first two would close a loop, and any walk up the superviews would
    // then never end.
    parent->addSubview(parent);
    child->addSubview(parent);
    parent->addSubview(nullptr);

    EXPECT_EQ(parent->superview(), nullptr);
    EXPECT_TRUE(child->subviews().empty());
    // The size check is fatal because the next line indexes the vector.
    ASSERT_EQ(parent->subviews().size(), 1u);
    EXPECT_EQ(parent->subviews()[0], child);
}

TEST(NSViewTest, SuperviewIsHeldWeakly) {
    auto child = NSView::create(CGRectMake(0, 0, 10, 10));
    {
        // The inner scope holds the only outside reference to the parent. If the child held its
        // superview strongly, the two would keep each other alive and superview() would still
        // answer here.
        auto parent = NSView::create(CGRectMake(0, 0, 10, 10));
        parent->addSubview(child);
    }
    EXPECT_EQ(child->superview(), nullptr);
}

TEST(NSViewTest, IsEqualToIsIdentity) {
    auto a = NSView::create(CGRectMake(0, 0, 10, 10));
    // Same frame as the first view on purpose: a comparison by geometry would call the two equal.
    auto b = NSView::create(CGRectMake(0, 0, 10, 10));
    EXPECT_TRUE(a->isEqualTo(a));
    EXPECT_FALSE(a->isEqualTo(b));
    EXPECT_FALSE(a->isEqualTo(nullptr));
}

TEST(NSViewTest, SetFrameCarriesTheBoundsAlong) {
    struct Case {
        const char* name;
        NSRect initialFrame;
        NSRect boundsBefore; // set when its size differs from the frame's
        NSRect newFrame;
        NSRect expectedBounds;
    };
    // Each bounds extent is multiplied by new frame extent over old frame extent. In the scaled
    // case the width goes 200 * 50 / 100 = 100 and the height 25 * 100 / 50 = 50. A frame extent
    // of zero has no such ratio, so there the bounds take the new frame's 80 x 60 and drop the
    // earlier 30 x 40.
    const Case cases[] = {
        {"unscaled bounds follow the frame", CGRectMake(0, 0, 100, 50), CGRectMake(0, 0, 100, 50),
         CGRectMake(7, 8, 300, 20), CGRectMake(0, 0, 300, 20)},
        {"bounds origin is kept", CGRectMake(0, 0, 100, 50), CGRectMake(-5, 3, 100, 50),
         CGRectMake(0, 0, 10, 10), CGRectMake(-5, 3, 10, 10)},
        {"scaled bounds keep their scale", CGRectMake(0, 0, 100, 50), CGRectMake(0, 0, 200, 25),
         CGRectMake(0, 0, 50, 100), CGRectMake(0, 0, 100, 50)},
        {"a zero frame extent gives the new one", CGRectMake(0, 0, 0, 0), CGRectMake(0, 0, 30, 40),
         CGRectMake(0, 0, 80, 60), CGRectMake(0, 0, 80, 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = NSView::create(c.initialFrame);
        // Must come between create and setFrame: the scale that setFrame carries over is the
        // relation between these bounds and the initial frame.
        view->setBounds(c.boundsBefore);
        view->setFrame(c.newFrame);
        expectRect(view->frame(), c.newFrame);
        expectRect(view->bounds(), c.expectedBounds);
    }
}

// A frame that is not finite cannot carry a scale: the bounds take the next real frame as it comes,
// whatever scale they had before.
TEST(NSViewTest, ANaNFrameDoesNotStayInTheBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        NSRect bounds;
        NSRect bad;
    };
    // Multiplying by a ratio with NaN in it gives NaN, and each later resize would multiply that
    // NaN again, so a single bad frame could spoil the bounds for good. Infinity leads there too,
    // since infinity over infinity is NaN.
    const Case cases[] = {
        {"unscaled, NaN size", CGRectMake(0, 0, 100, 50), CGRectMake(0, 0, nan, nan)},
        {"scaled, NaN width", CGRectMake(0, 0, 200, 25), CGRectMake(0, 0, nan, 50)},
        {"unscaled, infinite size", CGRectMake(0, 0, 100, 50), CGRectMake(0, 0, INFINITY, INFINITY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = NSView::create(CGRectMake(0, 0, 100, 50));
        view->setBounds(c.bounds);
        view->setFrame(c.bad);
        view->setFrame(CGRectMake(0, 0, 80, 40));
        const NSRect bounds = view->bounds();
        // The scaled case starts with a width of 200 over 100 points. After the bad width that
        // factor of 2 is gone, so the width is 80 and not 160.
        EXPECT_EQ(bounds.size.width, 80.0);
        // Only finiteness is asked of the height, because the case with a NaN width passes a good
        // height of 50, and that axis may keep its own scale.
        EXPECT_TRUE(std::isfinite(bounds.size.height));
        // Whatever scale the height ended up with, the whole of the bounds must still map onto the
        // whole frame, 80 x 40. The view has no superview, so converting to nullptr applies only
        // its own frame and bounds.
        expectRect(view->convertRect(CGRectMake(0, 0, bounds.size.width, bounds.size.height), nullptr),
                   CGRectMake(0, 0, 80, 40));
    }
}

TEST(NSViewTest, ConvertRectGoesThroughFramesAndScaledBounds) {
    auto root = NSView::create(CGRectMake(0, 0, 400, 300));
    auto middle = NSView::create(CGRectMake(100, 50, 200, 100));
    auto leaf = NSView::create(CGRectMake(10, 20, 50, 40));
    root->addSubview(middle);
    middle->addSubview(leaf);
    // The leaf's own coordinates run 0..100 x 0..20 over its 50 x 40 points.
    leaf->setBounds(CGRectMake(0, 0, 100, 20));

    // One leaf unit is 50 / 100 = 0.5 points wide and 40 / 20 = 2 points high. The origin adds up
    // over the frames: 10 + 100 = 110 and 20 + 50 = 70.
    expectRect(leaf->convertRect(leaf->bounds(), nullptr), CGRectMake(110, 70, 50, 40));
    // The far quarter of the leaf: x is 50 * 0.5 + 110 = 135, y is 10 * 2 + 70 = 90, and the size
    // is 50 * 0.5 by 10 * 2, which is 25 x 20.
    expectRect(leaf->convertRect(CGRectMake(50, 10, 50, 10), nullptr), CGRectMake(135, 90, 25, 20));
    // With a target view the walk stops at that view's coordinates, so only the leaf's own frame
    // origin is added and the middle view's 100, 50 stays out.
    expectRect(leaf->convertRect(leaf->bounds(), middle), CGRectMake(10, 20, 50, 40));
    // The same path downwards: origins are subtracted and the scale is divided out, which gives
    // back the rectangle the first conversion started from.
    expectRect(root->convertRect(CGRectMake(110, 70, 50, 40), leaf), CGRectMake(0, 0, 100, 20));
}

TEST(NSViewTest, MarksAddUpInsideTheBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<NSRect> marks;
        bool needsDisplay;
        NSRect invalid;
    };
    // A view keeps one rectangle, the bounding box of its marks. Two 10 x 10 marks at opposite
    // ends therefore give 60 x 70, including area that nobody marked. The clipped case spans
    // -10..20 by 90..120, of which 0..20 by 90..100 lies inside the 100 x 100 bounds.
    const Case cases[] = {
        {"inside", {CGRectMake(10, 10, 5, 5)}, true, CGRectMake(10, 10, 5, 5)},
        {"clipped to the bounds", {CGRectMake(-10, 90, 30, 30)}, true, CGRectMake(0, 90, 20, 10)},
        {"two marks unite",
         {CGRectMake(0, 0, 10, 10), CGRectMake(50, 60, 10, 10)},
         true,
         CGRectMake(0, 0, 60, 70)},
        {"negative extents count as their area",
         {CGRectMake(20, 20, -10, -10)},
         true,
         CGRectMake(10, 10, 10, 10)},
        {"outside", {CGRectMake(200, 200, 10, 10)}, false, NSZeroRect},
        {"empty", {CGRectMake(10, 10, 0, 10)}, false, NSZeroRect},
        {"not finite", {CGRectMake(nan, 0, 10, 10), CGRectMake(0, 0, INFINITY, 10)}, false, NSZeroRect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = NSView::create(CGRectMake(0, 0, 100, 100));
        // Marks are applied in order to the same view. In the case that is not finite both must be
        // dropped one by one, or a NaN or infinite edge would enter the union.
        for (const auto& mark : c.marks) {
            view->setNeedsDisplayInRect(mark);
        }
        EXPECT_EQ(view->needsDisplay(), c.needsDisplay);
        expectRect(view->invalidRect(), c.invalid);
    }
}

TEST(NSViewTest, WindowChangesAreAnnouncedOnTheViewAndItsDescendants) {
    auto window = NSWindow::create(CGRectMake(0, 0, 200, 100));
    auto branch = NSView::create(CGRectMake(0, 0, 50, 50));
    auto leaf = NSView::create(CGRectMake(0, 0, 10, 10));
    // Linked before either view has a window, so the leaf can only learn of the window through its
    // ancestor.
    branch->addSubview(leaf);
    auto branchRecorder = std::make_shared<Recorder>();
    auto leafRecorder = std::make_shared<Recorder>();
    branch->addObserver(branchRecorder, "window", kOldAndNew, nullptr);
    leaf->addObserver(leafRecorder, "window", kOldAndNew, nullptr);

    // Joining: the added view and its descendant.
    window->contentView()->addSubview(branch);
    EXPECT_EQ(leaf->window(), window);
    EXPECT_EQ(leaf->valueForKey("window"), window);
    ASSERT_EQ(leafRecorder->notices.size(), 1u);
    EXPECT_EQ(leafRecorder->notices[0].keyPath, "window");
    EXPECT_EQ(leafRecorder->notices[0].object, leaf);
    EXPECT_EQ(leafRecorder->notices[0].oldValue, nullptr);
    EXPECT_EQ(leafRecorder->notices[0].newValue, window);
    ASSERT_EQ(branchRecorder->notices.size(), 1u);
    EXPECT_EQ(branchRecorder->notices[0].newValue, window);

    // Moving inside the same window changes no window.
    auto sibling = NSView::create(CGRectMake(0, 0, 50, 50));
    window->contentView()->addSubview(sibling);
    // This takes the branch out of the content view and puts it under the sibling. Both ends are
    // in the same window, so the move must not show as a leave followed by a join.
    sibling->addSubview(branch);
    EXPECT_EQ(leafRecorder->notices.size(), 1u);

    // Leaving through an ancestor.
    sibling->removeFromSuperview();
    EXPECT_EQ(leaf->window(), nullptr);
    ASSERT_EQ(leafRecorder->notices.size(), 2u);
    EXPECT_EQ(leafRecorder->notices[1].oldValue, window);
    EXPECT_EQ(leafRecorder->notices[1].newValue, nullptr);

    // Straight from one window to another.
    window->contentView()->addSubview(branch);
    auto other = NSWindow::create(CGRectMake(0, 0, 10, 10));
    other->contentView()->addSubview(branch);
    // Four and not five: a move between windows is a single notice whose old value is the first
    // window and whose new value is the second, with no null in between.
    ASSERT_EQ(leafRecorder->notices.size(), 4u);
    EXPECT_EQ(leafRecorder->notices[3].oldValue, window);
    EXPECT_EQ(leafRecorder->notices[3].newValue, other);

    // Replacing a window's content view takes the earlier one's tree out.
    other->setContentView(NSView::create(CGRectMake(0, 0, 1, 1)));
    EXPECT_EQ(branch->window(), nullptr);
    ASSERT_EQ(leafRecorder->notices.size(), 5u);
    EXPECT_EQ(leafRecorder->notices[4].newValue, nullptr);
    EXPECT_EQ(branchRecorder->notices.size(), 5u);

    leaf->removeObserver(leafRecorder.get(), "window");
    branch->removeObserver(branchRecorder.get(), "window");
}

TEST(NSViewTest, PathThroughTheWindowFollowsJoinsAndFactorChanges) {
    auto window = NSWindow::create(CGRectMake(0, 0, 200, 100), 1.0);
    auto view = NSView::create(CGRectMake(0, 0, 50, 50));
    auto recorder = std::make_shared<Recorder>();
    // The path has two steps, so a notice is due when either changes: the view's window or that
    // window's factor. The view has no window yet, which makes the first old value null.
    view->addObserver(recorder, "window.backingScaleFactor", kOldAndNew, nullptr);

    window->contentView()->addSubview(view);
    window->setBackingScaleFactor(2.0);
    view->removeFromSuperview();

    ASSERT_EQ(recorder->notices.size(), 3u);
    // Answers -1 for null or for anything that is not a number. No real factor is negative, so the
    // two cannot be confused.
    auto number = [](const std::shared_ptr<NSObject>& value) {
        auto n = std::dynamic_pointer_cast<NSNumber>(value);
        return n ? n->doubleValue() : -1.0;
    };
    EXPECT_EQ(recorder->notices[0].oldValue, nullptr);
    EXPECT_EQ(number(recorder->notices[0].newValue), 1.0);
    EXPECT_EQ(number(recorder->notices[1].oldValue), 1.0);
    EXPECT_EQ(number(recorder->notices[1].newValue), 2.0);
    EXPECT_EQ(number(recorder->notices[2].oldValue), 2.0);
    EXPECT_EQ(recorder->notices[2].newValue, nullptr);
    view->removeObserver(recorder.get(), "window.backingScaleFactor");
}

TEST(NSViewTest, DisplayCycleDrawsMarkedViewsParentsFirstOnTheCallingThread) {
    std::vector<const NSView*> order;
    auto parent = std::make_shared<DrawingView>(CGRectMake(0, 0, 100, 100));
    auto child = std::make_shared<DrawingView>(CGRectMake(10, 10, 50, 50));
    auto quiet = std::make_shared<DrawingView>(CGRectMake(0, 0, 5, 5));
    parent->order = child->order = quiet->order = &order;
    parent->addSubview(child);
    parent->addSubview(quiet);

    // The child is marked before its parent, so the parent-first order checked below cannot come
    // from the order of marking.
    child->setNeedsDisplayInRect(CGRectMake(1, 2, 3, 4));
    parent->setNeedsDisplay(true);
    std::thread displayThread([&] { parent->displayIfNeeded(); });
    // Read before join(), because a joined std::thread answers get_id() with the id of no thread.
    std::thread::id displayId = displayThread.get_id();
    displayThread.join();

    // join() makes everything the display thread wrote visible here, so the logs can be read
    // without taking the views' locks.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], parent.get());
    EXPECT_EQ(order[1], child.get());
    // The child keeps its own small rectangle even though the parent was marked as a whole: a mark
    // on a parent does not spread to its subviews, which is also why the quiet view is not drawn.
    expectRect(child->dirtyRects.at(0), CGRectMake(1, 2, 3, 4));
    expectRect(parent->dirtyRects.at(0), CGRectMake(0, 0, 100, 100));
    EXPECT_EQ(child->threads.at(0), displayId);
    EXPECT_TRUE(quiet->dirtyRects.empty());
    EXPECT_FALSE(child->needsDisplay());

    // Nothing marked, nothing drawn; display() draws everything.
    parent->displayIfNeeded();
    EXPECT_EQ(order.size(), 2u);
    parent->display();
    // Two draws from the first cycle plus one for each of the three views, marked or not.
    EXPECT_EQ(order.size(), 5u);
}

TEST(NSViewTest, MarkMadeWhileDrawingAsksForTheNextCycle) {
    auto window = NSWindow::create(CGRectMake(0, 0, 100, 100));
    auto view = std::make_shared<DrawingView>(CGRectMake(0, 0, 10, 10));
    window->contentView()->addSubview(view);
    view->markAgainWhileDrawing = true;
    view->setNeedsDisplay(true);

    // The mark has to be taken off before drawRect runs. Clearing it after the draw would also
    // wipe the mark made during the draw, and the second cycle would have nothing to do.
    window->displayIfNeeded();
    EXPECT_TRUE(view->needsDisplay());
    window->displayIfNeeded();
    EXPECT_FALSE(view->needsDisplay());
    EXPECT_EQ(view->dirtyRects.size(), 2u);
}

// Host-thread tree work against a display thread; meant for the thread sanitizer as much as for the
// assertions.
TEST(NSViewTest, TreeWorkAndDisplayOnTwoThreads) {
    auto window = NSWindow::create(CGRectMake(0, 0, 100, 100));
    auto view = std::make_shared<DrawingView>(CGRectMake(0, 0, 10, 10));
    auto recorder = std::make_shared<Recorder>();
    // Neither value is asked for, since this test only counts notices. They are sent by the thread
    // that changes the tree, which is what lets the recorder work without a lock.
    view->addObserver(recorder, "window", 0, nullptr);
    std::atomic<bool> done{false};
    std::thread display([&] {
        while (!done) {
            window->displayIfNeeded();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        window->contentView()->addSubview(view);
        view->setNeedsDisplayInRect(CGRectMake(0, 0, 5, 5));
        // The x position cycles through 0..6, so the frame keeps changing under the display thread
        // while the view stays inside the window.
        view->setFrame(CGRectMake(i % 7, 0, 10, 10));
        view->removeFromSuperview();
    }
    done = true;
    display.join();
    // Each of the 2000 rounds joins the window once and leaves it once. The number of draws is not
    // checked, because the display thread may miss any of the short spells in which the view is
    // attached.
    EXPECT_EQ(recorder->notices.size(), 4000u);
    EXPECT_EQ(view->window(), nullptr);
    view->removeObserver(recorder.get(), "window");
}

} // namespace
