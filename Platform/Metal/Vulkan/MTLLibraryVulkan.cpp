/*
 * Loads a folder of SPIR-V files into memory and makes functions from it on request. Loading
 * checks each file's size and first word and stops at the first bad one, so a library holds either
 * every function file found or does not exist. Shader modules are not made here: each request for
 * a function builds one from the stored words.
 */
#include "Platform/Metal/Vulkan/MTLLibraryVulkan.h"

#include "Platform/Metal/Vulkan/MTLDeviceVulkan.h"
#include "Platform/Metal/Vulkan/MTLFunctionVulkan.h"

#include <filesystem>
#include <fstream>

namespace {

constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr std::uintmax_t kLargestFunction = std::uintmax_t{16} << 20;

// The comparison is strict, so a file called just ".vert.spv" does not match and no function gets
// an empty name.
bool endsWith(const std::string& s, const std::string& end) {
    return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

} // namespace

std::shared_ptr<MTLLibraryVulkan> MTLLibraryVulkan::load(std::shared_ptr<MTLDeviceVulkan> device,
                                                         const std::string& path, std::string* failure) {
    namespace fs = std::filesystem;
    const fs::path folder = path + ".spirv";
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        *failure = "there is no SPIR-V folder " + folder.string() + " beside it";
        return nullptr;
    }
    std::map<std::string, Code> functions;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        MTLFunctionType type;
        std::string name;
        if (endsWith(file, ".vert.spv")) {
            type = MTLFunctionTypeVertex;
            // Nine is the length of ".vert.spv" and of ".frag.spv": "vertex_shader.vert.spv" has
            // 22 characters and leaves the first 13.
            name = file.substr(0, file.size() - 9);
        } else if (endsWith(file, ".frag.spv")) {
            type = MTLFunctionTypeFragment;
            name = file.substr(0, file.size() - 9);
        } else {
            continue;
        }
        const std::uintmax_t size = fs::file_size(entry.path(), error);
        // Twenty bytes are the five words of a SPIR-V header. The upper bound, 16777216 bytes, is
        // checked before the buffer is allocated.
        if (error || size < 20 || size % 4 != 0 || size > kLargestFunction) {
            *failure =
                "the function file " + file + " is not SPIR-V (its size is not a whole number of words)";
            return nullptr;
        }
        std::vector<uint32_t> words(size / 4);
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(size))) {
            *failure = "the function file " + file + " cannot be read";
            return nullptr;
        }
        // The words are compared in the host's byte order, so a module written in the opposite
        // order is refused too.
        if (words[0] != kSpirvMagic) {
            *failure = "the function file " + file + " does not start with the SPIR-V magic number";
            return nullptr;
        }
        functions[name] = Code{type, std::move(words)};
    }
    if (functions.empty()) {
        *failure = "the SPIR-V folder " + folder.string() + " holds no functions";
        return nullptr;
    }
    return std::make_shared<MTLLibraryVulkan>(std::move(device), std::move(functions));
}

// The base is initialised before the members, so it copies the pointer before vulkan_ moves it
// away.
MTLLibraryVulkan::MTLLibraryVulkan(std::shared_ptr<MTLDeviceVulkan> device,
                                   std::map<std::string, Code> functions)
    : MTLLibrary(device), vulkan_(std::move(device)), functions_(std::move(functions)) {}

std::vector<std::string> MTLLibraryVulkan::functionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, code] : functions_) {
        names.push_back(name);
    }
    return names;
}

// Null stands both for an unknown name and for a module the driver refused.
std::shared_ptr<MTLFunction> MTLLibraryVulkan::newFunctionImpl(const std::string& name) const {
    const auto found = functions_.find(name);
    if (found == functions_.end()) {
        return nullptr;
    }
    return MTLFunctionVulkan::create(vulkan_, name, found->second.type, found->second.words);
}
