/*
 * Checks KQCGIntegralRectWithMaxiumum in two ways. A table pins exact results for chosen
 * rectangles and maximums, including those that must give the zero rectangle. Then a seeded
 * generator feeds odd and ordinary doubles to a checker, which calls the function and tests its
 * result against general properties instead of a known answer. Both report a failing rectangle
 * through the same text helper.
 */
#include "Platform/KQFoundation/KQFoundation.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sstream>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Seventeen significant digits tell any two different finite doubles apart, so a failing random
// rectangle can be copied from the message into a table case.
std::string describe(CGRect r) {
    std::ostringstream text;
    text.precision(17);
    text << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
    return text.str();
}

TEST(KQCGIntegralRectWithMaxiumum, RoundsOutwardAndClampsIntoTheMaximum) {
    struct Case {
        const char* what;
        CGRect rect;
        CGSize maximum;
        CGRect expected;
    };
    const CGRect zero = CGRectZero;
    // Far edges are rounded, not extents: 10.2 + 629.9 = 640.1 rounds up to 641, is cut to the
    // truncated maximum 640, and less the origin 10 leaves a width of 630. Emptiness has to be
    // judged before rounding, since a zero width at 0.375 would otherwise grow to one pixel. A
    // huge or infinite rectangle gives zero even where it spans the whole maximum.
    const Case cases[] = {
        {"whole rectangle", CGRectMake(0, 0, 640, 480), CGSizeMake(640, 480), CGRectMake(0, 0, 640, 480)},
        {"fractional edges round outward", CGRectMake(0.5, 0.5, 100.2, 50.7), CGSizeMake(200, 100),
         CGRectMake(0, 0, 101, 52)},
        {"fractional maximum truncates", CGRectMake(0, 0, 640, 480), CGSizeMake(640.5, 480.9),
         CGRectMake(0, 0, 640, 480)},
        {"rounding up stops at the maximum", CGRectMake(10.2, 3.7, 629.9, 476.4), CGSizeMake(640.7, 480.2),
         CGRectMake(10, 3, 630, 477)},
        {"far edges clamp", CGRectMake(600, 400, 100, 100), CGSizeMake(640, 480),
         CGRectMake(600, 400, 40, 80)},
        {"negative origin clamps to zero", CGRectMake(-10, -5, 20, 10), CGSizeMake(640, 480),
         CGRectMake(0, 0, 10, 5)},
        {"negative extents standardise", CGRectMake(10, 10, -5, -5), CGSizeMake(640, 480),
         CGRectMake(5, 5, 5, 5)},
        {"huge maximum", CGRectMake(1.5, 2.5, 3, 4), CGSizeMake(1e300, 1e300), CGRectMake(1, 2, 4, 5)},
        {"outside the maximum", CGRectMake(700, 0, 10, 10), CGSizeMake(640, 480), zero},
        {"left of the maximum", CGRectMake(-20, 0, 10, 10), CGSizeMake(640, 480), zero},
        {"zero width", CGRectMake(5, 5, 0, 10), CGSizeMake(640, 480), zero},
        {"zero width between pixels", CGRectMake(0.375, 0, 0, 15), CGSizeMake(15, 15), zero},
        {"zero height between pixels", CGRectMake(0, 2.5, 15, 0), CGSizeMake(15, 15), zero},
        {"zero maximum", CGRectMake(0, 0, 10, 10), CGSizeMake(0, 0), zero},
        {"maximum below one pixel", CGRectMake(0, 0, 10, 10), CGSizeMake(0.9, 10), zero},
        {"NaN origin", CGRectMake(kNaN, 0, 10, 10), CGSizeMake(640, 480), zero},
        {"NaN height", CGRectMake(0, 0, 10, kNaN), CGSizeMake(640, 480), zero},
        {"infinite width", CGRectMake(0, 0, kInf, 10), CGSizeMake(640, 480), zero},
        {"null rectangle", CGRectNull, CGSizeMake(640, 480), zero},
        {"infinite rectangle", CGRectInfinite, CGSizeMake(640, 480), zero},
        {"huge origin", CGRectMake(-1e20, 0, 2e20, 10), CGSizeMake(640, 480), zero},
        {"NaN maximum", CGRectMake(0, 0, 10, 10), CGSizeMake(kNaN, 480), zero},
        {"negative maximum", CGRectMake(0, 0, 10, 10), CGSizeMake(640, -1), zero},
        {"infinite maximum", CGRectMake(0, 0, 10, 10), CGSizeMake(kInf, 480), zero},
    };
    for (const auto& c : cases) {
        CGRect result = KQCGIntegralRectWithMaxiumum(c.rect, c.maximum);
        EXPECT_TRUE(CGRectEqualToRect(result, c.expected)) << c.what << ": " << describe(result);
    }
    // Negative zero compares equal to zero, so the rectangle comparison above cannot see it; only
    // the sign bit shows it.
    CGRect fromNegativeZero = KQCGIntegralRectWithMaxiumum(CGRectMake(-0.0, -0.0, 1, 1), CGSizeMake(2, 2));
    EXPECT_FALSE(std::signbit(fromNegativeZero.origin.x) || std::signbit(fromNegativeZero.origin.y));
}

// Values a host could hand over by mistake, and ordinary ones, in a mix that reaches every branch.
double randomDouble(std::mt19937_64& random) {
    // 1e19 and 1.8e19 lie above the signed 64-bit range but below 2^64, so a conversion through a
    // signed integer would show up.
    static constexpr double specials[] = {0.0,
                                          -0.0,
                                          kNaN,
                                          kInf,
                                          -kInf,
                                          DBL_MAX,
                                          -DBL_MAX,
                                          DBL_MIN,
                                          1e19,
                                          1.8e19,
                                          -1e300,
                                          0.5,
                                          4503599627370496.5,
                                          2251799813685248.0};
    switch (random() % 5) {
    case 0:
        return specials[random() % std::size(specials)];
    case 1:
        // Any 64 random bits form some double, so this reaches NaNs, subnormals and every
        // exponent.
        return std::bit_cast<double>(random());
    case 2:
        return std::uniform_real_distribution<double>(-100.0, 2000.0)(random);
    case 3:
        // The exponent goes up to 69, so magnitudes run from below one to past 2^64.
        return std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(random), int(random() % 70));
    default:
        // Whole numbers from -500 to 2499, which put edges exactly on pixels. The cast comes
        // before the subtraction because the remainder is unsigned and would wrap below zero.
        return double(std::int64_t(random() % 3000) - 500);
    }
}

// The promises of the function for one input: whole non-negative fields that convert exactly to
// unsigned 64-bit, inside the truncated maximum, and covering what the rectangle covers there.
testing::AssertionResult keepsItsPromises(CGRect rect, CGSize maximum) {
    const CGRect result = KQCGIntegralRectWithMaxiumum(rect, maximum);
    auto failure = [&](const char* what) {
        return testing::AssertionFailure() << what << ": " << describe(rect) << " in " << maximum.width
                                           << " x " << maximum.height << " gave " << describe(result);
    };
    for (double field : {result.origin.x, result.origin.y, result.size.width, result.size.height}) {
        // The range test is negated as a whole so that NaN, which fails every comparison, is
        // refused. It must also come before the cast, as converting a double outside the 64-bit
        // range is undefined.
        if (!(field >= 0 && field < 18446744073709551616.0 && std::floor(field) == field) ||
            double(std::uint64_t(field)) != field) {
            return failure("a field is not a whole pixel index");
        }
    }
    // Zero is accepted here for any input; the table decides which inputs must give it.
    if (CGRectEqualToRect(result, CGRectZero)) {
        return testing::AssertionSuccess();
    }
    if (!(result.size.width > 0 && result.size.height > 0)) {
        return failure("empty but not all zero");
    }
    const double maxX = std::floor(maximum.width);
    const double maxY = std::floor(maximum.height);
    if (result.origin.x + result.size.width > maxX || result.origin.y + result.size.height > maxY) {
        return failure("outside the maximum");
    }
    // Standardising first turns negative extents into the same area with positive ones, so (10,
    // 10, -5, -5) is compared as (5, 5, 5, 5).
    const CGRect visible = CGRectIntersection(CGRectStandardize(rect), CGRectMake(0, 0, maxX, maxY));
    // Each edge may lie outside the visible part but not inside it, so this checks coverage, not
    // that the result is the tightest fit.
    if (CGRectIsNull(visible) || result.origin.x > CGRectGetMinX(visible) ||
        result.origin.y > CGRectGetMinY(visible) ||
        result.origin.x + result.size.width < CGRectGetMaxX(visible) ||
        result.origin.y + result.size.height < CGRectGetMaxY(visible)) {
        return failure("does not cover the rectangle inside the maximum");
    }
    return testing::AssertionSuccess();
}

TEST(KQCGIntegralRectWithMaxiumum, KeepsItsPromisesOverRandomInput) {
    // The fixed seed makes a build repeat the same inputs on each run.
    std::mt19937_64 random(20261223);
    for (int i = 0; i < 100000; ++i) {
        // C++ leaves the evaluation order of arguments open, so another compiler may put the same
        // draws into different fields.
        const CGRect rect = CGRectMake(randomDouble(random), randomDouble(random), randomDouble(random),
                                       randomDouble(random));
        const CGSize maximum = CGSizeMake(randomDouble(random), randomDouble(random));
        // Stops at the first broken promise, whose message holds both inputs and the result.
        ASSERT_TRUE(keepsItsPromises(rect, maximum));
    }
}

} // namespace
