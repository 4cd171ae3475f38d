// Every test program fails when the Vulkan validation layer said anything while it ran, whichever
// test made the device: the fixtures of the device suites check their own tests, this checks the
// rest (a whole suite run with KQ_DEVICE=vulkan).

#include "Support/KQTestDevices.h"

#include <gtest/gtest.h>

namespace {

class KQValidationEnvironment : public testing::Environment {
public:
    void SetUp() override { before_ = KQTestValidationMessages(); }
    void TearDown() override {
        EXPECT_EQ(KQTestValidationMessages(), before_)
            << "the Vulkan validation layer reported problems during this run";
    }

private:
    NSUInteger before_ = 0;
};

[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new KQValidationEnvironment);

} // namespace
