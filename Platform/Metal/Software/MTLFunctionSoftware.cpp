/*
 * Builds a function object from one row of a library's table, keeping just the entry points that
 * fit the row's stage together with a share in the loaded code they point into.
 */
#include "Platform/Metal/Software/MTLFunctionSoftware.h"

// Whatever a vertex row carries for the fragment stage is dropped: its reach reads undeclared and
// its properties 0. A direct or rows entry whose function is null is replaced whole, so its format
// bits read 0 as well.
MTLFunctionSoftware::MTLFunctionSoftware(std::shared_ptr<MTLDevice> device, std::shared_ptr<void> code,
                                         const KQShaderFunctionEntry& entry,
                                         const KQShaderFragmentDirectEntry& direct,
                                         const KQShaderFragmentRowReach& rowReach,
                                         uint32_t fragmentProperties, const KQShaderFragmentRowsEntry& rows)
    : MTLFunction(std::move(device), entry.name,
                  entry.stage == KQShaderStageVertex ? MTLFunctionTypeVertex : MTLFunctionTypeFragment),
      code_(std::move(code)), vertex_(entry.stage == KQShaderStageVertex ? entry.vertex : nullptr),
      fragment_(entry.stage == KQShaderStageFragment ? entry.fragment : nullptr),
      direct_(entry.stage == KQShaderStageFragment && direct.fragment ? direct
                                                                      : KQShaderFragmentDirectEntry{}),
      rowReach_(entry.stage == KQShaderStageFragment ? rowReach : KQShaderFragmentRowReach{}),
      fragmentProperties_(entry.stage == KQShaderStageFragment ? fragmentProperties : 0u),
      rows_(entry.stage == KQShaderStageFragment && rows.fragment ? rows : KQShaderFragmentRowsEntry{}) {}
