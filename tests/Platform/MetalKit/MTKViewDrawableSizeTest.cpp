#include "Platform/AppKit/NSWindow.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/MetalKit/MTKViewTestSupport.h"
#include "Platform/QuartzCore/CAMetalDrawable.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace MTKViewTestSupport;

// The drawable is the pixels the view covers in the window, however its ancestors scale it and
// wherever its edges round, so that what is drawn into it is shown pixel for pixel.
TEST(MTKViewTest, DrawableIsThePixelsTheViewCoversAndShowsPixelForPixel) {
    struct Case {
        const char* name;
        NSSize window;
        double factor;
        // Builds the view's ancestors under the content view and answers the view's superview.
        std::function<std::shared_ptr<NSView>(const std::shared_ptr<NSView>& content)> ancestors;
        NSRect frame;
        CGSize expected;
    };
    auto scaledHolder = [](NSRect frame, NSRect bounds) {
        return [frame, bounds](const std::shared_ptr<NSView>& content) {
            auto holder = NSView::create(frame);
            holder->setBounds(bounds);
            content->addSubview(holder);
            return holder;
        };
    };
    auto content = [](const std::shared_ptr<NSView>& view) {
        return view;
    };
    const Case cases[] = {
        {"a holder that doubles its coordinates",
         {60, 40},
         1.0,
         scaledHolder(CGRectMake(10, 5, 30, 20), CGRectMake(0, 0, 60, 40)),
         CGRectMake(0, 0, 60, 40),
         CGSizeMake(30, 20)},
        {"the same holder at factor 2",
         {60, 40},
         2.0,
         scaledHolder(CGRectMake(10, 5, 30, 20), CGRectMake(0, 0, 60, 40)),
         CGRectMake(0, 0, 60, 40),
         CGSizeMake(60, 40)},
        {"two holders, each doubling",
         {60, 40},
         1.0,
         [](const std::shared_ptr<NSView>& root) {
             auto outer = NSView::create(CGRectMake(0, 0, 60, 40));
             outer->setBounds(CGRectMake(0, 0, 120, 80));
             auto inner = NSView::create(CGRectMake(0, 0, 120, 80));
             inner->setBounds(CGRectMake(0, 0, 240, 160));
             outer->addSubview(inner);
             root->addSubview(outer);
             return inner;
         },
         CGRectMake(0, 0, 240, 160),
         CGSizeMake(60, 40)},
        {"427 points at 1.5 is 640.5 pixels: 640, as the window's image",
         {427, 20},
         1.5,
         content,
         CGRectMake(0, 0, 427, 20),
         CGSizeMake(640, 30)},
        {"3 points at 1.5 from a half-pixel origin cover 5 pixels",
         {20, 10},
         1.5,
         content,
         CGRectMake(1, 0, 3, 2),
         CGSizeMake(5, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto window = NSWindow::create(CGRectMake(0, 0, c.window.width, c.window.height), c.factor);
        auto view = MTKView::create(c.frame, f.device);
        c.ancestors(window->contentView())->addSubview(view);
        ASSERT_TRUE(sameSize(view->drawableSize(), c.expected))
            << view->drawableSize().width << " x " << view->drawableSize().height;

        auto drawable = view->currentDrawable();
        ASSERT_TRUE(drawable);
        fillNumbered(*drawable->texture());
        drawable->present();
        const NSWindowImage image = window->windowImage();
        const NSWindowImageRect place = window->imageRectForRect(view->convertRect(view->bounds(), nullptr));
        ASSERT_EQ(place.width, NSUInteger(c.expected.width));
        ASSERT_EQ(place.height, NSUInteger(c.expected.height));
        for (NSUInteger y = 0; y < place.height; ++y) {
            for (NSUInteger x = 0; x < place.width; ++x) {
                auto i = std::uint8_t(y * place.width + x);
                ASSERT_EQ(pixelOf(image, place.x + x, place.y + y),
                          (Pixel{i, std::uint8_t(100 + i), std::uint8_t(200 - i), 255}))
                    << "pixel " << x << ", " << y << " of the view";
            }
        }
    }
}

// An ancestor that moves, resizes or rescales, or a move to another superview, brings the drawable
// along at once, announced as any change of size.
TEST(MTKViewTest, DrawableFollowsEveryChangeOfTheViewsAncestors) {
    Fixture f;
    auto window = NSWindow::create(CGRectMake(0, 0, 100, 80), 1.5);
    auto holder = NSView::create(CGRectMake(0, 0, 50, 40));
    auto other = NSView::create(CGRectMake(0, 0, 100, 80));
    other->setBounds(CGRectMake(0, 0, 50, 40));
    window->contentView()->addSubview(holder);
    window->contentView()->addSubview(other);
    auto view = MTKView::create(CGRectMake(0, 0, 10, 10), f.device);
    view->setDelegate(f.delegate);
    holder->addSubview(view);
    ASSERT_TRUE(sameSize(view->drawableSize(), CGSizeMake(15, 15)));

    struct Step {
        const char* name;
        std::function<void()> change;
        CGSize expected;
    };
    const Step steps[] = {
        // 7.5 pixels each way; from the top-left, x runs 0 .. 7.5 and y 112.5 .. 120, both halves down.
        {"the holder's bounds halve its scale", [&] { holder->setBounds(CGRectMake(0, 0, 100, 80)); },
         CGSizeMake(7, 8)},
        // Now x runs 1.5 .. 9 and y 111 .. 118.5.
        {"the holder moves by a point", [&] { holder->setFrame(CGRectMake(1, 1, 50, 40)); },
         CGSizeMake(8, 7)},
        {"the view moves into a holder that doubles it", [&] { other->addSubview(view); },
         CGSizeMake(30, 30)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_TRUE(sameSize(view->drawableSize(), step.expected))
            << view->drawableSize().width << " x " << view->drawableSize().height;
        ASSERT_FALSE(f.delegate->announced.empty());
        EXPECT_TRUE(sameSize(f.delegate->announced.back(), step.expected));
    }
}

// A drawable that is not of the view's pixel size (set by hand) is filtered over the view's place:
// shrunk, each shown pixel is the mean of the drawable pixels it covers, none of them dropped;
// enlarged, each lies between its two nearest.
TEST(MTKViewTest, DrawableOfAnotherSizeIsFilteredOverTheView) {
    struct Case {
        const char* name;
        CGSize drawableSize;
        std::vector<std::uint8_t> firstBytes; // first byte of each drawable pixel, rows from the top
        std::vector<std::uint8_t> shown;      // first byte of each of the view's 4 x 2 pixels
    };
    const Case cases[] = {
        {"twice the view's size: 2 x 2 means",
         CGSizeMake(8, 4),
         {0, 0, 40, 40, 0, 100, 200, 200, 0, 0, 40, 40, 100, 100, 200, 200,
          0, 0, 80, 80, 0, 0,   0,   255, 0, 0, 80, 80, 0,   0,   1,   2},
         {0, 40, 75, 200, 0, 80, 0, 65}},
        {"half the view's size: between the nearest two, edges held",
         CGSizeMake(2, 1),
         {0, 200},
         {0, 50, 150, 200, 0, 50, 150, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto window = NSWindow::create(CGRectMake(0, 0, 4, 2), 1.0);
        auto view = MTKView::create(CGRectMake(0, 0, 4, 2), f.device);
        window->contentView()->addSubview(view);
        view->setAutoResizeDrawable(false);
        view->setDrawableSize(c.drawableSize);
        auto drawable = view->currentDrawable();
        ASSERT_TRUE(drawable);
        std::vector<std::uint8_t> bytes;
        for (std::uint8_t b : c.firstBytes) {
            bytes.insert(bytes.end(), {b, 7, 9, 255});
        }
        const auto width = NSUInteger(c.drawableSize.width);
        ASSERT_TRUE(drawable->texture()->replaceRegion(
            MTLRegionMake2D(0, 0, width, NSUInteger(c.drawableSize.height)), 0, bytes.data(), width * 4));
        drawable->present();

        NSWindowImage image = window->windowImage();
        for (NSUInteger y = 0; y < 2; ++y) {
            for (NSUInteger x = 0; x < 4; ++x) {
                EXPECT_EQ(pixelOf(image, x, y), (Pixel{c.shown[y * 4 + x], 7, 9, 255})) << x << ", " << y;
            }
        }
    }
}

} // namespace
