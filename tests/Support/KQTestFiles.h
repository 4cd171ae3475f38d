#pragma once
// Small file helpers for tests that read what a child process or a server wrote.

#include <fstream>
#include <sstream>
#include <string>

// The whole file, byte for byte; empty when it cannot be read (not yet written, or gone).
inline std::string KQTestReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
