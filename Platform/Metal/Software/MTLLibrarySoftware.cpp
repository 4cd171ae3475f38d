#include "Platform/Metal/Software/MTLLibrarySoftware.h"

#include "Platform/Metal/Software/MTLFunctionSoftware.h"

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <set>

namespace {

// The table comes from a file anyone could have written; everything the device will later follow
// blindly is checked once here.
std::string checkTable(const KQShaderLibrary* table) {
    if (table->abiVersion < KQ_SHADER_ABI_OLDEST_VERSION || table->abiVersion > KQ_SHADER_ABI_VERSION) {
        return "its shader ABI version is " + std::to_string(table->abiVersion) +
               ", this device runs versions " + std::to_string(KQ_SHADER_ABI_OLDEST_VERSION) + " to " +
               std::to_string(KQ_SHADER_ABI_VERSION);
    }
    if (table->functionCount > 0 && !table->functions) {
        return "its function table is missing";
    }
    std::set<std::string> names;
    for (uint32_t i = 0; i < table->functionCount; ++i) {
        const KQShaderFunctionEntry& entry = table->functions[i];
        if (!entry.name || entry.name[0] == '\0') {
            return "function " + std::to_string(i) + " has no name";
        }
        const bool vertex = entry.stage == KQShaderStageVertex && entry.vertex;
        const bool fragment = entry.stage == KQShaderStageFragment && entry.fragment;
        if (!vertex && !fragment) {
            return "the function \"" + std::string(entry.name) + "\" has no entry point for its stage";
        }
        if (!names.insert(entry.name).second) {
            return "the function name \"" + std::string(entry.name) + "\" appears twice";
        }
        // The device sizes the rows it runs ahead of a pass by these: a reach that is negative or not
        // a number would have it read rows no earlier pass has written yet.
        const KQShaderFragmentRowReach* reach = table->abiVersion >= 3 ? table->rowReach : nullptr;
        if (fragment && reach && reach[i].declared &&
            !(std::isfinite(reach[i].texels) && reach[i].texels >= 0.0f &&
              std::isfinite(reach[i].texelsPerFootprint) && reach[i].texelsPerFootprint >= 0.0f)) {
            return "the function \"" + std::string(entry.name) +
                   "\" declares a row reach that is negative or not a finite number";
        }
    }
    return {};
}

} // namespace

std::shared_ptr<MTLLibrarySoftware> MTLLibrarySoftware::load(std::shared_ptr<MTLDevice> device,
                                                             const std::string& path, std::string* failure) {
    // RTLD_LOCAL keeps the library's symbols from resolving anyone else's; RTLD_NOW finds a broken
    // file here rather than in the middle of a pass.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        *failure = reason ? reason : "it cannot be loaded";
        return nullptr;
    }
    std::shared_ptr<void> code(handle, [](void* h) { dlclose(h); });
    const auto* table = static_cast<const KQShaderLibrary*>(dlsym(handle, KQ_SHADER_LIBRARY_SYMBOL));
    if (!table) {
        *failure = std::string("it exports no \"") + KQ_SHADER_LIBRARY_SYMBOL + "\" table";
        return nullptr;
    }
    if (std::string reason = checkTable(table); !reason.empty()) {
        *failure = reason;
        return nullptr;
    }
    return std::make_shared<MTLLibrarySoftware>(std::move(device), std::move(code), table);
}

MTLLibrarySoftware::MTLLibrarySoftware(std::shared_ptr<MTLDevice> device, std::shared_ptr<void> code,
                                       const KQShaderLibrary* table)
    : MTLLibrary(std::move(device)), code_(std::move(code)), table_(table) {}

std::vector<std::string> MTLLibrarySoftware::functionNames() const {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < table_->functionCount; ++i) {
        names.emplace_back(table_->functions[i].name);
    }
    return names;
}

std::shared_ptr<MTLFunction> MTLLibrarySoftware::newFunctionImpl(const std::string& name) const {
    // A version 1 table ends before its direct entries: reading the field would run past it.
    const KQShaderFragmentDirectEntry* direct = table_->abiVersion >= 2 ? table_->direct : nullptr;
    const KQShaderFragmentRowReach* reach = table_->abiVersion >= 3 ? table_->rowReach : nullptr;
    const uint32_t* properties = table_->abiVersion >= 4 ? table_->fragmentProperties : nullptr;
    const KQShaderFragmentRowsEntry* rows = table_->abiVersion >= 5 ? table_->rows : nullptr;
    for (uint32_t i = 0; i < table_->functionCount; ++i) {
        if (name == table_->functions[i].name) {
            return std::make_shared<MTLFunctionSoftware>(
                device(), code_, table_->functions[i], direct ? direct[i] : KQShaderFragmentDirectEntry{},
                reach ? reach[i] : KQShaderFragmentRowReach{}, properties ? properties[i] : 0u,
                rows ? rows[i] : KQShaderFragmentRowsEntry{});
        }
    }
    return nullptr;
}
