/*
 * Checks the conversions from floating-point rectangles and sizes to Metal's unsigned pixel
 * regions, and the test that decides which rectangles may be uploaded. Each group is a table of
 * named cases run through one parameterized body. Conversion accepts every input in the tables: it
 * truncates, turns negative or NaN values into 0 and caps large ones at the greatest integer.
 * Validation is the stricter step, refusing several rectangles that conversion would still map to
 * something.
 */
#include "KQDrawing/Metal/KQMetalRegion.h"

#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The value that extents and origins too large for the integer type are capped at.
constexpr NSUInteger kMax = std::numeric_limits<NSUInteger>::max();

struct ValidRectCase {
    const char* name;
    CGRect rect;
    bool valid;
};

// gtest finds this by argument-dependent lookup and prints the case's name; without it a failure
// would show the struct's raw bytes.
void PrintTo(const ValidRectCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidBufferRect : public testing::TestWithParam<ValidRectCase> {};

// Valid means a non-negative origin and a positive width and height. Finite is not required: an
// infinite width at the origin passes, while NaN in any one field fails.
TEST_P(ValidBufferRect, AcceptsOnlyUploadableRectangles) {
    EXPECT_EQ(KQMetalIsValidBufferRect(GetParam().rect), GetParam().valid);
}

// The case names become part of the test names, where gtest allows no spaces or punctuation and no
// duplicates.
INSTANTIATE_TEST_SUITE_P(Rectangles, ValidBufferRect,
                         testing::Values(ValidRectCase{"unitPixel", CGRectMake(0, 0, 1, 1), true},
                                         ValidRectCase{"fractional", CGRectMake(0.5, 0.5, 0.25, 0.25), true},
                                         ValidRectCase{"large", CGRectMake(1e6, 1e6, 1e9, 1e9), true},
                                         ValidRectCase{"zeroWidth", CGRectMake(0, 0, 0, 10), false},
                                         ValidRectCase{"zeroHeight", CGRectMake(0, 0, 10, 0), false},
                                         ValidRectCase{"negativeX", CGRectMake(-1, 0, 10, 10), false},
                                         ValidRectCase{"negativeFractionalY", CGRectMake(0, -0.5, 10, 10),
                                                       false},
                                         // Not empty, yet its stored width is negative.
                                         ValidRectCase{"negativeWidth", CGRectMake(10, 10, -5, 5), false},
                                         ValidRectCase{"negativeHeight", CGRectMake(10, 10, 5, -5), false},
                                         ValidRectCase{"nanX", CGRectMake(kNaN, 0, 10, 10), false},
                                         ValidRectCase{"nanY", CGRectMake(0, kNaN, 10, 10), false},
                                         ValidRectCase{"nanWidth", CGRectMake(0, 0, kNaN, 10), false},
                                         ValidRectCase{"nanHeight", CGRectMake(0, 0, 10, kNaN), false},
                                         ValidRectCase{"null", CGRectNull, false},
                                         ValidRectCase{"infinite", CGRectInfinite, false},
                                         ValidRectCase{"infiniteWidth", CGRectMake(0, 0, kInf, 10), true}),
                         [](const testing::TestParamInfo<ValidRectCase>& info) { return info.param.name; });

struct RegionCase {
    const char* name;
    CGRect rect;
    MTLRegion region;
};

void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionForRect : public testing::TestWithParam<RegionCase> {};

// The origin's z and the depth are checked against 0 and 1 rather than against the expected
// region, since every region here is flat and one slice deep.
void expectRegion(const MTLRegion& actual, const MTLRegion& expected) {
    EXPECT_EQ(actual.origin.x, expected.origin.x);
    EXPECT_EQ(actual.origin.y, expected.origin.y);
    EXPECT_EQ(actual.origin.z, 0u);
    EXPECT_EQ(actual.size.width, expected.size.width);
    EXPECT_EQ(actual.size.height, expected.size.height);
    EXPECT_EQ(actual.size.depth, 1u);
}

// Origin and extent are truncated separately, not derived from the edges. The single-value helpers
// for the minimum x and y must agree with the region's origin, including for negative sizes and
// capped values.
TEST_P(RegionForRect, TruncatesEachValueOnItsOwn) {
    expectRegion(KQMetalRegionForRect(GetParam().rect), GetParam().region);
    EXPECT_EQ(KQMetalGetMinX(GetParam().rect), GetParam().region.origin.x);
    EXPECT_EQ(KQMetalGetMinY(GetParam().rect), GetParam().region.origin.y);
}

// A negative extent is first flipped, moving the origin: x 50 with width -20 becomes 30 with width
// 20, and y 10 with height -2.5 becomes 7.5 with height 2.5, truncated to 7 and 2. An origin still
// negative after that becomes 0 without shortening the extent. Doubles just under 2 to the 64th
// are 2048 apart, so the last two boundary cases are neighbours: the lower converts exactly, while
// the upper no longer fits and is capped, as casting it directly would be undefined in C++.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, RegionForRect,
    testing::Values(RegionCase{"whole", CGRectMake(3, 2, 5, 4), MTLRegionMake2D(3, 2, 5, 4)},
                    // The far edges lie at 41.6 and 61.19, yet the region covers only 30 × 40 pixels.
                    RegionCase{"fractions", CGRectMake(10.9, 20.2, 30.7, 40.99),
                               MTLRegionMake2D(10, 20, 30, 40)},
                    RegionCase{"onlyX", CGRectMake(7.99, 3, 1, 1), MTLRegionMake2D(7, 3, 1, 1)},
                    RegionCase{"onlyHeight", CGRectMake(1, 1, 1, 0.9), MTLRegionMake2D(1, 1, 1, 0)},
                    RegionCase{"negativeWidth", CGRectMake(50, 10, -20, 5), MTLRegionMake2D(30, 10, 20, 5)},
                    RegionCase{"negativeHeight", CGRectMake(0, 10, 4, -2.5), MTLRegionMake2D(0, 7, 4, 2)},
                    RegionCase{"negativeOrigin", CGRectMake(-3.5, -1e30, 2, 2), MTLRegionMake2D(0, 0, 2, 2)},
                    RegionCase{"nanFields", CGRectMake(kNaN, 4, kNaN, kNaN), MTLRegionMake2D(0, 4, 0, 0)},
                    RegionCase{"huge", CGRectMake(1e30, 0, 1e300, 4), MTLRegionMake2D(kMax, 0, kMax, 4)},
                    RegionCase{"justBelow2To64", CGRectMake(18446744073709549568.0, 0, 1, 1),
                               MTLRegionMake2D(18446744073709549568u, 0, 1, 1)},
                    RegionCase{"exactly2To64", CGRectMake(18446744073709551616.0, 0, 1, 1),
                               MTLRegionMake2D(kMax, 0, 1, 1)},
                    RegionCase{"infiniteWidth", CGRectMake(1, 1, kInf, 1), MTLRegionMake2D(1, 1, kMax, 1)}),
    [](const testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

struct SizeCase {
    const char* name;
    CGSize size;
    NSUInteger width;
    NSUInteger height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class RegionForSize : public testing::TestWithParam<SizeCase> {};

// The origin is fixed at zero, so only the two extents can vary, each converted without regard to
// the other.
TEST_P(RegionForSize, StartsAtTheOriginAndTruncatesEachExtent) {
    expectRegion(KQMetalRegionForSize(GetParam().size),
                 MTLRegionMake2D(0, 0, GetParam().width, GetParam().height));
}

// Unlike a rectangle, a size has no origin to move, so -640 gives 0 here where a rectangle's
// negative width would be flipped. The infinities split by sign, to the maximum and to 0, and 1e20
// is capped because it exceeds 2 to the 64th, about 1.8e19.
INSTANTIATE_TEST_SUITE_P(Sizes, RegionForSize,
                         testing::Values(SizeCase{"whole", CGSizeMake(640, 480), 640, 480},
                                         SizeCase{"fractionalWidth", CGSizeMake(0.9, 100), 0, 100},
                                         SizeCase{"fractionalHeight", CGSizeMake(100.7, 50.2), 100, 50},
                                         // No magnitude is taken: a negative extent has no pixels.
                                         SizeCase{"negative", CGSizeMake(-640, 480), 0, 480},
                                         SizeCase{"nan", CGSizeMake(640, kNaN), 640, 0},
                                         SizeCase{"infinite", CGSizeMake(kInf, -kInf), kMax, 0},
                                         SizeCase{"huge", CGSizeMake(DBL_MAX, 1e20), kMax, kMax}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

} // namespace
