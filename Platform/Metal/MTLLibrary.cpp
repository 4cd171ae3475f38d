/*
 * Keeps the library's device alive and passes each name lookup to the backend's private virtual.
 */
#include "Platform/Metal/MTLLibrary.h"

#include "Platform/Metal/MTLDevice.h"

MTLLibrary::MTLLibrary(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

MTLLibrary::~MTLLibrary() = default;

std::shared_ptr<MTLFunction> MTLLibrary::newFunctionWithName(const std::string& name) const {
    return newFunctionImpl(name);
}
