/*
 * Checks the arithmetic that places a remote screen in a window and maps pointer positions back to
 * remote pixels. One table gives exact picture rectangles for each view mode; a second, generated
 * set sends points from window to remote and back, and requires the two directions to agree. Plain
 * tests at the end cover empty sizes, the default window size and the mode names. No display is
 * needed, since the transform is built from sizes alone.
 */
#include "examples/kqdrawing-vnc/VncViewTransform.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// One row of the placement table: the inputs and the expected picture in window points, with y
// growing upwards from the bottom edge.
struct Placement {
    const char* name;
    VncViewMode mode;
    NSSize window;
    int remoteWidth, remoteHeight;
    NSRect picture;
};

class VncViewTransformPlacementTest : public ::testing::TestWithParam<Placement> {};

// NSEqualRects compares exactly, without tolerance, so a fraction of a point left in the origin or
// size fails the row.
TEST_P(VncViewTransformPlacementTest, PlacesThePictureOnWholePoints) {
    const Placement& p = GetParam();
    const VncViewTransform transform(p.mode, p.window, p.remoteWidth, p.remoteHeight);
    EXPECT_TRUE(NSEqualRects(p.picture, transform.picture()))
        << transform.picture().origin.x << "," << transform.picture().origin.y << " "
        << transform.picture().size.width << "x" << transform.picture().size.height;
}

// The Fit row for 600x800 scales by 600 / 800 = 0.75 to 450x600 and centres it at (800 - 450) / 2
// = 175. The larger OneToOne row has y = 600 - 768 = -168, which keeps the top edge in view and
// cuts the bottom. In the last row half of 1601 is 800.5, just too wide, so a third is used: 533
// by 400, with the left margin of 133.5 cut to 133.
INSTANTIATE_TEST_SUITE_P(
    Modes, VncViewTransformPlacementTest,
    ::testing::Values(
        Placement{"FitWideScreenLetterboxedTopAndBottom",
                  VncViewMode::Fit,
                  {800, 600},
                  1600,
                  900,
                  {{0, 75}, {800, 450}}},
        Placement{"FitTallScreenPillarboxed", VncViewMode::Fit, {800, 600}, 600, 800, {{175, 0}, {450, 600}}},
        Placement{"FitSmallScreenEnlarged", VncViewMode::Fit, {800, 600}, 400, 300, {{0, 0}, {800, 600}}},
        Placement{"OneToOneLargerScreenKeepsItsTopLeft",
                  VncViewMode::OneToOne,
                  {800, 600},
                  1024,
                  768,
                  {{0, -168}, {1024, 768}}},
        Placement{"OneToOneSmallerScreenCentred",
                  VncViewMode::OneToOne,
                  {800, 600},
                  400,
                  300,
                  {{200, 150}, {400, 300}}},
        Placement{
            "IntegerTwiceWhenTwiceFits", VncViewMode::Integer, {800, 600}, 320, 240, {{80, 60}, {640, 480}}},
        Placement{"IntegerHalfWhenOneDoesNotFit",
                  VncViewMode::Integer,
                  {800, 600},
                  1600,
                  1200,
                  {{0, 0}, {800, 600}}},
        Placement{"IntegerThirdJustBelowHalf",
                  VncViewMode::Integer,
                  {800, 600},
                  1601,
                  1200,
                  {{133, 100}, {533, 400}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every mode and backing scale factor, with bars on either axis, a picture larger than the window
// and an odd size that does not divide.
struct Mapping {
    const char* name;
    VncViewMode mode;
    NSSize window;
    int remoteWidth, remoteHeight;
    // Window pixels per point. It is not passed to the transform; it only decides which points are
    // sampled.
    double factor;
};

class VncViewTransformMappingTest : public ::testing::TestWithParam<Mapping> {};

TEST_P(VncViewTransformMappingTest, PointerMapsBackToThePixelDrawnThereAndBarsToNothing) {
    const Mapping& m = GetParam();
    const VncViewTransform transform(m.mode, m.window, m.remoteWidth, m.remoteHeight);
    const NSRect picture = transform.picture();
    // Rounded because 157 points at 1.5 make 235.5 pixels, which counts as 236.
    const int pixelsWide = int(std::lround(m.window.width * m.factor));
    const int pixelsHigh = int(std::lround(m.window.height * m.factor));
    int mapped = 0;
    // Every window pixel the pointer can be on, as the X server reports it: in pixels, turned into
    // points by the factor.
    for (int j = 0; j < pixelsHigh; j += 3) {
        for (int i = 0; i < pixelsWide; i += 3) {
            // Takes the centre of the pixel and turns y over, since j counts down from the top. In
            // a window 150 points high at factor 2, j = 0 gives y = 150 - 0.25 = 149.75.
            const NSPoint point{(i + 0.5) / m.factor, m.window.height - (j + 0.5) / m.factor};
            const auto pixel = transform.remotePixelForWindowPoint(point);
            const bool inPicture =
                point.x >= picture.origin.x && point.x < picture.origin.x + picture.size.width &&
                point.y >= picture.origin.y && point.y < picture.origin.y + picture.size.height;
            // Checked both ways: a point in the picture must map, and a point on a bar must not.
            // The left and bottom edges belong to the picture, the right and top edges do not.
            ASSERT_EQ(inPicture, pixel.has_value()) << i << "," << j;
            if (!pixel) {
                continue;
            }
            ++mapped;
            ASSERT_GE(pixel->x, 0);
            ASSERT_GE(pixel->y, 0);
            ASSERT_LT(pixel->x, m.remoteWidth);
            ASSERT_LT(pixel->y, m.remoteHeight);
            // The same placement the other way: the remote pixel's own rectangle in the window holds
            // the point it was found under.
            const NSRect cell =
                transform.windowRectForRemoteRect({{double(pixel->x), double(pixel->y)}, {1, 1}});
            // The small margin absorbs floating-point error from scaling there and back when a
            // point lies on the edge of a cell.
            ASSERT_GE(point.x, cell.origin.x - 1e-9) << i << "," << j;
            ASSERT_LT(point.x, cell.origin.x + cell.size.width + 1e-9) << i << "," << j;
            ASSERT_GE(point.y, cell.origin.y - 1e-9) << i << "," << j;
            ASSERT_LT(point.y, cell.origin.y + cell.size.height + 1e-9) << i << "," << j;
        }
    }
    // Without this, a transform that mapped nothing and had an empty picture would pass the loop
    // above.
    EXPECT_GT(mapped, 0);
    // A remote pixel's centre goes to the window and comes back as itself, wherever it is shown.
    for (int y = 0; y < m.remoteHeight; y += 7) {
        for (int x = 0; x < m.remoteWidth; x += 7) {
            // The centre is used because a corner lies on the border of neighbouring pixels, where
            // rounding could pick either one.
            const NSPoint there = transform.windowPointForRemotePoint({x + 0.5, y + 0.5});
            const auto back = transform.remotePixelForWindowPoint(there);
            const bool visible =
                there.x >= 0 && there.y >= 0 && there.x < m.window.width && there.y < m.window.height;
            // A picture larger than the window has pixels that cannot be seen. With 320 pixels
            // shown one to one from the left edge of a 200 point window, the centre of x = 203 is
            // at 203.5 and must give nothing.
            ASSERT_EQ(visible, back.has_value()) << x << "," << y;
            if (back) {
                ASSERT_EQ((VncRemotePixel{x, y}), *back);
            }
        }
    }
}

TEST_P(VncViewTransformMappingTest, NothingOutsideTheWindowMaps) {
    const Mapping& m = GetParam();
    const VncViewTransform transform(m.mode, m.window, m.remoteWidth, m.remoteHeight);
    // The window's width and height themselves are already outside. NAN is included because every
    // ordering comparison with it is false, so a check that only rejects x < 0 or x >= width would
    // let it through.
    for (const NSPoint outside : {NSPoint{-0.5, 10}, NSPoint{10, -0.5}, NSPoint{m.window.width, 10},
                                  NSPoint{10, m.window.height}, NSPoint{NAN, 10}}) {
        EXPECT_FALSE(transform.remotePixelForWindowPoint(outside)) << outside.x << "," << outside.y;
    }
}

// Three factors, three modes and three sizes make 27 cases. In Fit mode the wide screen becomes
// 200x75 with bars above and below, and the tall one 67.5x150 with bars at the sides.
std::vector<Mapping> mappings() {
    std::vector<Mapping> all;
    for (const double factor : {1.0, 1.5, 2.0}) {
        for (const VncViewMode mode : {VncViewMode::Fit, VncViewMode::OneToOne, VncViewMode::Integer}) {
            all.push_back({"WideScreen", mode, {200, 150}, 320, 120, factor});
            all.push_back({"TallScreen", mode, {200, 150}, 90, 200, factor});
            all.push_back({"OddSizes", mode, {157, 101}, 61, 47, factor});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(ModesAndFactors, VncViewTransformMappingTest, ::testing::ValuesIn(mappings()),
                         [](const auto& info) {
                             // Mode, size name and factor together make each name unique, as
                             // GoogleTest requires. The factor is multiplied by ten to avoid a
                             // decimal point: 1.5 becomes "_Scale15".
                             std::string name = std::string(VncViewModeName(info.param.mode)) + "_" +
                                                info.param.name + "_Scale" +
                                                std::to_string(int(info.param.factor * 10));
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names. The cast is needed because isalnum() is undefined for
                             // negative char values.
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A remote screen without pixels has no valid result, and in an empty window even the origin lies
// outside.
TEST(VncViewTransformTest, AnEmptyScreenOrWindowMapsNothing) {
    EXPECT_FALSE(VncViewTransform(VncViewMode::Fit, {800, 600}, 0, 0).remotePixelForWindowPoint({10, 10}));
    EXPECT_FALSE(VncViewTransform(VncViewMode::Fit, {0, 0}, 640, 480).remotePixelForWindowPoint({0, 0}));
}

// The last argument is the room available. A screen that fits keeps its size and is not enlarged;
// otherwise both sides shrink by the tighter ratio: 2560 / 3840 turns 2160 into 1440, and 1280 /
// 2560 turns 1600 into 800.
TEST(VncViewTransformTest, DefaultWindowShowsTheScreenPointForPixelWhereItFits) {
    EXPECT_TRUE(
        CGSizeEqualToSize(NSSize{1024, 768}, VncViewTransform::defaultWindowSize(1024, 768, {2560, 1600})));
    EXPECT_TRUE(
        CGSizeEqualToSize(NSSize{2560, 1440}, VncViewTransform::defaultWindowSize(3840, 2160, {2560, 1600})));
    EXPECT_TRUE(
        CGSizeEqualToSize(NSSize{1280, 800}, VncViewTransform::defaultWindowSize(2560, 1600, {1280, 1600})));
}

// Each name must lead back to its own mode, so two modes cannot share one, and an unknown name
// must give no mode instead of a default.
TEST(VncViewTransformTest, ViewModesHaveTheirCommandLineNames) {
    for (const VncViewMode mode : {VncViewMode::Fit, VncViewMode::OneToOne, VncViewMode::Integer}) {
        EXPECT_EQ(mode, VncViewModeNamed(VncViewModeName(mode)));
    }
    EXPECT_FALSE(VncViewModeNamed("stretch"));
}

} // namespace
