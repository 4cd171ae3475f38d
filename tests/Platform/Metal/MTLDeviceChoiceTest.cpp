// Choosing the device: the kinds a host asks for, and KQ_DEVICE for tools and tests.

#include "Platform/Metal/MTLDevice.h"
#include "Support/KQTestDevices.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Compares no more than the first start.size() characters. A string shorter than the start simply
// does not match, so no length check is needed.
bool startsWith(const std::string& s, const std::string& start) {
    return s.compare(0, start.size(), start) == 0;
}

// Sets KQ_DEVICE for the scope, then puts back what was there.
class ScopedDeviceVariable {
public:
    // A null value removes the variable, while an empty string sets it to empty; the table of
    // cases below uses both. The old text is copied before the change, since setenv may invalidate
    // what getenv answered.
    explicit ScopedDeviceVariable(const char* value) {
        if (const char* old = std::getenv("KQ_DEVICE")) {
            old_ = old;
        }
        if (value) {
            setenv("KQ_DEVICE", value, 1);
        } else {
            unsetenv("KQ_DEVICE");
        }
    }
    ~ScopedDeviceVariable() {
        if (old_) {
            setenv("KQ_DEVICE", old_->c_str(), 1);
        } else {
            unsetenv("KQ_DEVICE");
        }
    }

private:
    // Empty means the variable was not set, which is not the same as set to an empty string, so
    // the destructor knows whether to set or to remove it.
    std::optional<std::string> old_;
};

// Asks for hardware only, so a CPU Vulkan device does not count. A build without Vulkan always
// answers false, and the automatic choice is then expected to be the software device.
bool machineHasAGPU() {
#if KQ_DEVICE_VULKAN
    return MTLDeviceVulkan::create(MTLDeviceVulkan::Choice::HardwareOnly) != nullptr;
#else
    return false;
#endif
}

TEST(MTLDeviceChoice, SoftwareIsAlwaysThere) {
    auto device = MTLCreateDevice(MTLDeviceKind::Software);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "Software");
}

TEST(MTLDeviceChoice, AutomaticTakesARealGPUAndOtherwiseTheSoftwareDevice) {
    auto device = MTLCreateDevice(MTLDeviceKind::Automatic);
    ASSERT_TRUE(device);
    if (machineHasAGPU()) {
        EXPECT_TRUE(startsWith(device->name(), "Vulkan ")) << device->name();
    } else {
        // Lavapipe, a CPU device, does not count: the software device is faster at this work.
        EXPECT_EQ(device->name(), "Software");
    }
}

TEST(MTLDeviceChoice, VulkanTakesAnyVulkanDeviceCPUOnesIncluded) {
    auto device = MTLCreateDevice(MTLDeviceKind::Vulkan);
    if (!device) {
        GTEST_SKIP() << "this machine has no Vulkan device";
    }
    EXPECT_TRUE(startsWith(device->name(), "Vulkan ")) << device->name();
}

TEST(MTLDeviceChoice, TheDefaultDeviceFollowsTheEnvironment) {
    struct Case {
        const char* value;
        MTLDeviceKind kind;
    };
    const Case cases[] = {
        {"software", MTLDeviceKind::Software}, {"vulkan", MTLDeviceKind::Vulkan},
        {"auto", MTLDeviceKind::Automatic},    {nullptr, MTLDeviceKind::Automatic},
        {"Vulkan", MTLDeviceKind::Automatic}, // names are exact; anything else is auto
        {"", MTLDeviceKind::Automatic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("KQ_DEVICE=") + c.value : "no KQ_DEVICE");
        // Lives until the end of the loop turn, so the choice below sees this value and the next
        // case starts from the original environment.
        ScopedDeviceVariable variable(c.value);
        auto chosen = MTLCreateSystemDefaultDevice();
        auto expected = MTLCreateDevice(c.kind);
        // Both may be null, as for "vulkan" on a machine without such a device. The default must
        // then be absent too and not fall back to another kind. Names are compared because the two
        // calls may answer different objects.
        ASSERT_EQ(chosen != nullptr, expected != nullptr);
        if (chosen) {
            EXPECT_EQ(chosen->name(), expected->name());
        }
    }
}

} // namespace
