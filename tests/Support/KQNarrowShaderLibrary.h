#pragma once
// The shader library with its wide vector paths switched off, beside the ordinary one in the same test
// process, so that tests can hold the paths to the same bytes.
//
// The library reads KQ_SHADER_DISABLE once, when it loads: avx2 keeps it to 128 bits, avx512 to 256, vbmi
// to its 512-bit loops without windows. A loader
// hands out an already loaded file again, so the switch goes with a copy of the file at a path of its own;
// the copy is removed once loaded (what is mapped stays).

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

// True when this processor runs the library's 512-bit path (AVX-512F, BW and VNNI); without it the
// library's widest path is its 256-bit one.
inline bool KQProcessorHas512BitVectors() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

// True when the 512-bit path also takes its windowed stage along x (AVX-512 VBMI's byte permutes), which
// KQ_SHADER_DISABLE=vbmi turns off.
inline bool KQProcessorHas512BitBytePermutes() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return KQProcessorHas512BitVectors() && __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

// Answers load(copyPath), called with the switch set to disabled; the environment is as it was
// afterwards.
template <typename Load>
auto KQLoadWithWideVectorsOff(const std::string& libraryPath, Load load, const char* disabled = "avx2") {
    namespace fs = std::filesystem;
    const fs::path copy = fs::temp_directory_path() / ("kq-narrow-" + std::string(disabled) + "-" +
                                                       std::to_string(getpid()) + ".metallib");
    fs::copy_file(libraryPath, copy, fs::copy_options::overwrite_existing);
    const char* earlier = std::getenv("KQ_SHADER_DISABLE");
    const std::optional<std::string> saved = earlier ? std::optional<std::string>(earlier) : std::nullopt;
    setenv("KQ_SHADER_DISABLE", disabled, 1);
    auto loaded = load(copy.string());
    if (saved) {
        setenv("KQ_SHADER_DISABLE", saved->c_str(), 1);
    } else {
        unsetenv("KQ_SHADER_DISABLE");
    }
    fs::remove(copy);
    return loaded;
}
