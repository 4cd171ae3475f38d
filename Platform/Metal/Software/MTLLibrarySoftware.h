#pragma once
// A shader library of the software device: a shared object exporting the function table of
// MTLSoftwareShaderABI.h, loaded privately (its symbols never resolve anything else) and checked
// before use. Immutable once loaded.

#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"

#include <memory>
#include <string>
#include <vector>

class MTLLibrarySoftware final : public MTLLibrary {
public:
    // Null, with the reason in *failure, for a file that cannot be loaded, lacks the table, has
    // another ABI version or a malformed table.
    static std::shared_ptr<MTLLibrarySoftware> load(std::shared_ptr<MTLDevice> device,
                                                    const std::string& path, std::string* failure);

    std::vector<std::string> functionNames() const override;

    // Use load; public only so that make_shared can reach it.
    MTLLibrarySoftware(std::shared_ptr<MTLDevice> device, std::shared_ptr<void> code,
                       const KQShaderLibrary* table);

private:
    std::shared_ptr<MTLFunction> newFunctionImpl(const std::string& name) const override;

    std::shared_ptr<void> code_;
    const KQShaderLibrary* table_;
};
