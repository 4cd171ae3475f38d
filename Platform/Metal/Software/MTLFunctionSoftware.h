#pragma once
// A function of a loaded software shader library: the entry point and the handle that keeps the
// library's code mapped while the function lives.

#include "Platform/Metal/MTLFunction.h"
#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"

#include <memory>

class MTLFunctionSoftware final : public MTLFunction {
public:
    MTLFunctionSoftware(std::shared_ptr<MTLDevice> device, std::shared_ptr<void> code,
                        const KQShaderFunctionEntry& entry);

    KQShaderVertexFunction vertexEntry() const { return vertex_; }
    KQShaderFragmentFunction fragmentEntry() const { return fragment_; }

private:
    std::shared_ptr<void> code_;
    KQShaderVertexFunction vertex_;
    KQShaderFragmentFunction fragment_;
};
