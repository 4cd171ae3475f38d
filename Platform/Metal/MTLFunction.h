#pragma once
// One shader function of a library: a vertex or a fragment function, known by its name.
//
// Made by MTLLibrary::newFunctionWithName; it keeps its library's code loaded while it lives.
// Immutable, so any thread may use it.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLTypes.h"

#include <memory>
#include <string>

class MTLDevice;

class KQ_EXPORT MTLFunction {
public:
    MTLFunction(const MTLFunction&) = delete;
    MTLFunction& operator=(const MTLFunction&) = delete;
    virtual ~MTLFunction();

    const std::string& name() const { return name_; }
    MTLFunctionType functionType() const { return functionType_; }
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

protected:
    MTLFunction(std::shared_ptr<MTLDevice> device, std::string name, MTLFunctionType functionType);

private:
    std::shared_ptr<MTLDevice> device_;
    std::string name_;
    MTLFunctionType functionType_;
};
