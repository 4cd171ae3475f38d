/*
 * Exercises a KQMetalRendererController from construction to teardown against a hosting view in a
 * window and a Metal device that counts its work. A typical test makes a controller, hands it a
 * frame with update, which reads the buffer between the host's lock and unlock callbacks and makes
 * the view if there is none, and then draws through window->displayIfNeeded or a direct
 * drawInMTKView. Results are read as differences between two counter snapshots, so work done
 * earlier in the test does not disturb them. The callbacks and the test bodies share the fixture's
 * locks, unlocks and redraws counts. Order matters: a draw needs a frame texture first, and
 * joining the window leaves one draw owed.
 */
#include "KQDrawing/Metal/KQMetalRendererController.h"

#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQMetalRenderer.h"
#include "KQDrawing/Metal/KQMetalRendererControllerFixture.h"
#include "Platform/Foundation/NSAssertionHandler.h"
#include "Platform/Foundation/NSBundle.h"
#include "Platform/MetalKit/MTKView.h"
#include "Support/KQTestHookedDevice.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <new>
#include <thread>

namespace {

using namespace KQControllerTesting;

// The parameterised draw suite below derives from this class, so both run on the same setup.
class KQMetalRendererControllerTest : public KQMetalRendererControllerFixture {};

TEST_F(KQMetalRendererControllerTest, WithoutADeviceTheFactoryAnswersNullAndNothingIsObserved) {
    // This has to be in place before the factory is asked for a renderer, because it is what makes
    // the default device null.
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
        // Comparing the two booleans checks both rounds with one line: a cursor renderer exists
        // exactly when a factory for it was given.
        EXPECT_EQ(controller->cursorRenderer() != nullptr, withCursorFactory);
        EXPECT_EQ(controller->imageBufferProcessor(), processor);
        EXPECT_EQ(controller->delegate(), hosting);
        EXPECT_EQ(controller->metalView(), nullptr);
        EXPECT_FALSE(controller->renderer()->hasValidTexture());
        EXPECT_TRUE(hosting->subviews().empty());
        EXPECT_EQ(counters(*controller).commandBuffersMade, 0u);
    }
}

// Keeps each assertion report as "file:line" and does not forward it to the base class, so a test
// can go on after a failure and look at what was reported.
class RecordingAssertionHandler final : public NSAssertionHandler {
public:
    void handleFailureInMethod(const std::string&, const NSObject*, const std::string& fileName,
                               NSInteger lineNumber, const std::string&) override {
        reports.push_back(fileName + ":" + std::to_string(lineNumber));
    }
    std::vector<std::string> reports;
};

TEST_F(KQMetalRendererControllerTest, WithoutTheShaderLibraryOnlyTheFirstPipelineReports) {
    // The library is looked up in the bundle of the controller's own class.
    const auto empty = std::filesystem::temp_directory_path() / "KQMetalRendererControllerTest.resources";
    // An empty directory gives the class a bundle path with no shader library in it.
    // create_directories accepts a directory left by an earlier run.
    std::filesystem::create_directories(empty);
    NSBundle::setBundlePathForClass(typeid(KQMetalRendererController), empty.string());
    auto handler = std::make_shared<RecordingAssertionHandler>();
    NSAssertionHandler::setCurrentHandler(handler);
    // A failing ASSERT returns from the test body at once, so the two overrides are undone in a
    // destructor. Otherwise later tests would run with the empty bundle and this handler.
    struct Restore {
        ~Restore() {
            NSBundle::setBundlePathForClass(typeid(KQMetalRendererController), std::nullopt);
            NSAssertionHandler::setCurrentHandler(nullptr);
        }
    } restore;
    const std::string report = "KQDrawing/Metal/KQRenderPipelineObject:55";

    // With a cursor renderer the blended pipeline is made, and reported, during construction.
    ASSERT_NE(makeController(true), nullptr);
    // Just the first report is compared; how many follow it is left open.
    ASSERT_FALSE(handler->reports.empty());
    EXPECT_EQ(handler->reports.front(), report);

    // Without one construction reports nothing; the frame's first pipeline does, at the first draw,
    // and the frame's command buffer is still committed once.
    handler->reports.clear();
    auto controller = makeController(false);
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(handler->reports.empty());
    update(*controller);
    window->displayIfNeeded();
    ASSERT_FALSE(handler->reports.empty());
    EXPECT_EQ(handler->reports.front(), report);
    EXPECT_EQ(counters(*controller).commandBuffersCommitted, 1u);
}

TEST_F(KQMetalRendererControllerTest, TheFactoryAnswersAControllerThatDrawsIntoTheHostingView) {
    auto factory = std::make_shared<KQMetalRendererControllerFactory>();
    // Redraw and unlock are empty functions and the cursor factory is null. The lock callback is
    // still given, since without one the frame would not be read.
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
    // The cast yields the address of the delegate base inside the controller, which can differ
    // from the controller's own address, so like is compared with like.
    EXPECT_EQ(view->delegate().get(), static_cast<MTKViewDelegate*>(controller.get()));
    EXPECT_EQ(view->device(), controller->device());
    EXPECT_EQ(view->colorPixelFormat(), MTLPixelFormatBGRA8Unorm);
    const MTLClearColor clear = view->clearColor();
    EXPECT_EQ(clear.red, 1.0);
    EXPECT_EQ(clear.green, 1.0);
    EXPECT_EQ(clear.blue, 1.0);
    EXPECT_EQ(clear.alpha, 1.0);
    // In MetalKit, paused together with enableSetNeedsDisplay means that the view draws when it is
    // marked, not on a timer.
    EXPECT_TRUE(view->enableSetNeedsDisplay());
    EXPECT_TRUE(view->paused());
    // With framebufferOnly off, the drawable's texture may also be read or written, not just
    // rendered to.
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
    // A second update renews the frame but leaves the view unmarked, so the committed count stays
    // at 1. The host has to call setNeedsDisplayInRect to get the new frame shown.
    update(*controller);
    window->displayIfNeeded();
    EXPECT_EQ(counters(*controller).commandBuffersCommitted, 1u);
}

TEST_F(KQMetalRendererControllerTest, WithoutAHostingViewUpdatesReachTheTextureOnly) {
    auto controller = makeController();
    hosting->removeFromSuperview();
    // Both the superview's reference and the fixture's have to go. The null delegate that follows
    // shows that the controller holds the hosting view weakly.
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
    // Marking before the first update does not bring a view into being; that is left to update.
    controller->setNeedsDisplayInRect(kHostingFrame);
    EXPECT_EQ(controller->metalView(), nullptr);
    EXPECT_TRUE(hosting->subviews().empty());

    update(*controller);
    // Carries out the draw owed from joining the window, so that the invalid rectangle read below
    // holds the new mark alone.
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
    // Also becomes the test's name, once the generator below has replaced its spaces.
    const char* name;
    // Also decides whether a cursor is loaded, so a case that draws has both.
    bool makeTexture;
    bool dropQuad; // the frame renderer then answers false
    // When false the view is made without a device and so has no current drawable. The command
    // buffer is still made and committed, but nothing is presented.
    bool useDevice;
    // 1e-17 and -1e-17 are not zero, yet those cases expect no command buffer: the size is tested
    // by its magnitude against an epsilon, not against 0.
    CGSize drawableSize;
    // Checked against the buffers made and the buffers committed, so one that is made and then
    // dropped fails the case.
    NSUInteger commandBuffers;
    NSUInteger presented;
    // The full case expects 4: three passes for the frame and one for the cursor.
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
            // Taking away the quad leaves the texture in place, so the frame renderer refuses
            // after the command buffer has been made. That is why this case expects one buffer but
            // no pass and no presentation, not even for the cursor.
            controller->renderer()->texture()->setVertexBuffer(nullptr);
        }
    }
    auto view = MTKView::create(kHostingFrame, c.useDevice ? controller->device() : nullptr);
    // Turned off before the size is set, so that the size under test is not replaced by one worked
    // out from the view's frame.
    view->setAutoResizeDrawable(false);
    view->setDrawableSize(c.drawableSize);

    const MTLDeviceCounters before = counters(*controller);
    controller->drawInMTKView(view);
    const MTLDeviceCounters after = counters(*controller);
    EXPECT_EQ(after.commandBuffersMade - before.commandBuffersMade, c.commandBuffers);
    EXPECT_EQ(after.commandBuffersCommitted - before.commandBuffersCommitted, c.commandBuffers);
    EXPECT_EQ(after.drawablesPresented - before.drawablesPresented, c.presented);
    EXPECT_EQ(after.passesExecuted - before.passesExecuted, c.passes);
    // A skipped frame must not come about through a call that the device turned down.
    EXPECT_EQ(after.refusedCalls, before.refusedCalls);
}

// At factor 1.0 the frame takes three passes; the cursor adds one.
INSTANTIATE_TEST_SUITE_P(
    FrameLoop, KQMetalRendererControllerDrawTest,
    ::testing::Values(
        DrawCase{"no frame texture", false, false, true, {kWidth, kHeight}, 0, 0, 0},
        DrawCase{"zero drawable width", true, false, true, {0, kHeight}, 0, 0, 0},
        DrawCase{"zero drawable height", true, false, true, {kWidth, 0}, 0, 0, 0},
        DrawCase{"drawable width below epsilon", true, false, true, {1e-17, kHeight}, 0, 0, 0},
        DrawCase{"drawable height below epsilon in magnitude", true, false, true, {kWidth, -1e-17}, 0, 0, 0},
        DrawCase{"no current drawable", true, false, false, {kWidth, kHeight}, 1, 0, 0},
        DrawCase{"frame renderer answers false", true, true, true, {kWidth, kHeight}, 1, 0, 0},
        DrawCase{"frame and cursor drawn", true, false, true, {kWidth, kHeight}, 1, 1, 4}),
    [](const ::testing::TestParamInfo<DrawCase>& info) {
        // GoogleTest does not take spaces in a parameterised test's name, so "no frame texture"
        // becomes "no_frame_texture". Names must still differ from one another after the
        // replacement.
        std::string name = info.param.name;
        for (char& ch : name) {
            // std::isalnum is undefined for negative values, which a plain char can hold, hence
            // the cast.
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
    // A factor of 0.0 is no reason to skip the frame: it is still presented once.
    EXPECT_EQ(counters(*controller).drawablesPresented - before.drawablesPresented, 1u);
}

TEST_F(KQMetalRendererControllerTest, ACursorUpdateHandsTheFrameTexturesSize) {
    auto controller = makeController();
    auto cursorRenderer = controller->cursorRenderer();

    // Before any frame texture the size is 0 x 0: the cursor is loaded but has no quad to draw with.
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    ASSERT_NE(cursorRenderer->cursorTexture(), nullptr);
    EXPECT_EQ(cursorRenderer->cursorTexture()->vertexBuffer(), nullptr);

    // The first frame places it, without the host sending it again.
    update(*controller);
    EXPECT_NE(cursorRenderer->cursorTexture()->vertexBuffer(), nullptr);
    // The size the cursor was last placed against. It was 0 x 0 when the cursor arrived, so
    // finding the frame's size here shows that the update placed it again.
    EXPECT_EQ(cursorRenderer->placedTextureSize().width, kWidth);
    EXPECT_EQ(cursorRenderer->placedTextureSize().height, kHeight);
}

TEST_F(KQMetalRendererControllerTest, WithoutACursorRendererFramesAreDrawnWithoutACursor) {
    auto controller = makeController(false);
    update(*controller);
    const MTLDeviceCounters before = counters(*controller);
    controller->updateCursorTextureForImage(cursor, CGRectMake(4, 4, 8, 8));
    // The snapshot was taken after the frame's update, so a texture made for the cursor image
    // would show up here.
    EXPECT_EQ(counters(*controller).texturesMade, before.texturesMade);

    controller->setNeedsDisplayInRect(kHostingFrame);
    // The draw owed from joining the window and the mark just made are merged into one, hence a
    // single presentation below.
    window->displayIfNeeded();
    const MTLDeviceCounters after = counters(*controller);
    EXPECT_EQ(after.drawablesPresented - before.drawablesPresented, 1u);
    EXPECT_EQ(after.passesExecuted - before.passesExecuted, 3u);
}

TEST_F(KQMetalRendererControllerTest, AMissingLockRefusesTheReadAndMissingUnlockOrRedrawDoNothing) {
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
        // The counts belong to the fixture and carry over between rounds, so each round starts
        // them at zero.
        unlocks = 0;
        redraws = 0;
        // Calls create directly so that single callbacks can be left out. The last argument is
        // null, so there is no cursor renderer.
        auto controller = KQMetalRendererController::create(
            hosting, processor, c.redraw ? std::function<void()>([this] { ++redraws; }) : nullptr,
            c.lock ? std::function<bool()>([] { return true; }) : nullptr,
            c.unlock ? std::function<void()>([this] { ++unlocks; }) : nullptr, nullptr);
        update(*controller);
        EXPECT_EQ(controller->renderer()->hasValidTexture(), c.textureMade);
        // Unlock answers a successful lock: in the first case an unlock callback is given but not
        // called, because nothing was locked.
        EXPECT_EQ(unlocks, c.lock && c.unlock ? 1 : 0);
        // The view's joining the window was one factor change; a new factor is another. Without a
        // redraw callback neither calls anything, and the next draw still takes up the new factor.
        const double factor = window->backingScaleFactor() + 1.0;
        // The window keeps its factor between rounds, so adding 1.0 makes each round a real
        // change: a window at 1.0 goes to 2.0, then 3.0, then 4.0.
        window->setBackingScaleFactor(factor);
        EXPECT_EQ(redraws, c.redraw ? 2 : 0);
        controller->setNeedsDisplayInRect(kHostingFrame);
        window->displayIfNeeded();
        // Without a frame texture the draw stops before the renderer takes up a factor, so it
        // stays at 0.0.
        EXPECT_EQ(controller->renderer()->backingScaleFactor(), c.textureMade ? factor : 0.0);
        // The view exists even when the read was refused. A controller leaves its view behind when
        // it ends, so the view is taken out here to give the next round an empty hosting view.
        controller->metalView()->removeFromSuperview();
    }
}

// A failure between the host's lock and its unlock: the frame texture cannot be made. The host's
// buffer is unlocked, the draw is not kept out, and the next update works.
TEST_F(KQMetalRendererControllerTest, AThrowInsideTheHostsLockUnlocksTheBufferAndFreesTheDraw) {
    auto device = KQTestHookedDevice::create();
    MTLSetSystemDefaultDeviceFactoryForTesting([device] { return device; });
    auto controller = makeController();
    int thrown = 0;
    // Throws only while the host's buffer is locked, that is while locks is ahead of unlocks, so
    // textures made at other times are unaffected. The hook refers to the local count thrown and
    // is cleared further down.
    device->setTextureHook([&](const MTLTextureDescriptor&) {
        if (locks > unlocks) {
            ++thrown;
            throw std::bad_alloc();
        }
    });
    // Out of memory is a refusal: it does not reach the host, and the host can read it.
    EXPECT_NO_THROW(update(*controller));
    ASSERT_EQ(thrown, 1);
    ASSERT_NE(controller->lastError(), nullptr);
    EXPECT_EQ(controller->lastError()->localizedDescription(), "the update was not taken: out of memory");
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);

    // The render lock is free: a cursor update on another thread, which takes it, comes back. The
    // thread is let go of, so that a lock never given back fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<void>>();
    // A future taken from a promise does not wait in its destructor, unlike one from std::async,
    // so a stuck thread cannot hold up the end of the test.
    auto returned = done->get_future();
    // Everything is captured by value, with shared ownership of the controller and the promise,
    // because the detached thread may outlive this function.
    std::thread([controller, image = cursor, done] {
        controller->updateCursorTextureForImage(image, CGRectMake(4, 4, 8, 8));
        done->set_value();
    }).detach();
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    device->setTextureHook({});
    update(*controller);
    // Both counts run on from the failed update, so equality covers the two updates together.
    EXPECT_EQ(unlocks, locks);
    ASSERT_TRUE(controller->renderer()->hasValidTexture());
    controller->setNeedsDisplayInRect(kHostingFrame);
    window->displayIfNeeded();
    const NSWindowImage image = window->windowImage();
    // The cursor at 4, 4 is 8 wide and ends at x 12, so the pixel at x 40 belongs to the frame and
    // must match the source.
    EXPECT_EQ(KQTestPixelAt(image, 40, 20), KQTestPixelAt(pixels, kWidth, 40, 20));
}

TEST_F(KQMetalRendererControllerTest, TeardownLeavesTheViewInTheHostingViewAndStopsListening) {
    auto controller = makeController();
    update(*controller);
    // The pointer expires only if neither the view nor the processor and window observers keep the
    // controller alive.
    std::weak_ptr<KQMetalRendererController> weak = controller;
    auto view = controller->metalView();
    // Joining the window has already asked for a redraw, so the later check compares with this
    // value and not with 0.
    const int redrawsBefore = redraws;
    controller.reset();
    EXPECT_TRUE(weak.expired());

    EXPECT_EQ(view->superview(), hosting);
    EXPECT_EQ(view->delegate(), nullptr);
    window->setBackingScaleFactor(2.0);
    processor->setSize(CGSizeMake(1, 1));
    // The view is still in the window and can be marked and displayed, but with its delegate gone
    // the draw reaches no controller.
    view->setNeedsDisplayInRect(kHostingFrame);
    window->displayIfNeeded();
    EXPECT_EQ(redraws, redrawsBefore);
    EXPECT_EQ(view->superview(), hosting);
    // It keeps no drawables of its own and no device.
    EXPECT_EQ(view->device(), nullptr);
    EXPECT_EQ(view->currentDrawable(), nullptr);
}

TEST_F(KQMetalRendererControllerTest, ANewControllersViewTakesThePlaceOnlyOfEndedOnes) {
    auto ending = makeController();
    auto staying = makeController();
    update(*ending);
    update(*staying);
    const auto endedView = ending->metalView();
    const auto liveView = staying->metalView();
    // Two live controllers each keep a view of their own in the same hosting view.
    ASSERT_EQ(hosting->subviews().size(), 2u);
    ending.reset();
    // Ending a controller does not take its view out; that is left to the next controller.
    EXPECT_EQ(hosting->subviews().size(), 2u);

    auto next = makeController();
    update(*next);
    EXPECT_EQ(endedView->superview(), nullptr);
    EXPECT_EQ(liveView->superview(), hosting);
    EXPECT_EQ(next->metalView()->superview(), hosting);
    // One ended view went and one new view came: 2 - 1 + 1 = 2. The live controller's view was not
    // touched.
    EXPECT_EQ(hosting->subviews().size(), 2u);
}

} // namespace
