/*
 * Stores a shader function's device, name and stage; the shared pointer keeps the device alive.
 */
#include "Platform/Metal/MTLFunction.h"

#include "Platform/Metal/MTLDevice.h"

MTLFunction::MTLFunction(std::shared_ptr<MTLDevice> device, std::string name, MTLFunctionType functionType)
    : device_(std::move(device)), name_(std::move(name)), functionType_(functionType) {}

MTLFunction::~MTLFunction() = default;
