#pragma once
// A render pipeline state of the software device: the validated settings plus the entry points of
// its two functions, resolved once when the state is compiled.

#include "Platform/Metal/MTLRenderPipelineState.h"
#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"

class MTLRenderPipelineStateSoftware final : public MTLRenderPipelineState {
public:
    // Null, with the reason in *failure, when a function is not one of this device's.
    static std::shared_ptr<MTLRenderPipelineStateSoftware>
    create(std::shared_ptr<MTLDevice> device, const MTLRenderPipelineDescriptor& descriptor,
           std::string* failure);

    KQShaderVertexFunction vertexEntry() const { return vertex_; }
    KQShaderFragmentFunction fragmentEntry() const { return fragment_; }
    const KQShaderFragmentDirectEntry& directEntry() const { return direct_; }
    const KQShaderFragmentRowReach& rowReach() const { return rowReach_; }
    uint32_t fragmentProperties() const { return fragmentProperties_; }
    const KQShaderFragmentRowsEntry& rowsEntry() const { return rows_; }

    // Use create; public only so that make_shared can reach it.
    MTLRenderPipelineStateSoftware(std::shared_ptr<MTLDevice> device,
                                   const MTLRenderPipelineDescriptor& descriptor,
                                   KQShaderVertexFunction vertex, KQShaderFragmentFunction fragment,
                                   const KQShaderFragmentDirectEntry& direct,
                                   const KQShaderFragmentRowReach& rowReach, uint32_t fragmentProperties = 0,
                                   const KQShaderFragmentRowsEntry& rows = {});

private:
    KQShaderVertexFunction vertex_;
    KQShaderFragmentFunction fragment_;
    KQShaderFragmentDirectEntry direct_;
    KQShaderFragmentRowReach rowReach_;
    uint32_t fragmentProperties_;
    KQShaderFragmentRowsEntry rows_;
};
