#pragma once
// The devices end-to-end pixel tests run on: every kind this build knows, each case skipped where
// the machine has no such device. A fixture parameterised over KQTestDeviceKinds() runs on a new
// backend as soon as the backend is listed here. The Vulkan device runs with its validation layer
// on, and a test fails if the layer said anything while it ran.

#include "Platform/Metal/MTLDevice.h"

#if KQ_DEVICE_VULKAN
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#endif

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

inline std::vector<MTLDeviceKind> KQTestDeviceKinds() {
    return {MTLDeviceKind::Software, MTLDeviceKind::Vulkan};
}

inline std::string KQTestDeviceName(const testing::TestParamInfo<MTLDeviceKind>& info) {
    switch (info.param) {
    case MTLDeviceKind::Software:
        return "software";
    case MTLDeviceKind::Vulkan:
        return "vulkan";
    case MTLDeviceKind::Automatic:
        break;
    }
    return "automatic";
}

// Messages the validation layer has sent so far in this process.
inline NSUInteger KQTestValidationMessages() {
#if KQ_DEVICE_VULKAN
    return MTLDeviceVulkan::validationMessages();
#else
    return 0;
#endif
}

// A device of the fixture's kind, or a skipped test where there is none.
class KQDeviceTest : public testing::TestWithParam<MTLDeviceKind> {
protected:
    void SetUp() override {
        setenv("KQ_VULKAN_VALIDATION", "1", 0);
        messagesBefore_ = KQTestValidationMessages();
        device = MTLCreateDevice(GetParam());
        if (!device) {
            GTEST_SKIP() << "this machine has no device of this kind";
        }
    }
    void TearDown() override {
        device.reset();
        EXPECT_EQ(KQTestValidationMessages(), messagesBefore_)
            << "the Vulkan validation layer reported problems";
    }

    std::shared_ptr<MTLDevice> device;

private:
    NSUInteger messagesBefore_ = 0;
};

inline void PrintTo(MTLDeviceKind kind, std::ostream* os) {
    *os << (kind == MTLDeviceKind::Software ? "software"
            : kind == MTLDeviceKind::Vulkan ? "vulkan"
                                            : "automatic");
}
