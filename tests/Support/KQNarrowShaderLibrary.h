#pragma once
// The shader library with its wide vector path switched off, beside the ordinary one in the same test
// process, so that tests can hold the two paths to the same bytes.
//
// The library reads KQ_SHADER_DISABLE=avx2 once, when it loads. A loader hands out an already loaded
// file again, so the switch goes with a copy of the file at a path of its own; the copy is removed once
// loaded (what is mapped stays).

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

// Answers load(copyPath), called with the switch set; the environment is as it was afterwards.
template <typename Load> auto KQLoadWithWideVectorsOff(const std::string& libraryPath, Load load) {
    namespace fs = std::filesystem;
    const fs::path copy = fs::temp_directory_path() / ("kq-narrow-" + std::to_string(getpid()) + ".metallib");
    fs::copy_file(libraryPath, copy, fs::copy_options::overwrite_existing);
    const char* earlier = std::getenv("KQ_SHADER_DISABLE");
    const std::optional<std::string> saved = earlier ? std::optional<std::string>(earlier) : std::nullopt;
    setenv("KQ_SHADER_DISABLE", "avx2", 1);
    auto loaded = load(copy.string());
    if (saved) {
        setenv("KQ_SHADER_DISABLE", saved->c_str(), 1);
    } else {
        unsetenv("KQ_SHADER_DISABLE");
    }
    fs::remove(copy);
    return loaded;
}
