#pragma once
// The fault switches of whichever device a test runs on, behind one set of calls: both the software
// device and the Vulkan device take a memory budget, fail a chosen allocation as out of memory and
// can be lost at a chosen commit. A fixture parameterised over KQTestDeviceKinds() drives them
// through this, so a new backend with such switches is added here and nowhere else.

#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#if KQ_DEVICE_VULKAN
#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#endif

#include <memory>

class KQTestFaults {
public:
    explicit KQTestFaults(std::shared_ptr<MTLDevice> device)
        : software_(std::dynamic_pointer_cast<MTLDeviceSoftware>(device))
#if KQ_DEVICE_VULKAN
          ,
          vulkan_(std::dynamic_pointer_cast<MTLDeviceVulkan>(device))
#endif
    {
    }

    // The nth texture or buffer allocation from now (1 for the next) fails, once.
    void failAllocation(NSUInteger nth) {
        if (software_) {
            software_->failAllocationForTesting(nth);
        }
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            vulkan_->failAllocationForTesting(nth);
        }
#endif
    }

    NSUInteger allocationsAttempted() const {
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            return vulkan_->allocationsAttempted();
        }
#endif
        return software_ ? software_->allocationsAttempted() : 0;
    }

    void setMemoryBudget(NSUInteger bytes) {
        if (software_) {
            software_->setMemoryBudget(bytes);
        }
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            vulkan_->setMemoryBudget(bytes);
        }
#endif
    }

    // All the device holds against its budget.
    NSUInteger memoryInUse() const {
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            return vulkan_->memoryInUse();
        }
#endif
        return software_ ? software_->memoryInUse() : 0;
    }

    // What the host's textures and buffers hold, leaving out what a device keeps for its own work.
    NSUInteger memoryHeldForTheHost() const {
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            return vulkan_->memoryInUse() - vulkan_->workingMemoryInUse();
        }
#endif
        return software_ ? software_->memoryInUse() : 0;
    }

    // What a device keeps for its own work (the Vulkan device's staging ring and readback buffer).
    NSUInteger workingMemory() const {
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            return vulkan_->workingMemoryInUse();
        }
#endif
        return 0;
    }

    // Lost during the nth commit from now (1 for the next): on the software device halfway through
    // its passes, on the Vulkan device at the wait for its submission.
    void loseDevice(NSUInteger commit) {
        if (software_) {
            software_->loseDeviceForTesting(commit);
        }
#if KQ_DEVICE_VULKAN
        if (vulkan_) {
            vulkan_->loseDeviceForTesting(commit);
        }
#endif
    }

private:
    std::shared_ptr<MTLDeviceSoftware> software_;
#if KQ_DEVICE_VULKAN
    std::shared_ptr<MTLDeviceVulkan> vulkan_;
#endif
};
