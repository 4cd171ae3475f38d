#pragma once
// A loaded shader library: the functions of one compiled library file.
//
// Made by MTLDevice::newLibraryWithFile. Immutable once loaded, so any thread may look functions up.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLFunction.h"

#include <memory>
#include <string>
#include <vector>

class MTLDevice;

class KQ_EXPORT MTLLibrary {
public:
    MTLLibrary(const MTLLibrary&) = delete;
    MTLLibrary& operator=(const MTLLibrary&) = delete;
    virtual ~MTLLibrary();

    // The function of that name, or null when the library has none.
    std::shared_ptr<MTLFunction> newFunctionWithName(const std::string& name) const;
    virtual std::vector<std::string> functionNames() const = 0;
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

protected:
    explicit MTLLibrary(std::shared_ptr<MTLDevice> device);

private:
    virtual std::shared_ptr<MTLFunction> newFunctionImpl(const std::string& name) const = 0;

    std::shared_ptr<MTLDevice> device_;
};
