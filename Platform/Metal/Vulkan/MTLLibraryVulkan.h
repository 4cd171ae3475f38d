#pragma once
// A shader library of the Vulkan device. A library file "X" (the software device's shared object)
// has its SPIR-V beside it in the folder "X.spirv": one file per function, named after the function
// with the stage as suffix ("vertex_shader.vert.spv", "fragment_shader_x.frag.spv"), so the same name
// opens the library on either device. Each file is read and checked when the library loads;
// immutable afterwards.

#include "Platform/Metal/MTLLibrary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class MTLDeviceVulkan;

class MTLLibraryVulkan final : public MTLLibrary {
public:
    // Null, with the reason in *failure, when the folder is missing or empty, or a file in it is not
    // SPIR-V.
    static std::shared_ptr<MTLLibraryVulkan> load(std::shared_ptr<MTLDeviceVulkan> device,
                                                  const std::string& path, std::string* failure);

    std::vector<std::string> functionNames() const override;

    struct Code {
        MTLFunctionType type;
        std::vector<uint32_t> words;
    };
    // Use load; public only so that make_shared can reach it.
    MTLLibraryVulkan(std::shared_ptr<MTLDeviceVulkan> device, std::map<std::string, Code> functions);

private:
    std::shared_ptr<MTLFunction> newFunctionImpl(const std::string& name) const override;

    std::shared_ptr<MTLDeviceVulkan> vulkan_;
    std::map<std::string, Code> functions_;
};
