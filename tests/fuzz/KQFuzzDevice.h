#pragma once
// The one device the fuzz drivers draw on: the software device whatever KQ_DEVICE says, so that a
// campaign's inputs replay on the device they were found on, at its speed, and no driver starts
// threads of its own between runs. Made on first use and kept for the process.

#include "Platform/Metal/MTLDevice.h"

#include <memory>

inline std::shared_ptr<MTLDevice> KQFuzzDevice() {
    static const std::shared_ptr<MTLDevice> device = MTLCreateDevice(MTLDeviceKind::Software);
    return device;
}
