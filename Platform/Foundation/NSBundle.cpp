#include "Platform/Foundation/NSBundle.h"

#include <cctype>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <map>
#include <mutex>
#include <string_view>
#include <typeindex>

namespace {

std::mutex overridesMutex;
std::map<std::type_index, std::string> overrides;

// True when text is ".so" followed by nothing or by a version of dot-separated numbers.
bool isSharedObjectSuffix(std::string_view text) {
    if (!text.starts_with(".so")) {
        return false;
    }
    text.remove_prefix(3);
    while (!text.empty()) {
        if (text.size() < 2 || text[0] != '.' || !std::isdigit(static_cast<unsigned char>(text[1]))) {
            return false;
        }
        text.remove_prefix(1);
        while (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
            text.remove_prefix(1);
        }
    }
    return true;
}

// The file of the image that holds the address, absolute; empty when there is none.
std::string imagePathContaining(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) {
        return {};
    }
    // The main program has no name of its own in the loader's list.
    if (!map->l_name || map->l_name[0] == '\0') {
        std::error_code error;
        auto path = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string() : path.string();
    }
    std::error_code error;
    auto path = std::filesystem::absolute(map->l_name, error);
    return error ? std::string() : path.lexically_normal().string();
}

} // namespace

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(std::string path) {
    return std::make_shared<NSBundle>(std::move(path));
}

std::shared_ptr<NSBundle> NSBundle::bundleForClass(const std::type_info& type) {
    {
        std::lock_guard lock(overridesMutex);
        if (auto it = overrides.find(type); it != overrides.end()) {
            return bundleWithPath(it->second);
        }
    }
    // The type's name string, not the type_info object: an executable that refers to a library's
    // type_info gets a copy of it by copy relocation, and every image then uses that copy, while the
    // name string stays in the image that defines the class.
    auto image = imagePathContaining(type.name());
    if (image.empty()) {
        return nullptr;
    }
    return bundleWithPath(resourcesPathForImage(image));
}

void NSBundle::setBundlePathForClass(const std::type_info& type, std::optional<std::string> path) {
    std::lock_guard lock(overridesMutex);
    if (path) {
        overrides[std::type_index(type)] = std::move(*path);
    } else {
        overrides.erase(std::type_index(type));
    }
}

std::string NSBundle::resourcesPathForImage(const std::string& imagePath) {
    std::filesystem::path path(imagePath);
    std::string name = path.filename().string();
    if (name.size() > 3 && name.starts_with("lib")) {
        name.erase(0, 3);
    }
    for (auto dot = name.find(".so"); dot != std::string::npos; dot = name.find(".so", dot + 1)) {
        if (dot > 0 && isSharedObjectSuffix(std::string_view(name).substr(dot))) {
            name.erase(dot);
            break;
        }
    }
    return (path.parent_path() / (name + ".resources")).string();
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name, const std::string& type) const {
    if (name.empty()) {
        return std::nullopt;
    }
    auto path = (std::filesystem::path(path_) / (type.empty() ? name : name + "." + type)).string();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    return path;
}
