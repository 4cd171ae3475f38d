// Where the library's view lands and what its drawable measures, seen as a host sees it through the
// public API: a drawing view as hosting view, windows whose size lands on a half pixel, and a window
// or hosting view given a NaN size.

#include "KQDrawing/KQDrawingView.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/MetalKit/MTKView.h"
#include "Support/KQTestHost.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>

namespace {

// A drawing view whose image buffer has a fixed size.
class ImageSizedView : public KQDrawingView {
public:
    ImageSizedView(NSRect frame, CGSize size) : KQDrawingView(frame), size_(size) {}
    CGSize imageBufferSize() const override { return size_; }

private:
    CGSize size_;
};

// A host showing one buffer in a hosting view it placed in its window.
struct Shower {
    Shower(std::shared_ptr<NSWindow> window, std::shared_ptr<NSView> hosting, std::size_t width,
           std::size_t height)
        : window(std::move(window)), hosting(std::move(hosting)), width(width), height(height),
          buffer(KQTestMakeBuffer(width, height, 3)) {
        processor = std::make_shared<KQTestImageBufferProcessor>(CGSizeMake(double(width), double(height)));
        rendering = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            this->hosting, processor, [] {},
            [this] {
                bufferLock.lock();
                return true;
            },
            [this] { bufferLock.unlock(); }, nullptr);
    }

    std::shared_ptr<MTKView> hostedView() const {
        const auto subviews = hosting->subviews();
        return subviews.empty() ? nullptr : std::dynamic_pointer_cast<MTKView>(subviews.back());
    }
    // A whole-frame update and a redraw of the whole view, as a host does after a resize.
    void show() {
        rendering->updateTextureInFrame(CGRectMake(0, 0, double(width), double(height)), buffer.data(),
                                        CGSizeMake(double(width), double(height)), width * 4, 32);
        if (auto view = hostedView()) {
            rendering->setNeedsDisplayInRect(view->bounds());
        }
        window->displayIfNeeded();
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSView> hosting;
    std::size_t width;
    std::size_t height;
    std::vector<std::uint8_t> buffer;
    std::mutex bufferLock;
    std::shared_ptr<KQTestImageBufferProcessor> processor;
    std::shared_ptr<KQMetalRendering> rendering;
};

// The frame is opaque: only blue, green and red say what is shown.
int colourDifference(const KQTestPixel& a, const KQTestPixel& b) {
    int largest = 0;
    for (int i = 0; i < 3; ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

// The rounded mean of the block x block buffer pixels under window pixel (x, y).
KQTestPixel blockMean(const Shower& shower, std::size_t x, std::size_t y, std::size_t block) {
    KQTestPixel mean{};
    for (int i = 0; i < 3; ++i) {
        unsigned sum = 0;
        for (std::size_t by = y * block; by < (y + 1) * block; ++by) {
            for (std::size_t bx = x * block; bx < (x + 1) * block; ++bx) {
                sum += KQTestPixelAt(shower.buffer, shower.width, bx, by)[i];
            }
        }
        mean[i] = std::uint8_t((sum + block * block / 2) / (block * block));
    }
    return mean;
}

// A drawing view of frame 32 x 24 points over a 64 x 48 image, as the factory's header suggests: the
// library's view inside it covers 32 x 24 points, so its drawable is that many pixels at the factor
// and the library's own passes scale the frame. The window shows exactly what a plain hosting view of
// 32 x 24 points shows, and where the ratio is whole, block means or the pixels themselves, never
// pixels picked out of the image.
TEST(ViewGeometry, ADrawingViewAsHostingViewShowsTheFrameScaledByTheLibrarysPasses) {
    constexpr std::size_t kImageWidth = 64, kImageHeight = 48;
    struct Case {
        const char* name;
        double factor;
        bool insideDoublingHolder; // the drawing view sits in a holder whose bounds double it
        std::size_t block;         // image pixels per window pixel when whole, else 0
    };
    const Case cases[] = {
        {"factor 0.5: 4 x 4 means", 0.5, false, 4},
        {"factor 1: 2 x 2 means", 1.0, false, 2},
        {"factor 1.5: as the plain view", 1.5, false, 0},
        {"factor 2: pixel for pixel", 2.0, false, 1},
        {"factor 1 inside a holder that doubles it: still 2 x 2 means", 1.0, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NSRect points = CGRectMake(0, 0, 32, 24);
        auto window = NSWindow::create(points, c.factor);
        auto drawingView = std::make_shared<ImageSizedView>(points, CGSizeMake(kImageWidth, kImageHeight));
        if (c.insideDoublingHolder) {
            auto holder = NSView::create(points);
            holder->setBounds(CGRectMake(0, 0, 16, 12));
            window->contentView()->addSubview(holder);
            holder->addSubview(drawingView);
            drawingView->setFrame(CGRectMake(0, 0, 16, 12));
        } else {
            window->setContentView(drawingView);
        }
        ASSERT_TRUE(CGRectEqualToRect(drawingView->bounds(), CGRectMake(0, 0, kImageWidth, kImageHeight)));
        Shower shower(window, drawingView, kImageWidth, kImageHeight);
        ASSERT_TRUE(shower.rendering);
        shower.show();

        auto plainWindow = NSWindow::create(points, c.factor);
        auto plainHosting = std::make_shared<KQMetalRendererControllerDelegate>(points);
        plainWindow->setContentView(plainHosting);
        Shower plain(plainWindow, plainHosting, kImageWidth, kImageHeight);
        plain.show();

        const NSWindowImage image = window->windowImage();
        const NSWindowImage reference = plainWindow->windowImage();
        ASSERT_EQ(image.width, std::size_t(32 * c.factor));
        ASSERT_EQ(image.height, std::size_t(24 * c.factor));
        const auto hosted = shower.hostedView();
        ASSERT_TRUE(hosted);
        EXPECT_EQ(hosted->drawableSize().width, double(image.width));
        EXPECT_EQ(hosted->drawableSize().height, double(image.height));

        int mismatches = 0;
        for (std::size_t y = 0; y < image.height && mismatches < 10; ++y) {
            for (std::size_t x = 0; x < image.width && mismatches < 10; ++x) {
                const KQTestPixel shown = KQTestPixelAt(image, x, y);
                if (colourDifference(shown, KQTestPixelAt(reference, x, y)) != 0) {
                    ADD_FAILURE() << "pixel " << x << ", " << y << " differs from the plain view's";
                    ++mismatches;
                }
                // The two passes of a reduction each round, so a mean may be one off.
                if (c.block != 0 &&
                    colourDifference(shown, blockMean(shower, x, y, c.block)) > (c.block > 1)) {
                    ADD_FAILURE() << "pixel " << x << ", " << y << " is not the mean of its block";
                    ++mismatches;
                }
            }
        }
    }
}

// The window grows: the drawing view's frame follows and its bounds stay the image's, so the
// controller sees nothing to move, yet its view's drawable takes the new pixels and the next display
// cycle draws the frame at the new size, as a plain hosting view of that size shows it.
TEST(ViewGeometry, ADrawingViewsNewFrameResizesTheDrawableAndRedraws) {
    constexpr std::size_t kImageWidth = 64, kImageHeight = 48;
    auto window = NSWindow::create(CGRectMake(0, 0, 32, 24), 1.0);
    auto drawingView =
        std::make_shared<ImageSizedView>(CGRectMake(0, 0, 32, 24), CGSizeMake(kImageWidth, kImageHeight));
    window->setContentView(drawingView);
    Shower shower(window, drawingView, kImageWidth, kImageHeight);
    ASSERT_TRUE(shower.rendering);
    shower.show();

    const NSRect grown = CGRectMake(0, 0, 48, 36);
    window->setFrame(grown);
    window->displayIfNeeded();
    const auto hosted = shower.hostedView();
    ASSERT_TRUE(hosted);
    EXPECT_EQ(hosted->drawableSize().width, 48.0);
    EXPECT_EQ(hosted->drawableSize().height, 36.0);

    auto plainWindow = NSWindow::create(grown, 1.0);
    auto plainHosting = std::make_shared<KQMetalRendererControllerDelegate>(grown);
    plainWindow->setContentView(plainHosting);
    Shower plain(plainWindow, plainHosting, kImageWidth, kImageHeight);
    plain.show();
    const NSWindowImage image = window->windowImage();
    const NSWindowImage reference = plainWindow->windowImage();
    ASSERT_EQ(image.width, 48u);
    ASSERT_EQ(image.height, 36u);
    int mismatches = 0;
    for (std::size_t y = 0; y < image.height && mismatches < 10; ++y) {
        for (std::size_t x = 0; x < image.width && mismatches < 10; ++x) {
            if (colourDifference(KQTestPixelAt(image, x, y), KQTestPixelAt(reference, x, y)) != 0) {
                ADD_FAILURE() << "pixel " << x << ", " << y << " differs from the plain view's";
                ++mismatches;
            }
        }
    }
}

// A window whose size in points times the factor lands on a half pixel: the window image, the
// library's drawable and so the pipeline's ratio all take the same whole pixels, and a screen of that
// size is shown pixel for pixel, not stretched by one.
TEST(ViewGeometry, AWindowOnAHalfPixelShowsAScreenOfItsPixelsPixelForPixel) {
    struct Case {
        const char* name;
        NSSize points;
        double factor;
        std::size_t width, height; // the screen
    };
    const Case cases[] = {
        {"427 x 320 points at 1.5 for 640 x 480", {427, 320}, 1.5, 640, 480},
        {"101 x 81 points at 0.5 for 50 x 40", {101, 81}, 0.5, 50, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NSRect frame{{0, 0}, c.points};
        auto window = NSWindow::create(frame, c.factor);
        auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        window->setContentView(hosting);
        Shower shower(window, hosting, c.width, c.height);
        ASSERT_TRUE(shower.rendering);
        shower.show();

        const NSWindowImage image = window->windowImage();
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        const auto hosted = shower.hostedView();
        ASSERT_TRUE(hosted);
        EXPECT_EQ(hosted->drawableSize().width, double(c.width));
        EXPECT_EQ(hosted->drawableSize().height, double(c.height));
        int mismatches = 0;
        for (std::size_t y = 0; y < image.height && mismatches < 10; ++y) {
            for (std::size_t x = 0; x < image.width && mismatches < 10; ++x) {
                if (colourDifference(KQTestPixelAt(image, x, y),
                                     KQTestPixelAt(shower.buffer, c.width, x, y)) != 0) {
                    ADD_FAILURE() << "pixel " << x << ", " << y << " is not the screen's";
                    ++mismatches;
                }
            }
        }
    }
}

// A NaN size, given to the window or straight to the hosting view, shows nothing while it lasts; the
// next real size brings the hosting view's bounds, the library's view and the picture back.
TEST(ViewGeometry, ANaNSizeThenARealOneShowsTheFrameAgain) {
    constexpr std::size_t kWidth = 64, kHeight = 48;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const NSRect real = CGRectMake(0, 0, kWidth, kHeight);
    struct Case {
        const char* name;
        std::function<void(NSWindow&, NSView&, NSRect)> resize;
    };
    const Case cases[] = {
        {"the window",
         [](NSWindow& window, NSView&, NSRect frame) {
             window.setFrame(frame);
         }},
        {"the hosting view",
         [](NSWindow&, NSView& hosting, NSRect frame) {
             hosting.setFrame(frame);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = NSWindow::create(real, 1.0);
        auto hosting = std::make_shared<KQMetalRendererControllerDelegate>(real);
        window->setContentView(hosting);
        Shower shower(window, hosting, kWidth, kHeight);
        ASSERT_TRUE(shower.rendering);
        shower.show();

        c.resize(*window, *hosting, CGRectMake(0, 0, nan, nan));
        shower.show();
        c.resize(*window, *hosting, real);
        shower.show();

        EXPECT_TRUE(CGRectEqualToRect(hosting->bounds(), real));
        const auto hosted = shower.hostedView();
        ASSERT_TRUE(hosted);
        EXPECT_TRUE(CGRectEqualToRect(hosted->frame(), real));
        EXPECT_EQ(hosted->drawableSize().width, double(kWidth));
        const NSWindowImage image = window->windowImage();
        ASSERT_EQ(image.width, kWidth);
        ASSERT_EQ(image.height, kHeight);
        int mismatches = 0;
        for (std::size_t y = 0; y < kHeight && mismatches < 10; ++y) {
            for (std::size_t x = 0; x < kWidth && mismatches < 10; ++x) {
                if (colourDifference(KQTestPixelAt(image, x, y),
                                     KQTestPixelAt(shower.buffer, kWidth, x, y)) != 0) {
                    ADD_FAILURE() << "pixel " << x << ", " << y << " is not the frame's";
                    ++mismatches;
                }
            }
        }
    }
}

} // namespace
