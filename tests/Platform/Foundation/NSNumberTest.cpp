/*
 * Checks that numbers compare by numeric value and that data objects own a copy of the bytes they
 * are given.
 */
#include "Platform/Foundation/NSNumber.h"

#include "Platform/Foundation/NSData.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

TEST(NSNumber, EqualityIsNumericAndNaNEqualsNothing) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, b;
        bool equal;
    };
    // 1.0000000000000002 is the next double after 1.0, so equality has no tolerance. The two zeros
    // are equal, and NaN differs even from itself.
    for (const Case& c : {Case{2.0, 2.0, true}, Case{1.0, 2.0, false}, Case{0.0, -0.0, true},
                          Case{1.0, 1.0000000000000002, false}, Case{kNaN, kNaN, false}}) {
        auto a = NSNumber::numberWithDouble(c.a);
        EXPECT_EQ(a->isEqualToNumber(NSNumber::numberWithDouble(c.b)), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(a->isEqualTo(NSNumber::numberWithDouble(c.b)), c.equal) << c.a << " vs " << c.b;
    }
    auto two = NSNumber::numberWithDouble(2.0);
    EXPECT_FALSE(two->isEqualToNumber(nullptr));
    EXPECT_FALSE(two->isEqualTo(std::make_shared<NSObject>()));
}

TEST(NSData, HoldsACopyOfTheBytes) {
    std::uint8_t bytes[] = {1, 2, 3};
    auto data = NSData::dataWithBytes(bytes, sizeof bytes);
    // Changing the source afterwards must not show in the data, which still reads 1, 2, 3.
    bytes[0] = 9;
    EXPECT_EQ(data->length(), 3u);
    EXPECT_EQ(data->vector(), (std::vector<std::uint8_t>{1, 2, 3}));
    // The explicit length leaves out the literal's terminating zero byte.
    EXPECT_TRUE(data->isEqualTo(NSData::dataWithBytes("\1\2\3", 3)));
    EXPECT_FALSE(data->isEqualTo(NSData::dataWithBytes("\1\2", 2)));
    EXPECT_EQ(NSData::dataWithBytes(nullptr, 5)->length(), 0u);
}

} // namespace
