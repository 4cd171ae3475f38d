// Bytes copied into data: a copy the memory cannot be had for is null, never an exception.

#include "Platform/Foundation/NSData.h"

#include "Platform/Foundation/NSAllocation.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

TEST(NSDataTest, CopiesTheBytesOrAnswersNullWithoutTheMemory) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    auto data = NSData::dataWithBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->vector(), bytes);
    EXPECT_EQ(NSData::dataWithBytes(nullptr, 9)->length(), 0u) << "no bytes, nothing to copy";

    NSFailAllocationForTesting(1);
    EXPECT_FALSE(NSData::dataWithBytes(bytes.data(), bytes.size()));
    EXPECT_TRUE(NSData::dataWithBytes(bytes.data(), bytes.size())) << "the switch fails one copy only";
    NSFailAllocationForTesting(0);
}
