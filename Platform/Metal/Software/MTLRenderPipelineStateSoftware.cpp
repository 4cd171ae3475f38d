/*
 * Turns a pipeline descriptor into a state holding the plain entry points of its two functions:
 * create checks both functions, then the constructor just stores what they gave.
 */
#include "Platform/Metal/Software/MTLRenderPipelineStateSoftware.h"

#include "Platform/Metal/Software/MTLFunctionSoftware.h"

std::shared_ptr<MTLRenderPipelineStateSoftware>
MTLRenderPipelineStateSoftware::create(std::shared_ptr<MTLDevice> device,
                                       const MTLRenderPipelineDescriptor& descriptor, std::string* failure) {
    // The cast gives null both for an empty slot and for a function of another class, so one test
    // below covers both.
    const auto* vertex = dynamic_cast<const MTLFunctionSoftware*>(descriptor.vertexFunction().get());
    const auto* fragment = dynamic_cast<const MTLFunctionSoftware*>(descriptor.fragmentFunction().get());
    // The entry tests also catch functions in the wrong slot: a fragment function set as the
    // vertex function has a null vertexEntry.
    if (!vertex || !fragment || !vertex->vertexEntry() || !fragment->fragmentEntry()) {
        *failure = "its functions were not made by the software device";
        return nullptr;
    }
    // These are bare pointers into the library's code, valid only while that code stays mapped.
    return std::make_shared<MTLRenderPipelineStateSoftware>(
        std::move(device), descriptor, vertex->vertexEntry(), fragment->fragmentEntry(),
        fragment->directEntry(), fragment->rowReach(), fragment->fragmentProperties(), fragment->rowsEntry());
}

MTLRenderPipelineStateSoftware::MTLRenderPipelineStateSoftware(
    std::shared_ptr<MTLDevice> device, const MTLRenderPipelineDescriptor& descriptor,
    KQShaderVertexFunction vertex, KQShaderFragmentFunction fragment,
    const KQShaderFragmentDirectEntry& direct, const KQShaderFragmentRowReach& rowReach,
    uint32_t fragmentProperties, const KQShaderFragmentRowsEntry& rows)
    : MTLRenderPipelineState(std::move(device), descriptor), vertex_(vertex), fragment_(fragment),
      direct_(direct), rowReach_(rowReach), fragmentProperties_(fragmentProperties), rows_(rows) {}
