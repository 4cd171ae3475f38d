/*
 * Tests how a drawing view's bounds follow its image buffer size instead of its frame. setFrame
 * runs the virtual updateBounds, which asks imageBufferSize and writes the bounds without going
 * through the virtual setBounds. The two subclasses count these calls, so the tests see the route
 * taken as well as the resulting rectangle.
 */
#include "KQDrawing/KQDrawingView.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace {

// The host's side: an image buffer size it can change, and a setBounds replacement that must never be
// reached from updateBounds.
class HostDrawingView : public KQDrawingView {
public:
    using KQDrawingView::KQDrawingView;

    CGSize imageBufferSize() const override {
        // Counted in a const method, hence the mutable field.
        ++sizeQueries;
        return size;
    }
    void setBounds(NSRect bounds) override {
        ++derivedSetBoundsCalls;
        KQDrawingView::setBounds(bounds);
    }

    // Zero until a test sets it, and a zero size leaves the bounds to the base class. Assigning it
    // notifies nobody; the view sees the new value when it next asks.
    CGSize size = CGSizeZero;
    mutable int sizeQueries = 0;
    int derivedSetBoundsCalls = 0;
};

// A subclass whose updateBounds replacement must run from setFrame.
class CountingDrawingView : public HostDrawingView {
public:
    using HostDrawingView::HostDrawingView;
    void updateBounds() override {
        ++updates;
        HostDrawingView::updateBounds();
    }
    int updates = 0;
};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A frame side of magnitude below epsilon, or an image side that is zero, negative or NaN, stops
// the update. A NaN frame height does not.
TEST(KQDrawingViewTest, SetFrameBringsTheBoundsToTheImageBufferSize) {
    // The bounds before setFrame are a marker; "untouched" means what the base class's setFrame left.
    struct Case {
        const char* name;
        NSRect frame;
        CGSize imageSize;
        std::optional<NSRect> expectedBounds; // empty: whatever the base left, not the image size
    };
    const Case cases[] = {
        {"plain", CGRectMake(0, 0, 800, 600), CGSizeMake(960, 540), CGRectMake(0, 0, 960, 540)},
        {"the frame's origin plays no part", CGRectMake(50, 40, 800, 600), CGSizeMake(960, 540),
         CGRectMake(0, 0, 960, 540)},
        {"negative width counts by its magnitude", CGRectMake(0, 0, -800, 600), CGSizeMake(960, 540),
         CGRectMake(0, 0, 960, 540)},
        {"NaN frame height does not stop", CGRectMake(0, 0, 800, nan), CGSizeMake(960, 540),
         CGRectMake(0, 0, 960, 540)},
        {"zero frame width", CGRectMake(0, 0, 0, 600), CGSizeMake(960, 540), std::nullopt},
        {"frame width below epsilon", CGRectMake(0, 0, 1e-17, 600), CGSizeMake(960, 540), std::nullopt},
        {"frame height below epsilon in magnitude", CGRectMake(0, 0, 800, -1e-17), CGSizeMake(960, 540),
         std::nullopt},
        {"image width 0", CGRectMake(0, 0, 800, 600), CGSizeMake(0, 540), std::nullopt},
        {"image width -1", CGRectMake(0, 0, 800, 600), CGSizeMake(-1, 540), std::nullopt},
        {"image height 0", CGRectMake(0, 0, 800, 600), CGSizeMake(960, 0), std::nullopt},
        {"image width NaN", CGRectMake(0, 0, 800, 600), CGSizeMake(nan, 540), std::nullopt},
        {"image height NaN", CGRectMake(0, 0, 800, 600), CGSizeMake(960, nan), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostDrawingView view(CGRectMake(0, 0, 100, 100));
        // The qualified call skips the counting override, so derivedSetBoundsCalls is still 0 when
        // setFrame runs.
        view.KQBaseView::setBounds(CGRectMake(3, 4, 100, 100));
        // A plain NSView taken through the same steps supplies the expected bounds for rows where
        // the update stops, so the table needn't spell out how the base rescales them.
        NSRect leftByBase = [&] {
            NSView plain(CGRectMake(0, 0, 100, 100));
            plain.setBounds(CGRectMake(3, 4, 100, 100));
            plain.setFrame(c.frame);
            return plain.bounds();
        }();
        // Must be set before setFrame, which reads it during the call.
        view.size = c.imageSize;

        view.setFrame(c.frame);

        NSRect expected = c.expectedBounds.value_or(leftByBase);
        NSRect bounds = view.bounds();
        // NaN equals nothing, itself included, so the second arm accepts a NaN height on both
        // sides; origin and width then go unchecked.
        EXPECT_TRUE(CGRectEqualToRect(bounds, expected) ||
                    (std::isnan(expected.size.height) && std::isnan(bounds.size.height)))
            << bounds.origin.x << "," << bounds.origin.y << "," << bounds.size.width << ","
            << bounds.size.height;
        // For the NaN frame height the comparison can't succeed, so that row skips it.
        EXPECT_TRUE(CGRectEqualToRect(view.frame(), c.frame) || std::isnan(c.frame.size.height));
        EXPECT_EQ(view.derivedSetBoundsCalls, 0);
    }
}

TEST(KQDrawingViewTest, FrameChangeRestoresTheImageBoundsWhateverTheBaseDid) {
    HostDrawingView view;
    view.size = CGSizeMake(960, 540);
    // Leaves a bounds-to-frame scale of 960 / 800 = 1.2 across and 540 / 600 = 0.9 down, which the
    // next frame change would carry over.
    view.setFrame(CGRectMake(0, 0, 800, 600));
    // The base keeps the bounds' scale through a frame change, which would make them 480 x 270.
    view.setFrame(CGRectMake(0, 0, 400, 300));
    EXPECT_TRUE(CGRectEqualToRect(view.bounds(), CGRectMake(0, 0, 960, 540)));
}

TEST(KQDrawingViewTest, SizeChangeShowsOnlyAtTheNextUpdate) {
    CountingDrawingView view;
    view.size = CGSizeMake(960, 540);
    view.setFrame(CGRectMake(0, 0, 800, 600));
    // One setFrame runs the replacement exactly once, which shows that the call is virtual.
    EXPECT_EQ(view.updates, 1);

    view.size = CGSizeMake(640, 400);
    // The bounds are stored, not computed from the image size on reading, so a host that changes
    // its buffer size must call updateBounds or set the frame again.
    EXPECT_TRUE(CGRectEqualToRect(view.bounds(), CGRectMake(0, 0, 960, 540)));
    view.updateBounds();
    EXPECT_TRUE(CGRectEqualToRect(view.bounds(), CGRectMake(0, 0, 640, 400)));
    EXPECT_EQ(view.derivedSetBoundsCalls, 0);
}

TEST(KQDrawingViewTest, DegenerateFrameDoesNotAskForTheSize) {
    HostDrawingView view;
    view.size = CGSizeMake(960, 540);
    view.setFrame(CGRectMake(0, 0, 0, 600));
    // The frame is checked before the host is asked, so a zero width costs no query.
    EXPECT_EQ(view.sizeQueries, 0);
    view.setFrame(CGRectMake(0, 0, 10, 600));
    // Width and height come from a single query, so both belong to the same buffer size.
    EXPECT_EQ(view.sizeQueries, 1);
}

} // namespace
