#pragma once
// A function of a loaded software shader library: the entry points and the handle that keeps the
// library's code mapped while the function lives.

#include "Platform/Metal/MTLFunction.h"
#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"

#include <memory>

class MTLFunctionSoftware final : public MTLFunction {
public:
    MTLFunctionSoftware(std::shared_ptr<MTLDevice> device, std::shared_ptr<void> code,
                        const KQShaderFunctionEntry& entry, const KQShaderFragmentDirectEntry& direct,
                        const KQShaderFragmentRowReach& rowReach, uint32_t fragmentProperties = 0,
                        const KQShaderFragmentRowsEntry& rows = {});

    KQShaderVertexFunction vertexEntry() const { return vertex_; }
    KQShaderFragmentFunction fragmentEntry() const { return fragment_; }
    // The fragment function's direct entry; a null function where it has none.
    const KQShaderFragmentDirectEntry& directEntry() const { return direct_; }
    // How far from its pixels' rows the fragment function reads its source; undeclared where it says nothing.
    const KQShaderFragmentRowReach& rowReach() const { return rowReach_; }
    // The fragment function's KQ_SHADER_FRAGMENT_* properties; 0 for a vertex function.
    uint32_t fragmentProperties() const { return fragmentProperties_; }
    // The fragment function's rows entry; a null function where it has none.
    const KQShaderFragmentRowsEntry& rowsEntry() const { return rows_; }

private:
    std::shared_ptr<void> code_;
    KQShaderVertexFunction vertex_;
    KQShaderFragmentFunction fragment_;
    KQShaderFragmentDirectEntry direct_;
    KQShaderFragmentRowReach rowReach_;
    uint32_t fragmentProperties_;
    KQShaderFragmentRowsEntry rows_;
};
